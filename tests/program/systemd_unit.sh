#!/usr/bin/env bash
# The systemd unit: cmake --install puts it in place, and systemd-analyze verify
# (systemd's own reading of it) finds nothing wrong. The installed program is the
# one the unit starts. The offline security score is printed for the record.
#   systemd_unit.sh BUILD_DIR        (exit 77: no systemd-analyze here)
set -u
build="$1"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/checks.sh"

DESTDIR="$work/root" cmake --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
unit="$(find "$work/root" -path '*/systemd/system/tessivar.service' | head -n 1)"
check "cmake --install installs tessivar.service ($unit)" test -n "$unit"
[ -n "$unit" ] || exit 1
exec_start="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")"
check "the unit starts the installed program ($exec_start)" test -x "$work/root$exec_start"
check "the unit runs headless" grep -q '^ExecStart=.* --no-gui$' "$unit"
for setting in 'Type=notify' 'Restart=on-failure' 'WatchdogSec=' 'KillSignal=SIGINT'; do
    check "the unit sets $setting" grep -q "^$setting" "$unit"
done

# verify reads the unit as systemd would and checks that ExecStart exists: point it
# at the installed copy.
mkdir -p "$work/units"
sed "s|^ExecStart=$exec_start|ExecStart=$work/root$exec_start|" "$unit" >"$work/units/tessivar.service"
output="$(cd "$work/units" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$work/units/tessivar.service" 2>&1)"
status=$?
# Outside a booted systemd (containers, CI) verify also reports what it cannot
# reach of the host itself; only lines about our unit count.
ours="$(grep 'tessivar.service' <<<"$output")"
check "systemd-analyze verify accepts the unit (status $status): $ours" test -z "$ours"
score="$(systemd-analyze security --offline=true "$work/units/tessivar.service" 2>/dev/null | tail -n 1)"
echo "systemd-analyze security: ${score:-not available here}"
exit $failures
