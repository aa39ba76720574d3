#!/bin/sh
# Builds and runs the micro-benchmark of the batched products
# (bench/products_bench.cpp) with the flags R builds the package with (-O2, no
# contraction), linked to R's reference BLAS for the one-at-a-time figures
# (through an RPATH, which LD_LIBRARY_PATH does not override).
# Usage: sh bench/run-products-bench.sh [repetitions (5)] [seconds per figure (0.2)]
# CXX selects the compiler (default g++).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
multiarch=$(${CXX:-g++} -print-multiarch 2>/dev/null || true)
blas_dir=${TARVENIX_REFERENCE_BLAS_DIR:-/usr/lib/${multiarch:-x86_64-linux-gnu}/blas}
bin=${TMPDIR:-/tmp}/tarvenix-products-bench
${CXX:-g++} -std=c++17 -O2 -ffp-contract=off -iquote "$root/src" \
  "$root/bench/products_bench.cpp" "$blas_dir/libblas.so.3" \
  -Wl,--disable-new-dtags,-rpath,"$blas_dir" -o "$bin"
"$bin" "$@"
