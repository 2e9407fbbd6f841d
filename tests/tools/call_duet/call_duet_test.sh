#!/bin/sh
# The duet prints a whole call, and refuses bad arguments.
set -eu
tool="$1"
out=$("$tool")
echo "$out" | grep -q '^{"t":100,"side":"A","frame":{"kind":"OFFER","seq":1,"epoch":0,"outcome":"Sent"}}$'
echo "$out" | grep -q '"side":"B","view":{"phase":"ACTIVE"'
# One end frame on each side, and it is the frame right after its own OFFER or ANSWER.
for side in A B; do
  frames=$(echo "$out" | grep "\"side\":\"$side\",\"frame\"")
  test "$(echo "$frames" | grep -c '"kind":"CANDIDATES"')" -eq 1
  echo "$frames" | grep -A1 '"kind":"\(OFFER\|ANSWER\)"' | sed -n 2p | grep -q '"kind":"CANDIDATES".*"count":0,"end":true'
done
echo "$out" | grep -q '"side":"B","view":{"phase":"FAILED","peer_name":"Alice","call_id":"[0-9a-f]\{32\}","muted":false,"message":"remote_ended"}'
out=$("$tool" --local-candidates 19)
test "$(echo "$out" | grep -c '"side":"A","frame":{"kind":"CANDIDATES".*"count":8,"end":false')" -eq 2
test "$(echo "$out" | grep -c '"side":"A","frame":{"kind":"CANDIDATES".*"count":3,"end":false')" -eq 1
out=$("$tool" --no-answer --grant-ttl-ms 5000)
echo "$out" | grep -q '"message":"no_answer"'
if "$tool" --hangup C 2>/dev/null; then exit 1; fi
