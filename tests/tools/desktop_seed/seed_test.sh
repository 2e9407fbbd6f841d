#!/usr/bin/env bash
# seed_test.sh SEED TEST_GROUP LOCALKEY_PROBE   (inside a private keyring)
set -uo pipefail
seed=$1 group=$2 probe=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/talvir-seed.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
field() { sed -n "${1}p" "$work/members" | sed -E "s/.*\"$2\":\"([^\"]*)\".*/\1/"; }

"$group" "$work/group" 2 >"$work/members" || fail "talvir-test-group"
dir2=$(field 2 data_dir) key1=$(field 1 key_hex) key2=$(field 2 key_hex)
[[ "$key2" =~ ^[0-9a-f]{64}$ ]] || fail "no key in '$(sed -n 2p "$work/members")'"

id=$("$seed" "$dir2" "$key2" "$work/b") || fail "seeding member 2: $id"
[[ "$id" =~ ^[0-9a-f]{32}$ ]] || fail "seeding printed '$id'"
# Another process finds the same installation and its key.
again=$("$probe" "$work/b") || fail "probe: $again"
[ "$again" = "$id found" ] || fail "probe printed '$again', expected '$id found'"
diff -r -x .instance.lock "$dir2" "$work/b/contours" >/dev/null || fail "the data changed on the way"

# A folder in use is not seeded over; a key that does not open the data is refused.
out=$("$seed" "$dir2" "$key2" "$work/b" 2>&1) && fail "seeded over an installation: $out"
out=$("$seed" "$dir2" "$key1" "$work/c" 2>&1) && fail "seeded with another member's key: $out"
[ -z "$(printf '%s' "$out" | grep -E '^[0-9a-f]{32}$')" ] || fail "a refused seed printed an id"
out=$("$seed" "$dir2" "abc" "$work/d" 2>&1); [ $? -eq 1 ] || fail "a short key: $out"
ls "$work/b/contours" | grep -q . || fail "no data seeded"
echo "ok"
