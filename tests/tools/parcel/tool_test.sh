#!/usr/bin/env bash
# tool_test.sh TALVIR_PARCEL: the reviewer's round trip and its refusals.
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
"$tool" probe >/dev/null 2>&1; [ $? = 2 ] || fail "usage error is not exit 2"
echo "parcel tool: all checks passed"
