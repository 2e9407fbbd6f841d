#!/bin/sh
# The probe's signal run against talvir-test-relay: one JSON line of the
# agreed shape; Offer, Answer and Hangup each delivered as one event with the
# payload sent and no glare; Candidates after the release refused.
set -eu
relay_bin=$1 probe_bin=$2
work=$(mktemp -d)
trap 'kill $holder 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/hold"
sleep 120 > "$work/hold" & holder=$!
"$relay_bin" < "$work/hold" > "$work/url" 2> "$work/relay.log" &
for _ in $(seq 50); do [ -s "$work/url" ] && break; sleep 0.1; done
"$probe_bin" --relay "$(cat "$work/url")" signal > "$work/out"
[ "$(wc -l < "$work/out")" = 1 ]
uuid='[0-9a-f]\{8\}-[0-9a-f]\{4\}-[0-9a-f]\{4\}-[0-9a-f]\{4\}-[0-9a-f]\{12\}'
side='{"pid":"'$uuid'","mailbox":"[^"]\{1,\}"}'
delivered='{"answers":\[\(\[[01],[0-9]*\],\)*\[0,0\]\],"events":1,"same_payload":true,"glare":false}'
grep -q '^{"group":"'$uuid'","call_id":"[0-9a-f]\{32\}","a":'"$side"',"b":'"$side"',"offer":'"$delivered"',"answer":'"$delivered"',"hangup":'"$delivered"',"candidates_after_release":{"answers":\[\[2,0\]\]}}$' "$work/out"
echo ok
