#!/usr/bin/env bash
# Builds the core's tests and the benchmarks with the system's GCC (no
# sanitizers) and runs them: GCC compiles some things differently from clang
# (the order in which a call's arguments are evaluated, for one). The program
# itself GCC builds in the release tree (scripts/release_tree.sh), optimised.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build="$root/build/gcc"
# No debug information and no optimisation: the fastest build that still
# compiles every expression as GCC does. Only the shared precompiled headers
# (the standard library, fmt, JSON, GoogleTest), written a few times for the
# whole tree: GCC's are large to write and read, and a folder's own (the
# bridge's) cost more than they save.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DTALVIR_UNITY=ON -DTALVIR_WERROR=ON -DTALVIR_BENCH=ON \
  -DTALVIR_PCH=ON -DTALVIR_PCH_FOLDERS=OFF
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
