#!/usr/bin/env bash
# Installs what is needed, builds, and starts Tessivar (headless; Ctrl+C stops it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/install-deps.sh
scripts/build.sh "$root/build" -DTESSIVAR_BUILD_TESTS=OFF
exec "$root/build/tessivar" --no-gui "$@"
