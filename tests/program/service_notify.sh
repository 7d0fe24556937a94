#!/usr/bin/env bash
# What the program tells systemd, read from a notification socket of the test's
# own (the protocol systemd speaks: NOTIFY_SOCKET, WATCHDOG_USEC): READY=1 once
# polling and monitoring run, WATCHDOG=1 again and again while its loops go
# round, STOPPING=1 on the way out. Headless, no devices, a throw-away HOME.
#   service_notify.sh PROGRAM
set -u
program="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
HOME="$work/home" /usr/bin/python3 - "$program" "$work/notify.sock" <<'PY'
import os, signal, socket, subprocess, sys, time
program, path = sys.argv[1], sys.argv[2]
os.makedirs(os.environ["HOME"], exist_ok=True)
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
sock.settimeout(0.2)
env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="8000000")
with socket.socket() as probe:  # a free port for the TCP service
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
child = subprocess.Popen([program, "--no-gui", "-p", str(port)], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
messages = []
def collect(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            messages.append((time.monotonic(), sock.recv(4096).decode()))
        except socket.timeout:
            pass
start = time.monotonic()
collect(12)
child.send_signal(signal.SIGINT)
collect(3)
status = child.wait(timeout=30)
texts = [text for _, text in messages]
feeds = [t for t, text in messages if "WATCHDOG=1" in text]
failures = 0
def check(what, ok):
    global failures
    print(("ok   - " if ok else "FAIL - ") + what)
    failures += 0 if ok else 1
check("READY=1 comes once (%s)" % texts, texts.count("READY=1") == 1)
check("READY=1 comes before any WATCHDOG=1", texts and texts[0] == "READY=1")
# The monitor's pass comes every 3 s plus its own time, and the check every quarter
# of the 8 s time-out: 12 s hold at least 2 feeds, none later than the time-out.
check("WATCHDOG=1 keeps coming while the loops run (%d feeds)" % len(feeds), len(feeds) >= 2)
gaps = [b - a for a, b in zip(feeds, feeds[1:])]
check("no feed later than the time-out after the previous one (%s)" % ["%.1f" % g for g in gaps], all(g < 8 for g in gaps))
check("STOPPING=1 on SIGINT", "STOPPING=1" in texts)
check("the program ends with status 0 (was %d)" % status, status == 0)
sys.exit(failures)
PY
