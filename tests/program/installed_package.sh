#!/usr/bin/env bash
# The program as a person installs it: CPack makes the .deb, lintian finds no
# error in it, its desktop entry passes desktop-file-validate, and a copy
# unpacked with dpkg-deb -x into a temporary folder runs on the UPS simulator -
# headless with its TCP service, and with its window and tray started from the
# desktop entry's own command line on a virtual X display. Nothing is installed
# on this machine.
#   installed_package.sh SOURCE_DIR BUILD_DIR
set -u
root="$1"
build="$2"
work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/checks.sh"

for tool in cpack dpkg-deb lintian desktop-file-validate; do
    command -v "$tool" >/dev/null || { echo "FAIL - $tool is missing (scripts/install-deps.sh)"; exit 1; }
done

# --- the package -------------------------------------------------------------------
if ! (cd "$build" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"; echo "FAIL - cpack could not make the package"; exit 1
fi
deb="$(ls "$work"/pkg/tessivar_*.deb 2>/dev/null | head -n 1)"
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL - cpack wrote no .deb"; exit 1; }
echo "package: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for lib in libqt5widgets5 libmodbus5 libhidapi-hidraw0 libsqlite3-0 libcurl4 libsnmp40 libsecret-1-0; do
    check "the package depends on $lib" grep -q "\b$lib\b" <<<"$depends"
done
lintian --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1
check "lintian reports no error" bash -c "! grep '^E:' '$work/lintian.log'"
grep '^E:' "$work/lintian.log"

# --- the unpacked copy ----------------------------------------------------------------
unpacked="$work/root"
dpkg-deb -x "$deb" "$unpacked"
usr="$unpacked/usr"
entry="$usr/share/applications/tessivar.desktop"
check "the desktop entry is installed" test -f "$entry"
check "desktop-file-validate accepts the entry" desktop-file-validate "$entry"
check "the entry has a Chinese name" grep -q '^Name\[zh_CN\]=.*监控' "$entry"
check "the entry has a Chinese comment" grep -q '^Comment\[zh_CN\]=' "$entry"
autostart="$build/packaging/autostart/tessivar.desktop"
check "desktop-file-validate accepts the autostart entry (-DTESSIVAR_INSTALL_AUTOSTART=ON)" desktop-file-validate "$autostart"
for icon in scalable/apps/tessivar.svg 16x16/apps/tessivar.png 48x48/apps/tessivar.png 256x256/apps/tessivar.png; do
    check "the icon $icon is in the hicolor theme" test -s "$usr/share/icons/hicolor/$icon"
done
check "the udev rule is installed" test -f "$usr/lib/udev/rules.d/60-tessivar-ups.rules"
check "the resources are installed" test -f "$usr/share/tessivar/config/langs.json" -a -f "$usr/share/tessivar/res/fonts/iconfont.ttf"
check "the desktop module is installed" test -f "$usr/lib/tessivar/tessivar_desktop.so"
# The unpacked copy can only use its own resources: no other installation is here,
# and it lies outside the source tree.
if [ -e /usr/share/tessivar ] || [ -e /usr/local/share/tessivar ]; then
    echo "note: another installation is present; this run cannot prove which resources were used"
fi

home="$work/home"
mkdir -p "$home/.local/share/Tessivar/config"
"$usr/bin/tessivar-ups-simulator" --tcp 127.0.0.1:0 --control 127.0.0.1:0 </dev/null >"$work/sim.log" 2>&1 &
pids+=($!)
check "the packaged UPS simulator starts with its packaged definitions" eventually 10 grep -q '^READY' "$work/sim.log"
modbus_port="$(sed -n 's/^LISTEN tcp 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/sim.log" | head -n 1)"
cat >"$home/.local/share/Tessivar/config/devices_list.json" <<EOF
[
    {"device_id": "0", "driver_type": "modbus", "protocol": "Reference UPS 1-1 3kVA", "name": "Office",
     "config": {"mode": "TCP", "host": "127.0.0.1", "port": ${modbus_port:-1}, "devId": 1}}
]
EOF

query() { # port, request: the reply line
    local reply
    exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
    printf '%s\n' "$2" >&3
    IFS= read -r -t 5 reply <&3
    exec 3>&-
    printf '%s\n' "$reply"
}
polled() { query "$1" '{"command": "get_data_raw", "name": "Office", "param": ["input.voltage"]}' | grep -q '"data": \["\?2[0-9][0-9]'; }

# Headless, as on a server. The shutdown settings are never reached: the mains stays up.
port="$(free_port)"
HOME="$home" DBUS_SESSION_BUS_ADDRESS="" DISPLAY="" "$usr/bin/tessivar" --no-gui -p "$port" </dev/null >"$work/headless.log" 2>&1 &
headless=$!
pids+=("$headless")
check "the unpacked program starts headless" eventually 20 grep -q '^TCP server started on' "$work/headless.log"
check "it reads the UPS simulator through its packaged protocol definitions" eventually 20 polled "$port"
kill -INT "$headless" 2>/dev/null
check "it stops on Ctrl+C" eventually 10 bash -c "! kill -0 $headless 2>/dev/null"

# With its window, started by the entry's own command line.
if command -v Xvfb >/dev/null; then
    display=":$((200 + RANDOM % 300))"
    Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    eventually 10 bash -c "DISPLAY=$display xdpyinfo >/dev/null 2>&1"
    exec_line="$(sed -n 's/^Exec=//p' "$entry" | head -n 1)"
    read -r -a command <<<"$exec_line"
    port="$(free_port)"
    HOME="$home" DBUS_SESSION_BUS_ADDRESS="" DISPLAY="$display" PATH="$usr/bin:$PATH" \
        "${command[@]}" -s -p "$port" </dev/null >"$work/desktop.log" 2>&1 &
    desktop=$!
    pids+=("$desktop")
    check "the entry's command ($exec_line) opens the desktop from the unpacked copy" \
        eventually 20 grep -q '^tray: ' "$work/desktop.log"
    check "the desktop polls the UPS simulator" eventually 20 polled "$port"
    kill -INT "$desktop" 2>/dev/null
    eventually 10 bash -c "! kill -0 $desktop 2>/dev/null"
else
    echo "FAIL - Xvfb is missing: the desktop start was not tried"; failures=$((failures + 1))
fi

if [ $failures -ne 0 ]; then
    for log in cpack lintian headless desktop sim; do
        [ -f "$work/$log.log" ] && { echo "--- $log.log"; tail -n 30 "$work/$log.log"; }
    done
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
