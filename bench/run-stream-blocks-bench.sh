#!/bin/sh
# Builds and runs the benchmark of streams by block of replicates against
# streams by team member (bench/stream_blocks_bench.cpp) through the C++
# build (tests/cpp/CMakeLists.txt: the flags R builds the package with).
# Usage: sh bench/run-stream-blocks-bench.sh [scale of the runs (1)] [runs (5)]
#   [procedures: m largest studentized residual, s scan, f search (msf)]
# CXX selects the compiler (default g++).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cxx=$(command -v "${CXX:-g++}")
build="$root/tests/cpp/build/$(basename "$cxx")"
cmake -S "$root/tests/cpp" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" --target stream_blocks_bench >/dev/null
env -u OMP_THREAD_LIMIT "$build/stream_blocks_bench" "$@"
