#!/usr/bin/env bash
# The Windows program, headless under Wine, against the simulated iPhone of the Linux
# build, driven through its page in chromium by the browser suite's own tests: the
# checks, a photo backup (every file whole, with its time), a disk that fills up and
# the move to another drive, a messages backup and its export; and the faults: Stop,
# a locked phone, failing reads, a program killed mid-run, phones plugged and
# unplugged.
#   bash tests/windows/app_under_wine.sh LINUX_BUILD WINDOWS_BUILD
# Runs in the Wine prefix that scripts/test-windows.sh set up (WINEPREFIX).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
linux_build="$(realpath "${1:?usage: app_under_wine.sh LINUX_BUILD WINDOWS_BUILD}")"
windows_build="$(realpath "${2:?usage: app_under_wine.sh LINUX_BUILD WINDOWS_BUILD}")"
: "${WINEPREFIX:?run through scripts/test-windows.sh, which sets up the Wine prefix}"

# Wine sets a program's profile and data folders from the prefix's registry over
# what the environment says; without those values the harness's own folders (one
# pair per test) reach the program as on Windows.
for name in LOCALAPPDATA USERPROFILE; do
  wine reg delete 'HKCU\Volatile Environment' /v "$name" /f </dev/null >/dev/null 2>&1 || true
done

export VELMORA_WINE_APP="$windows_build/bin/velmora.exe"
exec bash "$here/../browser/run.sh" "$linux_build" \
  tests/01-ready.test.mjs tests/02-backup.test.mjs tests/04-disk-full.test.mjs tests/08-messages.test.mjs \
  tests/03-stop.test.mjs tests/09-honest-endings.test.mjs tests/11-cut-off.test.mjs tests/11-phone-choice.test.mjs
