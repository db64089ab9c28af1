#!/usr/bin/env bash
# The Debian package: bash tests/package/run.sh BUILD_DIR
# Builds the package with CPack into a temporary folder, checks its control fields,
# contents and desktop entry, then starts the unpacked program headless and loads
# its page from where the package put it.
set -euo pipefail
build_dir="$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)"
for tool in cpack dpkg-deb desktop-file-validate curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/velmora-package-XXXXXX)"
app_pid=""
cleanup() {
  if [[ -n "$app_pid" ]]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack"; }
shopt -s nullglob
debs=("$work"/out/*.deb)
[[ ${#debs[@]} -eq 1 ]] || fail "expected one package, found: ${debs[*]:-none}"
deb="${debs[0]}"

field() { dpkg-deb -f "$deb" "$1"; }
version="$(field Version)"
[[ "$(basename "$deb")" == "velmora_${version}_amd64.deb" ]] || fail "package file name $(basename "$deb")"
[[ "$(field Package)" == velmora ]] || fail "Package: $(field Package)"
[[ "$(field Architecture)" == amd64 ]] || fail "Architecture: $(field Architecture)"
[[ -n "$(field Maintainer)" && -n "$(field Description)" ]] || fail "Maintainer or Description missing"
depends="$(field Depends)"
for needed in libimobiledevice usbmuxd libwebkit2gtk-4.1 libgtk-3 libnotify libcurl libssl libplist libsqlite3 xdg-utils pkexec; do
  [[ "$depends" == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/velmora usr/bin/velmora-messages usr/bin/velmora-heic-preview usr/bin/velmora-ptp-delete usr/share/velmora/ui/index.html usr/share/velmora/ui/app.js \
         usr/share/applications/velmora.desktop usr/share/icons/hicolor/scalable/apps/velmora.svg \
         usr/share/doc/velmora/copyright usr/share/doc/velmora/changelog.gz; do
  [[ -f "$root/$f" ]] || fail "$f is not in the package"
done
# The changelog's newest entry is this version.
top="$(gzip -dc "$root/usr/share/doc/velmora/changelog.gz" | head -n1)"
[[ "$top" == "velmora ($version) "* ]] || fail "the changelog starts with: $top"
leftovers="$(dpkg-deb -c "$deb" | grep -E 'phone-sim|bench|tests|\.a$|include/' || true)"
[[ -z "$leftovers" ]] || fail "the package carries what it should not: $leftovers"
desktop-file-validate "$root/usr/share/applications/velmora.desktop" || fail "desktop entry"
grep -qx 'Icon=velmora' "$root/usr/share/applications/velmora.desktop" || fail "desktop entry icon"

# The unpacked program must serve the unpacked page (not the source tree's).
marker="unpacked-page-$RANDOM$RANDOM"
sed -i "s|</body>|<!-- $marker --></body>|" "$root/usr/share/velmora/ui/index.html"
mkdir -p "$work/home" "$work/data"
env -u DUNMARROW_DEMO -u VELMORA_PORT VELMORA_HEADLESS=1 HOME="$work/home" LOCALAPPDATA="$work/data" \
  USBMUXD_SOCKET_ADDRESS=127.0.0.1:1 "$root/usr/bin/velmora" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
url=""
for _ in $(seq 1 300); do
  url="$(head -n1 "$work/app.out" 2>/dev/null || true)"
  [[ -n "$url" ]] && break
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.err" >&2; fail "the unpacked program ended"; }
  sleep 0.1
done
[[ "$url" =~ ^http://127\.0\.0\.1:([0-9]+)/#token=([0-9a-f]+)$ ]] || fail "address: $url"
origin="http://127.0.0.1:${BASH_REMATCH[1]}"
token="${BASH_REMATCH[2]}"
curl -fsS "$origin/" | grep -q "$marker" || fail "the page served is not the package's"
poll="$(curl -fsS -X POST -H "X-Velmora-Token: $token" -H 'Content-Type: application/json' -d '[0]' "$origin/api/poll")"
[[ "$poll" == *"\"version\":\"$version\""* ]] || fail "the program's version differs from the package's: $poll"
echo "package ok: $(basename "$deb")"
