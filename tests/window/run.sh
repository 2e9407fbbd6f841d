#!/usr/bin/env bash
# Window tests: the real window under Xvfb with a private session bus.
#   tests/window/run.sh <build-dir> [--measure]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: tests/window/run.sh <build-dir> [--measure]}" && pwd)
shift
if [ ! -x "$build/desktop/talvir-desktop-placeholder" ]; then
  echo "window tests skipped: $build has no desktop build (TALVIR_DESKTOP=OFF?)"
  exit 0
fi
for tool in Xvfb dbus-run-session WebKitWebDriver xwininfo xprop import python3; do
  command -v "$tool" >/dev/null || { echo "window tests need $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

out=$(mktemp -d /tmp/talvir-window.XXXXXX)
export TALVIR_WINDOW_OUT="$out"
# Failure reports of a test run go to no endpoint.
export TALVIR_FAILURE_ENDPOINT=off
# The toolkit keeps allocations for the life of the process; our own code
# stays under leak checking.
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
# The web engine's own calls of a shared library function reach the program's
# instrumented copy (see ubsan.supp).
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$here/ubsan.supp"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 XDG_RUNTIME_DIR="$out/run" HOME="$out/home"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"

exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset 2>"$out/xvfb.log")
xvfb_pid=$!
read -r -t 20 display <&3 || { echo "Xvfb did not start" >&2; cat "$out/xvfb.log" >&2; exit 1; }
trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
export DISPLAY=":$display"

# The program opens its store in the keyring when it starts: each session
# gets an unlocked keyring of its own, since one that has to be created would
# wait for a password prompt that nobody answers here.
session() {
  if command -v gnome-keyring-daemon >/dev/null; then
    timeout 300 "$here/../keyring/with-keyring.sh" env DISPLAY="$DISPLAY" GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
      TALVIR_WINDOW_OUT="$out" "$@"
  else
    timeout 300 dbus-run-session -- "$@"
  fi
}
# TALVIR_WINDOW_TESTS="a_test.py b_test.py" runs only those scenarios.
if [ -n "${TALVIR_WINDOW_TESTS:-}" ]; then
  status=0
  for t in $TALVIR_WINDOW_TESTS; do
    echo "== $t"
    session python3 "$here/$t" "$build" "$@" || status=1
  done
  exit $status
fi
began=$SECONDS
session python3 "$here/window_test.py" "$build" "$@"
echo "== window_test.py: $((SECONDS - began)) s"
if [ "${1:-}" != "--measure" ]; then
  # Every other *_test.py is a scenario of its own, in a fresh session.
  status=0
  for t in "$here"/*_test.py; do
    [ "$(basename "$t")" = window_test.py ] && continue
    echo "== $(basename "$t")"
    began=$SECONDS
    session python3 "$t" "$build" || status=1
    echo "== $(basename "$t"): $((SECONDS - began)) s"
  done
  exit $status
fi
