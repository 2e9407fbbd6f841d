#!/bin/sh
# The probe against talvir-test-relay: one JSON line of the agreed shape,
# announcement and check true both ways, a live grant on both sides, and TURN
# credentials only as counts (the test relay's call service sets none: null).
set -eu
relay_bin=$1 probe_bin=$2
work=$(mktemp -d)
trap 'kill $holder 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/hold"
sleep 120 > "$work/hold" & holder=$!
"$relay_bin" < "$work/hold" > "$work/url" 2> "$work/relay.log" &
for _ in $(seq 50); do [ -s "$work/url" ] && break; sleep 0.1; done
"$probe_bin" --relay "$(cat "$work/url")" capability > "$work/out"
[ "$(wc -l < "$work/out")" = 1 ]
uuid='[0-9a-f]\{8\}-[0-9a-f]\{4\}-[0-9a-f]\{4\}-[0-9a-f]\{4\}-[0-9a-f]\{12\}'
side='"pid":"'$uuid'","mailbox":"[^"]\{1,\}","publish":true,"ensure":true'
turn='\(null\|{"urls":[0-9]*,"username":\(true\|false\),"password_len":[0-9]*}\)'
grep -q '^{"group":"'$uuid'","a":{'"$side"',"grant_ttl_ms":[1-9][0-9]*,"turn":'"$turn"'},"b":{'"$side"',"validate_ttl_ms":[1-9][0-9]*,"turn":'"$turn"'}}$' "$work/out"
# Two members, two mailboxes.
[ "$(grep -o '"mailbox":"[^"]*"' "$work/out" | sort -u | wc -l)" = 2 ]
echo ok
