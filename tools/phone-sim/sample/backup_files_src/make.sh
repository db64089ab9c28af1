#!/bin/sh
# Rebuilds the sample phone's backup files (../backup_files) from the SQL here and
# the sample photos. Needs the sqlite3 command-line tool.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../backup_files"
rm -rf "$out"
mkdir -p "$out/HomeDomain/Library/SMS" "$out/HomeDomain/Library/AddressBook"
sqlite3 "$out/HomeDomain/Library/SMS/sms.db" < "$here/sms.sql"
sqlite3 "$out/HomeDomain/Library/AddressBook/AddressBook.sqlitedb" < "$here/address_book.sql"
media="$out/MediaDomain/Library/SMS/Attachments"
mkdir -p "$media/4a/10/A1B2C3D4-0001" "$media/7c/12/A1B2C3D4-0002" "$media/9e/14/A1B2C3D4-0003"
cp "$here/../DCIM/100APPLE/IMG_0001.JPG" "$media/4a/10/A1B2C3D4-0001/IMG_0001.jpg"
cp "$here/../DCIM/100APPLE/IMG_0004.PNG" "$media/7c/12/A1B2C3D4-0002/route.png"
cp "$here/../DCIM/101APPLE/IMG_0102.MP4" "$media/9e/14/A1B2C3D4-0003/view.mp4"
