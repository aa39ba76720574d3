# How the forward search decides: the pooled Huber statistic, the
# deciding order, the closed sequence of local tests and what the print,
# summary and plots say of them.

# A plain-R reference for Huber's proposal 2 on one column, written from its
# definition: from the median and MAD, clip at k scales, take the clipped
# mean and the clipped SD over its normal share, until both settle.
huber_reference <- function(y, k = 1.5) {
  y <- y[!is.na(y)]
  center <- median(y)
  spread <- mad(y)
  if (spread == 0) return(c(center = center, spread = NA))
  share <- integrate(function(u) pmin(u^2, k^2) * dnorm(u), -Inf, Inf)$value
  repeat {
    clipped <- pmin(pmax(y, center - k * spread), center + k * spread)
    moved <- mean(clipped)
    rescaled <- sqrt(sum((clipped - moved)^2) / (length(y) - 1) / share)
    done <- abs(moved - center) < 1e-12 * spread && abs(rescaled - spread) < 1e-12 * spread
    center <- moved
    spread <- rescaled
    if (done) break
  }
  c(center = center, spread = spread)
}

test_that("the global statistic standardises the pooled trajectories alike", {
  set.seed(4)
  null <- matrix(exp(rnorm(39 * 6, sd = rep(c(0.1, 0.2, 0.3), each = 39 * 2))), 39)
  null[3L, 2L] <- 1e6  # one null search far out
  observed <- exp(c(0.1, -0.2, 0.5, 0.9, 0.0, 0.3))
  global <- tarvenix:::search_global_statistic(null, observed)
  pooled <- log(rbind(null, observed))
  reference <- apply(pooled, 2L, huber_reference)
  # The iterations stop at slightly different points: agreement to 1e-6, where
  # a wrong clipping share or divisor would be off by 1e-2.
  z <- sweep(sweep(pooled, 2L, reference["center", ]), 2L, reference["spread", ], "/")
  expect_equal(global$center, reference["center", ], ignore_attr = TRUE, tolerance = 1e-6)
  expect_equal(global$spread, reference["spread", ], ignore_attr = TRUE, tolerance = 1e-6)
  expect_equal(c(global$null, global$observed), apply(z, 1L, max), ignore_attr = TRUE,
               tolerance = 1e-6)
  expect_equal(global$z, z[40L, ], ignore_attr = TRUE, tolerance = 1e-6)
  expect_identical(global$p.value, (1 + sum(global$null >= global$observed)) / 40)
  # The far-out search moves the centre and scale at its step by a fraction of
  # the scale, where it would double a standard deviation.
  typical <- huber_reference(pooled[-3L, 2L])
  expect_lt(abs(global$center[2L] - typical[["center"]]), 0.1 * typical[["spread"]])
  expect_lt(global$spread[2L], 1.2 * typical[["spread"]])
  expect_gt(sd(pooled[, 2L]), 2 * sd(pooled[-3L, 2L]))
  # Which of the 40 is called observed changes none of the 40 statistics:
  # that is what makes the rank exact under the null.
  for (row in c(1L, 17L)) {
    swapped <- tarvenix:::search_global_statistic(rbind(null[-row, ], observed), null[row, ])
    expect_equal(sort(c(swapped$null, swapped$observed)),
                 sort(c(global$null, global$observed)))
  }
  # A step that does not count (NA) is left out of the observed statistic and
  # of the pool at that step.
  tied <- observed
  tied[4L] <- NA
  without <- tarvenix:::search_global_statistic(null, tied)
  expect_equal(without$center[4L], huber_reference(log(null[, 4L]))[["center"]],
               tolerance = 1e-6)
  expect_equal(without$observed, max(without$z[-4L]))
  # A step where most searches end at the same value has no scale and no z.
  flat <- null
  flat[-(1:5), 5L] <- 2
  degenerate <- tarvenix:::search_global_statistic(flat, observed)
  expect_true(is.na(degenerate$spread[5L]))
  expect_true(is.na(degenerate$z[5L]))
})

test_that("Huber's location and scale agree with MASS::hubers()", {
  skip_if_not_installed("MASS")
  set.seed(6)
  values <- matrix(log(rexp(301 * 3) + rexp(301 * 3, 0.2)), 301)
  values[7L, 3L] <- NA
  huber <- tarvenix:::huber_location_scale(values)
  mass <- apply(values, 2L, function(y) unlist(MASS::hubers(y, k = 1.5, tol = 1e-12)))
  expect_equal(huber$center, mass["mu", ], ignore_attr = TRUE, tolerance = 1e-6)
  expect_equal(huber$spread, mass["s", ], ignore_attr = TRUE, tolerance = 1e-6)
})

test_that("Huber's estimates are the same from any start, and their counts exact", {
  set.seed(7)
  values <- matrix(log(rexp(201 * 4) + 0.1), 201)
  values[c(2L, 9L), 4L] <- NA
  default <- tarvenix:::huber_location_scale(values)
  moved <- list(center = default$center + 0.4 * default$spread, spread = 3 * default$spread)
  expect_equal(tarvenix:::huber_location_scale(values, start = moved), default,
               tolerance = 1e-8)
  # The bisection counts values below a limit (or at most it) in sorted
  # columns, ties and the padding of missing values (Inf) included.
  sorted <- cbind(c(1, 2, 2, 2, 5), c(-3, 0, 0, Inf, Inf), c(4, 4, 4, 4, 4))
  limits <- c(2, 0, 4)
  expect_equal(tarvenix:::sorted_count(sorted, limits, strict = TRUE),
               colSums(sorted < rep(limits, each = 5L)))
  expect_equal(tarvenix:::sorted_count(sorted, limits, strict = FALSE),
               colSums(sorted <= rep(limits, each = 5L)))
  expect_equal(tarvenix:::sorted_count(sorted, c(-10, 10, 3.9), strict = TRUE), c(0, 3, 0))
})

test_that("the deciding order is by deletion residual from the fit at the deciding m", {
  set.seed(8)
  X <- cbind(1, rnorm(20), rnorm(20))
  y <- drop(X %*% c(1, 2, -1)) + rnorm(20)
  y[c(5, 12)] <- y[c(5, 12)] + c(6, -9)
  inside <- !(seq_len(20) %in% c(3, 5, 12))
  deletion <- tarvenix:::deletion_residuals(X, y, inside)
  # Rows outside: the prediction error from the subset's fit over its
  # standard error; rows inside: their externally studentized residuals in
  # the subset's fit, which is the same for the fit without them.
  fit <- lm(y ~ X - 1, subset = inside)
  outside <- which(!inside)
  predicted <- predict(fit, newdata = data.frame(X = I(X[outside, ])), se.fit = TRUE)
  expect_equal(deletion[outside], abs(y[outside] - predicted$fit) /
                 sqrt(predicted$residual.scale^2 + predicted$se.fit^2), ignore_attr = TRUE)
  expect_equal(deletion[inside], abs(rstudent(fit)), ignore_attr = TRUE)

  members <- matrix(1L, 20, 18)
  members[!inside, 17L - 3L + 1L] <- 0L
  z <- rep(NA_real_, 16)
  z[c(12, 14)] <- c(1, 4)  # m = 15 and 17 monitored, the largest at m = 17
  order <- tarvenix:::search_deciding_order(X, y, members, z)
  expect_identical(order$m, 17L)
  expect_identical(order$rows, order(-deletion))
  expect_identical(order$rows[1:2], c(12L, 5L))
  expect_identical(tarvenix:::search_deciding_order(X, y, members, rep(NA, 16))$rows,
                   integer())
})

# The declared rows of a search result and its local tests.
decision_of <- function(fit, seed = 1, ...) {
  set.seed(seed)
  outlier_search(fit, nsim = 200, nsamp = 200, threads = 1, progress = FALSE, ...)
}

test_that("the closed sequence declares the first k rows before the first P_i > alpha", {
  set.seed(21)
  x <- c(runif(30, 0, 10), 20, 21, 22)
  y <- 1 + x + rnorm(33, sd = 0.5)
  y[31:33] <- y[31:33] - 12
  y[7] <- y[7] + 4
  search <- decision_of(lm(y ~ x), nsim_local = 39)
  tests <- search$local_tests
  order <- tarvenix:::search_deciding_order(search)
  k <- length(search$outliers)
  expect_identical(tests$removed, seq.int(0L, nrow(tests) - 1L))
  expect_identical(tests$p.value[1L], search$p.value)
  expect_true(all(tests$p.value[seq_len(k)] <= search$alpha))
  # Each local test simulates nsim_local searches on the design left.
  expect_identical(tests$nsim[-1L], rep(39L, nrow(tests) - 1L))
  expect_identical(tests$rows, search$n - tests$removed)
  expect_identical(tests$observation[-1L], names(order$index)[seq_len(nrow(tests) - 1L)])
  # The declared rows are the first k of the deciding order, among the rows
  # outside the subset at the deciding m; at most one local test past k.
  expect_setequal(unname(search$outliers), unname(order$index[seq_len(k)]))
  expect_lte(k, search$n - search$deciding_m)
  expect_lte(nrow(tests), k + 1L)
  if (nrow(tests) == k + 1L && k < search$n - search$deciding_m) {
    expect_gt(tests$p.value[k + 1L], search$alpha)
  }
  expect_true(all(31:33 %in% search$outliers))
  # The local tests replay from the seed.
  expect_identical(decision_of(lm(y ~ x), nsim_local = 39)$local_tests, tests)
})

test_that("the print names the deciding m, the first crossing and k; summary is in m order", {
  skip_if_not_installed("robustbase")
  data(starsCYG, package = "robustbase", envir = environment())
  search <- decision_of(lm(log.light ~ log.Te, starsCYG))
  expect_false(is.na(search$signal))
  expect_gt(search$deciding_m, search$signal)
  printed <- capture.output(print(search))
  expect_match(printed, sprintf("deciding m = %d", search$deciding_m), all = FALSE)
  expect_match(printed, sprintf("first crossed at m = %d", search$signal), all = FALSE)
  expect_match(printed, sprintf("k = %d outliers", length(search$outliers)), all = FALSE)
  expect_match(printed, "closed sequence", all = FALSE)
  # No null search reached the statistic: the bound says how small p is.
  expect_identical(search$p.value, 1 / 201)
  expect_identical(search$std.error, 0)
  expect_match(printed, "upper confidence bound for the true p-value 0.015", all = FALSE)
  steps <- summary(search)$steps
  expect_false(is.unsorted(steps$m, strictly = TRUE))
  expect_true(all(c(search$signal, search$deciding_m, search$n - 1L) %in% steps$m))

  # The plots mark the boundary of the declared rows, n - k, and the first
  # crossing apart from it.
  marks <- tarvenix:::search_marks(search)
  expect_identical(marks$boundary, search$n - length(search$outliers))
  expect_identical(marks$crossing, search$signal)
  skip_if_not_installed("ggplot2")
  for (type in c("envelope", "residuals")) {
    built <- ggplot2::ggplot_build(ggplot2::autoplot(search, type = type))
    lines <- Filter(function(layer) "xintercept" %in% names(layer), built$data)[[1L]]
    expect_setequal(lines$xintercept, c(marks$boundary, marks$crossing))
  }
})

test_that("the p-value's standard error comes from its own generator", {
  fit <- lm(stack.loss ~ ., stackloss)
  set.seed(5)
  null <- simulate_search_null(fit, nsim = 100, nsamp = 100, threads = 1, progress = FALSE)
  steps <- tarvenix:::search_steps(21L, 4L)
  observed <- null[1L, steps$monitored]
  null <- unclass(null)[-1L, steps$monitored]
  before <- .Random.seed
  first <- tarvenix:::search_p_value_se(null, observed)
  expect_identical(.Random.seed, before)
  expect_identical(tarvenix:::search_p_value_se(null, observed), first)
  # Of the order of the binomial error at that p-value, not zero.
  p <- tarvenix:::search_global_statistic(null, observed)$p.value
  expect_gt(p, 0.05)
  expect_gt(first, 0.3 * sqrt(p * (1 - p) / 99))
  expect_lt(first, 5 * sqrt(p * (1 - p) / 99))

  # Responses at the normal quantiles, scrambled: a p-value far from 1/(nsim + 1).
  clean <- lm(y ~ x, data.frame(x = 1:30, y = qnorm(ppoints(30))[order(sin(1:30 * 7.3))]))
  search <- decision_of(clean)
  expect_gt(search$p.value, 0.1)
  expect_gt(search$std.error, 0)
  expect_gte(search$p.upper, search$p.value)
  expect_output(print(search), sprintf(paste(
    "approximate standard error %s \\(bootstrap of the null searches\\);",
    "one-sided 95%% upper bound %s"),
    format(search$std.error, digits = 2L), format(search$p.upper, digits = 2L)))
})
