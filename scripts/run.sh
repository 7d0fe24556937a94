#!/usr/bin/env bash
# The first run: installs what is needed, builds Tessivar and starts it on the
# bundled UPS simulator (a single-phase and a three-phase unit on loopback Modbus
# TCP): with its window and tray icon when a display is available, headless
# otherwise, with its TCP service either way. Everything it writes stays in
# build/demo-home. Ctrl+C stops everything it started.
#
#   scripts/run.sh [-p PORT]      the TCP service's port (default 8888, or a free one)
#   scripts/run.sh --no-gui       headless even where a display is available
#
# For the program tests: TESSIVAR_BUILD_DIR and TESSIVAR_DEMO_HOME choose other
# folders, TESSIVAR_SKIP_SETUP=1 skips installing and building.
#
# Demo settings make sure nothing can happen to this machine: the countdown starts
# but never runs out (waits of 10 years, the low-charge rule off), and tessivar
# runs behind scripts/rehearsal-shield.sh, where the shutdown commands only record
# what they were asked and the terminal note goes to this screen, not to the
# machine's terminals.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${TESSIVAR_BUILD_DIR:-$root/build}"
home="${TESSIVAR_DEMO_HOME:-$build/demo-home}"

port=""
no_gui=0
while [ $# -gt 0 ]; do
    case "$1" in
        -p|--port) [ $# -ge 2 ] || { echo "run.sh: $1 needs a port" >&2; exit 2; }; port="$2"; shift 2 ;;
        --no-gui) no_gui=1; shift ;;
        -h|--help) sed -n '2,19s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done

if [ "${TESSIVAR_SKIP_SETUP:-0}" != "1" ]; then
    scripts/install-deps.sh
    echo "run: building Tessivar and the UPS simulator in $build ..."
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSIVAR_BUILD_TOOLS=ON >/dev/null
    if ! cmake --build "$build" --target tessivar tessivar-ups-simulator --parallel "$(nproc)" >"$build/run-build.log" 2>&1; then
        tail -n 30 "$build/run-build.log" >&2
        echo "run: the build failed (whole log: $build/run-build.log)" >&2
        exit 1
    fi
fi

user_data="$home/.local/share/Tessivar"
mkdir -p "$user_data/config" "$user_data/data"
sim_log="$home/ups-simulator.log"
tessivar_log="$home/tessivar.log"
notes_log="$home/terminal-notes.log"
record="$home/rehearsed-commands.log"
: >"$notes_log"

# Running, and not just waiting to be reaped.
alive() { local state; state="$(ps -o stat= -p "$1" 2>/dev/null)" && [ -n "$state" ] && [ "${state:0:1}" != Z ]; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

sim_pid=""
terminal_pid=""
tessivar_pid=""
view_pid=""
tail_pid=""
stopping=0
stop_all() {
    [ $stopping -eq 0 ] || return 0
    stopping=1
    trap '' INT TERM HUP
    local how="stopped"
    if [ -n "$tessivar_pid" ]; then
        echo
        kill -INT "$tessivar_pid" 2>/dev/null || true # runs its own stop sequence
        for _ in $(seq 1 50); do alive "$tessivar_pid" || break; sleep 0.1; done
        if alive "$tessivar_pid"; then
            kill -KILL "$tessivar_pid" 2>/dev/null || true
            how="killed (it did not stop within 5 s)"
        fi
        local status=0
        wait "$tessivar_pid" 2>/dev/null || status=$?
        how="$how, status $status"
    fi
    for pid in $tail_pid $view_pid $terminal_pid $sim_pid; do kill "$pid" 2>/dev/null || true; done
    for pid in $tail_pid $view_pid $terminal_pid $sim_pid; do wait "$pid" 2>/dev/null || true; done
    rm -f "$home/ups-sim-control.port" "$home/tessivar.port" "$home/view.fifo"
    [ -z "$tessivar_pid" ] || echo "run: tessivar $how; the UPS simulator and the demo terminal stopped"
}
trap stop_all EXIT
# Ctrl+C is the way to end the demo, not a failure.
trap 'exit 0' INT
trap 'exit 143' TERM HUP

# The simulator: unit 1 single-phase, unit 2 three-phase, on free loopback ports,
# with a control port for scripts/ups-sim-control.sh.
"$build/tools/ups_simulator/tessivar-ups-simulator" --protocols "$root/config/protocol_modbus.json" \
    --tcp 127.0.0.1:0 --control 127.0.0.1:0 </dev/null >"$sim_log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
    grep -q '^READY' "$sim_log" && break
    alive "$sim_pid" || break
    sleep 0.1
done
modbus_port="$(sed -n 's/^LISTEN tcp 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$sim_log" | head -n 1)"
control_port="$(sed -n 's/^LISTEN control 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$sim_log" | head -n 1)"
if ! grep -q '^READY' "$sim_log" || [ -z "$modbus_port" ] || [ -z "$control_port" ]; then
    cat "$sim_log" >&2
    echo "run: the UPS simulator did not start" >&2
    exit 1
fi
echo "$control_port" >"$home/ups-sim-control.port"

# The device list and the demo's shutdown settings, written anew on every start
# so that a change made during an earlier demo never carries over.
cat >"$user_data/config/devices_list.json" <<EOF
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
EOF
cp "$root/scripts/demo/shutdown_config.json" "$user_data/config/shutdown_config.json"

# The one terminal tessivar can see: a pseudo-terminal whose output lands in a file.
socat -u "PTY,link=$home/terminal,raw,echo=0" "OPEN:$notes_log,creat,append" 2>"$home/terminal.log" &
terminal_pid=$!
for _ in $(seq 1 50); do [ -e "$home/terminal" ] && break; sleep 0.1; done
[ -e "$home/terminal" ] || { cat "$home/terminal.log" >&2; echo "run: socat made no terminal" >&2; exit 1; }

if [ -z "$port" ]; then
    port=8888
    if listening "$port"; then port="$(free_port)"; fi
fi
echo "$port" >"$home/tessivar.port"

# The desktop opens when this session has a display the program can reach.
desktop=0
if [ $no_gui -eq 0 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    desktop=1
fi
if [ $desktop -eq 1 ]; then
    mode=(-s)
    display="$DISPLAY"
else
    mode=(--no-gui)
    display=""
fi

# HOME points into the demo folder and no D-Bus session is passed on, so neither
# the user's data nor the user's keyring is touched.
HOME="$home" DBUS_SESSION_BUS_ADDRESS="" DISPLAY="$display" \
    scripts/rehearsal-shield.sh --record "$record" --terminal "$(readlink -f "$home/terminal")" -- \
    "$build/tessivar" "${mode[@]}" -p "$port" </dev/null >"$tessivar_log" 2>&1 &
tessivar_pid=$!
for _ in $(seq 1 200); do
    grep -q '^TCP server started on' "$tessivar_log" 2>/dev/null && break
    alive "$tessivar_pid" || break
    sleep 0.1
done
if ! grep -q '^TCP server started on' "$tessivar_log"; then
    cat "$tessivar_log" >&2
    echo "run: tessivar did not start" >&2
    exit 1
fi

rel() { echo "${1#"$root"/}"; }
cat <<EOF

Tessivar is running $([ $desktop -eq 1 ] && echo "with its window and tray icon on $display," || echo headless) with its TCP service on port $port (Ctrl+C stops everything).
  UPS simulator: "Office" (unit 1, single-phase) and "Server room" (unit 2, three-phase) on Modbus TCP 127.0.0.1:$modbus_port
  user data:     $(rel "$user_data")   logs: $(rel "$home")/*.log
  demo settings: the countdown starts but never runs out (waits of 10 years, low-charge rule off);
                 shutdown commands are stand-ins that only write to $(rel "$record")

Try it from another terminal (in $root):
  ./scripts/tessivar-query.sh '{"command": "get_data", "name": "Office", "param": ["input.voltage", "battery.capacity", "1004"]}'
  ./scripts/ups-sim-control.sh "mains fail"        (and later: "mains restore")
  ./scripts/tessivar-query.sh '{"command": "get_current_alarm"}' '{"command": "get_history_alarm"}'

The simulator's events and the terminal note of the countdown appear below.
EOF

# What happens, as it happens: the simulator's state changes and the note that
# tessivar writes to "the terminals" (here, the demo terminal only).
rm -f "$home/view.fifo"
mkfifo "$home/view.fifo"
sed -u -n -e 's/\r$//' -e 's/^EVENT t=[^ ]* sim=[^ ]* at=[^ ]* /[simulator] /p' \
    -e 's/^\(Note: .*\)$/[terminal note] \1/p' <"$home/view.fifo" &
view_pid=$!
tail --pid=$$ -q -n 0 -F "$sim_log" "$notes_log" >"$home/view.fifo" 2>/dev/null &
tail_pid=$!

status=0
wait "$tessivar_pid" || status=$?
tessivar_pid=""
echo "run: tessivar ended by itself with status $status (log: $(rel "$tessivar_log"))"
exit "$status"
