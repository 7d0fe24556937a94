#!/bin/sh
# Runs "$@" inside a private D-Bus session bus with gnome-keyring's Secret
# Service started and its "login" (default) collection created and unlocked.
# Headless, works as root; nothing of a desktop session is reachable from it.
# The command's exit status comes back out (125: the keyring did not start).
#
# env: KEYRING_HOME  the keyring's home (default: a fresh temporary folder, removed afterwards)
#      KEYRING_PASS  password of the login keyring (default: test-keyring-pw)
#
# The command sees TESSIVAR_TEST_SECRET_SERVICE set to that home, which is how
# the test program knows it may keep the session bus.
if [ -z "$KEYRING_HOME" ]; then
    KEYRING_HOME=$(mktemp -d) || exit 1
    trap 'rm -rf "$KEYRING_HOME"' EXIT
fi
mkdir -p -m 700 "$KEYRING_HOME/run"
export KEYRING_PASS="${KEYRING_PASS:-test-keyring-pw}"
env -u GNOME_KEYRING_CONTROL -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$KEYRING_HOME" XDG_DATA_HOME="$KEYRING_HOME/.local/share" \
    XDG_CACHE_HOME="$KEYRING_HOME/.cache" XDG_CONFIG_HOME="$KEYRING_HOME/.config" \
    XDG_RUNTIME_DIR="$KEYRING_HOME/run" TESSIVAR_TEST_SECRET_SERVICE="$KEYRING_HOME" \
    dbus-run-session -- sh -c '
    printf %s "$KEYRING_PASS" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 125
    gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || exit 125
    exec "$@"' keyring-session "$@"
