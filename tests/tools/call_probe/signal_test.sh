#!/bin/sh
# The probe's signal run against talvir-test-relay: one JSON line of the
# agreed shape; Offer, Answer and Hangup each delivered as one event with the
# payload sent and no glare; Candidates after the release refused.
subcommand=signal
. "$(dirname "$0")/run_probe.sh"
side='{"pid":"'$uuid'","mailbox":"[^"]\{1,\}"}'
delivered='{"answers":\[\(\[[01],[0-9]*\],\)*\[0,0\]\],"events":1,"same_payload":true,"glare":false}'
grep -q '^{"group":"'$uuid'","call_id":"[0-9a-f]\{32\}","a":'"$side"',"b":'"$side"',"offer":'"$delivered"',"answer":'"$delivered"',"hangup":'"$delivered"',"candidates_after_release":{"answers":\[\[2,0\]\]}}$' "$work/out"
echo ok
