#!/usr/bin/env bash
# Installs, builds the tests with AddressSanitizer and UBSan, and runs everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# An unformatted file fails here, before anything is built, as it does in CI.
"$root/scripts/check_format.sh"
build="$root/build/test"
# Batched compiles (a clean build's time is the headers and the inline code
# every file repeats; 32 to a batch took 4 % less processor time than 8), and
# line tables only: the sanitizers' reports keep their file:line, the
# compiler and the linker write a quarter less.
# Every target a plain configure builds, and the fuzzers, but the benchmarks:
# scripts/gcc.sh builds and runs those, where they cost least.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTALVIR_UNITY=ON -DTALVIR_UNITY_BATCH=32 \
  -DTALVIR_WERROR=ON -DTALVIR_SANITIZE=ON -DTALVIR_FUZZ=ON -DTALVIR_BENCH=OFF
began=$SECONDS
cmake --build "$build" -j"$(nproc)"
echo "== test.sh: build $((SECONDS - began)) s"
# intercept_tls_get_addr=0: clang 14's runtime guesses the bounds of a dynamic
# TLS block that glibc allocated with malloc from the block's malloc header,
# which Debian 12's glibc does not lay out as it expects; a library loaded
# with libcurl (at its first use) that touches its thread-local data first in
# an exit handler then gave the leak check a range from 0x2c32 and its tracer
# a segmentation fault, after every test had passed. Such blocks are heap
# chunks the thread's own TLS points to, so the check still scans them.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# More tests than cores: many wait on sockets, timers and child processes and
# leave their core idle. Twice as many left two cores a third idle, so few
# cores take four a core; 32 at once on eight cores made the call media
# probe's mute miss its deadline, so more cores keep two a core.
jobs=$(( $(nproc) <= 4 ? $(nproc) * 4 : $(nproc) * 2 ))
# The ten slowest tests of the run, from ctest's log, passed or not: a test
# that has grown shows here before the run does.
slowest_tests() {
  echo "== test.sh: the slowest ten tests (s)"
  awk '/^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); name = $0 }
       /^Test time = / { printf "%8.1f  %s\n", $4, name }' "$build/Testing/Temporary/LastTest.log" |
    sort -rn | sed -n 1,10p  # reads all, so that sort never writes to a closed pipe
}
began=$SECONDS
(cd "$build" && ctest --output-on-failure -j"$jobs" -LE '^bench$') || { slowest_tests; exit 1; }
echo "== test.sh: ctest $((SECONDS - began)) s"
slowest_tests
# Fuzzers: a bounded run each, as many at once as there are cores; any crash
# fails the run. Each gets 20 s on eight cores or more and less on fewer (5 s
# at least), so that the stage takes about the same time on any machine.
# Each starts from the seeds beside its source (folder/fuzz_seeds/name),
# copied, since libFuzzer writes what it finds into its corpus folder.
began=$SECONDS
fuzz_secs=${TALVIR_FUZZ_SECONDS:-$(( $(nproc) >= 8 ? 20 : ($(nproc) * 20 / 8 < 5 ? 5 : $(nproc) * 20 / 8) ))}
export fuzz_secs root build
find "$build" -name '*_fuzz' -type f -perm -u+x | sort | xargs -r -P "$(nproc)" -I{} bash -c '
  f=$1; corpus=$(mktemp -d)
  rel=${f#"$build"/}; seeds="$root/$(dirname "$rel")/fuzz_seeds/$(basename "$f")"
  if [ -d "$seeds" ]; then cp -- "$seeds"/* "$corpus"/; fi
  if "$f" -max_total_time="$fuzz_secs" -rss_limit_mb=2048 "$corpus" </dev/null >"$corpus.log" 2>&1; then
    echo "fuzzed $(basename "$f") for ${fuzz_secs}s"
    rm -rf "$corpus" "$corpus.log"
  else
    echo "fuzzer $(basename "$f") failed:"; tail -50 "$corpus.log"; exit 255
  fi' fuzz {}
echo "== test.sh: fuzzers $((SECONDS - began)) s"
began=$SECONDS
if [ -x "$root/page/run-tests.sh" ]; then "$root/page/run-tests.sh"; fi
echo "== test.sh: page $((SECONDS - began)) s"
began=$SECONDS
if [ -x "$root/tests/window/run.sh" ]; then "$root/tests/window/run.sh" "$build"; fi
echo "== test.sh: window $((SECONDS - began)) s"
