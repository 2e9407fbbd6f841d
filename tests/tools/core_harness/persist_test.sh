#!/usr/bin/env bash
# persist_test.sh HARNESS RELAY: a persistent core keeps its MLS group across
# a restart; an in-memory core leaves no engine folder behind.
set -uo pipefail
harness=$1
relay_bin=$2
. "$(dirname "$0")/relay_fixture.sh"
start_relay "$relay_bin" talvir-harness

key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
data="$work/data"
printf '{"type":"ToggleConsent"}\n{"type":"TapCreateGroup"}\n{"type":"SubmitCreateGroup"}\n' |
  "$harness" --data-dir "$data" --key-hex "$key" --relay "$url" >"$work/first.out" 2>&1 || fail "first run: $(tail -n3 "$work/first.out")"
state=$(ls "$data" | grep -E '^g_[0-9a-f]{32}\.state$') || fail "no group state in $(ls "$data")"
g=${state%.state}
for ext in identity rosters; do [ -f "$data/$g.$ext" ] || fail "no $g.$ext"; done
printf '{"type":"ToggleMenu"}\n' | "$harness" --data-dir "$data" --key-hex "$key" >"$work/second.out" 2>&1 ||
  fail "second run: $(tail -n3 "$work/second.out")"
grep -q '"groups_count":1[,}]' "$work/second.out" || fail "the group is gone after the restart: $(tail -c 400 "$work/second.out")"

mkdir "$work/tmp"
printf '{"type":"ToggleConsent"}\n' | TMPDIR="$work/tmp" "$harness" >/dev/null 2>&1 || fail "in-memory run"
[ -z "$(ls -A "$work/tmp")" ] || fail "left behind: $(ls "$work/tmp")"
echo "harness persistence: ok"
