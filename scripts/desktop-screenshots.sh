#!/usr/bin/env bash
# Takes the README's screenshots of the desktop: the real program on the bundled
# UPS simulator (scripts/run.sh) under a virtual X server with a tray host, once
# in English and once in Chinese with the shutdown warning after a mains failure.
#
#   scripts/desktop-screenshots.sh [BUILD_DIR]     writes docs/screenshots/*.png
#
# Needs a build (scripts/build.sh) and the packages of scripts/packages/desktop.txt.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
out="$root/docs/screenshots"
mkdir -p "$out"
work="$(mktemp -d)"
xvfb_pid=""
tray_pid=""
run_pid=""
cleanup() {
    [ -z "$run_pid" ] || { kill -INT "$run_pid" 2>/dev/null || true; wait "$run_pid" 2>/dev/null || true; }
    [ -z "$tray_pid" ] || kill "$tray_pid" 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 50); do DISPLAY="$display" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
DISPLAY="$display" trayer --edge bottom --align right --widthtype request --height 32 --transparent false \
    >"$work/trayer.log" 2>&1 &
tray_pid=$!

shot() { # language, file, [simulator command]
    local home="$work/home-$1"
    mkdir -p "$home/.local/share/Tessivar/config"
    printf '{\n    "language": "%s"\n}\n' "$1" >"$home/.local/share/Tessivar/config/config.json"
    : >"$work/run-$1.log" # waited on below before the started script writes it
    DISPLAY="$display" TESSIVAR_SKIP_SETUP=1 TESSIVAR_BUILD_DIR="$build" TESSIVAR_DEMO_HOME="$home" \
        setsid "$root/scripts/run.sh" >"$work/run-$1.log" 2>&1 &
    run_pid=$!
    for _ in $(seq 1 100); do grep -q "^Tessivar is running" "$work/run-$1.log" && break; sleep 0.1; done
    grep -q "with its window" "$work/run-$1.log" || { cat "$work/run-$1.log" >&2; exit 1; }
    if [ $# -ge 3 ]; then
        TESSIVAR_DEMO_HOME="$home" "$root/scripts/ups-sim-control.sh" "$3" >/dev/null
    fi
    sleep 8 # a few polls and ticks
    DISPLAY="$display" import -window root "$out/$2"
    kill -INT -- "-$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
    run_pid=""
}
shot en desktop-en.png
shot cn desktop-cn-warning.png "mains fail"
echo "desktop-screenshots: wrote $out/desktop-en.png and $out/desktop-cn-warning.png"
