#!/bin/sh
# Heap allocations per replicate of tarvenix_cpp, counted by an LD_PRELOAD
# shim (bench/alloc_counter.c) over two calls that differ only in nsim:
# (allocations of the long call - those of the short call) / (extra replicates).
# Usage: sh bench/count-allocations.sh [library (default $TARVENIX_LIB or .lib)]
# Linux with glibc only.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
lib=${1:-${TARVENIX_LIB:-.lib}}
shim=${TMPDIR:-/tmp}/tarvenix-alloc-counter.so
${CC:-cc} -O2 -shared -fPIC "$root/bench/alloc_counter.c" -o "$shim"
LD_PRELOAD=$shim OMP_THREAD_LIMIT=${OMP_THREAD_LIMIT:-2} Rscript --vanilla -e '
  args <- commandArgs(TRUE)
  .libPaths(c(normalizePath(args[1]), .libPaths()))
  dyn.load(args[2])
  count <- function() .C("alloc_counter_read", x = 0)$x
  invisible(count())  # the first .C call sets up R-side caches
  f <- tarvenix:::tarvenix_cpp
  cat(sprintf("%5s %4s %7s %12s %12s %14s\n", "n", "p", "threads", "short call",
              "long call", "per replicate"))
  for (size in list(c(20, 5), c(100, 5), c(100, 30), c(1000, 30))) {
    set.seed(1)
    X <- cbind(1, matrix(rnorm(size[1] * (size[2] - 1)), size[1]))
    for (threads in 1:2) {
      invisible(f(X, 10, threads))  # libraries, team and caches in place
      a <- count(); invisible(f(X, 100, threads)); b <- count()
      invisible(f(X, 20100, threads)); d <- count()
      cat(sprintf("%5d %4d %7d %12.0f %12.0f %14.6f\n", size[1], size[2], threads,
                  b - a, d - b, ((d - b) - (b - a)) / 20000))
    }
  }' "$lib" "$shim"
