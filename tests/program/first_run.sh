#!/usr/bin/env bash
# The newcomer's first run, as README gives it: scripts/run.sh starts the UPS
# simulator and tessivar, a query answers, the mains fails from "another
# terminal", the alarm shows over TCP and the countdown's note on the demo
# terminal only, and Ctrl+C ends everything the script started.
#   first_run.sh SOURCE_DIR BUILD_DIR
set -u
set -m # run.sh in a job of its own, which takes SIGINT as a terminal's Ctrl+C does
root="$1"
build="$2"
work="$(mktemp -d)"
pid=""
cleanup() {
    [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null
    [ -z "$pid" ] || wait "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/checks.sh"

export TESSIVAR_BUILD_DIR="$build" TESSIVAR_DEMO_HOME="$work/home" TESSIVAR_SKIP_SETUP=1
port="$(free_port)"
"$root/scripts/run.sh" --no-gui -p "$port" >"$work/out" 2>&1 &
pid=$!

if ! eventually 60 grep -q "^Tessivar is running headless" "$work/out"; then
    echo "FAIL - run.sh did not start:"; cat "$work/out"
    exit 1
fi
check "the printout names the port" grep -q "TCP service on port $port" "$work/out"
check "the printout says the countdown never runs out" grep -q "the countdown starts but never runs out" "$work/out"

query() { "$root/scripts/tessivar-query.sh" "$@"; }
# An absent value reads as "0"; the mains voltage is there once a poll has stored it.
data_ready() { query '{"command": "get_data_raw", "name": "Office", "param": ["input.voltage"]}' | grep -q '"data": \["2[0-9][0-9]'; }
check "tessivar polls the simulator" eventually 20 data_ready
reply="$(query '{"command": "get_data", "name": "Office", "param": ["input.voltage", "battery.capacity"]}')"
check "the printed get_data query answers ($reply)" grep -q '"status": "success".*: 100 %"' <<<"$reply"

check "the simulator takes 'mains fail' from another terminal" "$root/scripts/ups-sim-control.sh" "mains fail"
both_alarms() { query '{"command": "get_current_alarm"}' | grep -q '"total": [2-9]'; }
check "the mains-failure alarms show over TCP" eventually 20 both_alarms
in_history() { query '{"command": "get_history_alarm"}' | grep -q '"Office: '; }
check "the alarms are in the history" eventually 5 in_history
note_seen() { grep -q "Note: This device will shutdown in" "$work/home/terminal-notes.log"; }
check "the countdown's note reached the demo terminal" eventually 10 note_seen
year="$(sed -n 's/.*shutdown in \([0-9]\{4\}\)-.*/\1/p' "$work/home/terminal-notes.log" | head -n 1)"
check "the countdown runs out no sooner than in 9 years ($year)" test "${year:-0}" -ge $(( $(date +%Y) + 9 ))
check "the note is shown on the demo's screen" eventually 5 grep -q "^\[terminal note\] Note: " "$work/out"
check "the simulator's events are shown" grep -q "^\[simulator\] unit=1 mains failed" "$work/out"

group="$pid"
kill -INT "$pid"
wait "$pid"; status=$?
pid=""
check "Ctrl+C ends run.sh with status 0 (was $status)" test "$status" -eq 0
check "tessivar stopped by itself with status 0" grep -q "^run: tessivar stopped, status 0" "$work/out"
# Everything run.sh starts stays in its process group (the job's).
left="$(pgrep -g "$group" | tr '\n' ' ')"
check "no process of the demo is left ($left)" test -z "$left"
check "no shutdown command was asked for" test ! -s "$work/home/rehearsed-commands.log"
check "the port files are gone" test ! -e "$work/home/tessivar.port" -a ! -e "$work/home/ups-sim-control.port"

[ $failures -eq 0 ] || { echo "--- run.sh output"; cat "$work/out"; }
exit $failures
