# Sourced by the scripts that run Windows programs under wine: finds wine and its
# server (exits 1 when wine is missing) and gives this run a throw-away 64-bit
# prefix with no display, no .NET or Gecko prompts and no wine debug output.
# Sets wine, server and prefix; stop_wine ends the server and removes the prefix.

wine=""
for candidate in wine64 wine /usr/lib/wine/wine64; do
    if command -v "$candidate" >/dev/null 2>&1; then wine="$(command -v "$candidate")"; break; fi
done
[ -n "$wine" ] || { echo "missing wine (package wine64)"; exit 1; }
server="$(dirname "$wine")/wineserver"
[ -x "$server" ] || server="$(command -v wineserver64 || command -v wineserver || echo /usr/lib/wine/wineserver64)"

prefix="$(mktemp -d "${TMPDIR:-/tmp}/tessivar-wine-XXXXXX")"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

stop_wine() {
    "$server" -k >/dev/null 2>&1 || true
    "$server" -w >/dev/null 2>&1 || true
    rm -rf "$prefix"
}
