#!/usr/bin/env bash
# tool_test.sh TALVIR_PARCEL: the command's round trip and its refusals.
set -uo pipefail
tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/talvir-parcel-tool.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # expect EXIT_CODE EXPECTED_LINE command...
  local code=$1 want=$2; shift 2
  local got
  got=$("$@")
  local rc=$?
  [ "$rc" = "$code" ] || fail "$* exited $rc, expected $code (printed '$got')"
  [ "$got" = "$want" ] || fail "$* printed '$got', expected '$want'"
}

key=(--group 000102030405060708090a0b0c0d0e0f --peers 22222222222222222222222222222222,11111111111111111111111111111111
     --txn 42 --attachment ffeeddccbbaa99887766554433221100
     --dek 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f --nonce a1a2a3a4a5a6a7)
swapped=("${key[@]}")
swapped[3]=11111111111111111111111111111111,22222222222222222222222222222222

f=$work/f
head -c 1048577 /dev/urandom >"$f" || fail "no random bytes"
printf 'tail' >>"$f"  # 1,048,581 bytes: 17 frames in two parts
size=$(stat -c%s "$f")

expect 0 '{"parts":2,"sealed":1048853}' "$tool" seal "${key[@]}" "$f" "$work/d"
[ -f "$work/d/part_0000000000" ] && [ -f "$work/d/part_0000000001" ] || fail "part files missing"
[ "$(stat -c%s "$work/d/part_0000000000")" = 1048832 ] || fail "first part is not full"
ls "$work/d" | grep -q tmp && fail "temporary left behind"

# The by-hand check, and the peers in the other order open the same parcel.
expect 0 "{\"bytes\":$size}" "$tool" open "${key[@]}" --size "$size" "$work/d" "$work/g"
cmp "$f" "$work/g" || fail "plaintext differs"
expect 0 "{\"bytes\":$size}" "$tool" open "${swapped[@]}" --size "$size" "$work/d" "$work/g2"
cmp "$f" "$work/g2" || fail "swapped peers give another plaintext"

# Refusals leave OUT untouched and no temporary.
echo keep >"$work/out"
other_txn=("${key[@]}"); other_txn[5]=43
expect 1 '{"error":"Integrity"}' "$tool" open "${other_txn[@]}" --size "$size" "$work/d" "$work/out"
expect 1 '{"error":"Integrity"}' "$tool" open "${key[@]}" --size $((size - 1)) "$work/d" "$work/out"
cp -r "$work/d" "$work/bad"
printf '\x00' | dd of="$work/bad/part_0000000001" bs=1 seek=5 conv=notrunc status=none
expect 1 '{"error":"Integrity"}' "$tool" open "${key[@]}" --size "$size" "$work/bad" "$work/out"
rm "$work/bad/part_0000000001"
expect 1 '{"error":"PartMissing"}' "$tool" open "${key[@]}" --size "$size" "$work/bad" "$work/out"
expect 1 '{"error":"Integrity"}' "$tool" open "${key[@]}" --size $((size + 65536)) "$work/d" "$work/out"  # the size is bound into every frame
[ "$(cat "$work/out")" = keep ] || fail "OUT was changed by a refused open"
[ -e "$work/out.tmp" ] && fail "temporary left behind by a refused open"

# An empty file is one frame of 16 sealed bytes.
: >"$work/empty"
expect 0 '{"parts":1,"sealed":16}' "$tool" seal "${key[@]}" "$work/empty" "$work/e"
expect 0 '{"bytes":0}' "$tool" open "${key[@]}" --size 0 "$work/e" "$work/e.out"
[ -f "$work/e.out" ] && [ ! -s "$work/e.out" ] || fail "empty plaintext not written"

# The probe.
printf '%%PDF-1.7' >"$work/report"
expect 0 '{"name":"Quarterly a_b.pdf","kind":3,"mime":"application/pdf","size":8,"frames":1,"parts":1,"sealed":24}' \
  "$tool" probe "$work/report" --name " Quarterly a/b.pdf "
expect 0 "{\"name\":\"f\",\"kind\":4,\"mime\":\"application/octet-stream\",\"size\":$size,\"frames\":17,\"parts\":2,\"sealed\":1048853}" \
  "$tool" probe "$f"
expect 1 '{"error":"Unreadable"}' "$tool" probe "$work"
truncate -s 2000000001 "$work/huge"
expect 1 '{"error":"TooLarge"}' "$tool" probe "$work/huge"
printf x >"$work/..."
expect 1 '{"error":"NoName"}' "$tool" probe "$work/..."
# The owner over two data folders: send, receive, save, compare.
common=(--key-hex 303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f
        --group 000102030405060708090a0b0c0d0e0f --txn 42 --attachment ffeeddccbbaa99887766554433221100)
sender=(--data-dir "$work/s" "${common[@]}" --self 11111111111111111111111111111111 --peer 22222222222222222222222222222222)
recipient=(--data-dir "$work/r" "${common[@]}" --self 22222222222222222222222222222222 --peer 11111111111111111111111111111111)
line=$("$tool" outgoing "${sender[@]}" "$f") || fail "outgoing refused: $line"
[[ $line =~ ^\{\"state\":1,\"parts\":2,\"dek\":\"([0-9a-f]{64})\",\"nonce\":\"([0-9a-f]{14})\"\}$ ]] || fail "outgoing printed '$line'"
dek=${BASH_REMATCH[1]} nonce=${BASH_REMATCH[2]}
parts=$work/s/parcel/000102030405060708090a0b0c0d0e0f/ffeeddccbbaa99887766554433221100
[ "$(stat -c%s "$parts/part_0000000001")" = 21 ] || fail "second part is not one frame of 5 bytes"
descriptor=(--size "$size" --dek "$dek" --nonce "$nonce" --download-cap "cap one")
expect 0 '{"state":10,"plain_size":0,"part_count":0,"stored_part_count":0,"generation":0}' "$tool" status "${recipient[@]}"
expect 1 '{"error":"NotFound"}' "$tool" incoming "${recipient[@]}" "${descriptor[@]}" --handle a/b "$parts"
expect 1 '{"error":"NotFound"}' "$tool" incoming "${recipient[@]}" --size 2000000001 --dek "$dek" --nonce "$nonce" \
  --download-cap c --handle h "$parts"
# Half the parts: stored, not verified; then all of them.
mkdir "$work/half" && cp "$parts/part_0000000000" "$work/half/"
expect 0 "{\"state\":5,\"plain_size\":$size,\"part_count\":2,\"stored_part_count\":1,\"generation\":0}" \
  "$tool" incoming "${recipient[@]}" "${descriptor[@]}" --handle h-1 "$work/half"
expect 1 '{"error":"PartMissing"}' "$tool" save "${recipient[@]}" "$work/saved"
expect 0 "{\"state\":6,\"plain_size\":$size,\"part_count\":2,\"stored_part_count\":2,\"generation\":0}" \
  "$tool" incoming "${recipient[@]}" "${descriptor[@]}" --handle h-1 "$parts"
expect 0 "{\"bytes\":$size}" "$tool" save "${recipient[@]}" "$work/saved"
cmp "$f" "$work/saved" || fail "saved plaintext differs"
expect 0 "{\"state\":6,\"plain_size\":$size,\"part_count\":2,\"stored_part_count\":2,\"generation\":0}" "$tool" status "${recipient[@]}"
# A changed byte is stored (right size) and found by the check; the sender's
# own record cannot be taken over by a descriptor.
cp -r "$parts" "$work/tampered"
printf '\x00' | dd of="$work/tampered/part_0000000000" bs=1 seek=9 conv=notrunc status=none
recipient2=(--data-dir "$work/r2" "${recipient[@]:2}")
expect 1 '{"error":"Integrity"}' "$tool" incoming "${recipient2[@]}" "${descriptor[@]}" --handle h-1 "$work/tampered"
expect 0 "{\"state\":5,\"plain_size\":$size,\"part_count\":2,\"stored_part_count\":2,\"generation\":0}" "$tool" status "${recipient2[@]}"
expect 1 '{"error":"NotFound"}' "$tool" incoming "${sender[@]}" "${descriptor[@]}" --handle h-1 --generation 3 "$parts"
expect 1 '{"error":"NotFound"}' "$tool" save "${sender[@]:0:2}" "${common[@]}" --self 11111111111111111111111111111111 \
  --peer 33333333333333333333333333333333 "$work/other"
"$tool" status "${sender[@]}" --size 1 >/dev/null 2>&1; [ $? = 2 ] || fail "an unknown option is not a usage error"
"$tool" probe >/dev/null 2>&1; [ $? = 2 ] || fail "usage error is not exit 2"
echo "parcel tool: all checks passed"
