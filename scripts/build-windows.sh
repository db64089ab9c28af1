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

# The installer, build-windows/Velmora-Setup-<version>.exe, from the programs built
# here and the page, on full builds once the application itself builds for Windows.
if [ ${#targets[@]} -eq 0 ]; then
  if [ -f "$build/bin/velmora.exe" ]; then
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    stage=$build/installer-stage
    rm -rf "$stage"
    mkdir -p "$stage"
    cp "$build/bin/velmora.exe" "$stage/"
    if [ -f "$build/bin/velmora-messages.exe" ]; then cp "$build/bin/velmora-messages.exe" "$stage/"; fi
    cp -r "$root/velmora/ui" "$stage/ui"
    bash "$root/packaging/windows/make-installer.sh" "$stage" "$version" "$build/Velmora-Setup-$version.exe"
    echo "build-windows: installer $build/Velmora-Setup-$version.exe"
  else
    echo "build-windows: no installer made: $build/bin/velmora.exe is not built for Windows yet"
  fi
fi
