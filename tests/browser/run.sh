#!/usr/bin/env bash
# The page tests in a real browser: bash tests/browser/run.sh BUILD_DIR
# Drives Debian's chromium with playwright-core (never a downloaded browser) against
# the program's headless mode and the simulated iPhone. Screenshots go to
# tests/browser/artifacts/. Exits non-zero when a test fails. Further arguments name
# test files to run instead of all (tests/04-disk-full.test.mjs).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build_dir="$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)"

# VELMORA_WINE_APP: the Windows program to test instead, under Wine (the simulated
# iPhone still comes from BUILD_DIR); tests/windows/app_under_wine.sh sets it.
app="${VELMORA_WINE_APP:-$build_dir/bin/velmora}"
for f in "$app" "$build_dir/bin/velmora-phone-sim"; do
  [[ -f "$f" ]] || { echo "run.sh: $f is missing: build the project first" >&2; exit 1; }
done
chromium="${VELMORA_CHROMIUM:-/usr/bin/chromium}"
[[ -x "$chromium" ]] || { echo "run.sh: $chromium is missing (Debian package: chromium)" >&2; exit 1; }
command -v node >/dev/null || { echo "run.sh: node is missing (Debian packages: nodejs npm)" >&2; exit 1; }

cd "$here"
if [[ ! -d node_modules/playwright-core ]]; then
  # playwright-core carries no browser and downloads none.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi

# The disk-full test needs a small filesystem: as root a tmpfs mounted here; as
# another user, the same inside a private mount namespace of our own.
if [[ $(id -u) -ne 0 && -z "${VELMORA_IN_USERNS:-}" ]] && unshare -rm true 2>/dev/null; then
  exec env VELMORA_IN_USERNS=1 unshare -rm bash "$here/run.sh" "$build_dir" "${@:2}"
fi
work="$(mktemp -d /tmp/velmora-browser-XXXXXX)"
small_dest="$work/small-dest"
phone_name="Test iPhone"
mounted=""
cleanup() {
  if [[ -n "$mounted" ]]; then umount "$mounted" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$small_dest/Photos/$phone_name"
if mount -t tmpfs -o size=6m tmpfs "$small_dest/Photos/$phone_name" 2>/dev/null; then
  mounted="$small_dest/Photos/$phone_name"
  export VELMORA_TEST_SMALL_DEST="$small_dest"
  if [[ -n "${VELMORA_WINE_APP:-}" ]]; then
    # The small drive is a drive of its own for the Windows program too.
    ln -sfn "$small_dest" "${WINEPREFIX:?}/dosdevices/s:"
    export VELMORA_TEST_SMALL_DRIVE="S:"
  fi
else
  echo "run.sh: cannot mount a tmpfs here; the disk-full test is skipped" >&2
fi

export VELMORA_BUILD_DIR="$build_dir" VELMORA_CHROMIUM="$chromium" VELMORA_TEST_PHONE_NAME="$phone_name"
rm -rf artifacts && mkdir -p artifacts
shift
if [[ $# -gt 0 ]]; then node --test --test-concurrency=1 "$@"; else node --test --test-concurrency=1 tests/*.test.mjs; fi
