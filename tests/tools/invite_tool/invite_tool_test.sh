#!/bin/sh
# The tool's answers for one code, computed apart from the client, and its
# refusal of a code that is not one.
set -eu
tool=$1
fail() { echo "$1: got $2"; exit 1; }
pub=ff585d2938e7de5d1feed3ae83de91111aec9f471bdddc57c62ceb9e1ff8027d
pub64='/1hdKTjn3l0f7tOug96RERrsn0cb3dxXxizrnh/4An0='

out=$("$tool" labels)
want='{"rendezvous_key":"TALVIR invite rendezvous seed v1","mailbox_proof":"TALVIR relay mailbox proof v1","mailbox_revocation":"TALVIR relay mailbox revoke v1","membership_hint":"TALVIR invite membership hint v1","join_participant":"TALVIR join participant id (invite code) v1"}'
[ "$out" = "$want" ] || fail labels "$out"

out=$("$tool" derive K7QX2M9P 000102030405060708090a0b0c0d0e0f)
want="{\"code\":\"K7QX2M9P\",\"mailbox\":\"p_$pub\",\"public_key\":\"$pub\",\"join_id\":\"39f9e85f7f44915a67393d1cd3b502eb\",\"hints\":[\"1f945e29f3ca862b3d83f3d5e2984e3aa19889fd1b36a411f25dd584c947d905\"]}"
[ "$out" = "$want" ] || fail derive "$out"

out=$("$tool" proof K7QX2M9P 1700000000)
want="{\"handle\":\"p_$pub\",\"issued_at\":1700000000,\"public_key\":\"$pub64\",\"signature\":\"qU7E0DREYo7P1Iuld0ka3oygXZql7iCODslES8d5wBovNat0NY4cEY3ytAAqSzjFiCLeRwwG6/+hDdhmeBK1Aw==\"}"
[ "$out" = "$want" ] || fail proof "$out"

out=$("$tool" revocation K7QX2M9P)
want="{\"handle\":\"p_$pub\",\"public_key\":\"$pub64\",\"signature\":\"bwHbrz4Gu9ukmTCijO/13pwRtjX06R6k9b2z4Uc5kktimEhAFxmAUWYrZoOeWhVaOD1Bdlwr/D6XcqlZGbyEDQ==\"}"
[ "$out" = "$want" ] || fail revocation "$out"

for bad in k7QX2M9P K7QX2M90 K7QX2M9 K7QX2M9PP; do
  set +e
  err=$("$tool" derive "$bad" 2>&1 >/dev/null)
  rc=$?
  set -e
  [ "$rc" = 2 ] || fail "exit for $bad" "$rc"
  [ "$err" = "invalid invitation code" ] || fail "message for $bad" "$err"
done
echo ok
