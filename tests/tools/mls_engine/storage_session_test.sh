#!/usr/bin/env bash
# storage_session_test.sh TOOL
set -uo pipefail
tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/talvir-mls-engine.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

key=$(printf '5a%.0s' $(seq 32))
dk=$(printf 'ab%.0s' $(seq 32))
gid=0102030405060708090a0b0c0d0e0f10
sender=a1a2a3a4a5a6a7a8a9aaabacadaeafb0
run() { "$tool" --dir "$work/mls" --key-hex "$key" "$@"; }
expect() {  # expect WANT COMMAND...
  local want=$1; shift
  local got; got=$(run "$@") || fail "$* exited $?: $got"
  [ "$got" = "$want" ] || fail "$* printed '$got', expected '$want'"
}

run commit-incoming "$dk" "$gid" "$sender" 6869 c0ffee --crash-after record
status=$?
[ "$status" = 3 ] || fail "commit-incoming --crash-after record exited $status"
expect none state "$gid"
pending=$(run records) || fail "records"
[[ "$pending" == *'"writes":[{"name":"g_'"$gid"'.state"'* ]] || fail "the record lost its redo list: $pending"
expect ok recover
expect c0ffee state "$gid"
bytes() { local IFS=,; echo "[$(for ((i = 0; i < ${#1}; i += 2)); do printf '%d\n' "0x${1:i:2}"; done | paste -sd,)]"; }
expect "{\"version\":1,\"delivery_key\":\"$dk\",\"group_id\":$(bytes $gid),\"sender_pid\":$(bytes $sender),\"plaintext\":[104,105],\"writes\":[]}" records
expect ok ack "$dk"
expect "" records

# The same commit without a crash, and the refusals.
expect ok commit-incoming "$dk" "$gid" "$sender" 00 beef
expect beef state "$gid"
err=$(run ack "${dk:0:63}" 2>&1 >/dev/null); status=$?
[ "$status" = 1 ] && [ "$err" = "incoming ack: codec: invalid durable incoming delivery key" ] || fail "ack of a short key: $status '$err'"
err=$("$tool" --dir "$work/mls" --key-hex "$(printf '11%.0s' $(seq 32))" records 2>&1 >/dev/null); status=$?
[ "$status" = 1 ] && [ "$err" = "incoming read: seal/open failed" ] || fail "records under another key: $status '$err'"

p=$(printf '09%.0s' $(seq 16))
expect "{\"4\":[\"$p\",null]}" rosters-decode "455230310001000000000000000400020109090909090909090909090909090909""00"
err=$(run rosters-decode 4552303100 2>&1 >/dev/null); status=$?
[ "$status" = 1 ] && [ "$err" = "epoch roster codec: truncated" ] || fail "rosters-decode of a short file: $status '$err'"
run bogus >/dev/null 2>&1; [ $? = 2 ] || fail "an unknown command is a usage error"
echo "storage session: ok"
