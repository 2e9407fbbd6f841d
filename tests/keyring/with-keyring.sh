#!/usr/bin/env bash
# Runs CMD... inside a private session bus with its own gnome-keyring Secret
# Service, with HOME and XDG_RUNTIME_DIR in a temporary folder, so tests never
# touch the keyring of the person running them. Exits 77 (ctest: skipped) only
# when the keyring daemon cannot be started here.
set -uo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with-keyring: $tool is not installed; skipping" >&2
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/talvir-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"

export HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/run"
export XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_CACHE_HOME="$scratch/home/.cache"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY

# Inside the private bus: start the daemon, wait until the Secret Service
# answers with an unlocked default collection, then run the command.
inner='
set -uo pipefail
# A fresh HOME needs a non-empty password to create its login keyring.
if ! printf "talvir-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>"$HOME/daemon.log"; then
  echo "with-keyring: gnome-keyring-daemon did not start; skipping:" >&2
  cat "$HOME/daemon.log" >&2
  exit 77
fi
ready=""
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.secrets \
       /org/freedesktop/secrets/aliases/default org.freedesktop.DBus.Properties.Get \
       string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null | grep -q "boolean false"; then
    ready=1
    break
  fi
  sleep 0.05
done
if [ -z "$ready" ]; then
  echo "with-keyring: the Secret Service did not come up unlocked; skipping" >&2
  exit 77
fi
export TALVIR_REAL_KEYRING=1
"$@"
'
# dbus-daemon may warn that it cannot raise its descriptor limit; that is harmless.
dbus-run-session -- bash -c "$inner" with-keyring "$@" 2> >(grep -v "Failed to set fd limit" >&2)
rc=$?
wait
exit $rc
