#!/usr/bin/env bash
# Runs one benchmark program once, briefly, as a ctest: it passes when the
# program ends well and prints at least one measured figure, and fails when it
# crashes, reports an error or measures nothing. The figures of such a short
# run say nothing about speed and are not compared with any goal.
#   bench/smoke.sh BENCH_PROGRAM
set -euo pipefail
bin=${1:?usage: bench/smoke.sh BENCH_PROGRAM}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
TALVIR_BENCH_SMOKE=1 "$bin" --benchmark_min_time="${TALVIR_BENCH_SMOKE_MIN_TIME:-0.001}" --benchmark_repetitions=1 \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null || status=$?
if [ "$status" -ne 0 ]; then
  echo "$(basename "$bin") exited with status $status"; exit 1
fi
python3 - "$out" "$(basename "$bin")" <<'PY'
import json, sys
path, name = sys.argv[1], sys.argv[2]
try:
    runs = json.load(open(path)).get("benchmarks", [])
except (OSError, ValueError) as e:
    sys.exit(f"{name}: no readable results ({e})")
errors = [r for r in runs if r.get("error_occurred")]
measured = [r for r in runs if not r.get("error_occurred") and r.get("iterations", 0) > 0]
for r in errors:
    print(f"{name}: {r['name']}: {r.get('error_message', 'error')}")
if errors or not measured:
    sys.exit(f"{name}: {len(measured)} measured, {len(errors)} failed")
for r in measured:
    print(f"{name}: {r['name']}: {r['real_time']:.4g} {r.get('time_unit', '')}")
PY
