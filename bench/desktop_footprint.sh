#!/usr/bin/env bash
# The desktop's footprint: RSS and CPU of the real program with its window on a
# virtual X display, watching 10 UPS-simulator units over Modbus TCP, first with
# the overview shown and then with the device page shown, against NUT's desktop
# monitor (Debian's nut-monitor, a Python/Qt 5 program) watching one UPS of NUT's
# dummy-ups driver - both measured over the same windows of the same run.
#
#   bench/desktop_footprint.sh [--build DIR] [--seconds N]     (default 60 s per window)
#
# Prints, per window: RSS at its end (and the peak, VmHWM), CPU seconds and CPU %
# of one core, and the ratios to NUT-Monitor. Goals: RSS at most half of
# NUT-Monitor's; under 1 % of a core with the device page open. Needs a build,
# scripts/packages/desktop.txt and bench.txt (nut-server, nut-monitor).
# The program runs behind scripts/rehearsal-shield.sh with waits no countdown
# can reach; no mains failure is simulated.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
seconds=60
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build="$2"; shift 2 ;;
        --seconds) seconds="$2"; shift 2 ;;
        -h|--help) sed -n '2,15s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "desktop_footprint: unknown option $1" >&2; exit 2 ;;
    esac
done
for file in "$build/tessivar" "$build/tessivar_gui_drill_probe.so" "$build/tools/ups_simulator/tessivar-ups-simulator" \
            /usr/bin/NUT-Monitor-py3qt5 /lib/nut/dummy-ups /lib/nut/upsd; do
    [ -e "$file" ] || { echo "desktop_footprint: $file is missing (build; scripts/install-deps.sh)" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tessivar-footprint-XXXXXX")"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null; done
    sleep 1
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
eventually() { local s="$1"; shift; for _ in $(seq 1 $((s * 10))); do "$@" && return 0; sleep 0.1; done; return 1; }
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
die() { echo "desktop_footprint: $*" >&2; exit 1; }

display=":$((600 + RANDOM % 300))"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
eventually 10 env DISPLAY="$display" xdpyinfo >/dev/null 2>&1 || die "Xvfb did not start"
DISPLAY="$display" trayer --edge bottom --align right --widthtype request --height 32 >/dev/null 2>&1 &
pids+=($!)

# --- ten simulator units and the program ------------------------------------------------
units=()
for id in $(seq 1 10); do
    if [ $((id % 2)) -eq 1 ]; then units+=(--unit "$id=Reference UPS 1-1 3kVA"); else units+=(--unit "$id=Reference UPS 3-3 20kVA"); fi
done
"$build/tools/ups_simulator/tessivar-ups-simulator" --protocols "$root/config/protocol_modbus.json" "${units[@]}" \
    --tcp 127.0.0.1:0 </dev/null >"$work/sim.log" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
eventually 10 grep -q '^READY' "$work/sim.log" || die "the simulator did not start: $(cat "$work/sim.log")"
modbus_port="$(sed -n 's/^LISTEN tcp 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/sim.log" | head -n 1)"

home="$work/home"
config="$home/.local/share/Tessivar/config"
mkdir -p "$config"
{
    echo "["
    for id in $(seq 1 10); do
        protocol="Reference UPS 1-1 3kVA"; [ $((id % 2)) -eq 0 ] && protocol="Reference UPS 3-3 20kVA"
        printf '    {"device_id": "%d", "driver_type": "modbus", "protocol": "%s", "name": "UPS %d", "config": {"mode": "TCP", "host": "127.0.0.1", "port": %s, "devId": %d}}%s\n' \
            $((id - 1)) "$protocol" "$id" "$modbus_port" "$id" "$([ "$id" -lt 10 ] && echo ,)"
    done
    echo "]"
} >"$config/devices_list.json"
sed -e 's/"mains_dis_wait_time": [0-9]*/"mains_dis_wait_time": 100000/' \
    -e 's/"battery_low_wait_time": [0-9]*/"battery_low_wait_time": 100000/' \
    "$root/scripts/demo/shutdown_config.json" >"$config/shutdown_config.json"
probe="$work/probe"
mkdir -p "$probe"
: >"$probe/commands"
HOME="$home" DBUS_SESSION_BUS_ADDRESS="" DISPLAY="$display" TESSIVAR_DRILL_PROBE="$probe" TESSIVAR_DRILL_PROBE_QUIET=1 \
    LD_PRELOAD="$build/tessivar_gui_drill_probe.so" \
    "$root/scripts/rehearsal-shield.sh" --record "$work/rehearsed.log" -- "$build/tessivar" \
    </dev/null >"$work/tessivar.log" 2>&1 &
tessivar_pid=$!
pids+=("$tessivar_pid")
eventually 30 grep -q '"window_visible":true' "$probe/state.json" 2>/dev/null || die "the program's window did not open: $(tail "$work/tessivar.log")"

# --- NUT: upsd + dummy-ups, and NUT-Monitor connected to its one UPS ------------------
nut="$work/nut"
mkdir -p "$nut/state"
chmod 700 "$nut/state"
nut_port="$(free_port)"
echo "MODE=standalone" >"$nut/nut.conf"
printf '[bench]\n    driver = dummy-ups\n    port = bench.dev\n    desc = "a single-phase 3 kVA UPS"\n' >"$nut/ups.conf"
printf 'LISTEN 127.0.0.1 %s\n' "$nut_port" >"$nut/upsd.conf"
: >"$nut/upsd.users"
chmod 600 "$nut/ups.conf" "$nut/upsd.conf" "$nut/upsd.users"
cat >"$nut/bench.dev" <<DEV
device.mfr: Bench
device.model: Reference 1-1 3kVA
ups.status: OL
input.voltage: 230.4
input.frequency: 50.01
output.voltage: 230.0
output.frequency: 50.0
output.current: 5.2
ups.load: 40
battery.voltage: 81.6
battery.charge: 100
battery.runtime: 1980
ups.temperature: 29.0
DEV
as_root=()
[ "$(id -u)" -eq 0 ] && as_root=(-u root)
export_nut=(env NUT_CONFPATH="$nut" NUT_STATEPATH="$nut/state" NUT_ALTPIDPATH="$nut/state")
(cd "$nut" && "${export_nut[@]}" /lib/nut/dummy-ups -a bench -F "${as_root[@]}" >"$nut/driver.log" 2>&1) &
pids+=($!)
eventually 10 test -e "$nut/state/dummy-ups-bench" || die "dummy-ups did not start: $(cat "$nut/driver.log")"
(cd "$nut" && "${export_nut[@]}" /lib/nut/upsd -F "${as_root[@]}" >"$nut/upsd.log" 2>&1) &
pids+=($!)
eventually 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$nut_port" 2>/dev/null || die "upsd did not start: $(cat "$nut/upsd.log")"
nut_home="$work/nut-home"
mkdir -p -m 700 "$nut_home/.nut-monitor"
printf '[bench]\nhost = 127.0.0.1\nport = %s\nups = bench\n' "$nut_port" >"$nut_home/.nut-monitor/favorites.ini"
HOME="$nut_home" DBUS_SESSION_BUS_ADDRESS="" DISPLAY="$display" QT_QPA_PLATFORM=xcb \
    /usr/bin/python3 /usr/bin/NUT-Monitor-py3qt5 -F bench </dev/null >"$work/nut-monitor.log" 2>&1 &
nut_monitor_pid=$!
pids+=("$nut_monitor_pid")

# --- measuring -----------------------------------------------------------------------------
ticks="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
window() { # label: measures both programs over one window of $seconds
    local t0 n0 s0
    t0="$(cpu_ticks "$tessivar_pid")"; n0="$(cpu_ticks "$nut_monitor_pid")"; s0="$(cpu_ticks "$sim_pid")"
    sleep "$seconds"
    kill -0 "$tessivar_pid" 2>/dev/null || die "the program ended: $(tail "$work/tessivar.log")"
    kill -0 "$nut_monitor_pid" 2>/dev/null || die "NUT-Monitor ended: $(tail "$work/nut-monitor.log")"
    local t1 n1 s1
    t1="$(cpu_ticks "$tessivar_pid")"; n1="$(cpu_ticks "$nut_monitor_pid")"; s1="$(cpu_ticks "$sim_pid")"
    awk -v label="$1" -v secs="$seconds" -v hz="$ticks" \
        -v tc=$((t1 - t0)) -v nc=$((n1 - n0)) -v sc=$((s1 - s0)) \
        -v tr="$(rss_kb "$tessivar_pid")" -v th="$(hwm_kb "$tessivar_pid")" \
        -v nr="$(rss_kb "$nut_monitor_pid")" -v nh="$(hwm_kb "$nut_monitor_pid")" 'BEGIN {
        printf "\n%s, %d s:\n", label, secs
        printf "  %-34s RSS %7.1f MB (peak %6.1f MB)  CPU %6.2f s = %5.2f %% of a core\n", "tessivar, 10 units", tr / 1024, th / 1024, tc / hz, 100 * tc / hz / secs
        printf "  %-34s RSS %7.1f MB (peak %6.1f MB)  CPU %6.2f s = %5.2f %% of a core\n", "NUT-Monitor, 1 UPS (dummy-ups)", nr / 1024, nh / 1024, nc / hz, 100 * nc / hz / secs
        printf "  %-34s CPU %6.2f s = %5.2f %% of a core\n", "(the UPS simulator, 10 units)", sc / hz, 100 * sc / hz / secs
        printf "  ratio tessivar / NUT-Monitor:    RSS x%.2f (goal <= 0.50)   CPU x%.2f\n", tr / nr, (nc > 0 ? tc / nc : 0)
    }'
}

echo "desktop_footprint: settling 15 s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
sleep 15
grep -q '"window_visible":true' "$probe/state.json" || die "the program's window is not shown"
# Both must really be watching their units, or the figures mean nothing.
all_online() { grep '^tray: ' "$work/tessivar.log" | tail -n 1 | grep -q '^tray: normal\( | UPS [0-9]*: normal\)\{10\}$'; }
eventually 30 all_online || die "the program does not read all 10 units: $(grep '^tray: ' "$work/tessivar.log" | tail -n 1)"
nut_connected() { ss -Htn state established "( sport = :$nut_port )" | grep -q .; }
eventually 10 nut_connected || die "NUT-Monitor is not connected to upsd: $(tail "$work/nut-monitor.log")"
echo "desktop_footprint: tessivar reads all 10 units; NUT-Monitor is connected to upsd"
window "overview shown (page 0)"
echo "page 1" >>"$probe/commands"
eventually 5 grep -q '"page":1,' "$probe/state.json" || die "the device page did not open"
window "device page shown (page 1; goal: under 1 % of a core)"
echo
echo "shown page: $(sed -n 's/.*"page_class":"\([^"]*\)".*/\1/p' "$probe/state.json"); load average $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
