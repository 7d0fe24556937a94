# Sourced by the program tests: numbered checks, waiting for a condition, and a
# free loopback port.

failures=0

check() { # description, condition...
    local what="$1"; shift
    if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; failures=$((failures + 1)); fi
}

eventually() { # seconds, condition...
    local seconds="$1"; shift
    for _ in $(seq 1 $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
    return 1
}

free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
