# Speed of the forward search's null trajectories (robust start included)
# against a plain-R implementation of the same procedure, and the time of
# outlier_search() on hbk with its defaults.
#
# Usage, from the repository root after sh tools/install-package.sh .lib:
#   Rscript bench/search-speed.R [library]
# (bench/benchmark.R runs it too, after its own table, unless BENCH_SEARCH=0.)
# Settings (environment): SEARCH_SIZES (default "75x4,500x6,2000x10", 75x4 is
# hbk's X), SEARCH_NSAMP (default 1000), SEARCH_SECONDS work per figure for the
# package (default 2), SEARCH_R_SECONDS for the plain-R search (default 5).
#
# Per null trajectory, elapsed and CPU time: pkg1, pkg2 (1 and 2 threads),
# plain_R (one trajectory at a time: elemental fits, concentration and forward
# steps by qr(), tests/testthat/helper-search-reference.R), and the ratios
# plain_R / pkg2 (elapsed) and plain_R / pkg1 in CPU time (per core, little
# disturbed by other load on the machine).

if (!exists("lib")) {
  args <- commandArgs(trailingOnly = TRUE)
  lib <- normalizePath(if (length(args) >= 1) args[1] else Sys.getenv("TARVENIX_LIB", ".lib"))
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(tarvenix))
}
root <- if (file.exists("tests/testthat/helper-search-reference.R")) "." else ".."
source(file.path(root, "tests/testthat/helper-search-reference.R"))

search_sizes <- lapply(strsplit(strsplit(Sys.getenv("SEARCH_SIZES", "75x4,500x6,2000x10"),
                                         ",")[[1]], "x"), as.integer)
search_nsamp <- as.numeric(Sys.getenv("SEARCH_NSAMP", "1000"))
pkg_seconds <- as.numeric(Sys.getenv("SEARCH_SECONDS", "2"))
r_seconds <- as.numeric(Sys.getenv("SEARCH_R_SECONDS", "5"))

# The whole procedure in plain R, as the engine runs it on one null sample:
# the LTS start as FAST-LTS (reference_lts_start(): two concentration steps
# from every elemental subset, the ten best to convergence, nested for
# n > 600), then the forward search (reference_forward_search()).
plain_r_null_search <- function(X, nsamp) {
  y <- stats::rnorm(nrow(X))
  start <- reference_lts_start(X, y, nsamp)$start
  reference_forward_search(X, y, start)$r_min
}

timed <- function(expr) {
  code <- substitute(expr)
  env <- parent.frame()
  gc(FALSE)
  s <- system.time(eval(code, env))
  c(elapsed = s[["elapsed"]], cpu = s[["user.self"]] + s[["sys.self"]])
}

search_design <- function(n, p) {
  if (n == 75 && p == 4 && requireNamespace("robustbase", quietly = TRUE)) {
    data(hbk, package = "robustbase", envir = environment())
    return(stats::model.matrix(Y ~ ., hbk))
  }
  set.seed(20261216)
  cbind(1, matrix(stats::rnorm(n * (p - 1)), n))
}

# The byte compiler compiles the plain-R functions on their first calls.
invisible(plain_r_null_search(cbind(1, 1:20), 20))
invisible(plain_r_null_search(cbind(1, 1:20), 20))

cat(sprintf("forward search, nsamp = %g, load average %s\n", search_nsamp,
            if (file.exists("/proc/loadavg")) readLines("/proc/loadavg", n = 1L) else "?"))
search_rows <- lapply(search_sizes, function(size) {
  X <- search_design(size[1], size[2])
  engine <- function(k, threads) {
    tarvenix:::engine_search_null(X, stats::runif(1), 0, k, threads, search_nsamp, 0L)
  }
  once <- timed(engine(2, 1))[["elapsed"]] / 2
  nsim <- max(4, round(pkg_seconds / max(once, 1e-4)))
  t1 <- timed(engine(nsim, 1))
  t2 <- timed(engine(nsim, 2))
  first <- timed(plain_r_null_search(X, search_nsamp))
  r_count <- max(1, min(20, round(r_seconds / first[["elapsed"]])))
  tr <- if (r_count > 1) timed(for (i in seq_len(r_count)) plain_r_null_search(X, search_nsamp)) else first
  data.frame(n = nrow(X), p = ncol(X), nsim = nsim, r_runs = r_count,
             pkg1_us = 1e6 * t1[["elapsed"]] / nsim, pkg2_us = 1e6 * t2[["elapsed"]] / nsim,
             plain_R_us = 1e6 * tr[["elapsed"]] / r_count,
             R_per_pkg2 = (tr[["elapsed"]] / r_count) / (t2[["elapsed"]] / nsim),
             R_per_pkg1_cpu = (tr[["cpu"]] / r_count) / (t1[["cpu"]] / nsim))
})
print(format(do.call(rbind, search_rows), digits = 3), row.names = FALSE)

if (requireNamespace("robustbase", quietly = TRUE)) {
  data(hbk, package = "robustbase", envir = environment())
  hbk_fit <- stats::lm(Y ~ ., hbk)
  set.seed(1)
  hbk_time <- timed(hbk_search <- outlier_search(hbk_fit, threads = 2, progress = FALSE))
  cat(sprintf(paste("outlier_search(lm(Y ~ ., hbk), threads = 2), defaults: %.2f s elapsed,",
                    "%.2f s CPU; outliers %s\n"),
              hbk_time[["elapsed"]], hbk_time[["cpu"]],
              paste(names(hbk_search$outliers), collapse = ", ")))
}
