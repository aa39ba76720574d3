# Fixed cost of preparing the design: a run at 1200 x 600 with nsim = 400 in
# chunks of 400, 40 and 4 (one engine call per chunk), and the cost of one call
# at 5000 x 50 against R's own qr() of the same matrix.
#
#   Rscript bench/prepare-once.R [library]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L) .libPaths(c(args[1L], .libPaths()))
library(tarvenix)
threads <- as.integer(Sys.getenv("BENCH_THREADS", "2"))
chunks <- as.numeric(strsplit(Sys.getenv("BENCH_CHUNKS", "400,40,4"), ",")[[1]])

set.seed(1)
X <- cbind(1, matrix(rnorm(1200 * 599), 1200))
for (chunk in chunks) {
  # A design of its own for each case, so that each run pays for one
  # factorisation (the engine keeps the last design it prepared).
  X[1, 2] <- X[1, 2] + 1e-9
  set.seed(2)
  time <- system.time(simulate_max_rstudent(X, nsim = 400, threads = threads,
                                            chunk_size = chunk, progress = FALSE))
  cat(sprintf("1200 x 600, nsim = 400, chunk_size = %4g, threads = %d: %6.2f s\n",
              chunk, threads, time[["elapsed"]]))
}

# Median of repeated timings, in milliseconds.
median_ms <- function(expr, times = 30L) {
  expr <- substitute(expr)
  env <- parent.frame()
  one <- function() system.time(eval(expr, env))[["elapsed"]]
  1000 * stats::median(vapply(seq_len(times), function(i) one(), 0))
}
set.seed(3)
Z <- cbind(1, matrix(rnorm(5000 * 49), 5000))
engine <- function(M) tarvenix:::tarvenix_cpp(M, 1, threads)
first <- median_ms({ M <- Z; M[1, 2] <- M[1, 2] + runif(1) * 1e-3; engine(M) })
again <- median_ms(engine(Z))
qr_time <- median_ms(qr(Z))
copy_time <- median_ms({ M <- Z; M[1, 2] <- M[1, 2] + runif(1) * 1e-3 })
cat(sprintf(paste("5000 x 50, one call with nsim = 1: %.1f ms for a new design",
                  "(%.1f ms of it copying the matrix in R), %.1f ms for the",
                  "same design again; R's qr(): %.1f ms\n"),
            first, copy_time, again, qr_time))
