#!/usr/bin/env bash
# probe_test.sh PROBE no-keyring|keyring
set -uo pipefail
probe=$1
mode=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/talvir-probe.XXXXXX")
holder=""
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$mode" = no-keyring ]; then
  # Keep the probe away from any real keyring of the person running the test.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
  unset DISPLAY
fi

data="$work/data"
if [ "$mode" = keyring ]; then
  first=$("$probe" "$data") || fail "first run: $first"
  [[ "$first" =~ ^[0-9a-f]{32}\ created$ ]] || fail "first run printed '$first'"
  id=${first% created}
  expect_holder="$id found"
else
  expect_holder="keyring_unavailable"
fi

"$probe" "$data" --hold 30 >"$work/holder.out" &
holder=$!
for _ in $(seq 1 400); do
  [ -s "$work/holder.out" ] && break
  sleep 0.05
done
line=$(head -n1 "$work/holder.out")
[ "$line" = "$expect_holder" ] || fail "holder printed '$line', expected '$expect_holder'"

start=$(date +%s)
second=$("$probe" "$data")
elapsed=$(( $(date +%s) - start ))
[ "$second" = "data_dir_busy" ] || fail "second probe printed '$second'"
[ "$elapsed" -ge 4 ] || fail "second probe gave up after ${elapsed}s, before the lock's wait"

kill "$holder"; wait "$holder" 2>/dev/null; holder=""
if [ "$mode" = keyring ]; then
  again=$("$probe" "$data") || fail "third run: $again"
  [ "$again" = "$id found" ] || fail "third run printed '$again'"
fi
echo "ok: $mode"
