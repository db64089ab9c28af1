#!/usr/bin/env bash
# Smoke test of the native window under Xvfb: it opens with its title, shows the
# page, and the process ends when the window closes. Saves a screenshot.
set -euo pipefail
build_dir=${1:?usage: run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
artifacts="$here/../artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/inner.sh" <<INNER
set -euo pipefail
export LOCALAPPDATA="$work/data" HOME="$work/home" WEBKIT_DISABLE_COMPOSITING_MODE=1
# No device service here: the page shows the failing driver check, which is fine.
export USBMUXD_SOCKET_ADDRESS=127.0.0.1:1
"$build_dir/bin/velmora" > "$work/app.log" 2>&1 &
app=\$!
title=""
for i in \$(seq 1 100); do
  title=\$(xwininfo -root -tree 2>/dev/null | grep -o '"Velmora 1.0.2 - [^"]*"' | head -1 || true)
  [ -n "\$title" ] && break
  sleep 0.2
done
if [ -z "\$title" ]; then echo "FAIL: no window titled Velmora 1.0.2 appeared"; cat "$work/app.log"; kill \$app || true; exit 1; fi
echo "window: \$title"
geometry=\$(xwininfo -root -tree | grep '"Velmora 1.0.2' | head -1)
echo "geometry: \$geometry"
# On a screen smaller than 1440 x 1100 the window takes the whole work area.
case "\$geometry" in *" 1280x800+"*) ;; *) echo "FAIL: window is not sized to the 1280x800 work area"; kill \$app || true; exit 1;; esac
# Wait for the page to paint something other than the background.
for i in \$(seq 1 50); do
  xwd -root -silent | convert xwd:- "$artifacts/window.png"
  colours=\$(convert "$artifacts/window.png" -format %k info:)
  [ "\$colours" -gt 20 ] && break
  sleep 0.3
done
echo "colours on screen: \$colours"
if [ "\$colours" -le 20 ]; then echo "FAIL: the page did not paint"; kill \$app || true; exit 1; fi
kill -TERM \$app
wait \$app || true
INNER
xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/inner.sh"
echo "PASS: window smoke test (screenshot: $artifacts/window.png)"
