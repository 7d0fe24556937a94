#!/usr/bin/env bash
# The GUI drill: the real program with its window and tray icon on a virtual X
# display with a tray host, on the UPS simulator, behind scripts/rehearsal-shield.sh
# (the shutdown commands are stand-ins that only record, no real terminal is
# written). It drives a mains failure and its end, takes a screenshot at each
# step and checks each step through the program's own objects (a probe preloaded
# into it reads the window, the labels, tables and widget properties of the shown
# page, the status bar, the warning box and the tray) and its TCP service - not
# by pixels. Exits 0 when every step happened.
#
#   scripts/gui-drill.sh [--build DIR] [--out DIR] [--lang en|cn]
#
# Screenshots go to docs/screenshots/drill/ unless --out says otherwise. Needs a
# build (scripts/build.sh) and the packages of scripts/packages/desktop.txt.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
out="$root/docs/screenshots/drill"
lang=en
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build="$2"; shift 2 ;;
        --out) out="$2"; shift 2 ;;
        --lang) lang="$2"; shift 2 ;;
        -h|--help) sed -n '2,14s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "gui-drill: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done
program="$build/tessivar"
simulator="$build/tools/ups_simulator/tessivar-ups-simulator"
probe_lib="$build/tessivar_gui_drill_probe.so"
for file in "$program" "$simulator" "$probe_lib" "$build/tessivar_desktop.so"; do
    [ -e "$file" ] || { echo "gui-drill: $file is missing: build first (scripts/build.sh)" >&2; exit 2; }
done
for tool in Xvfb trayer import xdpyinfo socat; do
    command -v "$tool" >/dev/null || { echo "gui-drill: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done
mkdir -p "$out"
out="$(cd "$out" && pwd)"

work="$(mktemp -d "${TMPDIR:-/tmp}/tessivar-gui-drill-XXXXXX")"
pids=()
tessivar_pid=""
cleanup() {
    if [ -n "$tessivar_pid" ]; then
        kill -INT "$tessivar_pid" 2>/dev/null
        for _ in $(seq 1 50); do kill -0 "$tessivar_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$tessivar_pid" 2>/dev/null
        wait "$tessivar_pid" 2>/dev/null
    fi
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
passed=0
check() { # description, condition...
    local what="$1"; shift
    if "$@"; then echo "ok   - $what"; passed=$((passed + 1)); else echo "FAIL - $what"; failures=$((failures + 1)); fi
}
eventually() { # seconds, condition...
    local seconds="$1"; shift
    for _ in $(seq 1 $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
    return 1
}
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# --- the stage: X display, tray host, simulator ----------------------------------------
display=":$((300 + RANDOM % 300))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
eventually 10 env DISPLAY="$display" xdpyinfo >/dev/null 2>&1 || { cat "$work/xvfb.log" >&2; echo "gui-drill: Xvfb did not start" >&2; exit 1; }
DISPLAY="$display" trayer --edge bottom --align right --widthtype request --height 32 --transparent false \
    >"$work/trayer.log" 2>&1 &
pids+=($!)

"$simulator" --protocols "$root/config/protocol_modbus.json" --tcp 127.0.0.1:0 --control 127.0.0.1:0 \
    </dev/null >"$work/sim.log" 2>&1 &
pids+=($!)
eventually 10 grep -q '^READY' "$work/sim.log" || { cat "$work/sim.log" >&2; echo "gui-drill: the simulator did not start" >&2; exit 1; }
modbus_port="$(sed -n 's/^LISTEN tcp 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/sim.log" | head -n 1)"
control_port="$(sed -n 's/^LISTEN control 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.log" | head -n 1)"
simulate() { "$root/scripts/ups-sim-control.sh" -p "$control_port" "$@" >/dev/null; }

# --- the program's home: two units, a shutdown policy that cannot run out in the drill --
home="$work/home"
user_data="$home/.local/share/Tessivar"
mkdir -p "$user_data/config" "$user_data/data"
cat >"$user_data/config/devices_list.json" <<JSON
[
    {
        "device_id": "0",
        "driver_type": "modbus",
        "protocol": "Reference UPS 1-1 3kVA",
        "name": "Office",
        "config": {"mode": "TCP", "host": "127.0.0.1", "port": $modbus_port, "devId": 1}
    },
    {
        "device_id": "1",
        "driver_type": "modbus",
        "protocol": "Reference UPS 3-3 20kVA",
        "name": "Server room",
        "config": {"mode": "TCP", "host": "127.0.0.1", "port": $modbus_port, "devId": 2}
    }
]
JSON
# 30 minutes after a mains failure: long beyond the drill, short enough to read.
sed -e 's/"mains_dis_wait_time": [0-9]*/"mains_dis_wait_time": 30/' \
    -e 's/"battery_low_wait_time": [0-9]*/"battery_low_wait_time": 30/' \
    "$root/scripts/demo/shutdown_config.json" >"$user_data/config/shutdown_config.json"
printf '{\n    "language": "%s"\n}\n' "$lang" >"$user_data/config/config.json"

probe="$work/probe"
mkdir -p "$probe"
: >"$probe/commands"
: >"$probe/done"
port="$(free_port)"
record="$work/rehearsed-commands.log"
log="$work/tessivar.log"
# HOME in the drill's folder, no D-Bus session: neither the user's data nor the
# user's keyring is touched.
HOME="$home" DBUS_SESSION_BUS_ADDRESS="" DISPLAY="$display" QT_QPA_PLATFORM=xcb \
    TESSIVAR_DRILL_PROBE="$probe" TESSIVAR_DRILL_PROBE_DETAILS=1 LD_PRELOAD="$probe_lib" \
    "$root/scripts/rehearsal-shield.sh" --record "$record" -- "$program" -s -p "$port" </dev/null >"$log" 2>&1 &
tessivar_pid=$!

# --- reading the program -----------------------------------------------------------------
state() { cat "$probe/state.json" 2>/dev/null; }
state_has() { state | grep -q -- "$1"; }
tray_line() { grep '^tray: ' "$log" | tail -n 1; }
tray_says() { tray_line | grep -q -- "$1"; }
query() {
    local reply
    exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
    printf '%s\n' "$1" >&3
    IFS= read -r -t 5 reply <&3
    exec 3>&-
    printf '%s\n' "$reply"
}
alarms() { query '{"command": "get_current_alarm"}'; }
# Alarm lines read "<device>: <alarm>, <time>"; a cleared one in the history "<device>: <alarm> - <cleared>, <time>".
mains_alarms() { local reply; reply="$(alarms)" && grep -q '"Office: ' <<<"$reply" && grep -q '"Server room: ' <<<"$reply"; }
history_has_clear() { query '{"command": "get_history_alarm"}' | grep -q '"Office: [^",]* - [^",]*, '; }
no_alarms() { alarms | grep -q '"total": 0'; }
# What the shown page shows, as the probe read it from the program's widgets: a
# Python condition over labels (object, text, style), the rows of item views and
# the dynamic properties of widgets.
shows() {
    /usr/bin/python3 - "$probe/state.json" "$1" <<'PY'
import json, sys
try:
    with open(sys.argv[1], encoding="utf-8") as file:
        page = json.load(file).get("page_shows", {})
except (OSError, ValueError):
    sys.exit(1)
def labels(name):
    return [label for label in page.get("labels", []) if label["object"] == name]
def rows():
    return [row for view in page.get("views", []) for row in view["rows"]]
def prop(key):
    return [entry["values"][key] for entry in page.get("properties", []) if key in entry["values"]]
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
}
if [ "$lang" = cn ]; then disconnected="断开"; mains_failure="市电断开"; else disconnected="Disconnected"; mains_failure="Mains failure"; fi
# Both cards' mains rows: the icon in the colour, the text saying disconnected (or not).
cards_mains() { # red|green
    local failed=False; [ "$1" = red ] && failed=True
    shows "(len(labels('mainsIcon')) == 2 and all(l['style'] == 'color: $1;' for l in labels('mainsIcon'))
            and all(('$disconnected' in l['text']) == $failed for l in labels('mainsText')))"
}
power_path() { shows "prop('power_path') == ['$1']"; }
# The current-alarm table: a mains-failure row per unit, or none at all.
alarm_rows() { shows "sorted(r[1] for r in rows() if len(r) == 4 and r[2] == '$mains_failure') == ['Office', 'Server room']"; }
no_alarm_rows() { shows "not any(len(r) == 4 and r[2] == '$mains_failure' for r in rows())"; }
polled() { query '{"command": "get_data_raw", "name": "Office", "param": ["input.voltage"]}' | grep -q '"data": \["\?2[0-9][0-9]'; }
commands_done=0
command_done() { [ "$(wc -l <"$probe/done" 2>/dev/null || echo 0)" -gt "$commands_done" ]; }
tell() { # command for the probe: done once the probe has carried it out
    echo "$1" >>"$probe/commands"
    eventually 5 command_done
    commands_done=$((commands_done + 1))
}
page() { # index: shown once the probe has turned the page and the screen has painted it
    tell "page $1"
    check "the window shows page $1" eventually 5 state_has "\"page\":$1,"
}
shot() { # file name: the whole screen, the window and the tray area
    sleep 0.7 # one more paint
    DISPLAY="$display" import -window root "$out/$1" 2>>"$work/import.log"
    check "screenshot $1" test -s "$out/$1"
}

# --- 1. started, all normal ---------------------------------------------------------------
check "the program starts with its window" eventually 30 state_has '"window_visible":true'
check "the TCP service answers" eventually 20 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null
check "the tray host holds the icon" eventually 10 state_has '"tray_available":true'
check "the program reads both units" eventually 20 polled
check "the tray says all normal" eventually 10 tray_says '^tray: normal | Office: normal | Server room: normal$'
check "no alarm over TCP" no_alarms
check "the status bar shows no countdown" state_has '"tip":""'
page 0
check "the cards' mains rows are green" eventually 5 cards_mains green
shot 01-normal-overview.png

# --- 2. the mains fails ----------------------------------------------------------------------
simulate "mains fail"
check "the mains-failure alarm of both units is current over TCP" eventually 20 mains_alarms
check "the tray says on battery for each unit, countdown overall" \
    eventually 10 tray_says '^tray: countdown | Office: on battery | Server room: on battery$'
check "the tray tooltip says on battery" eventually 5 state_has '"tray_tooltip":"[^"]*\(On battery\|电池供电\)'
check "the status bar counts down" eventually 5 state_has '"tip":"[^"]*: 00:[23][0-9]:[0-9][0-9]"'
check "the warning box is open" eventually 5 state_has '"message_boxes":\[{"text":"[^"]*00:[23][0-9]:[0-9][0-9]","title":"[^"]*"}'
shot 02-mains-failed-warning.png
# OK on the warning box, as a person would; the countdown goes on.
tell dismiss
check "OK closes the warning box" eventually 5 state_has '"message_boxes":\[\]'
check "the countdown goes on after OK" state_has '"tip":"[^"]*: 00:[23][0-9]:[0-9][0-9]"'
# The pages of the failure.
page 0
check "the overview cards' mains rows turn red" eventually 5 cards_mains red
shot 03-mains-failed-overview.png
page 1
check "the device page shows the battery path" eventually 5 power_path battery
shot 04-mains-failed-device-page.png
page 2
check "the mains-failure alarm of both units is on the log page" eventually 5 alarm_rows
shot 05-mains-failed-log-page.png
check "no shutdown command ran" test ! -s "$record"

# --- 3. the mains returns --------------------------------------------------------------------
simulate "mains restore"
check "the alarms clear over TCP" eventually 20 no_alarms
check "the tray says all normal again" eventually 10 tray_says '^tray: normal | Office: normal | Server room: normal$'
check "the countdown ends in the status bar" eventually 5 state_has '"tip":""'
check "the failure and its end are in the history" history_has_clear
page 0
check "the cards' mains rows are green again" eventually 5 cards_mains green
shot 06-mains-returned-overview.png
page 1
check "the device page shows the mains path again" eventually 5 power_path mains
shot 07-mains-returned-device-page.png
page 2
check "the mains-failure alarm is gone from the log page" eventually 5 no_alarm_rows
shot 08-mains-returned-log-page.png
check "still no shutdown command ran" test ! -s "$record"
check "the program is still running" kill -0 "$tessivar_pid"

echo
if [ $failures -ne 0 ]; then
    echo "--- program output"; tail -n 40 "$log"
    echo "--- last probe state"; state
    echo "gui-drill: $failures of $((passed + failures)) checks failed (screenshots in $out)"
    exit 1
fi
echo "gui-drill: all $passed checks passed (screenshots in $out)"
