# Cost of many small calls, on 1 and 2 threads, on a quiet machine and with
# two other busy processes (`yes > /dev/null`, started and ended here by their
# process ids):
#   - 200 scans of clean samples (n = 50, p = 3, three steps, nsim = 1000);
#   - 200 null outlier tests of a small fit (n = 50, p = 3, nsim = 2000), the
#     kind of call a scan makes at each step;
#   - 1000 tiny outlier_test() calls (cars, nsim = 100);
#   - calls of growing work around the in-turn limit (n = 200, p = 5);
#   - a large call (n = 2000, p = 10, nsim = 20000), which runs a team;
#   - the per-call cost of a team call in an R started from R (callr), where
#     teams used to start from a new master thread at every call.
# Prints seconds per case and the ratio of 2 threads to 1.
#
#   Rscript bench/call-overhead.R [library] [quiet|loaded|both]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && nzchar(args[1L])) .libPaths(c(args[1L], .libPaths()))
mode <- if (length(args) >= 2L) args[2L] else "both"
library(tarvenix)

elapsed <- function(expr) system.time(expr)[["elapsed"]]

set.seed(1)
small <- data.frame(x = rnorm(50), z = runif(50))
small$y <- small$x + rnorm(50)
small_fit <- lm(y ~ x + z, small)
tiny_fit <- lm(dist ~ speed, cars)
medium <- cbind(1, matrix(rnorm(200 * 4), 200))
large <- cbind(1, matrix(rnorm(2000 * 9), 2000))

cases <- list(
  "200 null scans, n = 50, max_outliers = 3, nsim = 1000" = function(threads) {
    for (i in 1:200) {
      small$y <- small$x + stats::rnorm(50)
      outlier_scan(lm(y ~ x + z, small), max_outliers = 3, nsim = 1000, threads = threads)
    }
  },
  "200 null tests, n = 50, nsim = 2000" = function(threads) {
    for (i in 1:200) outlier_test(small_fit, nsim = 2000, threads = threads)
  },
  "1000 tiny outlier_test(), nsim = 100" = function(threads) {
    for (i in 1:1000) outlier_test(tiny_fit, nsim = 100, threads = threads)
  },
  "100 calls, 200 x 5, nsim = 1000 (2.5e5 per member on 2)" = function(threads) {
    for (i in 1:100) simulate_max_rstudent(medium, 1000, threads = threads)
  },
  "50 calls, 200 x 5, nsim = 4000 (1e6 per member on 2)" = function(threads) {
    for (i in 1:50) simulate_max_rstudent(medium, 4000, threads = threads)
  },
  "25 calls, 200 x 5, nsim = 8000 (2e6 per member on 2: a team)" = function(threads) {
    for (i in 1:25) simulate_max_rstudent(medium, 8000, threads = threads)
  },
  "10 calls, 200 x 5, nsim = 20000 (5e6 per member on 2)" = function(threads) {
    for (i in 1:10) simulate_max_rstudent(medium, 20000, threads = threads)
  },
  "1 call, 2000 x 10, nsim = 20000" = function(threads) {
    simulate_max_rstudent(large, 20000, threads = threads)
  }
)

run_cases <- function(label) {
  cat(sprintf("\n== %s (load average %s)\n", label,
              paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
  for (name in names(cases)) {
    # The same samples for both thread counts.
    set.seed(7)
    one <- elapsed(cases[[name]](1))
    set.seed(7)
    two <- elapsed(cases[[name]](2))
    cat(sprintf("%-62s 1 thread %6.2f s   2 threads %6.2f s   ratio %.2f\n",
                name, one, two, two / one))
  }
}

# Per-call cost of a call that runs a team, here and in an R started by this
# one (where the OpenMP state may have come through a fork).
team_call_ms <- function(calls = 200) {
  code <- function(calls) {
    X <- cbind(1, matrix(stats::rnorm(2000 * 9), 2000))
    f <- function() tarvenix:::tarvenix_cpp(X, 400, 2)  # 4e6 per member: a team
    f()
    1000 * system.time(for (i in seq_len(calls)) f())[["elapsed"]] / calls
  }
  here <- code(calls)
  child <- if (requireNamespace("callr", quietly = TRUE)) {
    callr::r(function(code, calls) { library(tarvenix); code(calls) },
             list(code = code, calls = calls), libpath = .libPaths())
  } else NA
  cat(sprintf("a team call (2000 x 10, nsim = 400, 2 threads): %.2f ms here, %.2f ms in an R child\n",
              here, child))
}

if (mode %in% c("quiet", "both")) {
  run_cases("quiet")
  team_call_ms()
}
if (mode %in% c("loaded", "both")) {
  busy <- vapply(1:2, function(i) {
    as.integer(system("yes > /dev/null & echo $!", intern = TRUE))
  }, 0L)
  on.exit(tools::pskill(busy), add = TRUE)
  Sys.sleep(1)
  run_cases("two busy processes")
  team_call_ms()
  tools::pskill(busy)
}
