#!/usr/bin/env bash
# Builds the Windows installer with NSIS from a folder that holds what it installs
# (velmora.exe, ui/, velmora-messages.exe where built):
#   make-installer.sh SOURCE_DIR VERSION OUTFILE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 3 ] || { echo "usage: $0 SOURCE_DIR VERSION OUTFILE" >&2; exit 2; }
source_dir=$(realpath "$1") version=$2 outfile=$(realpath -m "$3")
case $version in
  *[!0-9.]* | '' | .* | *. | *..*) echo "make-installer: '$version' is not a version (numbers and dots)" >&2; exit 2 ;;
esac
for needed in velmora.exe ui/index.html; do
  [ -f "$source_dir/$needed" ] || { echo "make-installer: $source_dir has no $needed" >&2; exit 1; }
done
mkdir -p "$(dirname "$outfile")"
# -WX: a warning (a file not found, say) fails the build.
makensis -V2 -WX -NOCD -DSOURCE_DIR="$source_dir" -DVERSION="$version" -DOUTFILE="$outfile" "$here/velmora.nsi"
