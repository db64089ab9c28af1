#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test, the Windows
# build's included.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
# The Windows program, cross-built and tested under Wine.
bash scripts/test-windows.sh
