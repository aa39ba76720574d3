# The whole-scan simulation against the separate step simulations it
# replaces: n = 50, p = 3, max_outliers = 5, nsim = 10,000, one thread. The
# per-step calibration simulates the single statistic on each step's reduced
# design (n = 50, 49, ..., 46 rows); the whole scan draws one trajectory of
# five steps per replicate (step 1 by the batched kernels, steps 2 to 5 by
# refits). CPU times, best of BENCH_REPS (default 5).
# Standalone: Rscript bench/scan-speed.R [library]; also sourced by
# bench/benchmark.R, which has loaded the package and defined best_times().
if (!exists("best_times")) {
  args <- commandArgs(trailingOnly = TRUE)
  lib <- if (length(args) >= 1) args[1] else Sys.getenv("TARVENIX_LIB", ".lib")
  .libPaths(c(normalizePath(lib, mustWork = TRUE), .libPaths()))
  suppressPackageStartupMessages(library(tarvenix))
  reps <- as.integer(Sys.getenv("BENCH_REPS", "5"))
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
}
local({
  set.seed(20261216)
  X <- cbind(1, matrix(stats::rnorm(50 * 2), 50))
  uniforms <- 0.25
  nsim <- 10000
  steps <- 5
  scan_engine <- tarvenix:::engine_scan
  step_engine <- tarvenix:::engine_statistic
  scan_engine(X, uniforms, 0, 100, 1L, steps)
  whole <- best_times(scan_engine(X, uniforms, 0, nsim, 1L, steps))
  separate <- best_times(for (j in seq_len(steps)) {
    step_engine(X[seq_len(nrow(X) - j + 1L), , drop = FALSE], uniforms, 0, nsim, 1L)
  })
  cat(sprintf(paste("\nscan, 1 thread (n = 50, p = 3, max_outliers = 5, nsim = %s):",
                    "whole-scan trajectories %.3f s CPU, five step simulations %.3f s CPU,",
                    "ratio %.2f (elapsed %.3f s / %.3f s)\n"),
              format(nsim, big.mark = ","), whole[["cpu"]], separate[["cpu"]],
              whole[["cpu"]] / separate[["cpu"]], whole[["elapsed"]], separate[["elapsed"]]))
})
