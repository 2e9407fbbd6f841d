#!/bin/sh
# Member 1 sends "hello" to member 2; member 2's harness, with --receive,
# fetches it before its first action and shows it in its dialog with member 1
# as received; the relay logs member 2's inbox fetch and its acknowledgement.
set -eu
. "$(dirname "$0")/session_setup.sh"
printf '%s\n' '{"type":"SelectEntityByIndex","value":{"list":"Groups","index":0}}' \
  '{"type":"TapParticipant","value":{"slot_index":2}}' \
  '{"type":"SendMessage","value":{"peer_slot_index":2,"text":"hello"}}' |
  "$harness_bin" --data-dir "$(field 1 data_dir)" --key-hex "$(field 1 key_hex)" --relay "$url" > /dev/null
printf '%s\n' '{"type":"SelectEntityByIndex","value":{"list":"Membership","index":0}}' \
  '{"type":"TapParticipant","value":{"slot_index":1}}' |
  "$harness_bin" --data-dir "$(field 2 data_dir)" --key-hex "$(field 2 key_hex)" --relay "$url" --receive --dialog > "$work/out"
tail -n 1 "$work/out" | grep -q '"from_self":false,"text":"hello",[^}]*"delivery":"Received"' ||
  { echo "dialog: $(tail -n 1 "$work/out")"; exit 1; }
sleep 0.3
grep -q '^GET /inbox?wait=0 200' "$work/relay.log" || { echo "no inbox fetch"; exit 1; }
grep -q '^POST /ack 200' "$work/relay.log" || { echo "no acknowledgement"; exit 1; }
echo ok
