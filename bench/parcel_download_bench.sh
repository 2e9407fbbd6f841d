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
#   bench/parcel_download_bench.sh <release build-dir> [MiB, 100 unless given]
set -euo pipefail
build=$(cd "${1:?usage: bench/parcel_download_bench.sh <build-dir> [MiB]}" && pwd)
mib=${2:-100}
tool="$build/tests/tools/file_transfer/talvir-file-transfer"
relay_bin="$build/tests/tools/test_relay/talvir-test-relay"
for p in "$tool" "$relay_bin"; do
  [ -x "$p" ] || { echo "missing $p: build talvir-file-transfer and talvir-test-relay" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "the reference needs curl" >&2; exit 1; }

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
