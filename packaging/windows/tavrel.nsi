; The Windows installer: scripts/package windows builds it with makensis
; from a staged folder (the programs, the Qt and compiler DLLs beside them,
; Qt's plugins in their folders). Defines it expects:
;   VERSION   the program's version
;   STAGE     the staged folder
;   FILES     an include file listing, for the uninstaller, every file and
;             folder that the stage holds (written by scripts/package)
;   OUTFILE   the installer to write
; The installed program keeps its settings and profiles in
; %LOCALAPPDATA%\Tavrel and never writes below Program Files.

; A 64-bit installer for a 64-bit program: a 32-bit one would need a
; Windows-on-Windows layer to run at all.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!define KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrel"

Name "Tavrel ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tavrel"
Icon "${STAGE}\tavrel.ico"
UninstallIcon "${STAGE}\tavrel.ico"
ShowInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Tavrel"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Tavrel.lnk" "$INSTDIR\tavrel.exe" "" "$INSTDIR\tavrel.ico" 0
  WriteRegStr HKLM "${KEY}" "DisplayName" "Tavrel"
  WriteRegStr HKLM "${KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${KEY}" "Publisher" "Tavrel"
  WriteRegStr HKLM "${KEY}" "DisplayIcon" "$INSTDIR\tavrel.exe"
  WriteRegStr HKLM "${KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Tavrel.lnk"
  ; Only what the installer placed: a folder chosen by hand may hold more.
  !include "${FILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${KEY}"
SectionEnd
