#!/usr/bin/env bash
# Builds the Windows side of the application auto-saver and the credential
# store with mingw-w64 (warnings are errors), links it with the auto-saver's
# logic tests into one Windows test program, and runs that under wine in a
# private prefix.
#   cross_check.sh SOURCE_DIR WORK_DIR
# GoogleTest is built for Windows once per WORK_DIR from Debian's sources.
set -euo pipefail
src="$1"
work="$2"
mkdir -p "$work/obj" "$work/gtest"

cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "missing $cxx (package g++-mingw-w64-x86-64-posix)"; exit 1; }
launcher=()
command -v ccache >/dev/null && launcher=(ccache)

flags=(-std=c++20 -O1 -g0 -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00)
ours=(-Wall -Wextra -Werror -I"$src/src/core" -I"$src/tests")

gtest_src=/usr/src/googletest
gtest_inc=(-isystem "$gtest_src/googletest/include" -isystem "$gtest_src/googlemock/include"
           -I"$gtest_src/googletest" -I"$gtest_src/googlemock")

compile() { # output source extra-flags...
    local out="$1" source="$2"; shift 2
    "${launcher[@]}" "$cxx" "${flags[@]}" "$@" -c "$source" -o "$out"
}

echo "== GoogleTest for Windows"
for part in googletest/src/gtest-all.cc googlemock/src/gmock-all.cc; do
    obj="$work/gtest/$(basename "$part" .cc).o"
    [ -s "$obj" ] || compile "$obj" "$gtest_src/$part" "${gtest_inc[@]}"
done

echo "== our Windows units"
units=(
    src/core/script/autosave/auto_saver_text.cpp
    src/core/script/autosave/macos_app_auto_saver.cpp
    src/core/script/autosave/windows_app_auto_saver.cpp
    src/core/script/autosave/windows_desktop_win.cpp
    src/core/script/autosave/app_auto_saver_win.cpp
    src/core/utils/wide_text_win.cpp
    src/core/utils/credential_store_win.cpp
    src/core/utils/secure_zero_win.cpp
    tests/auto_saver_text_test.cpp
    tests/windows_app_auto_saver_test.cpp
    tests/windows/win32_layer_test.cpp
    tests/windows/windows_test_main.cpp
)
objects=()
for unit in "${units[@]}"; do
    obj="$work/obj/$(echo "$unit" | tr / _ | sed 's/\.cpp$/.o/')"
    echo "   $unit"
    compile "$obj" "$src/$unit" "${ours[@]}" "${gtest_inc[@]}"
    objects+=("$obj")
done

echo "== link"
exe="$work/autosave_windows_tests.exe"
"$cxx" -static -o "$exe" "${objects[@]}" "$work/gtest/gmock-all.o" "$work/gtest/gtest-all.o" \
    -ladvapi32 -luser32 -lole32 -loleaut32 -luuid

echo "== run under wine"
. "$src/tests/windows/wine_env.sh"
cleanup() {
    stop_wine
}
trap cleanup EXIT
status=0
"$wine" "$exe" --gtest_brief=1 >"$work/wine.log" 2>&1 || status=$?
tr -d '\r' <"$work/wine.log" | grep -v '^wine: ' || true
exit $status
