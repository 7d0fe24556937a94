#!/usr/bin/env bash
# Renders the tool-bar images and the application icon from their SVG sources in
# res/icons/src: PNG with rsvg-convert, the multi-size ICO with ImageMagick.
# Run after changing an SVG and commit the results (the build uses them as they are).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
icons="$root/res/icons"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
for name in home_new devices_new logs_new; do
    rsvg-convert -w 64 -h 64 "$icons/src/$name.svg" -o "$icons/$name.png"
done
sizes=(16 24 32 48 64 128 256)
for size in "${sizes[@]}"; do
    rsvg-convert -w "$size" -h "$size" "$icons/src/favicon.svg" -o "$tmp/favicon-$size.png"
done
convert \
    $(for s in "${sizes[@]}"; do echo "$tmp/favicon-$s.png"; done) "$icons/favicon.ico"
# The application icon of the desktop entry, for the hicolor theme (cmake/install.cmake).
for size in "${sizes[@]}"; do
    cp "$tmp/favicon-$size.png" "$root/packaging/icons/tessivar-$size.png"
done
echo "make_icons: wrote $(cd "$icons" && ls -1 *.png favicon.ico | tr '\n' ' ')"
