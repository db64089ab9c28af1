#!/usr/bin/env bash
# Builds the Windows test programs (scripts/build-windows.sh) and runs them under
# Wine through ctest, headless, in a Wine prefix of the build's own. Extra arguments
# go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${VELMORA_WINDOWS_BUILD:-$root/build-windows}")

# Known to fail on Windows, with the reason; they still run on Linux.
known_failures=()

bash "$root/scripts/build-windows.sh"

export WINEPREFIX=$build/wine WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX" "$build/logs"
# One Wine server for the whole run, and Wine's own processes (services, devices)
# started by wineboot, which makes the prefix the first time: all before ctest, with
# their output in files, since they live as long as the server and would keep
# ctest's pipes open.
wineserver -p </dev/null >"$build/logs/wineserver.log" 2>&1 || true  # one may run already
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
wine wineboot </dev/null >"$build/logs/wineboot.log" 2>&1

exclude=()
if [ ${#known_failures[@]} -gt 0 ]; then
  exclude=(-E "$(IFS='|'; echo "${known_failures[*]}")")
  echo "test-windows: not run (known to fail on Windows): ${known_failures[*]}"
fi
ctest --test-dir "$build" --output-on-failure -j"${JOBS:-2}" "${exclude[@]}" "$@"

# velmora.exe headless under Wine against the simulated iPhone, which is a Linux
# program: the Linux build's (made here when missing), driven through the page.
linux_build=$(realpath -m "${VELMORA_LINUX_BUILD:-$root/build}")
if [ ! -x "$linux_build/bin/velmora-phone-sim" ]; then
  bash "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/logs/linux-configure.log"
  cmake --build "$linux_build" -j"${JOBS:-2}" --target velmora-phone-sim
fi
bash "$root/tests/windows/app_under_wine.sh" "$linux_build" "$build"
