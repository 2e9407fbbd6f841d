#!/usr/bin/env bash
# Configures the release tree, build/release, that scripts/run.sh starts the
# program from and scripts/package.sh packages: built as Debian builds its
# own packages, with GCC and the distribution's hardening flags, reproducibly.
#   scripts/release_tree.sh [cmake arguments...]
# GCC, because Debian 12's C library fortifies C++ only for it: clang never
# takes its checked forms there (clang++ reads as a GCC too old for the
# headers' inline wrappers), so a program it built calls no *_chk function.
# Prints the tree's folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
# A tree configured earlier with another compiler is configured anew rather
# than mixed.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=\(.*/\)\?g++$' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
# Only the shared precompiled headers, as in scripts/gcc.sh's tree: GCC's
# precompiled bridge is large to write and read and costs more than it saves.
# Warnings fail the build, so that CI keeps GCC's optimised build clean.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DTALVIR_UNITY=ON -DTALVIR_BENCH=OFF \
  -DTALVIR_PCH_FOLDERS=OFF -DTALVIR_WERROR=ON -DTALVIR_HARDEN=ON -DTALVIR_REPRODUCIBLE=ON "$@" >/dev/null
echo "$build"
