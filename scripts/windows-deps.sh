#!/usr/bin/env bash
# Builds the libraries of the Windows program for x86_64-w64-mingw32 from
# Debian's own source packages (apt-get source), into a prefix outside the
# repository whose name is a key of the source versions, the compiler and this
# script. A prefix that is complete is reused as it is: the first run takes long
# (see README), every later one returns at once.
#
#   scripts/windows-deps.sh        prints the prefix as its last line
#
# TESSIVAR_WIN_DEPS_ROOT  where prefixes live (default /var/cache/tessivar-win)
# TESSIVAR_WIN_JOBS       parallel jobs (default 2; the builds run under nice)
# Each library's build log is kept in ROOT/work-KEY/PACKAGE.log.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
host=x86_64-w64-mingw32
root="${TESSIVAR_WIN_DEPS_ROOT:-/var/cache/tessivar-win}"
jobs="${TESSIVAR_WIN_JOBS:-2}"
# Order matters for what links against what: net-snmp takes its SNMPv3 ciphers
# and hashes from OpenSSL's libcrypto.
packages=(openssl net-snmp nlohmann-json3 sqlite3 pugixml libmodbus hidapi curl googletest)

say() { echo "windows-deps: $*" >&2; }
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# Source packages come from the same archive the machine installs from.
ensure_sources() {
    local list=/etc/apt/sources.list.d/tessivar-deb-src.sources
    if apt-cache showsrc --only-source pugixml 2>/dev/null | grep -q '^Version:'; then
        return
    fi
    say "adding deb-src entries for the configured archive"
    local tmp
    tmp="$(mktemp)"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$tmp"
    else
        grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$tmp"
        list=/etc/apt/sources.list.d/tessivar-deb-src.list
    fi
    "${as_root[@]}" install -m 0644 "$tmp" "$list"
    rm -f "$tmp"
    "${as_root[@]}" apt-get update -qq
}

# Source packages are downloaded once into ROOT/sources and unpacked from there.
sources="$root/sources"

# The newest version of a source package that the archive really serves: a
# mirror may list a security update whose files it does not carry (yet). Its
# files are downloaded here, so that the key below names what is built.
available_version() {
    local pkg="$1" candidate dsc
    mkdir -p "$sources"
    for candidate in $(apt-cache showsrc --only-source "$pkg" | awk '/^Version:/ { print $2 }' | sort -Vr -u); do
        dsc="$sources/${pkg}_${candidate#*:}.dsc"
        if [ ! -f "$dsc" ]; then
            (cd "$sources" && apt-get source -qq --download-only "$pkg=$candidate" >/dev/null 2>&1) || {
                say "$pkg $candidate cannot be downloaded; trying an older version"
                continue
            }
        fi
        [ -f "$dsc" ] && { echo "$candidate"; return; }
    done
}

ensure_sources
mkdir -p "$root"
declare -A version
manifest=""
# One download at a time into the shared source folder (a build's lock is below).
exec 8>"$root/.sources-lock"
flock 8
for pkg in "${packages[@]}"; do
    version[$pkg]="$(available_version "$pkg")"
    [ -n "${version[$pkg]}" ] || { say "no source package $pkg"; exit 1; }
    manifest+="$pkg ${version[$pkg]}"$'\n'
done
flock -u 8
# Raise when a build recipe below changes: a new key builds a new prefix.
recipe=2
manifest+="mingw-gcc $($host-gcc-posix -dumpfullversion) recipe $recipe"$'\n'
key="$(printf '%s' "$manifest" | sha256sum | cut -c1-16)"
prefix="$root/$key"
work="$root/work-$key"

if [ -f "$prefix/.complete" ]; then
    say "reusing $prefix"
    echo "$prefix"
    exit 0
fi

mkdir -p "$root"
exec 9>"$root/.lock"
flock 9   # a second run waits for the first and then reuses its prefix
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi
mkdir -p "$prefix" "$work"
printf '%s' "$manifest" >"$prefix/versions.txt"

export CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-gcc-ar-posix" RANLIB="$host-gcc-ranlib-posix"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""
low=(nice -n 10)
cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-mingw64.cmake"
             -DTESSIVAR_WIN_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix"
             -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_LIBDIR=lib)

fetch() { # package -> prints the unpacked source directory
    local pkg="$1" dir="$work/src-$1"
    rm -rf "$dir"
    mkdir -p "$dir"
    dpkg-source --no-check -x "$sources/${pkg}_${version[$pkg]#*:}.dsc" "$dir/source" >/dev/null
    echo "$dir/source"
}

cmake_build() { # source-dir build-dir cmake-args...
    local src="$1" build="$2"; shift 2
    rm -rf "$build"
    "${low[@]}" cmake -S "$src" -B "$build" "${cmake_cross[@]}" "$@"
    "${low[@]}" cmake --build "$build" -j "$jobs"
    cmake --install "$build"
}

build_openssl() {
    # libcrypto (net-snmp's hashes and ciphers), linked statically: nothing to
    # ship. libssl is built only because net-snmp's configure links its checks
    # with it; the program does not link it. No configuration file is read at
    # start-up (no-autoload-config), so no openssl.cnf on the machine can change
    # what the program's crypto does.
    local src="$1"
    (cd "$src" && "${low[@]}" ./Configure mingw64 --prefix="$prefix" --libdir=lib no-shared no-module no-dso \
        no-asm no-tests no-autoload-config no-engine no-comp no-ocsp no-cms no-ts no-srp no-ct no-cmp \
        no-camellia no-idea no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-mdc2 no-rc5 >/dev/null)
    "${low[@]}" make -C "$src" -j "$jobs" build_generated >/dev/null
    "${low[@]}" make -C "$src" -j "$jobs" libcrypto.a libssl.a >/dev/null
    mkdir -p "$prefix/include/openssl" "$prefix/lib/pkgconfig"
    install -m 0644 "$src"/include/openssl/*.h "$prefix/include/openssl/"
    install -m 0644 "$src/libcrypto.a" "$src/libssl.a" "$prefix/lib/"
    cat >"$prefix/lib/pkgconfig/libcrypto.pc" <<EOF
prefix=$prefix
Name: OpenSSL-libcrypto
Description: OpenSSL cryptography library (static)
Version: ${version[openssl]%%-*}
Libs: -L\${prefix}/lib -lcrypto -lws2_32 -lgdi32 -lcrypt32 -ladvapi32 -luser32 -lbcrypt
Cflags: -I\${prefix}/include
EOF
}

build_net-snmp() {
    # The library only (no agent, programs, MIB files, Perl or Python), static,
    # with the UDP transports the driver speaks and libcrypto for SNMPv3.
    local src="$1"
    # OpenSSL is static: configure's checks link it with the system libraries it needs.
    (cd "$src" && OPENSSL_CFLAGS="-I$prefix/include" \
        OPENSSL_LIBS="-L$prefix/lib -lcrypto -lws2_32 -lgdi32 -lcrypt32 -lbcrypt -ladvapi32 -luser32" \
        "${low[@]}" ./configure --host="$host" --prefix="$prefix" --disable-shared --enable-static \
        --with-defaults --disable-agent --disable-applications --disable-manuals --disable-scripts \
        --disable-mibs --disable-embedded-perl --without-perl-modules --disable-perl-cc-checks \
        --without-python-modules --with-mib-modules="" --with-transports="UDP UDPIPv6" \
        --with-out-transports="TCP TCPIPv6 Unix Alias" --with-security-modules=usm --enable-blumenthal-aes \
        --with-openssl="$prefix" --with-persistent-directory="C:/ProgramData/Tessivar/net-snmp" \
        --with-logfile=none --with-default-snmp-version=3 --with-sys-contact=unknown \
        --with-sys-location=unknown >/dev/null)
    "${low[@]}" make -C "$src/snmplib" -j "$jobs" >/dev/null
    make -C "$src" installheaders >/dev/null
    make -C "$src/snmplib" installlibs >/dev/null
    rm -f "$prefix"/lib/libnetsnmp.la
    cat >"$prefix/lib/pkgconfig/netsnmp.pc" <<EOF
prefix=$prefix
Name: netsnmp
Description: The net-snmp library (static, UDP, USM)
Version: ${version[net-snmp]%%+*}
Requires: libcrypto
Libs: -L\${prefix}/lib -lnetsnmp -lws2_32 -liphlpapi
Cflags: -I\${prefix}/include
EOF
}

build_nlohmann-json3() {
    # Header-only; installed for its CMake package files.
    cmake_build "$1" "$work/build-json" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

build_sqlite3() {
    local src="$1"
    # The amalgamation (one sqlite3.c) is generated by build-machine tools.
    mkdir -p "$work/sqlite-native"
    (cd "$work/sqlite-native" && CC=gcc "$src/configure" --disable-tcl --disable-readline >/dev/null &&
        "${low[@]}" make -j "$jobs" CC=gcc sqlite3.c sqlite3.h >/dev/null)
    mkdir -p "$prefix/include" "$prefix/lib" "$prefix/lib/pkgconfig"
    "${low[@]}" "$CC" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA=1 \
        -c "$work/sqlite-native/sqlite3.c" -o "$work/sqlite3.o"
    rm -f "$prefix/lib/libsqlite3.a"
    "$AR" rcs "$prefix/lib/libsqlite3.a" "$work/sqlite3.o"
    cp "$work/sqlite-native/sqlite3.h" "$src/src/sqlite3ext.h" "$prefix/include/"
    cat >"$prefix/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$prefix
Name: SQLite
Description: SQL database engine
Version: ${version[sqlite3]%%-*}
Libs: -L\${prefix}/lib -lsqlite3
Cflags: -I\${prefix}/include
EOF
}

build_pugixml() {
    cmake_build "$1" "$work/build-pugixml" -DBUILD_SHARED_LIBS=OFF -DPUGIXML_BUILD_TESTS=OFF
}

build_libmodbus() {
    local src="$1"
    (cd "$src" && "${low[@]}" autoreconf -fi >/dev/null 2>&1)
    (cd "$src" && "${low[@]}" ./configure --host="$host" --prefix="$prefix" --enable-shared --disable-static \
        --without-documentation --disable-tests >/dev/null)
    "${low[@]}" make -C "$src/src" -j "$jobs" >/dev/null
    make -C "$src/src" install >/dev/null
    install -m 0644 "$src/libmodbus.pc" "$prefix/lib/pkgconfig/libmodbus.pc"
}

build_hidapi() {
    cmake_build "$1" "$work/build-hidapi" -DBUILD_SHARED_LIBS=ON -DHIDAPI_BUILD_HIDTEST=OFF
}

build_curl() {
    # TLS through Windows' own Schannel: no OpenSSL to build or ship. Only the
    # protocols the program speaks (HTTP(S) and SMTP(S)) are built.
    local off=()
    for proto in DICT FILE FTP GOPHER IMAP LDAP LDAPS MQTT POP3 RTSP SMB TELNET TFTP; do
        off+=(-DCURL_DISABLE_$proto=ON)
    done
    cmake_build "$1" "$work/build-curl" -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
        -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF -DCURL_USE_LIBSSH2=OFF \
        -DUSE_LIBIDN2=OFF -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none "${off[@]}"
}

build_googletest() {
    cmake_build "$1" "$work/build-googletest" -DBUILD_SHARED_LIBS=OFF -DINSTALL_GTEST=ON
}

for pkg in "${packages[@]}"; do
    stamp="$prefix/.done-$pkg"
    [ -f "$stamp" ] && continue
    say "building $pkg ${version[$pkg]} ($(date -u +%H:%M:%S))"
    src="$(fetch "$pkg")"
    # A subshell outside any test, so that set -e stops the recipe at its first failure.
    set +e
    (set -e; "build_$pkg" "$src") >"$work/$pkg.log" 2>&1
    status=$?
    set -e
    if [ $status -ne 0 ]; then
        say "building $pkg failed; the last lines of $work/$pkg.log:"
        tail -n 30 "$work/$pkg.log" >&2
        exit 1
    fi
    touch "$stamp"
done
touch "$prefix/.complete"
say "prefix complete ($(date -u +%H:%M:%S))"
echo "$prefix"
