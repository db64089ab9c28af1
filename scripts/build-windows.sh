#!/usr/bin/env bash
# Cross-builds the Windows parts and their tests with mingw-w64 into build-windows/
# (or VELMORA_WINDOWS_BUILD), after installing the toolchain and building the
# dependencies from Debian's sources (scripts/windows-deps.sh):
#   scripts/build-windows.sh [TARGET...]      (default: everything the build has)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${VELMORA_WINDOWS_BUILD:-$root/build-windows}")

mkdir -p "$build"
bash "$root/scripts/install-deps.sh" --windows
bash "$root/scripts/windows-deps.sh" "$build/deps"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DVELMORA_WINDOWS_DEPS="$build/deps" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" ||
  { cat "$build/configure.log"; exit 1; }
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j"${JOBS:-2}" "${targets[@]}"
