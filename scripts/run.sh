#!/usr/bin/env bash
# Installs, builds a release and starts the client.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVIR_BENCH=OFF
cmake --build "$build" -j"$(nproc)"
if [ -x "$build/desktop/talvir-desktop" ]; then
  # --sandbox: a throwaway profile (temporary home and data, private session
  # bus and keyring, a virtual display when there is none) and a screenshot.
  if [ "${1:-}" = "--sandbox" ]; then
    shift
    exec "$root/desktop/sandbox.sh" "$build/desktop/talvir-desktop" "$@"
  fi
  exec "$build/desktop/talvir-desktop" "$@"
fi
echo "The window is not built in this checkout; the libraries built and their tests run with scripts/test.sh." >&2
exit 1
