#!/usr/bin/env bash
# Starts the client in a throwaway environment: temporary HOME and data
# directory, a private session bus, a keyring unlocked with a random
# password, and a virtual display when there is none. Saves a screenshot of
# the window and prints where.
#   desktop/sandbox.sh <talvir-desktop> [program arguments...]
# Environment: TALVIR_SANDBOX_SHOT_AFTER (seconds before the screenshot,
# default 8), TALVIR_SANDBOX_EXIT_AFTER (end the program after this many
# seconds; default: run until it ends), TALVIR_SANDBOX_CHECK=1 (take
# screenshots until the window shows a drawn page, at most
# TALVIR_SANDBOX_CHECK_SECONDS, default 60; then end the program and exit 0
# only if one did).
set -euo pipefail
bin=$(realpath "${1:?usage: desktop/sandbox.sh <talvir-desktop> [args...]}")
shift
for tool in dbus-run-session gnome-keyring-daemon import identify xwininfo; do
  command -v "$tool" >/dev/null || { echo "sandbox needs $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

sandbox=$(mktemp -d /tmp/talvir-sandbox.XXXXXX)
export HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config"
export XDG_CACHE_HOME="$sandbox/cache" XDG_RUNTIME_DIR="$sandbox/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
echo "sandbox: $sandbox (data directory $XDG_DATA_HOME/app.talvir.desktop)"

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  command -v Xvfb >/dev/null || { echo "no DISPLAY and no Xvfb" >&2; exit 1; }
  exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>"$sandbox/xvfb.log")
  xvfb_pid=$!
  read -r -t 20 display <&3 || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$display"
  echo "sandbox: virtual display $DISPLAY"
fi

export TALVIR_SANDBOX_DIR="$sandbox" TALVIR_SANDBOX_BIN="$bin"
dbus-run-session -- bash -c '
  set -euo pipefail
  # A fresh login keyring, created and unlocked with a password nobody keeps.
  head -c 32 /dev/urandom | base64 | tr -d "\n" |
    gnome-keyring-daemon --unlock --components=secrets >"$TALVIR_SANDBOX_DIR/keyring.env"
  "$TALVIR_SANDBOX_BIN" "$@" &
  app=$!
  shot="$TALVIR_SANDBOX_DIR/screenshot.png"
  # The program has more than one window named TALVIR: sed may meet a closed
  # pipe once head has the first, which pipefail would count as a failure.
  window() { xwininfo -root -children 2>/dev/null | sed -n "s/^ *\(0x[0-9a-f]*\) \"TALVIR\".*/\1/p" | head -1 || true; }
  if [ "${TALVIR_SANDBOX_CHECK:-}" = 1 ]; then
    # A window that has not drawn its page yet is one or two flat colours; the
    # drawn page (text, buttons, the logo) has hundreds.
    (
      # Every step may fail while the window comes up; only the end counts.
      set +e
      deadline=$((SECONDS + ${TALVIR_SANDBOX_CHECK_SECONDS:-60}))
      while [ $SECONDS -lt $deadline ] && kill -0 "$app" 2>/dev/null; do
        sleep 1
        win=$(window)
        [ -n "$win" ] || continue
        import -window "$win" "$shot.part.png" 2>/dev/null || continue
        read -r colours pixels < <(identify -format "%k %#" "$shot.part.png" 2>/dev/null || echo "0 -")
        # Drawn, and the same pixels a second later: the page has settled.
        if [ "$colours" -ge 200 ] && [ "$pixels" = "${previous:-}" ]; then
          mv "$shot.part.png" "$shot"
          echo "screenshot: $shot ($colours colours, ${SECONDS}s)"
          break
        fi
        previous=$pixels
      done
      kill "$app" 2>/dev/null || true
    ) &
  else
    (
      sleep "${TALVIR_SANDBOX_SHOT_AFTER:-8}"
      win=$(window)
      if import -window "${win:-root}" "$shot" 2>/dev/null; then echo "screenshot: $shot"; fi
    ) &
  fi
  if [ -n "${TALVIR_SANDBOX_EXIT_AFTER:-}" ]; then
    ( sleep "$TALVIR_SANDBOX_EXIT_AFTER"; kill "$app" 2>/dev/null || true ) &
  fi
  status=0
  wait "$app" || status=$?
  if [ "${TALVIR_SANDBOX_CHECK:-}" = 1 ]; then
    wait
    [ -f "$shot" ] || { echo "check failed: no drawn window within ${TALVIR_SANDBOX_CHECK_SECONDS:-60}s (program status $status)" >&2; exit 1; }
    exit 0
  fi
  exit $status
' talvir-sandbox "$@"
