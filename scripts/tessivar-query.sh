#!/usr/bin/env bash
# Sends requests to Tessivar's TCP service on this machine and prints each reply
# line (one JSON object per request, one reply per request).
#
#   scripts/tessivar-query.sh '{"command": "get_current_alarm"}'
#   scripts/tessivar-query.sh -p 8888 '{"command": "list_devices"}' '{"command": "get_history_alarm"}'
#
# Without -p the port is the one scripts/run.sh started Tessivar on, else 8888.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
port_file="${TESSIVAR_DEMO_HOME:-$root/build/demo-home}/tessivar.port"

usage() { sed -n '2,8s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2; exit 2; }

port=""
if [ "${1:-}" = "-p" ]; then
    [ $# -ge 2 ] || usage
    port="$2"
    shift 2
fi
[ $# -ge 1 ] || usage
case "$1" in -h|--help) usage ;; esac
if [ -z "$port" ]; then
    port=8888
    [ -r "$port_file" ] && port="$(cat "$port_file")"
fi
case "$port" in ''|*[!0-9]*) echo "tessivar-query: not a port: $port" >&2; exit 2 ;; esac

if ! exec 3<>"/dev/tcp/127.0.0.1/$port"; then
    echo "tessivar-query: nothing answers on 127.0.0.1:$port (is Tessivar running?)" >&2
    exit 2
fi
for request in "$@"; do
    # The service reads each request whole from one read: send it, then wait for its reply.
    printf '%s' "$request" >&3
    if ! IFS= read -r -t 10 reply <&3; then
        echo "tessivar-query: no reply to $request" >&2
        exit 1
    fi
    printf '%s\n' "$reply"
done
exec 3>&-
