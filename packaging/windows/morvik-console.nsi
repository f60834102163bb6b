# SPDX-License-Identifier: Apache-2.0
# The console edition's installer for Windows: a per-user install without elevation into
# %LOCALAPPDATA%\Programs\Morvik, with a Start-menu entry, an "Apps & features" entry, an optional
# start at logon and an uninstaller. Built by scripts/package-windows, which passes:
#   VERSION      the product version (x.y.z)
#   PROGRAM      the program to install (morvik-console.exe)
#   LICENSE      the licence text shown before installing
#   AGENTFOLDER  the agent folder's name under %LOCALAPPDATA% (logs, saved login)
#   OUTFILE      the installer to write
#   SIGNERS      (optional) the certificates the installed agent takes updates from
# Silent with /S: an upgrade keeps the start at logon as it was; /AUTOSTART turns it on.

Unicode true
# 64-bit like the program it installs (and Wine without its 32-bit half runs it too).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

!define PRODUCT "Morvik"
!define PUBLISHER "Morvik"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Morvik"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define EXE "morvik-console.exe"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Morvik"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} console edition installer"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Apache License 2.0"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_LANGUAGE "English"

# A running agent holds its program file: wait (bounded) until it has ended, as it does after
# starting an update, else stop with a message instead of leaving a half-replaced install.
!macro WAIT_FOR_AGENT un
Function ${un}WaitForAgent
  StrCpy $R1 0
  ${DoWhile} ${FileExists} "$INSTDIR\${EXE}"
    ClearErrors
    FileOpen $R0 "$INSTDIR\${EXE}" a
    ${IfNot} ${Errors}
      FileClose $R0
      ${Break}
    ${EndIf}
    IntOp $R1 $R1 + 1
    ${If} $R1 > 60
      MessageBox MB_ICONSTOP|MB_OK "Morvik всё ещё работает. Закройте его и запустите установку снова." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    Sleep 500
  ${Loop}
FunctionEnd
!macroend
!insertmacro WAIT_FOR_AGENT ""
!insertmacro WAIT_FOR_AGENT "un."

Section "Morvik" SecMain
  SectionIn RO
  Call WaitForAgent
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${PROGRAM}"
  File "/oname=LICENSE.txt" "${LICENSE}"
!ifdef SIGNERS
  File "/oname=update-signers.pem" "${SIGNERS}"
!else
  Delete "$INSTDIR\update-signers.pem"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\Morvik"
  CreateShortcut "$SMPROGRAMS\Morvik\Morvik.lnk" "$INSTDIR\${EXE}"
  CreateShortcut "$SMPROGRAMS\Morvik\Удалить Morvik.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section /o "Запускать при входе в систему" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "Morvik" '"$INSTDIR\${EXE}"'
SectionEnd

Function .onInit
  # An upgrade keeps the start at logon as the user left it.
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "Morvik"
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecAutostart}
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/AUTOSTART" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecAutostart}
  ${EndIf}
FunctionEnd

Function .onInstSuccess
  # Unselected on an upgrade: the value an older install wrote goes.
  ${IfNot} ${SectionIsSelected} ${SecAutostart}
    DeleteRegValue HKCU "${RUN_KEY}" "Morvik"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.WaitForAgent
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\update-signers.pem"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Morvik\Morvik.lnk"
  Delete "$SMPROGRAMS\Morvik\Удалить Morvik.lnk"
  RMDir "$SMPROGRAMS\Morvik"
  DeleteRegValue HKCU "${RUN_KEY}" "Morvik"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  # The agent folder holds the user's logs and saved login: removed only when the user says so,
  # never by a silent uninstall.
  ${If} ${FileExists} "$LOCALAPPDATA\${AGENTFOLDER}\*.*"
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Удалить также папку агента $LOCALAPPDATA\${AGENTFOLDER} (журналы и сохранённый вход)?" \
      /SD IDNO IDNO keep
    RMDir /r "$LOCALAPPDATA\${AGENTFOLDER}"
    keep:
  ${EndIf}
SectionEnd
