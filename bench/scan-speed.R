# The scan's simulations against the separate step simulations of the
# per-step rule: n = 50, p = 3, max_outliers = 5, nsim = 10,000, one thread.
# The per-step calibration simulates the single statistic on each step's
# reduced design (n = 50, 49, ..., 46 rows); the whole scan draws one
# trajectory of five steps per replicate (step 1 by the batched kernels,
# steps 2 to 5 by refits); the closed test (the default) draws, for local
# test i = 0, ..., 4, trajectories of 5 - i steps on the design without the
# first i rows deleted, 15 steps per replicate against the whole scan's 5
# (at most (K + 1) / 2 = 3 times its cost). Engine calls alone, then whole
# outlier_scan() calls on a fit of that design (which add the data's refits
# and the counts in R). CPU times, best of BENCH_REPS (default 5).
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
  # Ten runs per timing, a run lasting a few clock ticks.
  whole <- best_times(for (r in 1:10) scan_engine(X, uniforms, 0, nsim, 1L, steps)) / 10
  separate <- best_times(for (r in 1:10) for (j in seq_len(steps)) {
    step_engine(X[seq_len(nrow(X) - j + 1L), , drop = FALSE], uniforms, 0, nsim, 1L)
  }) / 10
  closed <- best_times(for (r in 1:10) for (i in 0:(steps - 1L)) {
    scan_engine(X[seq_len(nrow(X) - i), , drop = FALSE], uniforms, 0, nsim, 1L, steps - i)
  }) / 10
  cat(sprintf(paste("\nscan, 1 thread (n = 50, p = 3, max_outliers = 5, nsim = %s):",
                    "whole-scan trajectories %.4f s CPU, five step simulations %.4f s CPU,",
                    "ratio %.2f (elapsed %.4f s / %.4f s)\n"),
              format(nsim, big.mark = ","), whole[["cpu"]], separate[["cpu"]],
              whole[["cpu"]] / separate[["cpu"]], whole[["elapsed"]], separate[["elapsed"]]))
  cat(sprintf(paste("closed test's trajectories (five local tests) %.4f s CPU: %.2f times the",
                    "whole scan's trajectories, %.2f times the five step simulations\n"),
              closed[["cpu"]], closed[["cpu"]] / whole[["cpu"]],
              closed[["cpu"]] / separate[["cpu"]]))
  y <- drop(X %*% c(1, 0.5, -0.5)) + stats::rnorm(nrow(X))
  fit <- lm(y ~ X - 1)
  # Ten calls per timing, a call lasting a few clock ticks.
  call_times <- lapply(c(closed = "closed", scan = "scan", step = "step"), function(rule) {
    best_times(for (r in 1:10) {
      outlier_scan(fit, max_outliers = steps, nsim = nsim, threads = 1, progress = FALSE,
                   calibration = rule)
    }) / 10
  })
  cat(sprintf(paste("outlier_scan() calls: closed %.4f s, scan %.4f s, step %.4f s CPU;",
                    "closed / step %.2f (at most 3.5 asked)\n"),
              call_times$closed[["cpu"]], call_times$scan[["cpu"]], call_times$step[["cpu"]],
              call_times$closed[["cpu"]] / call_times$step[["cpu"]]))
})
