# Install rules and the Debian package (CPack).
#
#   bin/tavrel, bin/tavrel-cli            the programs
#   lib/tavrel/sshlib_rsh                 rsync's remote shell (beside the
#                                         programs on Windows)
#   bin/tavrel-askpass.exe                the OpenSSH client's password helper
#                                         (Windows only)
#   share/applications, share/icons       desktop entry and icon (Linux)
#   share/doc/tavrel/README.md
#
# The installed program writes nothing below its prefix: without the portable
# marker (tavrel.portable, which the build tree gets and an installation does
# not) it keeps its state in the per-user data folder.

set(TAVREL_APP_ID org.tavrel.Tavrel)

install(TARGETS tavrel-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tavrel)
  install(TARGETS tavrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS sshlib_rsh RUNTIME DESTINATION ${TAVREL_INSTALL_HELPERDIR})
if(WIN32)
  # Found beside the program, where the OpenSSH transfer looks for it.
  install(TARGETS tavrel-askpass RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tavrel)

if(UNIX AND NOT APPLE)
  set(linux_dir ${CMAKE_SOURCE_DIR}/packaging/linux)
  install(FILES ${linux_dir}/${TAVREL_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${linux_dir}/${TAVREL_APP_ID}.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size 48 128 256)
    install(FILES ${linux_dir}/${TAVREL_APP_ID}-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${TAVREL_APP_ID}.png)
  endforeach()
endif()

# The build tree is a portable copy: its state stays in build/bin, apart
# from any installed Tavrel.
file(WRITE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/tavrel.portable
     "This file makes Tavrel keep its settings and profiles in this folder.\n")

set(CPACK_PACKAGE_NAME tavrel)
set(CPACK_PACKAGE_VENDOR "Tavrel")
set(CPACK_PACKAGE_CONTACT "Tavrel maintainers <tavrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Camera card offload from a remote macOS capture station")
set(CPACK_PACKAGE_DESCRIPTION
    "Tavrel logs in to a macOS capture station over SSH, copies every camera
volume under /Volumes into a local folder, ejects the card, reports each copy
to the project's reporting server, waits and scans again. It comes with a
window (tavrel) and a command line (tavrel-cli).")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The linked libraries (Qt 6, libssh, libcurl, fmt, the C and C++ runtime)
# are declared by dpkg-shlibdeps from the programs themselves, with the
# versions they need. Declared by hand: what is started or loaded at run
# time rather than linked (the ssh client and rsync of the rsync engine,
# Qt's X11 and Wayland platform plugins) and the checksum library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libxxhash0, openssh-client, rsync")

include(CPack)
