#!/usr/bin/env bash
# Starts the client in a throwaway environment: temporary HOME and data
# directory, a private session bus, a keyring unlocked with a random
# password, and a virtual display when there is none. Saves a screenshot of
# the window and prints where.
#   desktop/sandbox.sh <talvir-desktop> [program arguments...]
# Environment: TALVIR_SANDBOX_SHOT_AFTER (seconds before the screenshot,
# default 8), TALVIR_SANDBOX_EXIT_AFTER (end the program after this many
# seconds; default: run until it ends), TALVIR_SANDBOX_CHECK=1 (start it
# under WebKitWebDriver and wait until the page reports its rendered main
# screen, at most TALVIR_SANDBOX_CHECK_SECONDS, default 60; then save a
# screenshot, end the program and exit 0 only if it did; desktop/page_check.py).
set -euo pipefail
bin=$(realpath "${1:?usage: desktop/sandbox.sh <talvir-desktop> [args...]}")
shift
for tool in dbus-run-session gnome-keyring-daemon import identify xwininfo WebKitWebDriver python3; do
  command -v "$tool" >/dev/null || { echo "sandbox needs $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

sandbox=$(mktemp -d /tmp/talvir-sandbox.XXXXXX)
export HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config"
export XDG_CACHE_HOME="$sandbox/cache" XDG_RUNTIME_DIR="$sandbox/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
echo "sandbox: $sandbox (data directory $XDG_DATA_HOME/app.talvir.desktop)"

xvfb_pid=""
# A check that passed leaves nothing behind; a failed one, and a sandbox
# started to be looked at, keep the folder with the screenshot.
cleanup() {
  local rc=$?
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  if [ "${TALVIR_SANDBOX_CHECK:-}" = 1 ] && [ "$rc" -eq 0 ]; then rm -rf "$sandbox"; fi
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  command -v Xvfb >/dev/null || { echo "no DISPLAY and no Xvfb" >&2; exit 1; }
  exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>"$sandbox/xvfb.log")
  xvfb_pid=$!
  read -r -t 20 display <&3 || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$display"
  echo "sandbox: virtual display $DISPLAY"
fi

export TALVIR_SANDBOX_DIR="$sandbox" TALVIR_SANDBOX_BIN="$bin" TALVIR_SANDBOX_ROOT="$(dirname "$(realpath "$0")")"
dbus-run-session -- bash -c '
  set -euo pipefail
  # A fresh login keyring, created and unlocked with a password nobody keeps.
  head -c 32 /dev/urandom | base64 | tr -d "\n" |
    gnome-keyring-daemon --unlock --components=secrets >"$TALVIR_SANDBOX_DIR/keyring.env"
  shot="$TALVIR_SANDBOX_DIR/screenshot.png"
  if [ "${TALVIR_SANDBOX_CHECK:-}" = 1 ]; then
    # Only the page can say that it is the built page and that it has drawn
    # its main screen: ask it, through the program under WebKitWebDriver.
    exec python3 "$TALVIR_SANDBOX_ROOT/page_check.py" "$TALVIR_SANDBOX_BIN" "$shot" \
      "${TALVIR_SANDBOX_CHECK_SECONDS:-60}" "$@"
  fi
  "$TALVIR_SANDBOX_BIN" "$@" &
  app=$!
  # The program has more than one window named TALVIR: sed may meet a closed
  # pipe once head has the first, which pipefail would count as a failure.
  window() { xwininfo -root -children 2>/dev/null | sed -n "s/^ *\(0x[0-9a-f]*\) \"TALVIR\".*/\1/p" | head -1 || true; }
  (
    sleep "${TALVIR_SANDBOX_SHOT_AFTER:-8}"
    win=$(window)
    if import -window "${win:-root}" "$shot" 2>/dev/null; then echo "screenshot: $shot"; fi
  ) &
  if [ -n "${TALVIR_SANDBOX_EXIT_AFTER:-}" ]; then
    ( sleep "$TALVIR_SANDBOX_EXIT_AFTER"; kill "$app" 2>/dev/null || true ) &
  fi
  status=0
  wait "$app" || status=$?
  exit $status
' talvir-sandbox "$@"
