#!/usr/bin/env bash
# Sends commands to a running UPS simulator over its loopback control port and
# prints the simulator's answers. Exits 1 when the simulator refused a command.
#
#   scripts/ups-sim-control.sh "mains fail"            every unit of the demo's simulator
#   scripts/ups-sim-control.sh "mains restore 1" status
#   scripts/ups-sim-control.sh -p 40123 "battery low 2"
#
# Without -p the port is the one scripts/run.sh wrote for its simulator. The
# commands are those of tessivar-ups-simulator --help.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
port_file="${TESSIVAR_DEMO_HOME:-$root/build/demo-home}/ups-sim-control.port"

usage() { sed -n '2,10s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2; exit 2; }

port=""
if [ "${1:-}" = "-p" ]; then
    [ $# -ge 2 ] || usage
    port="$2"
    shift 2
fi
[ $# -ge 1 ] || usage
case "${1:-}" in -h|--help) usage ;; esac
if [ -z "$port" ]; then
    if [ ! -r "$port_file" ]; then
        echo "ups-sim-control: no simulator of scripts/run.sh is running ($port_file is missing); give -p PORT" >&2
        exit 2
    fi
    port="$(cat "$port_file")"
fi
case "$port" in ''|*[!0-9]*) echo "ups-sim-control: not a port: $port" >&2; exit 2 ;; esac

if ! exec 3<>"/dev/tcp/127.0.0.1/$port"; then
    echo "ups-sim-control: nothing answers on 127.0.0.1:$port (is the simulator running?)" >&2
    exit 2
fi
status=0
for command in "$@"; do
    case "$command" in *[![:space:]]*) ;; *) continue ;; esac # a blank line gets no answer
    printf '%s\n' "$command" >&3
    # The answer ends with "OK <command>" or "ERR <command>: <why>"; STATUS lines come before it.
    while true; do
        if ! IFS= read -r -t 5 line <&3; then
            echo "ups-sim-control: no answer to '$command'" >&2
            exit 2
        fi
        echo "$line"
        case "$line" in
            "OK $command") break ;;
            "ERR $command"*) status=1; break ;;
        esac
    done
done
exec 3>&-
exit $status
