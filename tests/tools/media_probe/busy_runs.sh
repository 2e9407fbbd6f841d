#!/usr/bin/env bash
# Runs one media probe test many times at once on a few cores that a CPU
# load shares, and counts the passes: the test must pass on a busy machine.
#
#   busy_runs.sh TEST_BINARY GTEST_FILTER [RUNS] [AT_ONCE] [CORES] [HOGS]
#
# Defaults: 16 runs, 8 at a time, cores 6,7, 4 stress-ng CPU workers on the
# same cores (0 for none). Each run's output is kept in a temporary folder,
# named in the last line; the failing runs' names are printed.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 TEST_BINARY GTEST_FILTER [RUNS] [AT_ONCE] [CORES] [HOGS]" >&2
  exit 2
fi
binary=$(realpath "$1")
filter=$2
runs=${3:-16}
at_once=${4:-8}
cores=${5:-6,7}
hogs=${6:-4}
# The test finds its sources from the checkout's root.
root=$(cd "$(dirname "$0")/../../.." && pwd)
out=$(mktemp -d -t media_busy_runs.XXXXXX)

hog_pid=
if [[ $hogs -gt 0 ]]; then
  stress-ng --cpu "$hogs" --taskset "$cores" --timeout 3600s --quiet &
  hog_pid=$!
fi
stop_hogs() { if [[ -n $hog_pid ]]; then kill "$hog_pid" 2>/dev/null || true; wait "$hog_pid" 2>/dev/null || true; fi; }
trap stop_hogs EXIT

run_one() {
  local n=$1
  if (cd "$root" && taskset -c "$cores" "$binary" --gtest_filter="$filter") >"$out/run$n.log" 2>&1; then
    echo pass >"$out/run$n.status"
  else
    echo fail >"$out/run$n.status"
  fi
}

for ((n = 1; n <= runs; n++)); do
  run_one "$n" &
  while [[ $(jobs -rp | grep -vc "^${hog_pid:-x}\$") -ge $at_once ]]; do wait -n || true; done
done
while [[ $(jobs -rp | grep -vc "^${hog_pid:-x}\$") -gt 0 ]]; do wait -n || true; done

passed=$({ grep -l '^pass$' "$out"/run*.status || true; } | wc -l)
for f in "$out"/run*.status; do
  if grep -q '^fail$' "$f"; then echo "failed: ${f%.status}.log"; fi
done
echo "$filter: $passed of $runs passed ($at_once at a time on cores $cores, $hogs CPU hogs); logs in $out"
