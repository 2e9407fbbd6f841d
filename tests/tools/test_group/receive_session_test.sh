#!/bin/sh
# Member 1 sends "hello" to member 2; member 2's harness, with --receive,
# fetches it before its first action and shows it in its dialog with member 1
# as received; the relay logs member 2's inbox fetch and its acknowledgement.
set -eu
relay_bin=$1 group_bin=$2 harness_bin=$3
work=$(mktemp -d)
trap 'kill $holder 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/hold"
sleep 120 > "$work/hold" & holder=$!
"$relay_bin" --log < "$work/hold" > "$work/url" 2> "$work/relay.log" &
for _ in $(seq 50); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(cat "$work/url")
"$group_bin" "$work/peers" 3 > "$work/group"
field() { sed -n "${1}p" "$work/group" | sed -e "s/.*\"$2\":\"\([^\"]*\)\".*/\1/"; }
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
