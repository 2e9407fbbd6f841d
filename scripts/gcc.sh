#!/usr/bin/env bash
# Builds the core's tests and the benchmarks with GCC and runs them: GCC
# compiles some things differently from clang (the order in which a call's
# arguments are evaluated, for one). They are built in the release tree
# (scripts/release_tree.sh), from the objects the program is made of: what
# they test is the optimised, hardened build that users run, and only their
# own files are compiled for them.
#   scripts/gcc.sh [--build-only]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=$("$root/scripts/release_tree.sh")
tests=$(sed -n 's/^build \(core[^:]*_test\): .*/\1/p' "$build/build.ninja" | sort -u)
# Every benchmark as well.
benches=$(sed -n 's/^build \([^:]*_bench\): .*/\1/p' "$build/build.ninja" | sort -u)
cmake --build "$build" -j"$(nproc)" --target $tests $benches
# --build-only: CI builds beside the sanitizer tests and runs these after them.
[ "${1:-}" = --build-only ] && exit 0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" -L '^talvir_core')
# Every benchmark once, briefly: one that crashes or measures nothing fails
# (its figures are not compared with any goal). Half the cores: they run
# loopback servers of their own, whose deadlines are the client's real ones.
(cd "$build" && ctest --output-on-failure -j"$(( ($(nproc) + 1) / 2 ))" -L '^bench$')
