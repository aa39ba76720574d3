#!/bin/sh
# Builds and runs the stream micro-benchmark (bench/stream_bench.cpp) through
# the C++ build (tests/cpp/CMakeLists.txt: the flags R builds the package
# with, -O2 and no contraction).
# Usage: sh bench/run-stream-bench.sh [variates per run (20000000)] [runs (5)]
# CXX selects the compiler (default g++).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cxx=$(command -v "${CXX:-g++}")
build="$root/tests/cpp/build/$(basename "$cxx")"
cmake -S "$root/tests/cpp" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" --target stream_bench >/dev/null
"$build/stream_bench" "$@"
