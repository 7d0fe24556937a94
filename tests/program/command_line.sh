#!/usr/bin/env bash
# The built program as a user runs it: options, exit statuses, first start, Ctrl+C.
set -u
program="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
. "$(dirname "$0")/checks.sh"

"$program" --help >"$work/out" 2>"$work/err"; status=$?
check "--help exits 0" test $status -eq 0
check "--help shows the socket text" grep -q "Start socket service for data access by other programs" "$work/out"
check "--help shows the port text" grep -q "Set socket service port (default: 8888)" "$work/out"
check "--help shows the no-gui text" grep -q "Force disable GUI" "$work/out"

"$program" --port abc >"$work/out" 2>"$work/err"; status=$?
check "--port abc exits 2" test $status -eq 2
check "--port abc prints the usage on stderr" grep -q "^usage: " "$work/err"
check "--port abc names the bad value" grep -q "invalid int value: 'abc'" "$work/err"
check "--port abc prints nothing on stdout" test ! -s "$work/out"

"$program" --bogus >"$work/out" 2>"$work/err"; status=$?
check "an unknown option exits 2" test $status -eq 2

# A port past the range is an error, never wrapped round into another port.
for port in 65536 4294975184 -1; do
    # (a wrapped-round port would serve: the time limit ends it with status 124)
    timeout 30 "$program" --no-gui -p "$port" >"$work/out" 2>"$work/err"; status=$?
    check "port $port exits 1" test $status -eq 1
    check "port $port prints the catch-all message" grep -q "^An error occurred!$" "$work/out"
done

# The service listens on a port free on this machine, not on the default one
# some other program may hold.

# First start with an empty user-data folder, then Ctrl+C.
rm -rf "$HOME"
"$program" --no-gui -p "$(free_port)" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 1 100); do grep -q "no-GUI mode" "$work/out" 2>/dev/null && break; sleep 0.1; done
check "headless start prints its line" grep -q "^Tessivar is running in no-GUI mode...$" "$work/out"
list="$HOME/.local/share/Tessivar/config/devices_list.json"
check "a missing device list is created as []" test "$(cat "$list" 2>/dev/null)" = "[]"
# A headless run must not depend on a display stack: neither Qt nor the desktop module is mapped.
check "a headless run loads neither Qt nor the desktop module" \
    test "$(grep -c 'libQt5\|tessivar_desktop' "/proc/$pid/maps" 2>/dev/null)" = 0
kill -INT $pid
wait $pid; status=$?
# How fast it ends is for the benchmarks; a test only checks that it ends.
check "SIGINT ends with status 0" test $status -eq 0

# A malformed device list: the catch-all message and status 1.
printf '[{"device_id": ' > "$list"
"$program" --no-gui -p "$(free_port)" >"$work/out" 2>"$work/err"; status=$?
check "a malformed device list exits 1" test $status -eq 1
check "a malformed device list prints the catch-all message" grep -q "^An error occurred!$" "$work/out"
check "the reason follows on stderr" grep -q "^tessivar: file .*devices_list.json JSON incorrect format: " "$work/err"
check "the reason is not on stdout" test "$(cat "$work/out")" = "An error occurred!"
check "the malformed list is left as it was" test "$(cat "$list")" = '[{"device_id": '

exit $failures
