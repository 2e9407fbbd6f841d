#!/usr/bin/env bash
# lifetime_test.sh HARNESS RELAY: a group with a one-day lifetime is still
# there 86,000 s later and gone at start-up 86,401 s later, with no code live.
set -uo pipefail
harness=$1
relay_bin=$2
. "$(dirname "$0")/relay_fixture.sh"
start_relay "$relay_bin" talvir-lifetime

key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
data="$work/data"
printf '%s\n' '{"type":"ToggleConsent"}' '{"type":"TapCreateGroup"}' \
  '{"type":"SetGroupLifetime","value":{"lifetime":"Days1"}}' '{"type":"SubmitCreateGroup"}' |
  "$harness" --data-dir "$data" --key-hex "$key" --relay "$url" >"$work/first.out" 2>&1 || fail "first run: $(tail -n3 "$work/first.out")"
grep -q '"groups_count":1[,}]' "$work/first.out" || fail "no group made: $(tail -c 400 "$work/first.out")"

# Each run goes from its own copy, so the earlier one cannot have swept it.
cp -r "$data" "$work/early"
printf '{"type":"CloseOverlay"}\n' | "$harness" --data-dir "$work/early" --key-hex "$key" --clock-offset-secs 86000 \
  >"$work/early.out" 2>&1 || fail "early run: $(tail -n3 "$work/early.out")"
grep -q '"groups_count":1[,}]' "$work/early.out" || fail "gone too early: $(tail -c 400 "$work/early.out")"
printf '{"type":"CloseOverlay"}\n' | "$harness" --data-dir "$data" --key-hex "$key" --clock-offset-secs 86401 \
  >"$work/late.out" 2>&1 || fail "late run: $(tail -n3 "$work/late.out")"
grep -q '"groups_count":0[,}]' "$work/late.out" || fail "still there: $(tail -c 400 "$work/late.out")"
ls "$data" | grep -qE '^g_[0-9a-f]{32}\.state$' && fail "the group's MLS state stayed: $(ls "$data")"
printf '{"type":"CloseOverlay"}\n' | "$harness" --clock-offset-secs x >/dev/null 2>&1 && fail "a bad offset was taken"
echo "harness lifetime: ok"
