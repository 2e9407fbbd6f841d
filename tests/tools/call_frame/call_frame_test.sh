#!/usr/bin/env bash
# call_frame_test.sh TOOL: the diagnostic commands end to end.
set -uo pipefail
tool=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

magic=54414c5649522f43414c4c00
call=c0c1c2c3c4c5c6c7c8c9cacbcccdcecf
peer=101112131415161718191a1b1c1d1e1f
group=01010101010101010101010101010101
sender=02020202020202020202020202020202
# A Hangup frame, sequence 3, epoch 1, end code 0x0102.
hangup=${magic}0001""08${call}${peer}0000000000000003""00000001""00""00000002""0102
# The key pair of RFC 7748, section 6.1 (Alice).
secret=77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a
public=8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a

labels=$("$tool" labels) || fail "labels"
[[ "$labels" =~ ^\{\"statement\":\"[A-Z-]{15}\",\"capability\":\"[A-Z-]{16}\",\"hpke_info\":\"[A-Z0-9-]{19}\",\"delivery\":\"[A-Z-]{20}\",\"dedupe\":\"[A-Z-]{19}\",\"trace\":\"[a-z0-9-]{20}\",\"membership\":\"[A-Z-]{33}\"\}$ ]] \
  || fail "labels printed $labels"

parsed=$(printf '%s\n%s\nzz\n%s\n' "$hangup" "${magic}0002" "${hangup}00" | "$tool" parse)
expected="8 {\"kind\":8,\"call_id\":\"$call\",\"recipient\":\"$peer\",\"sequence\":3,\"epoch\":1,\"payload\":\"0102\"}
1
invalid hex
5"
[ "$parsed" = "$expected" ] || fail "parse printed: $parsed"

sealed_json=$("$tool" seal --to "$public" --group "$group" --sender "$sender" --expires 1800000000 "$hangup") \
  || fail "seal"
field() { sed -E "s/.*\"$1\":\"([0-9a-f]*)\".*/\1/" <<<"$sealed_json"; }
kid=$(field key_id)
[ ${#kid} -eq 16 ] || fail "key id '$kid'"
[ "$(field aad)" = "$group$sender$peer$kid" ] || fail "aad $(field aad)"
statement=$(field statement)
[ ${#statement} -eq 276 ] || fail "statement of ${#statement} digits"
delivery=$(field delivery_key) dedupe=$(field dedupe_key)
[[ "$delivery" =~ ^[0-9a-f]{64}$ && "$dedupe" =~ ^[0-9a-f]{64}$ ]] || fail "keys $delivery $dedupe"
again=$("$tool" seal --to "$public" --group "$group" --sender "$sender" --expires 1800000000 "$hangup")
[ "$(sed -E 's/.*"delivery_key":"([0-9a-f]*)".*/\1/' <<<"$again")" = "$delivery" ] || fail "delivery key changed"
[ "$(sed -E 's/.*"dedupe_key":"([0-9a-f]*)".*/\1/' <<<"$again")" != "$dedupe" ] || fail "dedupe key repeated"

sealed=$(field sealed)
opened=$("$tool" open --secret "$secret" --group "$group" --sender "$sender" --recipient "$peer" --key-id "$kid" "$sealed") \
  || fail "open"
[ "$opened" = "$hangup" ] || fail "opened $opened"
if "$tool" open --secret "$secret" --group "$group" --sender "$group" --recipient "$peer" --key-id "$kid" "$sealed" >/dev/null 2>&1; then
  fail "opened with another sender"
fi
"$tool" seal --to "${public}00" --group "$group" --sender "$sender" --expires 1 "$hangup" >/dev/null 2>&1
[ $? -eq 1 ] || fail "seal to a 33-byte key"

[ "$("$tool" trace-id "$call")" = "$("$tool" trace-id "$call")" ] || fail "trace id not stable"
[[ "$("$tool" trace-id "$call")" =~ ^[0-9a-f]{32}$ ]] || fail "trace id"
[ "$("$tool" trace-id "${call:2}")" = none ] || fail "15-byte call id"
[ "$("$tool" trace-id 00000000000000000000000000000000)" = none ] || fail "zero call id"

event=$("$tool" stage-event "$call" 11 2 busy)
[[ "$event" == *'"stage":"call_ended","class":"ok","reason":"call_busy"'* ]] || fail "stage event $event"
[[ "$event" != *call_side* ]] || fail "side 2 gave a call side"
[[ "$event" == *"\"trace_id\":\"$("$tool" trace-id "$call")\""* ]] || fail "stage event trace $event"
[[ "$("$tool" stage-event "$call" 0 0)" == *'"call_side":"incoming","stage":"call_outgoing_requested"'* ]] || fail "incoming"
[[ "$("$tool" stage-event "" 10 1 'busy ')" == *'"call_side":"outgoing","stage":"call_active","class":"internal","reason":"internal"'* ]] \
  || fail "empty call id"
op=0123456789abcdef0123456789abcdef-00112233445566ff
link=$("$tool" link-event "$call" "$op")
[[ "$link" == *'"linked_trace_id":"0123456789abcdef0123456789abcdef","linked_span_id":"00112233445566ff","call_side":"outgoing","stage":"call_action_linked"'* ]] \
  || fail "link event $link"
[ -z "$("$tool" link-event "$call" "$op-1")" ] || fail "two hyphens reported"
[ -z "$("$tool" link-event "$call" "${op^^}")" ] || fail "upper case reported"
"$tool" stage-event "$call" 22 0 >/dev/null 2>&1
[ $? -eq 2 ] || fail "stage 22 accepted"
echo ok
