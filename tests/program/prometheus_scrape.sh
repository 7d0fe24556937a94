#!/usr/bin/env bash
# The metrics endpoint against the real Prometheus server: scripts/run.sh starts
# tessivar on the UPS simulator with the endpoint enabled; a private Prometheus
# on loopback scrapes it every second and evaluates the example alert rules.
# Its HTTP API must show the simulator's input voltage, and after "mains fail"
# the alarm and the firing mains-failure alert. promtool must find nothing to
# say about the endpoint's page or the rules.
#   prometheus_scrape.sh SOURCE_DIR BUILD_DIR     (exit 77: Prometheus not installed)
set -u
set -m
root="$1"
build="$2"
command -v prometheus >/dev/null && command -v promtool >/dev/null || { echo "prometheus is not installed"; exit 77; }
work="$(mktemp -d)"
pid=""
prom_pid=""
cleanup() {
    [ -z "$prom_pid" ] || { kill -TERM "$prom_pid" 2>/dev/null; wait "$prom_pid" 2>/dev/null; }
    [ -z "$pid" ] || { kill -INT "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
    rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/checks.sh"
http_get() { /usr/bin/python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "$1" 2>/dev/null; }
# The result of an instant query as "labels value" lines.
query() {
    /usr/bin/python3 - "$prom_port" "$1" <<'PY' 2>/dev/null
import json, sys, urllib.parse, urllib.request
port, expr = sys.argv[1], sys.argv[2]
url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
reply = json.load(urllib.request.urlopen(url, timeout=5))
assert reply["status"] == "success", reply
for sample in reply["data"]["result"]:
    print(json.dumps(sample["metric"], sort_keys=True), sample["value"][1])
PY
}

metrics_port="$(free_port)"
tcp_port="$(free_port)"
prom_port="$(free_port)"
home="$work/home"
mkdir -p "$home/.local/share/Tessivar/config"
cat >"$home/.local/share/Tessivar/config/server_config.json" <<JSON
{
    "trusted_hosts": [],
    "metrics": {"enabled": true, "listen": "127.0.0.1", "port": $metrics_port}
}
JSON

export TESSIVAR_BUILD_DIR="$build" TESSIVAR_DEMO_HOME="$home" TESSIVAR_SKIP_SETUP=1
"$root/scripts/run.sh" --no-gui -p "$tcp_port" >"$work/out" 2>&1 &
pid=$!
if ! eventually 60 grep -qs "^Metrics endpoint on http://127.0.0.1:$metrics_port/metrics" "$home/tessivar.log"; then
    echo "FAIL - tessivar did not start its metrics endpoint:"; cat "$work/out" "$home/tessivar.log" 2>/dev/null
    exit 1
fi

page_has_voltage() { http_get "http://127.0.0.1:$metrics_port/metrics" >"$work/page" && grep -q 'variable="input.voltage"' "$work/page"; }
check "the endpoint shows the polled input voltage" eventually 20 page_has_voltage
lint="$(promtool check metrics <"$work/page" 2>&1)"
check "promtool check metrics finds nothing to say ($lint)" test -z "$lint"
lint="$(promtool check rules "$root/packaging/prometheus/tessivar-alerts.yml" 2>&1)"
check "promtool check rules accepts the example rules" grep -q "SUCCESS: 2 rules found" <<<"$lint"

cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $root/packaging/prometheus/tessivar-alerts.yml
scrape_configs:
  - job_name: tessivar
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
YAML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
    --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
prom_pid=$!
ready() { http_get "http://127.0.0.1:$prom_port/-/ready" | grep -qi ready; }
if ! eventually 60 ready; then
    echo "FAIL - Prometheus did not get ready:"; tail -n 20 "$work/prometheus.log"
    exit 1
fi

voltage_seen() { query 'tessivar_device_value{variable="input.voltage"}' | grep -Eq '"device": "0".*"variable": "input.voltage"\} 2[0-9]{2}'; }
check "Prometheus returns the input voltage of the simulator" eventually 30 voltage_seen
online_seen() { query 'tessivar_device_online == 1' | grep -q '"name": "Office"'; }
check "Prometheus sees the device online" eventually 10 online_seen
# Bad clients of the endpoint: many idle connections, huge headers, wrong methods,
# a client that sends a byte at a time. The rest of the program must not notice.
/usr/bin/python3 - "$metrics_port" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
held = []
for i in range(150):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    held.append(s)
for request in [b"GET /metrics HTTP/1.1\r\nX-Fill: " + b"a" * 65536 + b"\r\n\r\n",
                b"POST /metrics HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + b"x" * 100000,
                b"DELETE /metrics HTTP/1.1\r\n\r\n", b"\x00\xff" * 5000]:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
            c.sendall(request)
    except OSError:
        pass
slow = socket.create_connection(("127.0.0.1", port), timeout=1)
for byte in b"GET /metrics HTTP/1.1\r\nHost: slow":
    try:
        slow.send(bytes([byte]))
    except OSError:
        break
    time.sleep(0.05)
time.sleep(1)
for s in held:
    s.close()
PY
check "the TCP service answers after the endpoint's bad clients" \
    "$root/scripts/tessivar-query.sh" '{"command": "get_data_raw", "name": "Office", "param": ["input.voltage"]}'
check "the endpoint serves again after its bad clients" eventually 30 page_has_voltage
check "no alarm before the mains fails" test -z "$(query 'tessivar_alarm_level{alarm="strAlmMainsFailure"}')"

check "the simulator takes 'mains fail'" "$root/scripts/ups-sim-control.sh" "mains fail"
alarm_seen() { query 'tessivar_alarm_level{alarm="strAlmMainsFailure"}' | grep -q '"name": "Office".* [1-9]'; }
check "Prometheus returns the mains-failure alarm with its level" eventually 30 alarm_seen
countdown_seen() { query 'tessivar_shutdown_countdown_seconds' | grep -q ' [0-9]'; }
check "Prometheus returns the countdown's seconds left" eventually 10 countdown_seen
alert_firing() { query 'ALERTS{alertname="TessivarMainsFailure",alertstate="firing"}' | grep -q '"name": "Office"'; }
check "the example mains-failure alert fires" eventually 20 alert_firing
up() { query 'up{job="tessivar"}' | grep -q ' 1$'; }
check "every scrape succeeded (up is 1)" up
check "the TCP service still answers" "$root/scripts/tessivar-query.sh" '{"command": "get_current_alarm"}'

[ $failures -eq 0 ] || { echo "--- run.sh output"; cat "$work/out"; echo "--- prometheus"; tail -n 30 "$work/prometheus.log"; }
exit $failures
