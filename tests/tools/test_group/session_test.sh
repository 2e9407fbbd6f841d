#!/bin/sh
# Three members made by talvir-test-group; member 1 sends "hello" to member 2
# through the harness; the relay logs one kind-2 post of one length to each
# of members 2 and 3, and the dialog shows the message as Sent.
set -eu
. "$(dirname "$0")/session_setup.sh"
printf '%s\n' '{"type":"SelectEntityByIndex","value":{"list":"Groups","index":0}}' \
  '{"type":"TapParticipant","value":{"slot_index":2}}' \
  '{"type":"SendMessage","value":{"peer_slot_index":2,"text":"hello"}}' |
  "$harness_bin" --data-dir "$(field 1 data_dir)" --key-hex "$(field 1 key_hex)" --relay "$url" --dialog > "$work/out"
tail -n 1 "$work/out" | grep -q '"from_self":true,"text":"hello",[^}]*"delivery":"Sent"'
sleep 0.3
[ "$(grep -c '^POST /outbox ' "$work/relay.log")" = 2 ]
for m in 2 3; do
  grep -q "^POST /outbox 202 recipient=$(field $m mailbox) length=[0-9]* first_byte=2\$" "$work/relay.log"
done
[ "$(sed -n 's/^POST \/outbox .* length=\([0-9]*\) .*/\1/p' "$work/relay.log" | sort -u | wc -l)" = 1 ]
sed -n 2p "$work/group" | grep -q '"member":2,.*"slot":2,'
echo ok
