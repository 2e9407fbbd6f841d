# Sourced by the harness's shell tests: a scratch folder, the loopback relay
# serving until the test ends, and fail().
# Usage: start_relay RELAY_PROGRAM PREFIX; sets work, relay_pid and url.
relay_pid=""
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  rm -rf "$work"
}
fail() { echo "FAIL: $*" >&2; exit 1; }
start_relay() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$2.XXXXXX")
  trap cleanup EXIT
  mkfifo "$work/relay.in"
  "$1" <"$work/relay.in" >"$work/relay.out" 2>/dev/null &
  relay_pid=$!
  # The relay serves until its standard input closes, that is until we end.
  exec 3>"$work/relay.in"
  for _ in $(seq 1 200); do [ -s "$work/relay.out" ] && break; sleep 0.05; done
  url=$(head -n1 "$work/relay.out")
  [ -n "$url" ] || fail "the relay did not start"
}
