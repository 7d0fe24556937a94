#!/usr/bin/env bash
# Cross-builds the headless Windows program with mingw-w64 and packs it:
# BUILD_DIR/tessivar-windows/ (tessivar.exe, the DLLs it needs, config/) and
# BUILD_DIR/tessivar-windows.zip of the same. The libraries come from
# scripts/windows-deps.sh (built once, then reused).
#
#   scripts/build-windows.sh [BUILD_DIR] [extra cmake arguments]
#
# BUILD_DIR defaults to build-windows in the checkout. The Windows tests are
# built too unless -DTESSIVAR_BUILD_TESTS=OFF is given.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-windows}"
[ $# -gt 0 ] && shift
host=x86_64-w64-mingw32
jobs="${TESSIVAR_WIN_JOBS:-2}"

prefix="$("$root/scripts/windows-deps.sh" | tail -n 1)"
echo "build-windows: libraries from $prefix"

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DTESSIVAR_WIN_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DTESSIVAR_BUILD_GUI=OFF -DTESSIVAR_BUILD_TOOLS=OFF -DTESSIVAR_BUILD_BENCH=OFF \
    "$@" >/dev/null
cmake --build "$build" -j "$jobs"

# The DLLs a Windows program loads, found by their import tables: ours from the
# prefix, the C++ runtime from mingw; the system's own DLLs are not shipped.
dll_dirs=("$prefix/bin" "$(dirname "$("$host-g++-posix" -print-libgcc-file-name)")" "/usr/$host/lib" "/usr/$host/bin")
collect_dlls() { # destination binary...
    local destination="$1"; shift
    local pending=("$@") name dir found
    while [ ${#pending[@]} -gt 0 ]; do
        local binary="${pending[0]}"
        pending=("${pending[@]:1}")
        while read -r name; do
            [ -e "$destination/$name" ] && continue
            found=""
            for dir in "${dll_dirs[@]}"; do
                if [ -f "$dir/$name" ]; then found="$dir/$name"; break; fi
            done
            [ -n "$found" ] || continue # a system DLL
            cp "$found" "$destination/$name"
            pending+=("$destination/$name")
        done < <("$host-objdump" -p "$binary" | sed -n 's/^\s*DLL Name: //p')
    done
}

dist="$build/tessivar-windows"
rm -rf "$dist" "$build/tessivar-windows.zip"
mkdir -p "$dist"
cp "$build/tessivar.exe" "$dist/"
collect_dlls "$dist" "$dist/tessivar.exe"
# The program finds config/ beside itself; udev rules are for Linux only.
cp -r "$root/config" "$dist/config"
rm -rf "$dist/config/udev"
(cd "$build" && cmake -E tar cf tessivar-windows.zip --format=zip tessivar-windows)
echo "build-windows: $build/tessivar-windows.zip ($(du -h "$build/tessivar-windows.zip" | cut -f1)):"
ls "$dist"
