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

# One virtual display per lane: scenarios that run side by side must not
# cover each other's windows in their screenshots.
xvfb_pids=()
# The output folder (screenshots, logs) goes with a run that passed; a failed
# run keeps it for a look at what its windows showed.
finish() {
  local rc=$?
  kill "${xvfb_pids[@]}" 2>/dev/null || true
  if [ "$rc" -eq 0 ]; then rm -rf "$out"; else echo "window tests: their output is kept in $out" >&2; fi
}
trap finish EXIT
start_display() {  # sets started_display
  local fd
  exec {fd}< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset 2>>"$out/xvfb.log")
  xvfb_pids+=($!)
  # A guard against a hang, not a deadline: a loaded machine took over 20 s.
  read -r -t 120 started_display <&"$fd" || { echo "Xvfb did not start" >&2; cat "$out/xvfb.log" >&2; exit 1; }
  exec {fd}<&-
}
start_display
display=$started_display
export DISPLAY=":$display"

# The program opens its store in the keyring when it starts: each session
# gets an unlocked keyring of its own, since one that has to be created would
# wait for a password prompt that nobody answers here.
session() {
  if command -v gnome-keyring-daemon >/dev/null; then
    timeout 300 "$here/../keyring/with-keyring.sh" env DISPLAY="$DISPLAY" GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
      TALVIR_WINDOW_OUT="$TALVIR_WINDOW_OUT" "$@"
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
  # Every other *_test.py is a scenario of its own, in a fresh session. They
  # spend most of their time waiting on timers, relays and other windows, so
  # a few run at once, each lane with its display, home and output folder;
  # each one's output is printed whole when it ends.
  lanes=${TALVIR_WINDOW_LANES:-$(( $(nproc) >= 8 ? 4 : 3 ))}
  lane_display=("$display")
  for ((i = 1; i < lanes; i++)); do
    start_display
    lane_display+=("$started_display")
  done
  run_scenario() {  # lane scenario
    local dir="$out/lane$1"
    mkdir -p "$dir/run" "$dir/home"
    chmod 700 "$dir/run"
    DISPLAY=":${lane_display[$1]}" TALVIR_WINDOW_OUT="$dir" XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" \
      session python3 "$2" "$build"
  }
  status=0
  times=("$(printf '%6d s  %s' $((SECONDS - began)) window_test.py)")
  free=()
  for ((i = 0; i < lanes; i++)); do free+=("$i"); done
  declare -A lane_of name_of began_of
  finish_one() {
    local done_pid rc=0
    wait -n -p done_pid || rc=$?
    local name=${name_of[$done_pid]}
    echo "== $name"
    cat "$out/$name.log"
    echo "== $name: $((SECONDS - ${began_of[$done_pid]})) s$([ "$rc" -eq 0 ] || echo " (failed: $rc)")"
    times+=("$(printf '%6d s  %s' $((SECONDS - ${began_of[$done_pid]})) "$name")")
    [ "$rc" -eq 0 ] || status=1
    free+=("${lane_of[$done_pid]}")
    unset "lane_of[$done_pid]" "name_of[$done_pid]" "began_of[$done_pid]"
  }
  for t in "$here"/*_test.py; do
    name=$(basename "$t")
    [ "$name" = window_test.py ] && continue
    [ "${#free[@]}" -gt 0 ] || finish_one
    lane=${free[0]}
    free=("${free[@]:1}")
    run_scenario "$lane" "$t" >"$out/$name.log" 2>&1 &
    lane_of[$!]=$lane name_of[$!]=$name began_of[$!]=$SECONDS
  done
  while [ "${#lane_of[@]}" -gt 0 ]; do finish_one; done
  echo "== window scenarios: $((SECONDS - began)) s in $lanes lanes; the slowest ten:"
  printf '%s\n' "${times[@]}" | sort -rn | sed -n 1,10p
  exit $status
fi
