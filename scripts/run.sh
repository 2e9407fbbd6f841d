#!/usr/bin/env bash
# Installs, builds the desktop program (the release tree, scripts/release_tree.sh)
# and starts it.
#   scripts/run.sh [--sandbox | --check] [program arguments...]
# --sandbox: a throwaway profile (temporary home and data, private session
#   bus and keyring, a virtual display when there is none) and a screenshot.
# --check: the same, until the window shows its drawn page; saves that
#   screenshot, ends the program and fails when no drawn window came.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=$("$root/scripts/release_tree.sh")
# Only the program and what it links: the tests are scripts/test.sh's.
cmake --build "$build" -j"$(nproc)" --target talvir-desktop
bin="$build/desktop/talvir-desktop"
case "${1:-}" in
  --sandbox) shift; exec "$root/desktop/sandbox.sh" "$bin" "$@" ;;
  --check) shift; TALVIR_SANDBOX_CHECK=1 exec "$root/desktop/sandbox.sh" "$bin" "$@" ;;
esac
exec "$bin" "$@"
