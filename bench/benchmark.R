# Side-by-side benchmark of tarvenix against what an R user could run instead.
#
# Usage, from the repository root, after installing the package into a library
# (sh tools/install-package.sh .lib):
#   Rscript bench/benchmark.R [library]          # library defaults to $TARVENIX_LIB or .lib
# Under OpenBLAS instead of R's reference BLAS, for this run only (Debian:
# apt-get install --no-install-recommends libopenblas0-pthread, which also
# switches the system-wide libblas.so.3 alternative to OpenBLAS in auto mode;
# switch it back with update-alternatives --set if that is not wanted). R's
# launcher puts its own library path first, so the path goes in
# R_LD_LIBRARY_PATH rather than LD_LIBRARY_PATH:
#   R_LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread:/usr/lib/R/lib:/usr/lib/x86_64-linux-gnu \
#     Rscript bench/benchmark.R
# The whole scan's simulation against the separate steps it replaces follows
# (bench/scan-speed.R), then the forward search's rows (bench/search-speed.R;
# BENCH_SEARCH=0 skips them).
# Settings (environment): BENCH_REPS repetitions per figure (default 5, the
# best is kept), BENCH_SECONDS work per figure (default 1), BENCH_SIZES e.g.
# "20x3,100x5" (default the five sizes below).
#
# Prints one table, every time the best of BENCH_REPS runs, per replicate:
#   pkg1, pkg2   tarvenix with 1 and 2 threads (nsim sized to ~BENCH_SECONDS on 1 thread)
#   scale        pkg1 / pkg2, the 2-thread scaling
#   cpu2_cpu1    CPU time of the 2-thread run over that of the 1-thread run:
#                near 1 means no work lost to threading, whatever the load
#   vector       base R, vectorised: one rnorm matrix per chunk of replicates,
#                residuals through Q with crossprod, studentized residuals and
#                column maxima vectorised
#   naive        max(abs(rstudent(lm(y ~ X - 1)))) in a loop, timed on a
#                subset of ~BENCH_SECONDS and scaled
#   vec/pkg2, naive/pkg2   speed-ups of the package on 2 threads
#   vec/pkg1 cpu CPU time per replicate of the vectorised peer over that of
#                the package on 1 thread: the speed-up per core, which other
#                load on the machine disturbs far less than elapsed times
#   peak, output, Q        peak heap in use by one 2-thread call beyond what was
#                in use before (a child R process under bench/alloc_counter.c),
#                against the output vector and the orthogonal factor
# The pkg columns are the registered routine (streams by team member). The
# R functions run streams by block of replicates (src/stream_blocks.h,
# through engine_statistic()), measured in the same run beside it:
#   B            replicates per stream block chosen for the design
#   blk1         streams by block, 1 thread, per replicate
#   blk/mem1     CPU time per replicate of blocks over members on 1 thread, in
#                percent, the mean of BENCH_REPS alternating pairs, with its
#                standard error (se)
#   blk_scale    blk1 / blk2, the 2-thread scaling of blocks
#   blk_peak     peak heap of one 2-thread call by blocks
# and below it the normal-variate throughput (intercept-only design, 1 thread)
# against rnorm, and the products alone (Q'Y and Y - Q(Q'Y) for one batch,
# bench/products_bench.cpp, 1 thread) against the measured floor of separate
# multiplies and adds and against two dgemv calls per replicate. Elapsed times are wall-clock: run it on an otherwise idle
# machine; the load average is printed at the start and the end.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[1] else Sys.getenv("TARVENIX_LIB", ".lib")
lib <- normalizePath(lib, mustWork = TRUE)
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tarvenix))
simulate <- tarvenix:::tarvenix_cpp

reps <- as.integer(Sys.getenv("BENCH_REPS", "5"))
seconds <- as.numeric(Sys.getenv("BENCH_SECONDS", "1"))
size_spec <- Sys.getenv("BENCH_SIZES", "20x3,100x5,1000x10,5000x50,20000x20")
sizes <- lapply(strsplit(strsplit(size_spec, ",")[[1]], "x"), as.integer)

load_average <- function() {
  if (file.exists("/proc/loadavg")) readLines("/proc/loadavg", n = 1L) else "?"
}

# Best elapsed and best CPU time (all threads) of `reps` evaluations of
# `expr` in the caller's frame.
best_times <- function(expr, times = reps) {
  code <- substitute(expr)
  env <- parent.frame()
  t <- vapply(seq_len(times), function(i) {
    gc(FALSE)
    s <- system.time(eval(code, env))
    c(elapsed = s[["elapsed"]], cpu = s[["user.self"]] + s[["sys.self"]])
  }, numeric(2))
  apply(t, 1, min)
}
best_time <- function(expr, times = reps) {
  code <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(times), function(i) {
    gc(FALSE)
    system.time(eval(code, env))[["elapsed"]]
  }, numeric(1)))
}

# Smallest count, doubling from `start`, whose single run takes at least a
# tenth of the budget; then scaled to the whole budget.
calibrate <- function(run, start = 1) {
  run(start)  # the byte compiler compiles a function on its first calls
  run(start)
  count <- start
  repeat {
    elapsed <- system.time(run(count))[["elapsed"]]
    if (elapsed >= seconds / 10 || count >= 2^30) break
    count <- count * 2
  }
  max(1, round(count * seconds / max(elapsed, 1e-3)))
}

design <- function(n, p) {
  set.seed(20240611)
  if (p == 1) matrix(1, n, 1) else cbind(1, matrix(rnorm(n * (p - 1)), n))
}

# --- base-R peers ------------------------------------------------------------

peer_setup <- function(X) {
  Q <- qr.Q(qr(X))
  list(Q = Q, one_minus_h = 1 - rowSums(Q * Q),
       inv_df = 1 / (nrow(X) - ncol(X) - 1))
}

# Chunks of about 2^18 responses: large enough for BLAS-3 products, small
# enough to stay in cache-sized pieces.
peer_vectorised <- function(d, nsim) {
  n <- nrow(d$Q)
  chunk <- max(1L, as.integer(2^18 %/% n))
  out <- numeric(nsim)
  done <- 0
  while (done < nsim) {
    m <- as.integer(min(chunk, nsim - done))
    Y <- matrix(rnorm(n * m), n, m)
    E <- Y - d$Q %*% crossprod(d$Q, Y)
    E2 <- E * E
    rss <- .colSums(E2, n, m)
    S2 <- rep(rss * d$inv_df, each = n) - (E2 / d$one_minus_h) * d$inv_df
    A <- abs(E) / sqrt(S2 * d$one_minus_h)
    out[done + seq_len(m)] <- A[cbind(max.col(t(A), ties.method = "first"),
                                      seq_len(m))]
    done <- done + m
  }
  out
}

peer_naive <- function(X, nsim) {
  n <- nrow(X)
  out <- numeric(nsim)
  for (r in seq_len(nsim)) {
    y <- rnorm(n)
    out[r] <- max(abs(rstudent(lm(y ~ X - 1))))
  }
  out
}

# --- peak memory of one call, in a fresh R process ----------------------------

# Peak live heap bytes during one 2-thread call above those live before it,
# counted by the LD_PRELOAD shim bench/alloc_counter.c (NA without a C compiler
# or outside glibc). Heap, not resident memory: freed pages that a call reuses
# would hide from a resident-size measurement.
shim <- file.path(tempdir(), "alloc_counter.so")
script_dir <- dirname(normalizePath(sub("^--file=", "",
  grep("^--file=", commandArgs(FALSE), value = TRUE)[1])))
have_shim <- .Platform$OS.type == "unix" && system2(
  Sys.getenv("CC", "cc"), c("-O2", "-shared", "-fPIC",
  shQuote(file.path(script_dir, "alloc_counter.c")), "-o", shQuote(shim)),
  stdout = FALSE, stderr = FALSE) == 0

peak_memory_mb <- function(n, p, nsim, blocks = FALSE) {
  if (!have_shim) return(NA_real_)
  code <- sprintf('
    .libPaths(c("%s", .libPaths()))
    dyn.load("%s")
    f <- tarvenix:::tarvenix_cpp
    set.seed(20240611)
    X <- if (%d == 1) matrix(1, %d, 1) else cbind(1, matrix(rnorm(%d * (%d - 1)), %d))
    invisible(f(matrix(1, 3, 1), 1, 2))  # team and libraries in place
    gc(FALSE)
    before <- .C("alloc_counter_reset_peak", x = 0)$x
    y <- if (%s) tarvenix:::engine_statistic(X, 0.5, 0, %.0f, 2L) else f(X, %.0f, 2)
    cat((.C("alloc_counter_peak", x = 0)$x - before) / 2^20, "\\n")',
    lib, shim, p, n, n, p, n, blocks, nsim, nsim)
  out <- tryCatch(system2(file.path(R.home("bin"), "Rscript"),
                          c("--vanilla", "-e", shQuote(code)),
                          stdout = TRUE, stderr = FALSE,
                          env = paste0("LD_PRELOAD=", shim)),
                  error = function(e) NA, warning = function(w) NA)
  suppressWarnings(as.numeric(out[length(out)]))
}

# Streams by block of replicates beside streams by member, on the same
# design and nsim: B, the per-replicate CPU time of blocks over members on one
# thread (alternating pairs, so that a change of load hits both), and the
# 2-thread scaling of blocks.
block_figures <- function(X, nsim) {
  blocks <- function(threads) tarvenix:::engine_statistic(X, 0.5, 0, nsim, threads)
  B <- attr(blocks(1L), "block_size")
  cpu <- function(expr) {
    gc(FALSE)
    s <- system.time(expr)
    s[["user.self"]] + s[["sys.self"]]
  }
  ratios <- vapply(seq_len(max(2L, reps)), function(i) {
    member <- cpu(simulate(X, nsim, 1))
    block <- cpu(blocks(1L))
    block / member
  }, 0)
  t1 <- best_times(blocks(1L))[["elapsed"]]
  t2 <- best_times(blocks(2L))[["elapsed"]]
  list(B = B, t1 = t1, ratio = 100 * (mean(ratios) - 1),
       se = 100 * stats::sd(ratios) / sqrt(length(ratios)), scale = t1 / t2)
}

# --- the table ------------------------------------------------------------------

cat(sprintf("tarvenix benchmark: %s, BLAS %s\n", R.version.string,
            extSoftVersion()[["BLAS"]]))
cat(sprintf("library %s; %d cores; OMP_THREAD_LIMIT=%s; best of %d; ~%g s per figure\n",
            lib, parallel::detectCores(), Sys.getenv("OMP_THREAD_LIMIT", "unset"),
            reps, seconds))
cat(sprintf("load average at start: %s\n\n", load_average()))

rows <- list()
for (size in sizes) {
  n <- size[1]
  p <- size[2]
  X <- design(n, p)
  d <- peer_setup(X)
  nsim <- calibrate(function(k) simulate(X, k, 1))
  t1 <- best_times(simulate(X, nsim, 1))
  t2 <- best_times(simulate(X, nsim, 2))
  pkg1 <- t1[["elapsed"]] / nsim
  pkg2 <- t2[["elapsed"]] / nsim
  n_vec <- calibrate(function(k) peer_vectorised(d, k), start = 16)
  tv <- best_times(peer_vectorised(d, n_vec))
  vec <- tv[["elapsed"]] / n_vec
  n_naive <- calibrate(function(k) peer_naive(X, k))
  naive <- best_time(peer_naive(X, n_naive), times = max(1L, reps %/% 2L)) / n_naive
  peak <- peak_memory_mb(n, p, nsim)
  blocks <- block_figures(X, nsim)
  blk_peak <- peak_memory_mb(n, p, nsim, blocks = TRUE)
  rows[[length(rows) + 1]] <- data.frame(
    n = n, p = p, nsim = nsim,
    pkg1_us = 1e6 * pkg1, pkg2_us = 1e6 * pkg2, scale = pkg1 / pkg2,
    cpu2_cpu1 = t2[["cpu"]] / t1[["cpu"]],
    vector_us = 1e6 * vec, naive_us = 1e6 * naive,
    vec_per_pkg2 = vec / pkg2, naive_per_pkg2 = naive / pkg2,
    vec_per_pkg1_cpu = (tv[["cpu"]] / n_vec) / (t1[["cpu"]] / nsim),
    peak_MB = peak, output_MB = 8 * nsim / 2^20, Q_MB = 8 * n * p / 2^20,
    B = blocks$B, blk1_us = 1e6 * blocks$t1 / nsim, blk_vs_mem1_pct = blocks$ratio,
    se_pct = blocks$se, blk_scale = blocks$scale, blk_peak_MB = blk_peak)
}
table <- do.call(rbind, rows)
options(width = 200)
shown <- table
shown$nsim <- format(shown$nsim, big.mark = ",")
print(format(shown, digits = 3), row.names = FALSE)

# Normal variates: an intercept-only design keeps the projection to two
# length-n loops, so the stream dominates.
n_int <- 1000L
X1 <- design(n_int, 1)
nsim1 <- calibrate(function(k) simulate(X1, k, 1))
tp <- best_times(simulate(X1, nsim1, 1))
n_rnorm <- calibrate(function(k) rnorm(k), start = 1024)
tr <- best_times(rnorm(n_rnorm))
pkg_rate <- n_int * nsim1 / tp[["elapsed"]]
rnorm_rate <- n_rnorm / tr[["elapsed"]]
cat(sprintf(paste("\nnormal variates, 1 thread (n = %d, p = 1): tarvenix %.1f M/s,",
                  "rnorm %.1f M/s, ratio %.2f (CPU-time ratio %.2f)\n"),
            n_int, pkg_rate / 1e6, rnorm_rate / 1e6, pkg_rate / rnorm_rate,
            (n_int * nsim1 / tp[["cpu"]]) / (n_rnorm / tr[["cpu"]])))
cat(sprintf("2-thread scaling: min %.2f, max %.2f over the sizes above\n",
            min(table$scale), max(table$scale)))
cat(sprintf(paste("streams by block against streams by member, 1 thread: from %+.1f%% to",
                  "%+.1f%% per replicate; 2-thread scaling of blocks: min %.2f, max %.2f\n"),
            min(table$blk_vs_mem1_pct), max(table$blk_vs_mem1_pct), min(table$blk_scale),
            max(table$blk_scale)))

# The products alone, in a standalone program built with the package's flags
# and linked to R's reference BLAS for the dgemv figures.
products <- tryCatch(system2("sh", c(shQuote(file.path(script_dir, "run-products-bench.sh")),
                                     reps, 0.2), stdout = TRUE, stderr = FALSE),
                     error = function(e) character(), warning = function(w) character())
if (length(products)) {
  cat("\n", paste(products, collapse = "\n"), "\n", sep = "")
} else {
  cat("\nproducts alone: not measured (no C++ compiler or reference BLAS)\n")
}
# The whole scan against its separate steps (bench/scan-speed.R).
source(file.path(script_dir, "scan-speed.R"), local = TRUE)
# The forward search's rows (bench/search-speed.R).
if (Sys.getenv("BENCH_SEARCH", "1") != "0") {
  cat("\n")
  source(file.path(script_dir, "search-speed.R"), local = TRUE)
}
cat(sprintf("load average at end: %s\n", load_average()))
