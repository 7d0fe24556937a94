#!/usr/bin/env bash
# The mains-failure drill: a rehearsal of the whole protective path on the UPS
# simulator, with a mail server on this machine. The mains fails, the alarm is
# raised, recorded and mailed, the countdown (12 s) runs out, the preset program
# runs and the shutdown command is recorded - never run; then the mains returns
# and the alarm clears. Prints a timeline and a summary; exits 0 when every step
# happened. Options go to tessivar-drill (see --help), e.g. --mains-wait 0.5.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$root/build"

scripts/install-deps.sh
echo "drill: building tessivar-drill and the UPS simulator in $build ..."
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSIVAR_BUILD_TOOLS=ON >/dev/null
if ! cmake --build "$build" --target tessivar-drill tessivar-ups-simulator --parallel "$(nproc)" >"$build/drill-build.log" 2>&1; then
    tail -n 30 "$build/drill-build.log" >&2
    echo "drill: the build failed (whole log: $build/drill-build.log)" >&2
    exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tessivar-drill-mail-XXXXXX")"
smtp_pid=""
cleanup() {
    if [ -n "$smtp_pid" ]; then
        kill "$smtp_pid" 2>/dev/null || true
        wait "$smtp_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The mail server of the mail tests, on a free loopback port, with an account made
# for this run only.
python=/usr/bin/python3
mail_args=()
if "$python" -c 'import aiosmtpd' 2>/dev/null; then
    port="$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    password="$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
    "$python" tests/peers/smtp/smtp_server.py --mode plain --port "$port" --user drill --password "$password" \
        --maildir "$work/mail" >"$work/smtp.log" 2>&1 &
    smtp_pid=$!
    for _ in $(seq 1 100); do
        grep -q '^READY' "$work/smtp.log" 2>/dev/null && break
        kill -0 "$smtp_pid" 2>/dev/null || break
        sleep 0.1
    done
    if grep -q '^READY' "$work/smtp.log" 2>/dev/null; then
        mail_args=(--smtp "127.0.0.1:$port" --smtp-login "drill:$password")
    else
        echo "drill: the mail server did not start; the drill runs without mail" >&2
        cat "$work/smtp.log" >&2
    fi
else
    echo "drill: python3-aiosmtpd is not installed; the drill runs without mail" >&2
fi

status=0
"$build/tools/drill/tessivar-drill" "${mail_args[@]}" "$@" || status=$?
if [ ${#mail_args[@]} -gt 0 ]; then
    saved="$(find "$work/mail" -name '*.eml' 2>/dev/null | wc -l)"
    echo "mail server (127.0.0.1:$port): $saved message(s) received"
fi
exit $status
