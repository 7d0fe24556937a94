#!/usr/bin/env bash
# The UPS protocol service of the built program, as a user sets it up: a user in
# server_config.json, its password put into the credential store by
# tessivar-ups-password, a secondary logging in over loopback with it; a wrong
# password refused; upsc reading the simulated unit under its safe name.
set -u
program="$1"
password_tool="$2"
simulator="$3"
source_dir="$4"
work="$(mktemp -d)"
export HOME="$work/home"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
sim_pid=""
program_pid=""
cleanup() {
    [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/checks.sh"
if ! command -v upsc >/dev/null; then
    echo "skip - nut-client is not installed"
    exit 0
fi

"$simulator" --protocols "$source_dir/config/protocol_modbus.json" --tcp 127.0.0.1:0 >"$work/sim" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do grep -q "^READY" "$work/sim" 2>/dev/null && break; sleep 0.1; done
sim_port=$(grep -o "127.0.0.1:[0-9]*" "$work/sim" | head -n 1 | cut -d: -f2)
ups_port=$(free_port)
config="$HOME/.local/share/Tessivar/config"
mkdir -p "$config"
cat >"$config/devices_list.json" <<JSON
[{"device_id": "0", "driver_type": "modbus", "protocol": "Reference UPS 1-1 3kVA", "name": "Rack A",
  "config": {"mode": "TCP", "host": "127.0.0.1", "port": $sim_port, "devId": 1}}]
JSON
cat >"$config/server_config.json" <<JSON
{"trusted_hosts": [], "ups_protocol": {"port": $ups_port, "users": [{"name": "monuser", "role": "secondary"}]}}
JSON

echo "pw-9" | "$password_tool" monuser >"$work/tool" 2>&1; status=$?
check "the password tool stores the password" test $status -eq 0
check "the settings file holds no password" bash -c "! grep -q pw-9 '$config/server_config.json'"
"$password_tool" >/dev/null 2>&1; status=$?
check "the password tool without a name exits 2" test $status -eq 2

"$program" --no-gui -p "$(free_port)" >"$work/out" 2>"$work/err" &
program_pid=$!
for _ in $(seq 1 150); do grep -q "no-GUI mode" "$work/out" 2>/dev/null && break; sleep 0.1; done
check "the service says where it listens" grep -q "^UPS protocol server started on 127.0.0.1:$ups_port$" "$work/out"
for _ in $(seq 1 100); do upsc "Rack_A@127.0.0.1:$ups_port" ups.status >"$work/status" 2>/dev/null && break; sleep 0.2; done
check "upsc reads the unit under its safe name" test "$(cat "$work/status")" = "OL"

/usr/bin/python3 - "$ups_port" >"$work/login" 2>&1 <<'PY'
import socket, sys
def talk(lines):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    f = s.makefile("rb")
    out = []
    for line in lines:
        s.sendall((line + "\n").encode())
        out.append(f.readline().decode().strip())
    return out
print("|".join(talk(["USERNAME monuser", "PASSWORD pw-9", "LOGIN Rack_A", "GET NUMLOGINS Rack_A"])))
print("|".join(talk(["USERNAME monuser", "PASSWORD wrong", "LOGIN Rack_A"])))
PY
check "the stored password logs in" grep -qx "OK|OK|OK|NUMLOGINS Rack_A 1" "$work/login"
check "a wrong password is refused" grep -qx "OK|OK|ERR ACCESS-DENIED" "$work/login"
check "no password in the program's output" bash -c "! grep -q pw-9 '$work/out' '$work/err'"

exit $failures
