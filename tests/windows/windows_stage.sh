#!/usr/bin/env bash
# The Windows stage: cross-builds the headless program and the Windows suite
# (scripts/build-windows.sh, whose libraries are built once and then reused),
# runs the suite under wine (its SNMP tests against a Linux snmpd on loopback),
# then the packed tessivar.exe --no-gui under wine polling the Linux UPS
# simulator over Modbus TCP and the snmpd over SNMP, asked for get_data by a
# Linux client through its TCP service.
#   windows_stage.sh SOURCE_DIR WORK_DIR SIMULATOR
set -uo pipefail
src="$1"
work="$2"
simulator="$3"
mkdir -p "$work"
started=$(date +%s)
. "$src/tests/program/checks.sh"

echo "== build ($(date -u +%H:%M:%S))"
if ! "$src/scripts/build-windows.sh" "$work/build" >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log"
    echo "FAIL - the Windows build"
    exit 1
fi
built=$(date +%s)
echo "built in $((built - started)) s"

. "$src/tests/windows/wine_env.sh"
sim_pid=""
snmp_pid=""
cleanup() {
    [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null
    [ -z "$sim_pid" ] || wait "$sim_pid" 2>/dev/null
    [ -z "$snmp_pid" ] || kill -KILL "$snmp_pid" 2>/dev/null
    [ -z "$snmp_pid" ] || wait "$snmp_pid" 2>/dev/null
    stop_wine
}
trap cleanup EXIT
not_in() { ! tr -d '\r' <"$1" | grep -q "$2"; } # file pattern
windows_path() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
free_udp_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

echo "== a Linux snmpd on loopback for the SNMP tests ($(date -u +%H:%M:%S))"
# The agent of the Linux SNMP tests (tests/peers/snmp): communities, a v3 user
# per protocol pair, the UPS-MIB values from ups.values.
snmp_dir="$work/snmpd"
rm -rf "$snmp_dir"
mkdir -p "$snmp_dir/persist"
cp "$src/tests/peers/snmp/ups-pass.py" "$src/tests/peers/snmp/ups.values" "$snmp_dir/"
sed "s|@DIR@|$snmp_dir|g" "$src/tests/peers/snmp/snmpd.conf.in" >"$snmp_dir/snmpd.conf"
snmp_port=""
for _ in 1 2 3 4 5; do # the port was free a moment ago; another program may take it first
    port_candidate="$(free_udp_port)"
    /usr/sbin/snmpd -f -Lo -C -c "$snmp_dir/snmpd.conf" -p "$snmp_dir/snmpd.pid" -I -smux \
        "udp:127.0.0.1:$port_candidate" </dev/null >"$snmp_dir/snmpd.log" 2>&1 &
    snmp_pid=$!
    if eventually 10 grep -q '^NET-SNMP version' "$snmp_dir/snmpd.log"; then
        snmp_port="$port_candidate"
        break
    fi
    kill -KILL "$snmp_pid" 2>/dev/null
    wait "$snmp_pid" 2>/dev/null
    snmp_pid=""
done
check "snmpd answers on 127.0.0.1:${snmp_port:-none}" test -n "$snmp_port"
export TESSIVAR_TEST_SNMP_PORT="${snmp_port:-0}"

echo "== the Windows suite under wine ($(date -u +%H:%M:%S))"
dist="$work/build/tessivar-windows"
# The suite loads the same DLLs as the program.
cp "$dist"/*.dll "$work/build/" 2>/dev/null
export TESSIVAR_TEST_CONFIG_DIR="$(windows_path "$src/config")"
# Left out here: the preset-program case that runs shell scripts (its Windows
# form is WindowsShutdownSequence.*), and the POSIX mode bits of the credential
# fallback file (Windows keeps it private through the profile folder's ACL).
skip="DataMonitorTest.PresetProgramsRunDirectlyAndAreKilledAtTheirLimit:CredentialStore.FileFallbackIsOwnerOnlyAndRoundTrips"
"$wine" "$work/build/tessivar_windows_tests.exe" --gtest_brief=1 --gtest_filter="-$skip" >"$work/suite.log" 2>&1
suite_status=$?
tr -d '\r' <"$work/suite.log" | grep -v '^wine: \|fixme:\|err:' | tail -n 60
check "the Windows suite passes under wine (status $suite_status)" test $suite_status -eq 0
# net-snmp speaks up on standard error only when its set-up went wrong.
check "net-snmp starts without complaints" not_in "$work/suite.log" '^net-snmp:'
suite_done=$(date +%s)

echo "== tessivar.exe --no-gui under wine against the Linux UPS simulator ($(date -u +%H:%M:%S))"
"$simulator" --protocols "$src/config/protocol_modbus.json" --tcp 127.0.0.1:0 --control 127.0.0.1:0 \
    </dev/null >"$work/simulator.log" 2>&1 &
sim_pid=$!
eventually 20 grep -q '^READY' "$work/simulator.log"
modbus_port="$(sed -n 's/^LISTEN tcp 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/simulator.log" | head -n 1)"
if [ -z "$modbus_port" ]; then
    cat "$work/simulator.log"
    echo "FAIL - the simulator did not start"
    exit 1
fi
# The program's user data lives in APPDATA of the wine prefix's user.
appdata_windows="$("$wine" cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')"
appdata="$("$wine" winepath -u "$appdata_windows" 2>/dev/null | tr -d '\r')"
check "wine names an APPDATA folder ($appdata_windows)" test -n "$appdata" -a -n "$appdata_windows"
user_data="$appdata/Tessivar"
mkdir -p "$user_data/config"
cat >"$user_data/config/devices_list.json" <<EOF
[{"device_id": "0", "driver_type": "modbus", "protocol": "Reference UPS 1-1 3kVA", "name": "Office",
  "config": {"mode": "TCP", "host": "127.0.0.1", "port": $modbus_port, "devId": 1}},
 {"device_id": "1", "driver_type": "snmp", "protocol": "RFC1628-UPS-MIB", "name": "Card",
  "config": {"version": "V2c", "host": "127.0.0.1", "port": ${snmp_port:-0}, "community": "public"}}]
EOF
port="$(free_port)"
(cd "$dist" && exec "$wine" tessivar.exe --no-gui -p "$port") >"$work/tessivar.log" 2>&1 &
program_pid=$!
query() { "$src/scripts/tessivar-query.sh" -p "$port" "$@" 2>/dev/null; }
data_ready() { query '{"command": "get_data_raw", "name": "Office", "param": ["input.voltage"]}' | grep -q '"data": \["2[0-9][0-9]'; }
check "tessivar.exe polls the simulator over Modbus TCP" eventually 60 data_ready
card_ready() { query '{"command": "get_data_raw", "name": "Card", "param": ["output.voltage"]}' | grep -Eq '"data": \["?229'; }
check "tessivar.exe polls the snmpd over SNMP v2c" eventually 30 card_ready
reply="$(query '{"command": "get_data", "name": "Office", "param": ["input.voltage", "battery.capacity"]}')"
check "get_data from a Linux client answers ($reply)" grep -q '"status": "success".*: 100 %"' <<<"$reply"
check "the program wrote its settings under APPDATA" test -s "$user_data/config/devices_list.json"
"$server" -k >/dev/null 2>&1
wait "$program_pid" 2>/dev/null
if [ $failures -ne 0 ]; then
    echo "--- tessivar.exe output"; tr -d '\r' <"$work/tessivar.log" | grep -v 'fixme:' | tail -n 30
    echo "--- simulator output"; tail -n 20 "$work/simulator.log"
fi
finished=$(date +%s)
echo "stage times: build $((built - started)) s, suite $((suite_done - built)) s, program $((finished - suite_done)) s"
exit $failures
