#!/usr/bin/env bash
# transfer_test.sh TOOL RELAY: talvir-file-transfer moves a file of a little
# over one part between three members through the loopback relay, and the
# saved copy is the same.
set -uo pipefail
tool=$1
relay_bin=$2
. "$(dirname "$0")/../core_harness/relay_fixture.sh"
start_relay "$relay_bin" talvir-transfer
head -c 1048577 /dev/urandom >"$work/in"
"$tool" --relay "$url" --members 3 "$work/in" "$work/out" >"$work/line" || fail "exit $?: $(cat "$work/line")"
cmp -s "$work/in" "$work/out" || fail "the saved copy differs"
grep -q '"sender_status":"Sent","receiver_state":"Ready","saved":true' "$work/line" || fail "$(cat "$work/line")"
echo "file transfer: ok"
