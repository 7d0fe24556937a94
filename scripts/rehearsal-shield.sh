#!/usr/bin/env bash
# Runs a command (the real tessivar of the demo and of the program tests) where
# it cannot reach this machine's terminals nor take the machine down:
#
#   scripts/rehearsal-shield.sh --record FILE [--terminal PTY] -- COMMAND [ARGS...]
#
# In a private mount namespace (nothing changes outside it):
#   - /dev/pts is an empty folder and every /dev/ttyN is /dev/null, so the terminal
#     note reaches nobody; with --terminal, the given pseudo-terminal is the one
#     terminal there is (/dev/pts/0), so the caller can read the note;
#   - /usr/local/sbin, the first folder of the shutdown commands' fixed PATH, holds
#     stand-ins for shutdown, systemctl, poweroff, reboot and halt that only append
#     their arguments and PATH to FILE; the command's own PATH starts there too.
# Anything that fails while the shield is set up stops the run before COMMAND
# starts (exit status 125).
set -euo pipefail

fail() { echo "rehearsal-shield: $*" >&2; exit 125; }

if [ "${1:-}" != "--inside" ]; then
    command -v unshare >/dev/null || fail "unshare (util-linux) is needed"
    unshare_args=(--mount --propagation private)
    [ "$(id -u)" -eq 0 ] || unshare_args+=(--map-root-user)
    exec unshare "${unshare_args[@]}" -- "$0" --inside "$@" ||
        fail "cannot make a private mount namespace"
fi
shift

record=""
terminal=""
while [ $# -gt 0 ]; do
    case "$1" in
        --record) [ $# -ge 2 ] || fail "--record needs a file"; record="$2"; shift 2 ;;
        --terminal) [ $# -ge 2 ] || fail "--terminal needs a device"; terminal="$2"; shift 2 ;;
        --) shift; break ;;
        *) fail "unknown option $1" ;;
    esac
done
[ -n "$record" ] || fail "--record FILE is required"
[ $# -ge 1 ] || fail "no command given"
[ -z "$terminal" ] || [ -c "$terminal" ] || fail "$terminal is not a terminal device"

mkdir -p "$(dirname "$record")"
record="$(cd "$(dirname "$record")" && pwd)/$(basename "$record")"
touch "$record"

# Every mount below lives in this namespace only and ends with it.
sbin=/usr/local/sbin
mount -t tmpfs -o mode=755,size=64k tessivar-stand-ins "$sbin" || fail "cannot cover $sbin"
quoted_record="'${record//\'/\'\\\'\'}'"
for name in shutdown systemctl poweroff reboot halt; do
    {
        echo '#!/bin/sh'
        echo "# Stand-in for $name during a rehearsal: records the call and changes nothing."
        echo "{ printf '%s' $name; for arg in \"\$@\"; do printf ' %s' \"\$arg\"; done;" \
             "printf '\\tPATH=%s\\n' \"\$PATH\"; } >>$quoted_record"
    } >"$sbin/$name"
    chmod 755 "$sbin/$name"
done

if [ -n "$terminal" ]; then
    # Held here while /dev/pts is covered, then put in its place.
    touch "$sbin/.terminal"
    mount --bind "$terminal" "$sbin/.terminal" || fail "cannot bind $terminal"
fi
mount -t tmpfs -o mode=755,size=64k tessivar-no-terminals /dev/pts || fail "cannot hide /dev/pts"
if [ -n "$terminal" ]; then
    touch /dev/pts/0
    mount --bind "$sbin/.terminal" /dev/pts/0 || fail "cannot place the terminal"
    { umount "$sbin/.terminal" && rm -f "$sbin/.terminal"; } || fail "cannot clear the terminal's stage"
fi
for tty in /dev/tty[1-9]*; do
    [ -e "$tty" ] || continue
    mount --bind /dev/null "$tty" || fail "cannot hide $tty"
done

# Check what the command will meet before it starts.
for name in shutdown systemctl; do
    found="$(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin command -v "$name" || true)"
    [ "$found" = "$sbin/$name" ] || fail "the $name stand-in is not the one found first ($found)"
done
for entry in /dev/pts/* /dev/pts/.[!.]*; do
    case "$entry" in
        "/dev/pts/*" | "/dev/pts/.[!.]*") ;;
        /dev/pts/0) [ -n "$terminal" ] || fail "$entry is still reachable" ;;
        *) fail "$entry is still reachable" ;;
    esac
done

export PATH="$sbin:$PATH"
exec "$@"
