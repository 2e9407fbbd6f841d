#!/usr/bin/env bash
# The client's idle memory (PSS and USS) and start-up against a bare WebKitGTK
# window at its defaults and one tuned as the client's web view, in
# alternating runs under Xvfb in a private session bus with an unlocked
# keyring of its own (bench/window_bench.py says what is measured).
#   bench/window_bench.sh <release build-dir> [runs]
#   bench/window_bench.sh --render <release build-dir> [runs]
#   bench/window_bench.sh --open <release build-dir> [runs]
# --render: the chat screen with 1,000 messages drawn in the web engine under
# each set of its JIT options instead (bench/chat_render_bench.py).
# --open: opening and scrolling chats of 300 to 5,000 messages in the web
# engine and in the real client instead (bench/chat_open_bench.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=window_bench.py
if [ "${1:-}" = --render ]; then script=chat_render_bench.py; shift; fi
if [ "${1:-}" = --open ]; then script=chat_open_bench.py; shift; fi
build=$(cd "${1:?usage: bench/window_bench.sh [--render|--open] <build-dir> [runs]}" && pwd)
runs=${2:-5}
for tool in Xvfb dbus-run-session gnome-keyring-daemon python3; do
  command -v "$tool" >/dev/null || { echo "window bench needs $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

out=$(mktemp -d /tmp/talvir-window-bench.XXXXXX)
exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset 2>"$out/xvfb.log")
xvfb_pid=$!
# The output folder goes however the run ends: what a failed run has to say
# it prints.
trap 'kill $xvfb_pid 2>/dev/null || true; rm -rf "$out"' EXIT
read -r -t 20 display <&3 || { echo "Xvfb did not start" >&2; cat "$out/xvfb.log" >&2; exit 1; }

# with-keyring.sh clears DISPLAY for the programs it runs; env sets it back.
"$here/../tests/keyring/with-keyring.sh" env DISPLAY=":$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 TALVIR_WINDOW_OUT="$out" \
  python3 "$here/$script" "$build" "$runs"
