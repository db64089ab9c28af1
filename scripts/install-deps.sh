#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Velmora need.
# Idempotent: does nothing when everything is already present.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config
  libimobiledevice-dev libimobiledevice-utils libusbmuxd-dev libusbmuxd-tools libplist-dev usbmuxd
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libnotify-dev
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libsqlite3-dev libssl-dev
  libgphoto2-dev libxxhash-dev
  libicu-dev
  libheif-dev libjpeg62-turbo-dev libheif-examples
  libgtest-dev libgmock-dev libbenchmark-dev
  dosfstools exfatprogs exfat-fuse ifuse
  xvfb x11-apps x11-utils imagemagick xdg-utils dbus-bin chromium
  nodejs
  dpkg-dev desktop-file-utils curl
)

# --windows: what the Windows cross build needs instead (scripts/build-windows.sh):
# the 64-bit mingw-w64 compilers, 64-bit Wine only, and the tools that unpack and
# build Debian's source packages (perl runs OpenSSL's configuration), and NSIS
# (makensis) for the installer.
if [ "${1:-}" = "--windows" ]; then
  PACKAGES=(
    cmake make pkg-config gcc dpkg-dev xz-utils bzip2 tcl8.6 perl
    nlohmann-json3-dev googletest
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
    nsis
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
