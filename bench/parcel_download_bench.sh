#!/usr/bin/env bash
# An attachment's download and verification through the client against curl
# fetching the same parts from the same loopback relay, in one run: two
# persistent cores (talvir-file-transfer --curl) move a file of random bytes,
# and the line printed holds the download's speed as a share of curl's
# ("ratio_to_curl") and the syncs (fsync and fdatasync), folder syncs and
# renames per part of the sending side and of the receiving side, and the
# disk's floor: the parts curl fetched, written, synced and renamed by a
# plain loop with one writer and with two ("disk_floor_seconds"), and
# "ratio_bound", the best ratio a download that waits for that disk can
# reach. curl also puts the same parts into a fresh parcel, one PUT each:
# "sender_ratio_to_floor" and "receiver_ratio_to_floor" are each side's
# passes over its durable floor (the larger of curl's transfer and the
# faster plain loop), "sender_ratio_to_curl" and "receiver_ratio_to_curl"
# over curl's alone, and "whole_ratio_to_curl" both sides' passes over
# curl's upload and range reads together. The folders are made under TMPDIR
# (keep it off tmpfs) and removed.
#   bench/parcel_download_bench.sh <release build-dir> [MiB, 100 unless given] [rounds, 1 unless given]
# With more than one round, each round's line is printed and then one
# "medians" line of the ratios. TALVIR_BENCH_BEFORE=<an earlier build-dir>
# runs that build's tool in the same rounds, alternately with this one, each
# run with a relay of its own; every line names its "build" ("this" or
# "before").
set -euo pipefail
build=$(cd "${1:?usage: bench/parcel_download_bench.sh <build-dir> [MiB] [rounds]}" && pwd)
mib=${2:-100}
rounds=${3:-1}
builds=("$build")
if [ -n "${TALVIR_BENCH_BEFORE:-}" ]; then builds+=("$(cd "$TALVIR_BENCH_BEFORE" && pwd)"); fi
for b in "${builds[@]}"; do
  for p in "$b/tests/tools/file_transfer/talvir-file-transfer" "$b/tests/tools/test_relay/talvir-test-relay"; do
    [ -x "$p" ] || { echo "missing $p: build talvir-file-transfer and talvir-test-relay" >&2; exit 1; }
  done
done
command -v curl >/dev/null || { echo "the reference needs curl" >&2; exit 1; }
if [ "$rounds" -gt 1 ] || [ ${#builds[@]} -gt 1 ]; then
  command -v python3 >/dev/null || { echo "the medians need python3" >&2; exit 1; }
  lines=$(mktemp "${TMPDIR:-/tmp}/talvir-parcel-bench-lines.XXXXXX")
  trap 'rm -f "$lines"' EXIT
  for round in $(seq 1 "$rounds"); do
    for k in "${!builds[@]}"; do
      name=$([ "$k" = 0 ] && echo this || echo before)
      line=$(TALVIR_BENCH_BEFORE= bash "$0" "${builds[$k]}" "$mib" 1)
      line="{\"build\": \"$name\", \"round\": $round, ${line#\{}"
      echo "$line" | tee -a "$lines"
    done
  done
  python3 - "$lines" <<'PY'
import json, statistics, sys
keys = ["sender_ratio_to_floor", "receiver_ratio_to_floor", "whole_ratio_to_curl",
        "sender_ratio_to_curl", "receiver_ratio_to_curl", "sender_seconds", "download_seconds"]
runs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
for name in ("this", "before"):
    mine = [r for r in runs if r.get("build") == name]
    if not mine:
        continue
    med = {k: round(statistics.median(r[k] for r in mine), 3) for k in keys if all(k in r for r in mine)}
    print(json.dumps({"medians": name, "rounds": len(mine), **med}))
PY
  exit 0
fi
tool="$build/tests/tools/file_transfer/talvir-file-transfer"
relay_bin="$build/tests/tools/test_relay/talvir-test-relay"

work=$(mktemp -d "${TMPDIR:-/tmp}/talvir-parcel-bench.XXXXXX")
relay_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$relay_pid" ] && wait "$relay_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/relay.in"
"$relay_bin" <"$work/relay.in" >"$work/relay.out" 2>/dev/null &
relay_pid=$!
# The relay serves until its standard input closes.
exec 3>"$work/relay.in"
for _ in $(seq 1 200); do [ -s "$work/relay.out" ] && break; sleep 0.05; done
url=$(head -n1 "$work/relay.out")
[ -n "$url" ] || { echo "the relay did not start" >&2; exit 1; }

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/in"
cd "$work"
TMPDIR="$work" TALVIR_FAILURE_ENDPOINT=off "$tool" --relay "$url" --curl "$work/in" "$work/out" >"$work/line"
cmp -s "$work/in" "$work/out" || { echo "the saved copy differs" >&2; cat "$work/line" >&2; exit 1; }
cat "$work/line"
