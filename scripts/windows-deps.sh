#!/usr/bin/env bash
# Cross-builds the outside libraries of the Windows build from Debian's source
# packages, as static libraries with pkg-config (and CMake) files, into a prefix:
#   scripts/windows-deps.sh [PREFIX]        (default: build-windows/deps)
# Sources are fetched with apt-get source through a deb-src list of this script's
# own; the system's apt set-up is left alone. VELMORA_WINDEPS_WORK names the folder
# for sources and their builds (default: build-windows/deps-work). A package already
# built at the same version (and recipe) is skipped, so a rerun takes seconds.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(realpath -m "${1:-$root/build-windows/deps}")
work=$(realpath -m "${VELMORA_WINDEPS_WORK:-$root/build-windows/deps-work}")
host=x86_64-w64-mingw32
CC=$host-gcc-posix
CXX=$host-g++-posix
AR=$host-ar
jobs=${JOBS:-2}
toolchain=$root/cmake/mingw-w64-x86_64.cmake

for tool in "$CC" "$CXX" "$AR" dpkg-source; do
  command -v "$tool" >/dev/null || {
    echo "windows-deps: $tool is missing; run: apt-get install -y --no-install-recommends" \
      "g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix dpkg-dev" >&2
    exit 1
  }
done

mkdir -p "$prefix"/{include,lib/pkgconfig,.stamps} "$work"/{apt/lists/partial,apt/cache/archives/partial,src,logs}
cat >"$work/apt/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
EOF
apt_opts=(-o "Dir::Etc::sourcelist=$work/apt/sources.list" -o Dir::Etc::sourceparts=-
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache" -o APT::Sandbox::User=root)

log() { printf '%s windows-deps: %s\n' "$(date +%T)" "$*" >&2; }

# The newest source version of a package that Debian's archive still serves, from the
# private lists (fetched once; delete $work/apt/lists to look again), unpacked with
# its patches applied. A security update may be listed before its files reach the
# mirror (404): the next newest is taken then.
source_version() {
  local pkg=$1 version
  if ! compgen -G "$work/apt/lists/*Sources*" >/dev/null; then
    log "reading Debian's source lists"
    apt-get "${apt_opts[@]}" update >"$work/logs/apt-update.log" 2>&1 ||
      { tail -5 "$work/logs/apt-update.log" >&2; exit 1; }
  fi
  for version in $(apt-cache "${apt_opts[@]}" showsrc "$pkg" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -Vr); do
    if compgen -G "$prefix/.stamps/$pkg-$version-r*" >/dev/null || unpack_source "$pkg" "$version"; then
      echo "$version"
      return
    fi
    log "$pkg $version: not served by the mirror; trying an older version"
  done
  echo "windows-deps: no source of $pkg could be fetched; see $work/logs/$pkg-source.log" >&2
  exit 1
}

# Folders are named without the version's epoch: make cannot take a colon in a path.
unpack_source() {
  local pkg=$1 version=$2 dir=$work/src/$1-${2#*:}
  [[ -f $dir/.unpacked ]] && return 0
  rm -rf "$dir"
  mkdir -p "$dir"
  if (cd "$dir" && apt-get "${apt_opts[@]}" source "$pkg=$version") >"$work/logs/$pkg-source.log" 2>&1; then
    touch "$dir/.unpacked"
    return 0
  fi
  rm -rf "$dir"
  return 1
}

# The folder of the unpacked source of $1 at version $2 (source_version fetched it).
fetch_source() {
  local pkg=$1 version=$2 dir
  dir=$work/src/$pkg-${version#*:}
  unpack_source "$pkg" "$version" || { tail -5 "$work/logs/$pkg-source.log" >&2; exit 1; }
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1
}

# Runs the build step `$1` for package $2 at version $3 unless its stamp says it is
# done; the recipe number in the stamp is raised when a step changes.
step() {
  local fn=$1 pkg=$2 version=$3 stamp start
  stamp=$prefix/.stamps/$pkg-$version-r$recipe
  if [[ -f $stamp ]]; then
    log "$pkg $version: already built"
    return
  fi
  log "$pkg $version: building"
  start=$SECONDS
  # A subshell of its own, so that `set -e` holds inside the step.
  set +e
  (set -e; "$fn" "$version") >"$work/logs/$pkg-build.log" 2>&1
  local rc=$?
  set -e
  if ((rc != 0)); then
    tail -20 "$work/logs/$pkg-build.log" >&2
    echo "windows-deps: $pkg failed; the whole log is $work/logs/$pkg-build.log" >&2
    exit 1
  fi
  rm -f "$prefix/.stamps/$pkg-"*
  touch "$stamp"
  log "$pkg $version: built in $((SECONDS - start)) s"
}

write_pc() {  # name version libs [cflags]
  cat >"$prefix/lib/pkgconfig/$1.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $1, cross-built for Windows from Debian's sources
Version: $2
Libs: -L\${libdir} $3
Cflags: -I\${includedir} ${4:-}
EOF
}

# ---- xxhash: one C file ----
build_xxhash() {
  local src
  src=$(fetch_source xxhash "$1")
  rm -rf "$work/build-xxhash" && mkdir -p "$work/build-xxhash" && cd "$work/build-xxhash"
  $CC -O2 -c "$src/xxhash.c" -o xxhash.o
  $AR rcs libxxhash.a xxhash.o
  install -m 644 libxxhash.a "$prefix/lib/"
  install -m 644 "$src/xxhash.h" "$src/xxh3.h" "$prefix/include/"
  write_pc libxxhash "${1%%-*}" -lxxhash
}

# ---- libplist: the C library (no C++ wrapper, no tools); its few configure
# results are given as definitions ----
build_libplist() {
  local src f
  src=$(fetch_source libplist "$1")
  rm -rf "$work/build-libplist" && mkdir -p "$work/build-libplist" && cd "$work/build-libplist"
  for f in "$src"/src/{base64,bytearray,hashtable,ptrarray,time64,xplist,bplist,plist}.c \
      "$src"/libcnary/{node,node_list}.c; do
    $CC -O2 -std=gnu99 -D__LITTLE_ENDIAN__=1 -DHAVE_STDINT_H -DHAVE_STRDUP -DHAVE_STRERROR -DHAVE_VASPRINTF=0 \
      -I"$src/include" -I"$src/src" -I"$src/libcnary/include" -c "$f" -o "$(basename "$f" .c).o"
  done
  $AR rcs libplist-2.0.a ./*.o
  install -m 644 libplist-2.0.a "$prefix/lib/"
  mkdir -p "$prefix/include/plist"
  install -m 644 "$src/include/plist/plist.h" "$prefix/include/plist/"
  write_pc libplist-2.0 "${1%%-*}" -lplist-2.0
}

# ---- sqlite3: the amalgamation is generated from Debian's source tree by its own
# tools (built for this machine), then cross-compiled with Debian's options, less
# loadable extensions ----
build_sqlite3() {
  local src
  src=$(fetch_source sqlite3 "$1")
  rm -rf "$work/build-sqlite3" && mkdir -p "$work/build-sqlite3" && cd "$work/build-sqlite3"
  # Configured for this machine: only the generated sqlite3.c is used from it.
  "$src/configure" --disable-tcl --disable-shared
  make -j"$jobs" sqlite3.c
  $CC -O2 -fno-strict-aliasing -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA \
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 \
    -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_SECURE_DELETE \
    -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS \
    -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_STMTVTAB \
    -DSQLITE_MAX_VARIABLE_NUMBER=250000 -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c -o sqlite3.o
  $AR rcs libsqlite3.a sqlite3.o
  install -m 644 libsqlite3.a "$prefix/lib/"
  install -m 644 sqlite3.h sqlite3ext.h "$prefix/include/"
  write_pc sqlite3 "$(cat "$src/VERSION")" -lsqlite3
}

# ---- googletest: Debian's googletest package ships its sources ----
build_googletest() {
  rm -rf "$work/build-googletest"
  cmake -S /usr/src/googletest -B "$work/build-googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVELMORA_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build "$work/build-googletest" -j"$jobs"
  cmake --install "$work/build-googletest"
}

# ---- nlohmann-json: header-only; Debian's package is copied with its CMake files ----
build_nlohmann_json() {
  rm -rf "$prefix/include/nlohmann" "$prefix/share/cmake/nlohmann_json"
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  [[ ! -f /usr/share/pkgconfig/nlohmann_json.pc ]] ||
    sed "s|^prefix=.*|prefix=$prefix|" /usr/share/pkgconfig/nlohmann_json.pc >"$prefix/lib/pkgconfig/nlohmann_json.pc"
}

# ---- OpenSSL: libcrypto and libssl alone (no programs, tests or documents), with
# what Velmora uses: TLS 1.2 and 1.3, RSA, EC (X25519, Ed25519), X.509, AES, SHA,
# PBKDF2, HMAC. No configuration file is read at start. ----
build_openssl() {
  local src
  src=$(fetch_source openssl "$1")
  rm -rf "$work/build-openssl" && mkdir -p "$work/build-openssl" && cd "$work/build-openssl"
  CC=$CC AR=$AR RANLIB=$host-ranlib RC=$host-windres perl "$src/Configure" mingw64 \
    --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-module no-dso no-engine no-legacy no-autoload-config no-comp \
    no-dtls no-ssl3 no-tls1 no-tls1_1 no-srp no-srtp no-sctp no-ct no-cms no-ts no-cmp \
    no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-md4 no-whirlpool no-camellia no-aria no-seed \
    no-sm2 no-sm3 no-sm4 no-bf no-cast no-gost no-rfc3779 no-siphash no-ec2m no-dsa \
    no-nextprotoneg no-ui-console no-scrypt no-blake2 no-des no-ocb no-siv no-rmd160 no-ssl-trace
  make -j"$jobs" build_libs
  make install_dev
  # Static libraries: the system libraries they need go with them.
  write_pc libcrypto "${1%%-*}" "-lcrypto -lws2_32 -lgdi32 -lcrypt32 -ladvapi32 -luser32"
  write_pc libssl "${1%%-*}" "-lssl -lcrypto -lws2_32 -lgdi32 -lcrypt32 -ladvapi32 -luser32"
  write_pc openssl "${1%%-*}" "-lssl -lcrypto -lws2_32 -lgdi32 -lcrypt32 -ladvapi32 -luser32"
}

# ---- libcurl: HTTP and HTTPS over OpenSSL, nothing else ----
build_curl() {
  local src
  src=$(fetch_source curl "$1")
  rm -rf "$work/build-curl" && mkdir -p "$work/build-curl" && cd "$work/build-curl"
  "$src/configure" --host="$host" CC="$CC" AR="$AR" RANLIB="$host-ranlib" \
    CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" LIBS="-lws2_32 -lgdi32 -lcrypt32 -ladvapi32 -luser32" \
    --prefix="$prefix" --disable-shared --enable-static --with-openssl="$prefix" \
    --without-ca-bundle --without-ca-path --without-zlib --without-brotli --without-zstd \
    --without-libpsl --without-libidn2 --without-nghttp2 --without-libssh2 --without-librtmp \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-manual --disable-libcurl-option --disable-ntlm \
    --disable-ntlm-wb --disable-tls-srp --disable-unix-sockets --disable-cookies --disable-doh \
    --disable-mime --disable-netrc --disable-alt-svc --disable-hsts --disable-websockets \
    --disable-sspi --disable-dependency-tracking
  make -j"$jobs" -C lib
  make -C lib install
  make -C include install
  write_pc libcurl "${1%%-*}" \
    "-lcurl -lssl -lcrypto -lws2_32 -lgdi32 -lcrypt32 -ladvapi32 -luser32 -lbcrypt" -DCURL_STATICLIB
}

# ---- cpp-httplib: the tests' HTTPS server; upstream's single header, as it is ----
build_cpp_httplib() {
  local src
  src=$(fetch_source cpp-httplib "$1")
  install -m 644 "$src/httplib.h" "$prefix/include/"
  write_pc cpp-httplib "${1%%+*}" "-lssl -lcrypto -lws2_32 -lgdi32 -lcrypt32 -ladvapi32 -luser32" \
    -DCPPHTTPLIB_OPENSSL_SUPPORT
}

installed_version() {
  dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null | awk '$3 == "installed" {print $4}'
}
require_installed() {  # package: a Debian package whose files are used as they are
  local v
  v=$(installed_version "$1")
  [[ -n $v ]] || { echo "windows-deps: install the Debian package $1 (scripts/install-deps.sh)" >&2; exit 1; }
  echo "$v"
}

start_all=$SECONDS
recipe=1 step build_nlohmann_json nlohmann-json "$(require_installed nlohmann-json3-dev)"
recipe=1 step build_googletest googletest "$(require_installed googletest)"
recipe=1 step build_xxhash xxhash "$(source_version xxhash)"
recipe=1 step build_libplist libplist "$(source_version libplist)"
recipe=1 step build_sqlite3 sqlite3 "$(source_version sqlite3)"
recipe=1 step build_openssl openssl "$(source_version openssl)"
recipe=1 step build_curl curl "$(source_version curl)"
recipe=1 step build_cpp_httplib cpp-httplib "$(source_version cpp-httplib)"
log "done in $((SECONDS - start_all)) s; prefix $prefix"
