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
# -O2, as Debian's own packages are built (dpkg-buildflags).
opt="-O2 -DNDEBUG"
# TALVIR_CCACHE=<folder>: compile through ccache with its cache there, so that
# CI's second build of the package, from a copy of the tree in another folder,
# takes the objects the first compiled instead of compiling them again (paths
# under the tree are taken relative to it, and the build's folder is no part of
# what the compiler writes: -ffile-prefix-map). What links and packages them
# still runs in the copy.
launcher=()
if [ -n "${TALVIR_CCACHE:-}" ]; then
  command -v ccache >/dev/null || { echo "TALVIR_CCACHE is set, but ccache is not installed" >&2; exit 1; }
  cc_env="env;CCACHE_DIR=$TALVIR_CCACHE;CCACHE_BASEDIR=$root;CCACHE_NOHASHDIR=1;CCACHE_DEPEND=1"
  cc_env+=";CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;ccache"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$cc_env" -DCMAKE_CXX_COMPILER_LAUNCHER="$cc_env")
else
  launcher=(-UCMAKE_C_COMPILER_LAUNCHER -UCMAKE_CXX_COMPILER_LAUNCHER)
fi
# Only the shared precompiled headers: GCC's precompiled bridge is large to
# write and read and costs more than it saves. The benchmarks and the core's
# tests are built here too, by scripts/gcc.sh, from the program's objects.
# Warnings fail the build, so that CI keeps GCC's optimised build clean.
# The tests' own files at -O1: what they test is the libraries at -O2, and
# their compile took a fifth less processor time so.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="$opt" -DCMAKE_CXX_FLAGS_RELEASE="$opt" "${launcher[@]}" \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DTALVIR_UNITY=ON -DTALVIR_UNITY_RELATIVE=ON -DTALVIR_BENCH=ON \
  -DTALVIR_TEST_FLAGS=-O1 -DTALVIR_PCH_FOLDERS=OFF -DTALVIR_WERROR=ON -DTALVIR_HARDEN=ON -DTALVIR_REPRODUCIBLE=ON "$@" >/dev/null
echo "$build"
