#!/usr/bin/env bash
# group_session_test.sh TOOL: two directories through create, key-package,
# add, join, encrypt and receive, each step a fresh run of the tool.
set -uo pipefail
tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/talvir-mls-group.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

key_a=$(printf 'a1%.0s' $(seq 32))
key_b=$(printf 'b2%.0s' $(seq 32))
g=0102030405060708090a0b0c0d0e0f10
pa=a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0
jb=b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0
dk=$(printf 'cd%.0s' $(seq 32))
A() { "$tool" --dir "$work/a" --key-hex "$key_a" "$@"; }
B() { "$tool" --dir "$work/b" --key-hex "$key_b" "$@"; }

[ "$(A create $g $pa)" = ok ] || fail create
kp=$(B key-package $jb) || fail key-package
out=$(A add $g "$kp") || fail "add: $out"
welcome=$(sed -n 's/^welcome //p' <<<"$out")
[ -n "$welcome" ] && grep -q '^commit [0-9a-f]*$' <<<"$out" || fail "add printed '$out'"
[ "$(B join $g $jb "$welcome")" = ok ] || fail join
[ "$(B members $g)" = "$pa"$'\n'"$jb" ] || fail "members: $(B members $g)"
ct=$(A encrypt $g 68656c6c6f) || fail encrypt
[ "$(B receive $g "$dk" "$ct")" = "plaintext 68656c6c6f sender $pa" ] || fail "receive: $(B incoming)"
[ "$(B incoming)" = "$dk $g $pa 68656c6c6f" ] || fail "incoming: $(B incoming)"
err=$(B receive $g "$dk" "$ct" 2>&1 >/dev/null); status=$?
[ $status = 1 ] && [[ "$err" == "refused: invalid or duplicate"* || "$err" == refused:* ]] || fail "a second receive: $status '$err'"
[ "$(B mailbox $g $pa)" = "$(A proof $g 1700000000 | sed 's/.*"handle":"\([^"]*\)".*/\1/')" ] || fail mailbox
A proof $g 1700000000 | grep -q '"issued_at":1700000000' || fail proof
echo "group session: ok"
