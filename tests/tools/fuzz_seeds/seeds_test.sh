#!/usr/bin/env bash
# seeds_test.sh TOOL ROOT: the seeds kept beside the fuzzers are what the
# encoders write today, so that a changed format cannot leave the fuzzers
# starting from inputs their readers now refuse.
set -uo pipefail
tool=$1
root=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$tool" "$out" || { echo "FAIL: talvir-fuzz-seeds failed" >&2; exit 1; }
status=0
while IFS= read -r dir; do
  rel=${dir#"$out"/}
  if ! diff -r "$dir" "$root/$rel" >/dev/null; then
    echo "FAIL: $rel differs from what the encoders write; run talvir-fuzz-seeds $root" >&2
    status=1
  fi
done < <(find "$out" -type d -path '*/fuzz_seeds/*')
exit $status
