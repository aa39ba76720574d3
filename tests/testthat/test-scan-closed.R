# The scan's closed test (the default calibration): its pieces against the
# formulas they stand for, each local test against a plain-R count on the
# trajectories it simulated, its critical values, its size under the null
# and its swamping with outliers present, where the whole-scan rule fails.

test_that("step j's Bonferroni-t value and a trajectory's local statistic follow their formulas", {
  n <- 30
  d <- 27
  cases <- list(
    list(statistic = c(0, 1.5, 3, 6, 40), step = 1L),
    list(statistic = c(2.2, 4.5, 1e4), step = 4L),
    # Not finite: no evidence, as the data's scan treats such a step.
    list(statistic = c(Inf, NaN, NA), step = 2L)
  )
  for (case in cases) {
    t <- case$statistic
    j <- case$step
    expected <- pmin(1, 2 * (n - j + 1) * stats::pt(-t, d - j))
    expected[!is.finite(t)] <- 1
    expect_equal(tarvenix:::scan_step_bonferroni_p(t, n, d, j), expected,
                 tolerance = 1e-12, info = paste(t, collapse = " "))
  }
  # Far in the tail the log scale keeps the order that a p-value would lose
  # by rounding to 0.
  far <- tarvenix:::scan_step_log_bonferroni(c(1e20, 1e30), n, d, 1L)
  expect_true(far[1] > far[2])

  # Rows of trajectories from step 2 on: the smallest value over the steps,
  # a non-finite step ending the row as it ends the data's scan.
  trajectories <- rbind(c(3, 2, 5), c(2, NaN, 9), c(Inf, 8, 8), c(1, 1, 1))
  value <- function(t, j) tarvenix:::scan_step_log_bonferroni(t, n, d, j)
  expected <- c(min(value(3, 2L), value(2, 3L), value(5, 4L)), value(2, 2L), Inf,
                min(value(1, 2L), value(1, 3L), value(1, 4L)))
  expect_identical(tarvenix:::scan_local_statistic(trajectories, 2L, n, d), expected)
  expect_identical(tarvenix:::scan_local_statistic(trajectories[, 3, drop = FALSE], 4L, n, d),
                   c(value(5, 4L), value(9, 4L), value(8, 4L), value(1, 4L)))

  # (1 + #{null at most the data's}) / (N + 1), ties counted: one step, whose
  # local statistic falls as its statistic grows.
  null_steps <- matrix(c(5, 3, 3, 2.5, 1))
  local_cases <- list(list(observed = 6, p = 1 / 6), list(observed = 3, p = 4 / 6),
                      list(observed = Inf, p = 1))
  for (case in local_cases) {
    expect_identical(tarvenix:::closed_local_test(null_steps, case$observed, 2L, n, d), case$p)
  }
})

test_that("counts and order statistics by comparisons equal those of every local statistic", {
  n <- 25
  d <- 22
  set.seed(3)
  trajectories <- matrix(abs(stats::rnorm(3000, 2.2, 0.8)), 1000)
  # Stopped rows, a far tail, and rows sharing a value with the bound.
  trajectories[c(5, 9), 2] <- c(NaN, Inf)
  trajectories[7, 1] <- 1e200
  trajectories[11:13, ] <- trajectories[14, ]
  everyone <- tarvenix:::scan_local_statistic(trajectories, 2L, n, d)
  bounds <- c(everyone[14], stats::quantile(everyone[is.finite(everyone)], c(0.01, 0.5)),
              min(everyone), log(0.5), 0, 5, Inf, -Inf)
  for (bound in bounds) {
    expect_identical(tarvenix:::local_statistic_at_most(trajectories, 2L, n, d, bound),
                     everyone <= bound, info = bound)
  }
  for (k in c(1L, 13L, 50L, 990L)) {
    expect_identical(tarvenix:::kth_local_statistic(trajectories, 2L, n, d, k),
                     sort(everyone)[k], info = k)
  }
  # Fewer finite first steps than k: every row is computed.
  few <- trajectories[1:20, ]
  few[-(1:3), 1] <- NaN
  expect_identical(tarvenix:::kth_local_statistic(few, 2L, n, d, 10L),
                   sort(tarvenix:::scan_local_statistic(few, 2L, n, d))[10])
})

# A plain-R local test on the trajectories a local test simulated: each
# step's Bonferroni-t p-value written out, the smallest over a row's steps,
# and the rank of the data's among them.
plain_local_p <- function(trajectories, statistics, first_step, n, d) {
  f <- function(t, j) ifelse(is.finite(t), 2 * (n - j + 1) * stats::pt(-t, d - j), Inf)
  steps <- first_step - 1L + seq_len(ncol(trajectories))
  null_local <- apply(trajectories, 1, function(row) min(f(row, steps)))
  observed <- min(f(statistics, first_step - 1L + seq_along(statistics)))
  (1 + sum(null_local <= observed)) / (length(null_local) + 1)
}

test_that("each local test ranks the remaining scan simulated on the data's reduced design", {
  set.seed(7)
  x <- c(1:20, 30, 30)
  y <- 1 + 0.5 * x + stats::rnorm(22)
  y[21:22] <- y[21:22] + 12
  fit <- lm(y ~ x)
  K <- 4L
  set.seed(3)
  scan <- outlier_scan(fit, max_outliers = K, nsim = 400, threads = 1, progress = FALSE)
  steps <- scan$steps
  expect_identical(unname(scan$outliers), c(21L, 22L))
  expect_length(scan$null.distributions, K)
  expect_identical(scan$null.distributions[[1]], scan$null.distribution)
  for (i in seq_len(K)) {
    sim <- scan$null.distributions[[i]]
    info <- paste("local test", i - 1L)
    # Simulated on the design step i was taken on, for the steps left.
    expect_identical(dim(sim), c(400L, K - i + 1L), info = info)
    expect_identical(attr(sim, "n"), steps$n[i], info = info)
    expect_identical(attr(sim, "p"), steps$n[i] - steps$df.residual[i], info = info)
    expect_equal(steps$p.local[i],
                 plain_local_p(sim, steps$statistic[i:K], i, 22, 20), tolerance = 1e-12,
                 info = info)
    # Alone beyond its critical value, a step's statistic rejects its local
    # test; just below it, it does not.
    local_p <- function(t) tarvenix:::closed_local_test(sim, t, i, 22, 20)
    critical <- steps$critical.value[i]
    expect_lte(local_p(critical * (1 + 1e-9)), 0.05)
    expect_gt(local_p(critical * (1 - 1e-9)), 0.05)
  }
  expect_identical(steps$p.value, cummax(steps$p.local))
  expect_equal(steps$p.bonferroni,
               pmin(1, 2 * (22 - 1:K + 1) * stats::pt(-steps$statistic, 20 - 1:K)),
               tolerance = 1e-12)
  # The local tests after the first each draw their run's one uniform, in
  # turn: the second is a whole-scan run of K - 1 steps on step 2's design.
  set.seed(3)
  runif(1)
  run <- tarvenix:::checked_run(400, 1L, 10000, FALSE, NULL, NULL, least_nsim = 1)
  X2 <- stats::model.matrix(fit)[-21, ]
  expect_identical(as.vector(tarvenix:::scan_trajectories(X2, K - 1L, run, NULL)),
                   as.vector(scan$null.distributions[[2]]))
})

test_that("with outliers present the closed test seldom declares a clean row; the whole scan often", {
  skip_if_measurement_in_flavour()
  # Three 6-sigma outliers at low leverage, on n = 50 and on a line with two
  # high-leverage points: 150 samples each, max_outliers = 5, nsim = 99. On
  # these samples the whole-scan rule declares a clean observation in 0.31
  # and 0.21 of them, the closed test in 0.04 and 0.04 (bench/scan-size-power.R
  # measures such cells with 400 samples). The bound 0.15 is four standard
  # errors (0.02 at a rate of 0.065) above the closed test's expected rate.
  cells <- list(
    "n = 50, three 6-sigma" = list(x = 1:50, at = c(10, 25, 40)),
    "x = c(1:28, 60, 60), three 6-sigma" = list(x = c(1:28, 60, 60), at = c(5, 15, 25))
  )
  swamped <- function(rule, cell, seed) {
    set.seed(seed)
    mean(vapply(1:150, function(i) {
      y <- 1 + 0.5 * cell$x + stats::rnorm(length(cell$x))
      y[cell$at] <- y[cell$at] + 6
      scan <- outlier_scan(lm(y ~ cell$x), max_outliers = 5, nsim = 99, threads = 1,
                           progress = FALSE, calibration = rule)
      any(!scan$outliers %in% cell$at)
    }, logical(1)))
  }
  seeds <- c(41, 42)
  closed <- mapply(swamped, "closed", cells, seeds)
  expect_true(all(closed < 0.15), info = paste(names(cells), closed, collapse = "; "))
  whole <- mapply(swamped, "scan", cells, seeds)
  expect_true(all(whole > 0.15), info = paste(names(cells), whole, collapse = "; "))
})
