; SPDX-License-Identifier: MIT
; The Windows installer, orbiquill-relay-VERSION-setup.exe, made by packaging/make-installer
; (called by scripts/package), which defines VERSION, STAGE (the installed Windows build),
; FILES (its generated File/Delete lists) and OUTFILE.
;   Setup: orbiquill-relay-VERSION-setup.exe [/S] [/AllUsers | /CurrentUser] [/NOAUTOSTART] [/D=FOLDER]
;   Removal: uninstall.exe [/S]
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!define PRODUCT "Orbiquill Relay Server"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrbiquillRelay"
!define USER_ENV "Environment"
!define MACHINE_ENV "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "Orbiquill Relay"
; A second run, and the uninstaller, find the mode and the folder of the first.
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallMode"
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
!include WinMessages.nsh
${Using:StrFunc} StrStr
${Using:StrFunc} UnStrRep

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE.txt"
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "MIT licence"

; Ends every program that runs from $INSTDIR (the server, and a bridge or client tool
; started from there), so that its files can be replaced or removed; programs of the
; same name elsewhere, such as one unpacked from the zip, are left alone.
!macro STOP_INSTALLED un
Function ${un}StopInstalled
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  ; TH32CS_SNAPPROCESS; PROCESSENTRY32W is 568 bytes on x64, th32ProcessID at offset 8.
  System::Call "kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r0"
  ${If} $0 P<> -1
    System::Alloc 568
    Pop $1
    System::Call "*$1(i 568)"
    System::Call "kernel32::Process32FirstW(p r0, p r1) i .r2"
    ${DoWhile} $2 <> 0
      System::Call "*$1(i, i, i .r3)"
      ; PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE
      System::Call "kernel32::OpenProcess(i 0x101001, i 0, i r3) p .r4"
      ${If} $4 P<> 0
        System::Call "kernel32::QueryFullProcessImageNameW(p r4, i 0, w .r5, *i ${NSIS_MAX_STRLEN}) i .r6"
        ${If} $6 <> 0
          StrLen $6 "$INSTDIR\"
          StrCpy $6 $5 $6
          ${If} $6 == "$INSTDIR\"
            DetailPrint "Stopping $5 (process $3)"
            System::Call "kernel32::TerminateProcess(p r4, i 1)"
            System::Call "kernel32::WaitForSingleObject(p r4, i 10000)"
          ${EndIf}
        ${EndIf}
        System::Call "kernel32::CloseHandle(p r4)"
      ${EndIf}
      System::Call "kernel32::Process32NextW(p r0, p r1) i .r2"
    ${Loop}
    System::Free $1
    System::Call "kernel32::CloseHandle(p r0)"
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro STOP_INSTALLED ""
!insertmacro STOP_INSTALLED "un."

; The PATH of the user (a per-user install) or of the machine (for all users).
!macro PATH_READ out
  ClearErrors
  ${If} $MultiUser.InstallMode == AllUsers
    ReadRegStr ${out} HKLM "${MACHINE_ENV}" "Path"
  ${Else}
    ReadRegStr ${out} HKCU "${USER_ENV}" "Path"
  ${EndIf}
!macroend
!macro PATH_WRITE value
  ${If} $MultiUser.InstallMode == AllUsers
    WriteRegExpandStr HKLM "${MACHINE_ENV}" "Path" "${value}"
  ${Else}
    WriteRegExpandStr HKCU "${USER_ENV}" "Path" "${value}"
  ${EndIf}
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
!macroend

; Pushes 1 when the PATH value exists (in the install mode's root), else "".
Function PathExists
  Push $0
  Push $1
  StrCpy $0 0
  ${Do}
    ${If} $MultiUser.InstallMode == AllUsers
      EnumRegValue $1 HKLM "${MACHINE_ENV}" $0
    ${Else}
      EnumRegValue $1 HKCU "${USER_ENV}" $0
    ${EndIf}
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    ${If} $1 == "Path"
      StrCpy $1 "1"
      ${Break}
    ${EndIf}
    IntOp $0 $0 + 1
  ${Loop}
  ClearErrors
  Exch $1
  Exch
  Pop $0
FunctionEnd

Section "Programs, library and documents" SecMain
  SectionIn RO
  Call StopInstalled
  ; A second install decides about the log-on start afresh.
  Delete "$SMSTARTUP\${PRODUCT}.lnk"
  SetOutPath "$INSTDIR"
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "Orbiquill"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orbiquill-relay.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallMode" "$MultiUser.InstallMode"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S /$MultiUser.InstallMode'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Add the folder to the PATH" SecPath
  !insertmacro PATH_READ $0
  StrCpy $4 ""
  ${If} ${Errors}
    ; No Path value yet, or one that cannot be read here (too long, or not text),
    ; which is then left as it is.
    Call PathExists
    Pop $4
  ${EndIf}
  ${StrStr} $1 ";$0;" ";$INSTDIR;"
  StrLen $2 "$0;$INSTDIR"
  IntOp $3 ${NSIS_MAX_STRLEN} - 2
  ${If} $4 == "1"
    MessageBox MB_OK|MB_ICONEXCLAMATION "The PATH cannot be read by this installer, so it was left as it is. Add $INSTDIR to it yourself (Settings, System, About, Advanced system settings, Environment Variables)." /SD IDOK
    DetailPrint "PATH left as it is: it cannot be read"
  ${ElseIf} $1 != ""
    DetailPrint "The PATH already holds $INSTDIR"
  ${ElseIf} $2 >= $3
    ; Written back it would come out cut short; a PATH lost is far worse than none.
    MessageBox MB_OK|MB_ICONEXCLAMATION "The PATH is too long for this installer to change safely, so it was left as it is. Add $INSTDIR to it yourself (Settings, System, About, Advanced system settings, Environment Variables)." /SD IDOK
    DetailPrint "PATH left as it is: too long to change safely"
  ${ElseIf} $0 == ""
    !insertmacro PATH_WRITE "$INSTDIR"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "AddedToPath" "1"
  ${Else}
    !insertmacro PATH_WRITE "$0;$INSTDIR"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "AddedToPath" "1"
  ${EndIf}
SectionEnd

Section "Start-menu entries" SecMenu
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\orbiquill-relay.exe" "" "" "" SW_SHOWNORMAL "" "Starts the relay server in a console window"
  ; A shortcut starts in $OUTDIR, the tools' folder.
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Orbiquill command prompt.lnk" "$SYSDIR\cmd.exe" "/k orbiquill-client.exe --help" "" "" SW_SHOWNORMAL "" "A command prompt in the tools' folder"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\README.lnk" "$INSTDIR\README.txt"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe" "/$MultiUser.InstallMode"
SectionEnd

Section "Start the server at log-on, and now" SecAutostart
  ; The Startup folder of this user, or of every user for an install for all.
  CreateShortcut "$SMSTARTUP\${PRODUCT}.lnk" "$INSTDIR\orbiquill-relay.exe" "" "" "" SW_SHOWMINIMIZED "" "${PRODUCT}"
  ExecShell "" "$INSTDIR\orbiquill-relay.exe" "" SW_SHOWMINIMIZED
  DetailPrint "Started $INSTDIR\orbiquill-relay.exe"
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "orbiquill-relay.exe, orbiquill-client.exe, orbiquill-bridge.exe, orbiquill.dll with its header and import library, README.txt and the licence."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPath} "Lets a command prompt run orbiquill-client and the others by name."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMenu} "The server, a command prompt in the tools' folder, the README and the uninstaller in the Start menu."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecAutostart} "A shortcut in the Startup folder starts the server, minimised, at each log-on; the installer starts it once it is done."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  !insertmacro MULTIUSER_INIT
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOAUTOSTART" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecAutostart}
  ${EndIf}
FunctionEnd

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
FunctionEnd

Section "Uninstall"
  Call un.StopInstalled
  Delete "$SMSTARTUP\${PRODUCT}.lnk"
  RMDir /r "$SMPROGRAMS\${PRODUCT}"
  ReadRegStr $0 SHCTX "${UNINSTALL_KEY}" "AddedToPath"
  ${If} $0 == "1"
    !insertmacro PATH_READ $1
    ${IfNot} ${Errors}
      StrLen $2 $1
      IntOp $3 ${NSIS_MAX_STRLEN} - 2
      ${If} $2 >= $3
        MessageBox MB_OK|MB_ICONEXCLAMATION "The PATH is too long for this uninstaller to change safely; remove $INSTDIR from it yourself." /SD IDOK
      ${Else}
        ${UnStrRep} $2 ";$1;" ";$INSTDIR;" ";"
        ; Without the separators added above.
        StrCpy $2 $2 "" 1
        StrCpy $2 $2 -1
        ${If} $2 == ""
          ${If} $MultiUser.InstallMode == AllUsers
            DeleteRegValue HKLM "${MACHINE_ENV}" "Path"
          ${Else}
            DeleteRegValue HKCU "${USER_ENV}" "Path"
          ${EndIf}
          SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
        ${Else}
          !insertmacro PATH_WRITE "$2"
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ; Only what was installed: files of the user's own in the folder stay, and so
  ; does the folder then.
  !include "${FILES}.un"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
