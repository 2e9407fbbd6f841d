#!/usr/bin/env bash
# three_dir_session_test.sh TOOL: A creates, B joins and receives a message
# that stays on disk until acknowledged; C joins and leaves by proposal,
# committed by A after restarts. Every step is a fresh run of the tool.
set -uo pipefail
tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/talvir-mls-three.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

key_a=$(printf 'a1%.0s' $(seq 32))
key_b=$(printf 'b2%.0s' $(seq 32))
key_c=$(printf 'c3%.0s' $(seq 32))
g=0102030405060708090a0b0c0d0e0f10
pa=a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0
jb=b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0
jc=c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0
dk=$(printf 'cd%.0s' $(seq 32))
dk2=$(printf 'ce%.0s' $(seq 32))
A() { "$tool" --dir "$work/a" --key-hex "$key_a" "$@"; }
B() { "$tool" --dir "$work/b" --key-hex "$key_b" "$@"; }
C() { "$tool" --dir "$work/c" --key-hex "$key_c" "$@"; }
welcome_of() { sed -n 's/^welcome //p' <<<"$1"; }
commit_of() { sed -n 's/^commit //p' <<<"$1"; }

[ "$(A create $g $pa)" = ok ] || fail create
out=$(A add $g "$(B key-package $jb)") || fail "add B: $out"
[ "$(B join $g $jb "$(welcome_of "$out")")" = ok ] || fail "join B"

ct=$(A encrypt $g 68656c6c6f) || fail encrypt
[ "$(B receive $g "$dk" "$ct")" = "plaintext 68656c6c6f sender $pa" ] || fail "receive"
[ "$(B incoming)" = "$dk $g $pa 68656c6c6f" ] || fail "incoming: $(B incoming)"
B records | grep -q "\"delivery_key\":\"$dk\"" || fail "records: $(B records)"
again=$(B receive $g "$dk2" "$ct" 2>/dev/null)
[ "$again" != "plaintext 68656c6c6f sender $pa" ] || fail "the same ciphertext decrypted twice"
[ "$(B ack "$dk")" = ok ] || fail ack
[ -z "$(B incoming)" ] || fail "incoming after ack: $(B incoming)"

out=$(A add $g "$(C key-package $jc)") || fail "add C: $out"
[ "$(B external-commit $g "$(commit_of "$out")")" = "true false" ] || fail "B takes C's add"
[ "$(C join $g $jc "$(welcome_of "$out")")" = ok ] || fail "join C"
[ "$(B members $g)" = "$pa"$'\n'"$jb"$'\n'"$jc" ] || fail "members: $(B members $g)"
proposal=$(C leave-proposal $g) || fail leave-proposal
[ "$(A ingest $g "$proposal")" = true ] || fail "A ingest"
[ "$(B ingest $g "$proposal")" = true ] || fail "B ingest"
[ "$(A ingest $g 00)" = false ] || fail "junk ingested"
commit=$(A commit-proposals $g) || fail commit-proposals
[ "$commit" != none ] || fail "nothing to commit"
[ "$(B external-commit $g "$commit")" = "true false" ] || fail "B external-commit"
[ "$(C external-commit $g "$commit")" = "true true" ] || fail "C external-commit"
[ "$(A members $g)" = "$pa"$'\n'"$jb" ] || fail "members after the leave: $(A members $g)"
[ -z "$(A members ffffffffffffffffffffffffffffffff)" ] || fail "members of an unknown group"
[ "$(A commit-proposals ffffffffffffffffffffffffffffffff)" = none ] || fail "commit in an unknown group"
echo "three-directory session: ok"
