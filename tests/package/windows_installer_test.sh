#!/usr/bin/env bash
# The Windows installer under Wine, with a stand-in for the application
# (tests/installer-standin): installed silently (files, Start-menu entry, the entry in
# Add/Remove programs), then updated by the application's own hand-off while the
# older version runs (it ends first, is replaced, the new one starts), then removed
# by its uninstaller, which leaves the user's data alone.
#   windows_installer_test.sh BUILD_DIR STANDIN_EXE
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
standin=$(realpath "$2")
work=$(mktemp -d "$build/installer-test.XXXXXX")
export WINEPREFIX=$build/wine-installer WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
wine_run() { bash "$root/scripts/wine-run.sh" "$WINEPREFIX" "$@"; }
# A Windows folder of the prefix's user, as a path here.
user_folder() { winepath -u "$(wine_run cmd /c echo "%$1%" | tr -d '\r\n')" 2>/dev/null; }
uninstall_value() {
  wine_run reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora' /v "$1" 2>/dev/null |
    tr -d '\r' | awk -v name="$1" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
# Waits (two minutes at most) for a command to succeed.
eventually() {
  for _ in $(seq 1 600); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  return 1
}

# Two releases of the stand-in, told apart by the version beside them.
for version in 1.0.0 1.0.1; do
  stage=$work/stage-$version
  mkdir -p "$stage/ui"
  cp "$standin" "$stage/velmora.exe"
  cp "$standin" "$stage/velmora-messages.exe"
  printf '<!doctype html><title>Velmora %s</title>\n' "$version" >"$stage/ui/index.html"
  printf '%s\n' "$version" >"$stage/ui/version.txt"
  [ $version = 1.0.0 ] && printf 'old\n' >"$stage/ui/only-in-1.0.0.js"
  bash "$root/packaging/windows/make-installer.sh" "$stage" "$version" "$work/Velmora-Setup-$version.exe" ||
    fail "makensis could not build $version"
done

localappdata=$(user_folder LOCALAPPDATA)
appdata=$(user_folder APPDATA)
[ -d "$localappdata" ] && [ -d "$appdata" ] || fail "no user folders in the Wine prefix ($localappdata, $appdata)"
installed=$localappdata/Programs/Velmora
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Velmora.lnk"
user_data=$localappdata/Velmora
mkdir -p "$user_data"
printf '{"dest": "kept"}\r\n' >"$user_data/settings.json"
log=$work/standin.log
VELMORA_STANDIN_LOG=$(winepath -w "$log")
export VELMORA_STANDIN_LOG

echo "install 1.0.0 silently"
wine_run "$(winepath -w "$work/Velmora-Setup-1.0.0.exe")" /S || fail "the installer failed ($?)"
for file in velmora.exe velmora-messages.exe uninstall.exe ui/index.html ui/version.txt ui/only-in-1.0.0.js; do
  [ -f "$installed/$file" ] || fail "$file was not installed"
done
cmp -s "$standin" "$installed/velmora.exe" || fail "velmora.exe is not the staged program"
[ -f "$shortcut" ] || fail "no Start-menu entry"
[ "$(uninstall_value DisplayVersion)" = 1.0.0 ] || fail "Add/Remove programs shows '$(uninstall_value DisplayVersion)'"
[ -n "$(uninstall_value UninstallString)" ] || fail "no uninstall command registered"
[ ! -e "$log" ] || fail "the installer started Velmora without /RESTART"

echo "update to 1.0.1 through the hand-off of the running 1.0.0"
wine_run "$(winepath -w "$installed/velmora.exe")" handoff "$(winepath -w "$work/Velmora-Setup-1.0.1.exe")"
started_again() { grep -qx 'started 1.0.1' "$log" 2>/dev/null; }
eventually started_again || fail "1.0.1 was not started after the update; log: $(cat "$log" 2>/dev/null)"
expected=$'started 1.0.0\nhanded off 1.0.0\nended 1.0.0\nstarted 1.0.1'
[ "$(cat "$log")" = "$expected" ] || fail "the update did not wait for the old version to end; log: $(cat "$log")"
[ "$(cat "$installed/ui/version.txt")" = 1.0.1 ] || fail "the page was not replaced"
[ ! -e "$installed/ui/only-in-1.0.0.js" ] || fail "a file of the old page stayed"
[ "$(uninstall_value DisplayVersion)" = 1.0.1 ] || fail "Add/Remove programs still shows $(uninstall_value DisplayVersion)"

echo "uninstall"
wine_run "$(winepath -w "$installed/uninstall.exe")" /S || fail "the uninstaller failed"
# The uninstaller works on from a copy of itself in the temporary folder.
removed() { [ ! -e "$installed" ] && [ ! -e "$shortcut" ]; }
eventually removed || fail "the uninstaller left $(ls -A "$installed" 2>/dev/null) / shortcut: $([ -e "$shortcut" ] && echo yes)"
[ -z "$(uninstall_value DisplayName)" ] || fail "still registered in Add/Remove programs"
[ "$(cat "$user_data/settings.json")" = $'{"dest": "kept"}\r' ] || fail "the user's data was touched"

# The release's own installer, when the build made one: installed silently, the
# installed program starts headless and serves its page, and the uninstaller removes it.
release=$(ls "$build"/Velmora-Setup-*.exe 2>/dev/null | head -1 || true)
if [ -n "$release" ]; then
  echo "install the release $(basename "$release") silently and start it headless"
  wine_run "$(winepath -w "$release")" /S || fail "the release's installer failed ($?)"
  for file in velmora.exe velmora-messages.exe uninstall.exe ui/index.html; do
    [ -f "$installed/$file" ] || fail "the release did not install $file"
  done
  out=$work/headless.out
  VELMORA_HEADLESS=1 USBMUXD_SOCKET_ADDRESS=127.0.0.1:1 wine "$(winepath -w "$installed/velmora.exe")" \
    </dev/null >"$out" 2>"$work/headless.err" &
  app=$!
  serves() { grep -q '^http://127\.0\.0\.1:[0-9]*/#token=' "$out" 2>/dev/null; }
  eventually serves || { kill $app 2>/dev/null; fail "the installed program printed no page address: $(cat "$work/headless.err")"; }
  url=$(head -1 "$out" | tr -d '\r')
  page=$(curl -s --max-time 10 "${url%%#*}") || true
  kill $app 2>/dev/null || true
  wait $app 2>/dev/null || true
  case "$page" in *"<html"*|*"<!doctype"*|*"<!DOCTYPE"*) ;; *) fail "the installed program served no page" ;; esac
  wine_run "$(winepath -w "$installed/uninstall.exe")" /S || fail "the release's uninstaller failed"
  eventually removed || fail "the release's uninstaller left $(ls -A "$installed" 2>/dev/null)"
fi
echo "windows installer: all passed"
