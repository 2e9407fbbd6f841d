#!/bin/sh
# The probe against talvir-test-relay: one JSON line of the agreed shape,
# announcement and check true both ways, a live grant on both sides, and TURN
# credentials only as counts (the test relay's call service sets none: null).
subcommand=capability
. "$(dirname "$0")/run_probe.sh"
side='"pid":"'$uuid'","mailbox":"[^"]\{1,\}","publish":true,"ensure":true'
turn='\(null\|{"urls":[0-9]*,"username":\(true\|false\),"password_len":[0-9]*}\)'
grep -q '^{"group":"'$uuid'","a":{'"$side"',"grant_ttl_ms":[1-9][0-9]*,"turn":'"$turn"'},"b":{'"$side"',"validate_ttl_ms":[1-9][0-9]*,"turn":'"$turn"'}}$' "$work/out"
# Two members, two mailboxes.
[ "$(grep -o '"mailbox":"[^"]*"' "$work/out" | sort -u | wc -l)" = 2 ]
echo ok
