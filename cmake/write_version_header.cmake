# Writes the version header: cmake -DSOURCE_DIR=... -DTEMPLATE=... -DOUTPUT=...
# -DTAVREL_VERSION=... -P write_version_header.cmake
# Run at every build so that the commit follows the checkout; the file is
# only rewritten when its text changes, so an unchanged commit rebuilds
# nothing.

set(TAVREL_GIT_COMMIT "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(
    COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
    OUTPUT_VARIABLE toplevel RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Sources unpacked inside some other repository are not "from a git tree".
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(status EQUAL 0)
    file(REAL_PATH "${toplevel}" toplevel_real)
  endif()
  if(status EQUAL 0 AND toplevel_real STREQUAL source_real)
    # Every tag excluded: the abbreviated commit alone, never a tag name.
    execute_process(
      COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12
              --exclude=*
      OUTPUT_VARIABLE commit RESULT_VARIABLE status
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0)
      set(TAVREL_GIT_COMMIT "${commit}")
    endif()
  endif()
endif()

configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
