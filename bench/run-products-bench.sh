#!/bin/sh
# Builds and runs the micro-benchmark of the batched products
# (bench/products_bench.cpp) through the C++ build (tests/cpp/CMakeLists.txt:
# the flags R builds the package with, -O2 and no contraction), linked to R's
# reference BLAS for the one-at-a-time figures (through an RPATH, which
# LD_LIBRARY_PATH does not override).
# Usage: sh bench/run-products-bench.sh [repetitions (5)] [seconds per figure (0.2)]
# CXX selects the compiler (default g++).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cxx=$(command -v "${CXX:-g++}")
build="$root/tests/cpp/build/$(basename "$cxx")"
cmake -S "$root/tests/cpp" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" --target products_bench >/dev/null
"$build/products_bench" "$@"
