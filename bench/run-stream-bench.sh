#!/bin/sh
# Builds and runs the stream micro-benchmark (bench/stream_bench.cpp) with the
# flags R builds the package with (-O2, no contraction).
# Usage: sh bench/run-stream-bench.sh [variates per run (20000000)] [runs (5)]
# CXX selects the compiler (default g++).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${TMPDIR:-/tmp}/tarvenix-stream-bench
${CXX:-g++} -std=c++17 -O2 -ffp-contract=off -iquote "$root/src" \
  "$root/bench/stream_bench.cpp" -o "$bin"
"$bin" "$@"
