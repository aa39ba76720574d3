# The forward search: published analyses, planted clusters, clean designs,
# agreement with a plain-R search, reproducibility and argument checks.

search_of <- function(fit, seed = 1, nsim = 300, ...) {
  set.seed(seed)
  outlier_search(fit, nsim = nsim, nsamp = 500, threads = 1, progress = FALSE, ...)
}

test_that("the search finds the outliers of published analyses, and no others", {
  skip_if_measurement_in_flavour()
  skip_if_not_installed("robustbase")
  data(hbk, starsCYG, delivery, package = "robustbase", envir = environment())
  # What the literature finds in each, as sets the declared rows must match
  # (`exact`), or lie within (`within`) and contain (`contains`).
  cases <- list(
    hbk = list(fit = lm(Y ~ ., hbk), exact = 1:10),
    starsCYG = list(fit = lm(log.light ~ log.Te, starsCYG), exact = c(11L, 20L, 30L, 34L)),
    # Borderline in the literature too (p near 0.04): a larger simulation.
    stackloss = list(fit = lm(stack.loss ~ ., stackloss), nsim = 1000,
                     within = c(1L, 3L, 4L, 21L), contains = c(4L, 21L)),
    # LTS flags 1, 9 and 24; least squares and MM see 9 alone. Without 9 the
    # search still signals (p about 0.02-0.04 on the rows left after removing
    # 9, then 1, 24 and 23, from 3,000 null searches each), so the closed
    # sequence may go on past them, but never to the rows that re-enter
    # inside the envelopes.
    delivery = list(fit = lm(delTime ~ ., delivery), within = c(1L, 4L, 9L, 23L, 24L),
                    contains = 9L))
  if (requireNamespace("MASS", quietly = TRUE)) {
    # 1964-1969 were recorded in minutes, not numbers of calls.
    cases$phones <- list(fit = lm(calls ~ year, as.data.frame(MASS::phones)),
                         within = 14:21, contains = 15:20)
  }
  if (requireNamespace("carData", quietly = TRUE)) {
    # Row 12's weight and height were swapped.
    davis <- stats::na.omit(carData::Davis[, c("weight", "repwt")])
    cases$Davis <- list(fit = lm(weight ~ repwt, davis), contains = 12L, at_most = 2L)
  }
  for (name in names(cases)) {
    case <- cases[[name]]
    search <- search_of(case$fit, nsim = if (is.null(case$nsim)) 300 else case$nsim)
    found <- unname(search$outliers)
    if (!is.null(case$exact)) expect_identical(found, case$exact, info = name)
    if (!is.null(case$within)) expect_true(all(found %in% case$within), info = name)
    if (!is.null(case$contains)) expect_true(all(case$contains %in% found), info = name)
    if (!is.null(case$at_most)) expect_lte(length(found), case$at_most)
    expect_identical(names(search$outliers), rownames(stats::model.frame(case$fit))[found],
                     info = name)
    expect_lte(search$p.value, search$alpha)
    expect_false(is.na(search$signal), info = name)
  }
})

test_that("a cluster of outliers at high leverage is found, and clean data give none", {
  skip_if_measurement_in_flavour()
  set.seed(11)
  x <- c(runif(35, 0, 10), rep(25, 5) + rnorm(5, sd = 0.2))
  y <- 1 + 2 * x + rnorm(40)
  y[36:40] <- y[36:40] - 25
  cluster <- search_of(lm(y ~ x))
  expect_setequal(unname(cluster$outliers), 36:40)
  # Responses at the normal quantiles, in scrambled order: nothing extreme.
  clean_y <- function(n) qnorm(ppoints(n))[order(sin(1:n * 7.3))]
  clean_fits <- list(
    lm(y ~ x, data.frame(x = 1:30, y = clean_y(30))),
    lm(y ~ x1 + x2, data.frame(x1 = c(cos(1:38), 6, 7), x2 = sin(1:40 * 3),
                               y = clean_y(40))))
  for (fit in clean_fits) {
    clean <- search_of(fit, seed = 5)
    expect_length(clean$outliers, 0L)
    expect_true(is.na(clean$signal))
    expect_gt(clean$p.value, clean$alpha)
  }
})

# The uniform from which the engine makes the thread seed `seed`.
uniform_of <- function(seed) (seed + 0.5) / 4294967295

test_that("the engine's search agrees with a plain-R search from the same start", {
  set.seed(3)
  level <- factor(rep(c("a", "b", "c"), each = 8))
  designs <- list(
    simple = cbind(1, c(1:18, 40, 41)),
    three = cbind(1, matrix(rnorm(60), 30)),
    factor = cbind(stats::model.matrix(~ level), rnorm(24)))
  for (name in names(designs)) {
    X <- designs[[name]]
    y <- drop(X %*% seq_len(ncol(X))) + rnorm(nrow(X))
    y[nrow(X) - 0:1] <- y[nrow(X) - 0:1] + 8
    engine <- tarvenix:::engine_search_data(X, y, uniform_of(17), 200, 0L, integer())
    reference <- reference_forward_search(X, y, engine$start)
    expect_identical(engine$members, reference$members, info = name)
    expect_equal(engine$r_min, reference$r_min, tolerance = 1e-10, info = name)
    expect_equal(engine$residuals, reference$residuals, tolerance = 1e-10, info = name)
    null <- tarvenix:::engine_search_null(X, uniform_of(7), 0, 100, 2L, 200, 0L)
    rule_engine <- tarvenix:::search_rule(engine$r_min, null, nrow(X), ncol(X), 0.05)
    rule_reference <- tarvenix:::search_rule(reference$r_min, null, nrow(X), ncol(X), 0.05)
    expect_identical(rule_engine$signal, rule_reference$signal, info = name)
    expect_equal(rule_engine$p.value, rule_reference$p.value, info = name)
  }
})

test_that("the start is the p closest independent rows of a robust fit", {
  X <- cbind(1, c(1:20, 50))
  y <- c(2 * (1:20) + rnorm(20, sd = 0.1), 0)
  for (init in 0:1) {
    engine <- tarvenix:::engine_search_data(X, y, uniform_of(3), 1000, init, integer())
    expect_false(21L %in% engine$start)
    expect_equal(qr(X[engine$start, ])$rank, 2L)
  }
})

test_that("the LTS start is a plain-R FAST-LTS over every elemental subset", {
  # At most nsamp elemental subsets: the engine tries them all, in the
  # order of combn(), and no random choice is left.
  set.seed(12)
  cases <- list(
    line = list(X = cbind(1, c(1:16, 30, 31)), shift = c(17, 18)),
    plane = list(X = cbind(1, matrix(rnorm(28), 14)), shift = 1:3),
    leverage = list(X = cbind(1, c(rnorm(15), 8, 9), rnorm(17)), shift = 16:17))
  for (name in names(cases)) {
    X <- cases[[name]]$X
    y <- drop(X %*% rep(1, ncol(X))) + rnorm(nrow(X))
    y[cases[[name]]$shift] <- y[cases[[name]]$shift] - 12
    engine <- tarvenix:::engine_search_data(X, y, uniform_of(1), 1000, 0L, integer())
    reference <- reference_lts_start(X, y, 1000, t(combn(nrow(X), ncol(X))))
    expect_identical(engine$start, reference$start, info = name)
    expect_equal(engine$criterion, reference$criterion, tolerance = 1e-10, info = name)
    expect_identical(engine$nonsingular, as.numeric(choose(nrow(X), ncol(X))), info = name)
    # LMS: the smallest h-th squared residual of an elemental fit.
    h <- (nrow(X) + ncol(X) + 1) %/% 2
    lms <- min(apply(combn(nrow(X), ncol(X)), 2, function(rows) {
      beta <- solve(X[rows, , drop = FALSE], y[rows])
      sort(drop(y - X %*% beta)^2)[h]
    }))
    engine_lms <- tarvenix:::engine_search_data(X, y, uniform_of(1), 1000, 1L, integer())
    expect_equal(engine_lms$criterion, lms, tolerance = 1e-9, info = name)
  }
})

test_that("the LTS start reaches the same low criterion on hbk from any stream", {
  skip_if_not_installed("robustbase")
  data(hbk, package = "robustbase", envir = environment())
  X <- model.matrix(lm(Y ~ ., hbk))
  # Ranking raw elemental fits let the clean high-leverage rows 11-14 pull
  # some streams to a criterion about 7% higher; two C-steps on every
  # elemental subset leave only nearby local minima (within 0.3%).
  starts <- lapply(1:6, function(seed) {
    tarvenix:::engine_search_data(X, hbk$Y, uniform_of(seed), 500, 0L, integer())
  })
  criteria <- vapply(starts, `[[`, numeric(1), "criterion")
  expect_lt(max(criteria) / min(criteria), 1.005)
  for (start in starts) expect_false(any(start$start %in% 1:10))
})

test_that("seeded searches reproduce, and the decision follows the p-value", {
  fit <- lm(stack.loss ~ ., stackloss)
  first <- search_of(fit, seed = 9, nsim = 100, chunk_size = 40)
  again <- search_of(fit, seed = 9, nsim = 100, chunk_size = 40)
  expect_identical(first, again)
  set.seed(4)
  X <- model.matrix(fit)
  a <- tarvenix:::engine_search_null(X, uniform_of(1), 0, 50, 2L, 100, 1L)
  b <- tarvenix:::engine_search_null(X, uniform_of(1), 0, 50, 1L, 100, 1L)
  expect_identical(a[, ], b[, ])
  expect_false(identical(a[, ], tarvenix:::engine_search_null(X, uniform_of(3), 0, 50, 2L, 100,
                                                              1L)[, ]))
  expect_identical(first$p.value <= first$alpha, !is.na(first$signal))
  expect_identical(nrow(first$trajectory), first$n - first$p - 1L)
})

test_that("bad arguments and designs are refused before any random draw", {
  fit <- lm(stack.loss ~ ., stackloss)
  small <- lm(y ~ x, data.frame(x = 1:5, y = c(1, 3, 2, 5, 4)))
  cases <- list(
    list(quote(outlier_search(fit, alpha = 1.5)), "alpha"),
    list(quote(outlier_search(fit, nsim = 0)), "nsim"),
    list(quote(outlier_search(fit, nsim = 10)), "too small for alpha"),
    list(quote(outlier_search(fit, nsim_local = 10)), "nsim_local = 10 is too small"),
    list(quote(outlier_search(fit, nsim_local = 0)), "nsim_local"),
    list(quote(outlier_search(fit, nsamp = 2.5)), "nsamp"),
    list(quote(outlier_search(fit, init = "mm")), "init"),
    list(quote(outlier_search(small)), "2p \\+ 2"),
    list(quote(outlier_search(glm(cbind(am, 1 - am) ~ wt, binomial, mtcars))), "gaussian"))
  set.seed(1)
  before <- .Random.seed
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]])
    expect_identical(.Random.seed, before)
  }
  expect_error(outlier_search(fit, init = "mm"), class = "tarvenix_argument_error")
  expect_error(outlier_search(small), class = "tarvenix_design_error")
  # Fifteen levels of three rows: a random elemental subset of 15 rows covers
  # every level with probability about 4e-5.
  levels <- data.frame(g = factor(rep(1:15, each = 3)), y = sin(1:45))
  expect_error(outlier_search(lm(y ~ g, levels), nsim = 100, nsamp = 50, threads = 1),
               "singular", class = "tarvenix_design_error")
  expect_identical(.Random.seed, before)
})

test_that("print, summary, plot, tidy and glance describe the search", {
  # Two rows far off the line at the largest x.
  set.seed(3)
  x <- c(1:30, 60, 61)
  y <- 2 + 0.5 * x + rnorm(32)
  y[31:32] <- y[31:32] - 15
  search <- search_of(lm(y ~ x))
  expect_output(print(search), "signal: deciding m = 30 ")
  expect_output(print(search), "k = 2 outliers at level 0.05: 31, 32")
  expect_output(print(search), "upper confidence bound for the true p-value")
  expect_output(print(summary(search)), "robust start")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(search), search)
  expect_identical(plot(search, type = "residuals"), search)
  skip_if_not_installed("generics")
  tidied <- generics::tidy(search)
  expect_identical(tidied$index, 1:32)
  expect_identical(tidied$outlier, tidied$index %in% search$outliers)
  glanced <- generics::glance(search)
  expect_identical(glanced$n_outliers, length(search$outliers))
  expect_identical(glanced$n.outliers, glanced$n_outliers)
  expect_identical(glanced$signal, search$signal)
})

test_that("a search runs in blocks through the future plan, reproducibly", {
  skip_if_not_installed("future")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan))
  fit <- lm(stack.loss ~ ., stackloss)
  first <- search_of(fit, seed = 2, nsim = 100, chunk_size = 40, cluster = "future")
  again <- search_of(fit, seed = 2, nsim = 100, chunk_size = 40, cluster = "future")
  expect_identical(first, again)
  expect_false(anyNA(first$trajectory$q50))
  expect_identical(first$p.value <= first$alpha, !is.na(first$signal))
})

test_that("a search given null searches made elsewhere repeats the run that made them", {
  clean <- lm(y ~ x, data.frame(x = 1:30, y = qnorm(ppoints(30))[order(sin(1:30 * 7.3))]))
  planted <- lm(stack.loss ~ ., stackloss)
  for (fit in list(clean, planted)) {
    first <- search_of(fit, seed = 6, nsim = 100, chunk_size = 40)
    expect_s3_class(first$null.distribution, "search_null_sim")
    expect_identical(dim(first$null.distribution), c(100L, first$n - first$p - 1L))
    again <- search_of(fit, seed = 6, nsim = 5000, chunk_size = 40,
                       null = first$null.distribution)
    expect_identical(again$nsim, 100)
    # The refinement of a signal's outliers simulates anew (see the help).
    same <- c("signal", "p.value", "trajectory", "entered", "start", "null.distribution")
    expect_identical(again[same], first[same])
    if (is.na(first$signal)) expect_identical(again, first)
  }
  # simulate_search_null() simulates as the search does after its one draw
  # for the search on the data.
  set.seed(8)
  stats::runif(1)
  sample <- simulate_search_null(planted, nsim = 60, nsamp = 500, threads = 1,
                                 chunk_size = 40, progress = FALSE)
  own <- search_of(planted, seed = 8, nsim = 60, chunk_size = 40)
  expect_identical(sample, own$null.distribution)
  # The sample records the uniform that seeds its streams (the draw after
  # the search's) and the scheme of its streams.
  set.seed(8)
  origin <- stats::runif(2)[2]
  expect_identical(attributes(sample)[c("origin", "stream_scheme")],
                   list(origin = origin, stream_scheme = 2L))
  expect_true(attr(sample, "stream_block") >= 1)
  expect_output(print(sample), "60 searches of m = 5..20")
  joined <- c(sample, first$null.distribution)
  expect_identical(dim(joined), c(160L, 16L))
  expect_null(attr(joined, "origin"))
  expect_identical(attributes(joined)[c("stream_block", "stream_scheme")],
                   list(stream_block = attr(sample, "stream_block"), stream_scheme = 2L))
  pooled <- search_of(planted, nsim = 1, null = joined)
  expect_identical(pooled$nsim, 160)
  # A sample of the previous scheme still holds draws of the null law: the
  # search takes it, as the test does (only c() refuses it).
  older <- structure(sample, origin = NULL, stream_block = NULL, stream_scheme = NULL)
  expect_identical(search_of(planted, nsim = 1, null = older)[c("p.value", "signal")],
                   search_of(planted, nsim = 1, null = sample)[c("p.value", "signal")])
})

test_that("null searches of another design or other settings are refused before any draw", {
  fit <- lm(stack.loss ~ ., stackloss)
  set.seed(2)
  sample <- simulate_search_null(fit, nsim = 40, nsamp = 100, threads = 1, progress = FALSE)
  other <- lm(stack.loss ~ Air.Flow + Water.Temp, stackloss)
  cases <- list(
    list(quote(outlier_search(other, nsamp = 100, null = sample)), "another design"),
    list(quote(outlier_search(fit, nsamp = 200, null = sample)), "nsamp = 100"),
    list(quote(outlier_search(fit, nsamp = 100, init = "lms", null = sample)),
         "init = lts"),
    list(quote(outlier_search(fit, nsamp = 100, alpha = 0.01, null = sample)),
         "too small for alpha"),
    list(quote(outlier_search(fit, nsamp = 100, null = unclass(sample))), "simulate_search_null"),
    list(quote(c(sample, simulate_max_rstudent(fit, 10, threads = 1))), "simulate_search_null"),
    list(quote(c(sample, tarvenix:::search_null_sample(model.matrix(other), list(
      nsim = 2, threads = 1, chunk_size = 2, nsamp = 100, init = "lts",
      progress = FALSE, in_blocks = FALSE)))), "different designs"),
    list(quote(simulate_search_null(fit, nsim = 10, nsamp = 0)), "nsamp"),
    list(quote(simulate_search_null(cbind(1, 1:5))), "2p \\+ 2"))
  set.seed(1)
  before <- .Random.seed
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "tarvenix_error")
    if (!identical(case[[1]][[1]], as.name("c"))) expect_identical(.Random.seed, before)
    set.seed(1)
  }
})

test_that("the search is the same at every scale of the response", {
  set.seed(5)
  n <- 30
  x <- rnorm(n)
  e <- rnorm(n)
  e[3] <- 8
  run <- function(s) {
    y <- (1 + x + e) * s
    set.seed(1)
    outlier_search(lm(y ~ x), nsim = 40, nsamp = 50, threads = 1, progress = FALSE)
  }
  unscaled <- run(1)
  expect_identical(unname(unscaled$outliers), 3L)
  # Powers of two change no digit of the response, the others round it.
  scales <- data.frame(s = c(2^-1000, 1e-300, 1e-170, 1e-155, 1e-20, 1e20, 1e155, 1e170,
                             1e300, 2^990),
                       exact = c(TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE,
                                 FALSE, TRUE))
  for (i in seq_len(nrow(scales))) {
    s <- scales$s[i]
    scaled <- run(s)
    label <- paste("scale", format(s))
    tolerance <- if (scales$exact[i]) 0 else 1e-10
    expect_identical(scaled[c("outliers", "signal", "p.value", "entered")],
                     unscaled[c("outliers", "signal", "p.value", "entered")], label = label)
    expect_equal(scaled$trajectory, unscaled$trajectory, tolerance = tolerance, label = label)
    info <- attr(scaled, "search")
    expect_equal(info$residuals / s, attr(unscaled, "search")$residuals,
                 tolerance = tolerance, label = label)
    expect_equal(info$scale / s, attr(unscaled, "search")$scale, tolerance = tolerance,
                 label = label)
  }
})

test_that("steps with more than p rows fitted exactly are no evidence of outliers", {
  x <- rep(0:1, 15)
  tied <- rep(0, 30)
  tied[c(4, 9, 20, 25)] <- c(3, -2, 4, 5)
  set.seed(4)
  rounded <- round(x + rnorm(30, 0, 0.4))
  rounded[7] <- rounded[7] + 5
  exact <- 1 + 3 * x
  exact[3] <- 8
  # The rows that may be declared: those off the majority's fit.
  cases <- list(list(y = tied, allowed = c(4L, 9L, 20L, 25L)),
                list(y = rounded, allowed = 7L),
                list(y = exact, allowed = integer()))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in cases) {
    y <- case$y
    set.seed(1)
    expect_warning(
      search <- outlier_search(lm(y ~ x), nsim = 40, nsamp = 50, threads = 1,
                               progress = FALSE),
      "more than p rows of the subset are fitted exactly")
    expect_true(all(search$outliers %in% case$allowed))
    tied_steps <- attr(search, "search")$tied
    expect_true(any(tied_steps))
    if (!is.na(search$signal)) {
      expect_false(tied_steps[search$trajectory$m == search$signal])
    }
    expect_true(all(is.finite(search$trajectory$r_min[!tied_steps])))
    expect_output(print(search), "not counted: m = ")
    expect_output(print(summary(search)), "not counted: m = ")
    expect_identical(plot(search), search)
    expect_identical(plot(search, type = "residuals"), search)
    skip_if_not_installed("ggplot2")
    for (type in c("envelope", "residuals")) {
      expect_s3_class(ggplot2::ggplot_build(ggplot2::autoplot(search, type = type)),
                      "ggplot_built")
    }
  }
})

test_that("a design just above 2p + 2 rows gives a search refined where it can be", {
  designs <- data.frame(n = c(8L, 12L), columns = c(2L, 4L))
  for (i in seq_len(nrow(designs))) {
    n <- designs$n[i]
    set.seed(11)
    X <- matrix(rnorm(n * designs$columns[i]), n)
    y <- drop(X %*% rep(1, designs$columns[i])) + rnorm(n)
    y[1:2] <- y[1:2] + 50
    set.seed(1)
    search <- outlier_search(lm(y ~ X), nsim = 60, nsamp = 100, threads = 1,
                             progress = FALSE)
    p <- designs$columns[i] + 1L
    expect_false(is.na(search$signal))
    expect_lte(length(search$outliers), n - 2L * p - 1L)
    expect_true(all(search$outliers %in% 1:2))
    expect_output(print(search), sprintf("examined subsets of %d rows or more", 2L * p + 2L))
    expect_output(print(search), "at most 1 row could be declared")
  }
})

test_that("too few usable null searches are refused with a classed error", {
  set.seed(2)
  g <- factor(rep(1:6, each = 4))
  y <- rnorm(24)
  y[3] <- 9
  fit <- lm(y ~ g)
  set.seed(3)
  sample <- suppressWarnings(
    simulate_search_null(fit, nsim = 19, nsamp = 40, threads = 1, progress = FALSE))
  expect_true(anyNA(unclass(sample)))
  # Two outliers: the local test after the first one removed simulates on
  # the other 23 rows.
  two <- y
  two[10] <- -9
  pair <- lm(two ~ g)
  # The search's own null searches, those handed in, and those of a local
  # test of the refinement.
  cases <- list(
    list(seed = 3, call = quote(outlier_search(fit, nsim = 19, nsamp = 40, threads = 1)),
         message = "only 14 of the 19 null searches found", more = "or nsim\\."),
    list(seed = 3, call = quote(outlier_search(fit, nsamp = 40, threads = 1, null = sample)),
         message = "only 13 of the 19 null searches found", more = "or nsim\\."),
    list(seed = 3, call = quote(outlier_search(pair, nsim = 100, nsamp = 40, threads = 1,
                                               nsim_local = 26)),
         message = "of the 26 null searches on the subset of 23 rows",
         more = "or nsim_local\\."))
  for (case in cases) {
    set.seed(case$seed)
    before <- .Random.seed
    expect_error(suppressWarnings(eval(case$call)), case$message,
                 class = "tarvenix_argument_error")
    expect_error(suppressWarnings(eval(case$call)), "increase nsamp")
    expect_error(suppressWarnings(eval(case$call)), case$more)
    expect_identical(.Random.seed, before)
  }
  # With enough of them, the p-value is counted and printed over those used.
  set.seed(3)
  search <- suppressWarnings(outlier_search(fit, nsim = 60, nsamp = 40, threads = 1,
                                            progress = FALSE))
  usable <- attr(search, "search")$usable_nsim
  expect_lt(usable, 60)
  expect_gte(search$p.value, 1 / (usable + 1))
  expect_output(print(search), sprintf("from %d usable null searches", usable))
  if (search$p.value * (usable + 1) < 1.5) {
    expect_output(print(search), sprintf("1/%d ", usable + 1))
  }
})
