; Velmora's Windows installer (NSIS 3), made from a folder that holds what it installs:
;   makensis -DSOURCE_DIR=<folder> -DVERSION=<x.y.z> -DOUTFILE=<Velmora-Setup-x.y.z.exe> velmora.nsi
; The folder holds velmora.exe, the page (ui\) and, where built, velmora-messages.exe
; (packaging/windows/make-installer.sh stages and builds it).
;
; It installs for the current user, into %LOCALAPPDATA%\Programs\Velmora: the
; application updates itself by starting this installer silently, as the user, and
; only a per-user install can replace its files without asking for administrator
; rights. The user's data (%LOCALAPPDATA%\Velmora, the backups) is never touched.
;
; Switches: /S installs without a window; /RESTART starts Velmora once it is in place.
; Either way it first waits (a minute at most) for a running Velmora to end, by the
; mark the application holds while it runs (a named mutex, platform/windows/
; app_lifetime_windows.cpp); when it does not end, nothing is replaced.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma
; A file that cannot be written stops the installation: it is never skipped.
AllowSkipFiles off

!ifndef SOURCE_DIR
  !error "SOURCE_DIR (the folder to install) is not defined"
!endif
!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "Velmora-Setup-${VERSION}.exe"
!endif

!include LogicLib.nsh
!include FileFunc.nsh

!define APP "Velmora"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora"
!define RUNNING_MUTEX "Local\Velmora-Running"
; Tries a quarter of a second apart: a minute.
!define WAIT_TRIES 240
; SYNCHRONIZE: enough to see whether the mutex exists.
!define SYNCHRONIZE 0x00100000

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
BrandingText "${APP} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Waits for the running application to end: silently for a minute at most, or asking
; the user to close it. Ends the installer (exit code 2) when it does not end.
!macro WAIT_FOR_APP prefix
Function ${prefix}WaitForAppToEnd
  StrCpy $R0 0
  ${Do}
    System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${RUNNING_MUTEX}") p .r1 ?e'
    Pop $2
    ; Not there: Velmora does not run. Refused (a Velmora run with other rights): it does.
    ${If} $1 = 0
    ${AndIf} $2 <> 5
      Return
    ${EndIf}
    ${If} $1 <> 0
      System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
    ${If} ${Silent}
      IntOp $R0 $R0 + 1
      ${If} $R0 >= ${WAIT_TRIES}
        SetErrorLevel 2
        Quit
      ${EndIf}
      Sleep 250
    ${Else}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${APP} is running. Close it, then click Retry." IDRETRY retry
      SetErrorLevel 2
      Quit
      retry:
    ${EndIf}
  ${Loop}
FunctionEnd
!macroend
!insertmacro WAIT_FOR_APP ""
!insertmacro WAIT_FOR_APP "un."

Function .onInit
  Call WaitForAppToEnd
FunctionEnd

Function un.onInit
  Call un.WaitForAppToEnd
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "${SOURCE_DIR}\velmora.exe"
  !if /FileExists "${SOURCE_DIR}\velmora-messages.exe"
    File "${SOURCE_DIR}\velmora-messages.exe"
  !endif
  ; The page exactly as this version ships it: no file of an older one stays behind.
  RMDir /r "$INSTDIR\ui"
  SetOutPath "$INSTDIR\ui"
  File /r "${SOURCE_DIR}\ui\*.*"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\velmora.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velmora.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/RESTART" $R1
  ${IfNot} ${Errors}
    Exec '"$INSTDIR\velmora.exe"'
  ${EndIf}
SectionEnd

; Removes what the installer put there, by name, and the folder when that leaves it
; empty: a folder chosen with /D= may hold the user's own files.
Section "Uninstall"
  Delete "$INSTDIR\velmora.exe"
  Delete "$INSTDIR\velmora-messages.exe"
  RMDir /r "$INSTDIR\ui"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
