#!/usr/bin/env bash
# Checks that the core and the program compile for Windows: every unit of
# src/core and src/app that a Windows build compiles (no _unix, _linux or _mac
# suffix) goes through mingw-w64
# with -fsyntax-only, warnings as errors. The library headers come from the
# Linux packages where they are platform-neutral (JSON, pugixml, SQLite, libcurl,
# libmodbus, hidapi); net-snmp's, which its build generates per system, from
# the Windows libraries' prefix (scripts/windows-deps.sh: reused when built,
# built otherwise). Units left out would be listed below with the reason.
#   core_syntax_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"

cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "missing $cxx (package g++-mingw-w64-x86-64-posix)"; exit 1; }
launcher=()
command -v ccache >/dev/null && launcher=(ccache)

# Units not checked, and why (none at present).
declare -A excluded=()

# The Linux headers of these libraries, without the rest of /usr/include (whose
# system headers would shadow mingw's).
neutral="$build/windows-syntax-include"
rm -rf "$neutral"
mkdir -p "$neutral"
for header in nlohmann pugixml.hpp pugiconfig.hpp sqlite3.h sqlite3ext.h modbus hidapi civetweb.h; do
    [ -e "/usr/include/$header" ] && ln -s "/usr/include/$header" "$neutral/$header"
done
ln -s "$(dirname "$(find /usr/include -path '*/curl/curl.h' | head -n 1)")" "$neutral/curl"
prefix="$("$src/scripts/windows-deps.sh" | tail -n 1)"
[ -f "$prefix/include/net-snmp/net-snmp-config.h" ] || { echo "no Windows net-snmp in $prefix"; exit 1; }
ln -s "$prefix/include/net-snmp" "$prefix/include/openssl" "$neutral/"

flags=(-std=c++20 -fsyntax-only -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -Wall -Wextra -Werror
       -I"$src/src" -I"$src/src/core" -I"$build/generated" -idirafter "$neutral" -idirafter "$neutral/hidapi"
       -idirafter "$neutral/modbus")

failures=0
checked=0
while IFS= read -r unit; do
    rel="${unit#"$src"/}"
    if [ -n "${excluded[$rel]:-}" ]; then
        echo "skip $rel (${excluded[$rel]})"
        continue
    fi
    if "${launcher[@]}" "$cxx" "${flags[@]}" "$unit"; then
        checked=$((checked + 1))
    else
        echo "FAIL $rel"
        failures=$((failures + 1))
    fi
done < <(find "$src/src/core" "$src/src/app" -name '*.cpp' ! -name '*_unix.cpp' ! -name '*_linux.cpp' ! -name '*_mac.cpp' | sort)
echo "$checked units passed, $failures failed"
exit $failures
