# outlier_scan(): what it finds, masking, its size under the null, its steps
# against refits by lm(), the simulated trajectories against a plain-R scan,
# the decision against the printed p-values, infinite statistics, truncation,
# reproducibility, tidy/glance, argument errors.

# A straight line with standard normal noise; `shift[i]` is added to the
# response of observation i (in units of the noise).
shifted_line <- function(seed, x, shift = numeric()) {
  set.seed(seed)
  data <- data.frame(x = x, row.names = sprintf("obs%02d", seq_along(x)))
  data$y <- 1 + 0.5 * data$x + stats::rnorm(length(x))
  data$y[as.integer(names(shift))] <- data$y[as.integer(names(shift))] + shift
  data
}

test_that("the scan finds the planted outliers, masked ones included, and none in clean data", {
  cases <- list(
    # Two gross outliers at the same x mask each other from the single test.
    list(name = "masked pair", data = shifted_line(7, c(1:20, 30, 30), c("21" = 12, "22" = 12)),
         max_outliers = 4, expected = c(21L, 22L), single_test_misses = TRUE),
    list(name = "three far apart", data = shifted_line(8, 1:40, c("5" = 8, "20" = -8, "33" = 8)),
         max_outliers = 5, expected = c(5L, 20L, 33L), single_test_misses = FALSE),
    list(name = "clean", data = shifted_line(9, 1:30),
         max_outliers = 5, expected = integer(), single_test_misses = TRUE)
  )
  for (case in cases) {
    fit <- lm(y ~ x, case$data)
    set.seed(1)
    single <- outlier_test(fit, nsim = 2000, threads = 2)
    expect_identical(single$p.value > 0.05, case$single_test_misses, info = case$name)
    for (calibration in c("closed", "scan")) {
      info <- paste(case$name, calibration)
      set.seed(1)
      scan <- outlier_scan(fit, max_outliers = case$max_outliers, nsim = 2000, threads = 2,
                           progress = FALSE, calibration = calibration)
      # Every planted outlier is found; the whole-scan rule may declare a
      # clean observation with three planted (swamping), the closed test
      # none, nor any in clean data.
      expect_true(all(case$expected %in% scan$outliers), info = info)
      if (calibration == "closed" || length(case$expected) < 3L) {
        expect_setequal(unname(scan$outliers), case$expected)
      }
      expect_identical(names(scan$outliers), rownames(case$data)[scan$outliers])
      expect_identical(nrow(scan$steps), as.integer(case$max_outliers))
      found <- length(scan$outliers)
      exceeds <- scan$steps$statistic > scan$steps$critical.value
      expect_true(all(scan$steps$p.value >= scan$steps$p.local), info = info)
      if (calibration == "scan") {
        # A step counts when its statistic exceeds its critical value,
        # exactly when its adjusted p-value is at most alpha.
        expect_identical(exceeds, scan$steps$p.value <= 0.05, info = info)
        if (found > 0L) expect_true(exceeds[found], info = info)
        expect_false(any(exceeds[-seq_len(found)]), info = info)
        # The scan's first step is the single test, on the same draws.
        expect_identical(scan$steps$p.local[1], single$p.value)
      } else {
        # A statistic beyond its critical value rejects the step's local
        # test whatever the later steps; the adjusted p-values never fall.
        expect_true(all(scan$steps$p.local[exceeds] <= 0.05), info = info)
        expect_identical(scan$steps$p.value, cummax(scan$steps$p.local), info = info)
      }
      expect_identical(scan$steps$statistic[1], unname(single$statistic))
      expect_identical(as.vector(scan$null.distribution[, 1]),
                       as.vector(unclass(single$null.distribution)), info = info)
    }
  }
  # The masked pair as the problem is usually told: the single test's largest
  # |t| is moderate, and once one of the pair is deleted the other is glaring.
  fit <- lm(y ~ x, cases[[1]]$data)
  set.seed(1)
  scan <- outlier_scan(fit, max_outliers = 2, nsim = 2000, threads = 2)
  expect_lt(scan$steps$statistic[1], 3)
  expect_gt(scan$steps$statistic[2], 6)
  expect_lt(scan$steps$p.value[2], 0.001)
})

test_that("each step is the refit without the observations found before, on that design's law", {
  data <- shifted_line(10, c(1:24, 35), c("3" = 6, "25" = 7, "14" = -5))
  data$w <- rep(c(1, 2, 0.5), length.out = 25)
  data$w[8] <- 0
  data$x[11] <- NA
  fits <- list(
    plain = lm(y ~ x, data, na.action = stats::na.exclude),
    weighted = lm(y ~ x, data, weights = w, na.action = stats::na.omit),
    offset = lm(y ~ x + offset(0.1 * x^2), data)
  )
  for (name in names(fits)) {
    fit <- fits[[name]]
    set.seed(2)
    scan <- outlier_scan(fit, max_outliers = 4, nsim = 300, threads = 2, chunk_size = 200,
                         calibration = "step")
    # The observation positions point into residuals(fit), whatever na.action.
    expect_identical(names(stats::residuals(fit))[scan$steps$index], scan$steps$observation,
                     info = name)
    # The steps' samples are kept as null.distributions, the whole scan's
    # trajectories (none here) as null.distribution.
    expect_true("null.distribution" %in% names(scan))
    expect_null(scan[["null.distribution"]])
    set.seed(2)
    for (i in 1:4) {
      deleted <- scan$steps$observation[seq_len(i - 1L)]
      refit <- update(fit, subset = !(rownames(data) %in% deleted))
      t <- stats::rstudent(refit)
      t <- t[is.finite(t)]
      expect_equal(scan$steps$statistic[i], max(abs(t)), tolerance = 1e-10, info = name)
      expect_identical(scan$steps$observation[i], names(t)[which.max(abs(t))], info = name)
      expect_identical(scan$steps$n[i], length(t), info = name)
      expect_identical(scan$steps$df.residual[i], refit$df.residual, info = name)
      # The law of each step is simulated for the refit's design, from R's
      # generator in turn.
      sim <- simulate_max_rstudent(refit, nsim = 300, threads = 2, chunk_size = 200)
      expect_identical(scan$null.distributions[[i]], sim, info = name)
      # The critical value is the 15th largest replicate (15 / 301 <= 0.05):
      # a statistic above it has a p-value of at most 15 / 301.
      expect_identical(scan$steps$critical.value[i], sort(sim, decreasing = TRUE)[15])
      expect_identical(scan$steps$p.value[i], (1 + sum(sim >= scan$steps$statistic[i])) / 301)
    }
  }
})

test_that("a deletion that leaves an observation fitted exactly is refitted as lm() would", {
  # Level "c" has two observations, one a gross outlier. Their residuals are
  # equal and opposite, so the scan may delete either; the other is then
  # fitted exactly by the level's own coefficient and takes no further part.
  set.seed(11)
  data <- data.frame(g = factor(c(rep(c("a", "b"), each = 12), "c", "c")),
                     x = c(1:12, 1:12, 5, 6))
  data$y <- data$x + stats::rnorm(26)
  data$y[25] <- data$y[25] + 15
  data$y[3] <- data$y[3] - 10
  fit <- lm(y ~ g + x, data)
  set.seed(3)
  scan <- outlier_scan(fit, max_outliers = 3, nsim = 500, threads = 2)
  expect_identical(length(scan$outliers), 2L)
  expect_true(3L %in% scan$outliers)
  at_c <- which(scan$steps$index %in% 25:26)
  expect_identical(length(at_c), 1L)
  expect_identical(scan$steps$n[at_c + 1L], scan$steps$n[at_c] - 2L)
  # One observation and one column fewer: the residual df still drop by one
  # per step.
  expect_identical(scan$steps$df.residual, 22L - 0:2)
  refit <- lm(y ~ g + x, data, subset = -scan$steps$index[1:2])
  t <- stats::rstudent(refit)
  expect_equal(scan$steps$statistic[3], max(abs(t[is.finite(t)])), tolerance = 1e-10)
})

test_that("a Gaussian glm is scanned as its lm; other families are refused", {
  set.seed(5)
  scans <- lapply(list(lm(dist ~ speed, cars), glm(dist ~ speed, gaussian, cars),
                       lm(dist ~ speed, cars, weights = rep(1:2, 25)),
                       glm(dist ~ speed, gaussian, cars, weights = rep(1:2, 25))),
                  function(fit) {
                    set.seed(5)
                    outlier_scan(fit, max_outliers = 3, nsim = 300, threads = 2)
                  })
  expect_equal(scans[[2]]$steps, scans[[1]]$steps, tolerance = 1e-12)
  expect_equal(scans[[4]]$steps, scans[[3]]$steps, tolerance = 1e-12)
  expect_error(outlier_scan(glm(dist ~ speed, poisson, cars)),
               "fit is a glm with the poisson family and log link; the test is for linear models",
               fixed = TRUE)
})

test_that("outlier_scan() dispatches as outlier_test(): lm and glm methods, a default that refuses", {
  fit <- lm(dist ~ speed, cars)
  # A glm subclass of another family is refused by its family, as by the test.
  negbin_like <- glm(dist ~ speed, poisson, cars)
  class(negbin_like) <- c("negbin", "glm", "lm")
  cases <- list(
    list(quote(outlier_scan(fit, foo = 1)), "argument",
         "unused arguments: \"foo\"; see the help page for the arguments."),
    list(quote(outlier_scan(fit, 2, 0.05, 100, 1, 100, FALSE, NULL, "scan", NULL, NULL, 9)),
         "argument", "unused arguments: 1 unnamed;"),
    list(quote(outlier_scan(negbin_like)), "fit", "a glm with the poisson family and log link"),
    list(quote(outlier_scan(cars)), "fit", "not an object of class data.frame"),
    list(quote(outlier_scan(MASS::rlm(dist ~ speed, cars))), "fit", "of class \"rlm\""))
  for (case in cases) {
    error <- tryCatch({ eval(case[[1]]); NULL }, error = identity)
    expect_identical(class(error), c(paste0("tarvenix_", case[[2]], "_error"),
                                     "tarvenix_error", "error", "condition"),
                     info = deparse(case[[1]]))
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE, info = deparse(case[[1]]))
    expect_identical(conditionCall(error)[[1]], as.name("outlier_scan"))
    # The same refusal from the test, which dispatches the same way.
    if (case[[2]] == "fit") {
      test_call <- case[[1]]
      test_call[[1]] <- as.name("outlier_test")
      expect_identical(conditionMessage(tryCatch(eval(test_call), error = identity)),
                       conditionMessage(error))
    }
  }
  set.seed(4)
  positional <- outlier_scan(fit, 2, 0.1, 200, 1)
  set.seed(4)
  named <- outlier_scan(fit, max_outliers = 2, alpha = 0.1, nsim = 200, threads = 1)
  expect_identical(positional[names(positional) != "data.name"],
                   named[names(named) != "data.name"])
  expect_identical(named$data.name, "fit")
})

test_that("an infinite statistic stops the scan with a warning and is never declared", {
  data <- data.frame(x = 1:12, y = 1 + 2 * (1:12))
  data$y[5] <- data$y[5] + 3
  for (calibration in c("closed", "scan", "step")) {
    set.seed(6)
    expect_warning(
      scan <- outlier_scan(lm(y ~ x, data), max_outliers = 3, nsim = 200, threads = 2,
                           calibration = calibration),
      "the scan stopped at step 1: its statistic is infinite because the other", fixed = TRUE)
    # The others fit observation 5 exactly: that is no evidence under the
    # normal model, so nothing is declared and the step has no p-value.
    expect_identical(scan$outliers, stats::setNames(integer(), character()))
    expect_identical(scan$steps$statistic, Inf)
    expect_identical(scan$steps$p.value, NA_real_)
    expect_false(scan$truncated)
    expect_match(capture.output(print(scan)), "^ +1 +5 +5 +Inf +[-0-9.Inf]+ +- +- *$",
                 all = FALSE)
    expect_identical(unlist(summary(scan)$steps[c("n", "df.residual")]),
                     c(n = 12L, df.residual = 10L))
    grDevices::pdf(NULL)
    expect_silent(plot(scan))
    expect_silent(plot(scan, step = 1))
    grDevices::dev.off()
  }
  # An infinite statistic at a later step: the steps before it stand.
  data <- data.frame(x = c(1:12, 30), y = c(1 + 2 * (1:12), 80))
  data$y[4] <- data$y[4] + 0.5
  set.seed(7)
  expect_warning(scan <- outlier_scan(lm(y ~ x, data), max_outliers = 4, nsim = 200,
                                      threads = 2),
                 "the scan stopped at step 2", fixed = TRUE)
  expect_identical(nrow(scan$steps), 2L)
  expect_identical(scan$steps$statistic[2], Inf)
  expect_true(is.finite(scan$steps$p.value[1]))
  expect_identical(length(scan$outliers), as.integer(scan$steps$p.value[1] <= 0.05))
})

test_that("under the null the scan declares outliers at most as often as its level", {
  skip_if_measurement_in_flavour()
  # Small designs where the per-step calibration declares an outlier in
  # about 16% (line) and 10% (pairs) of clean samples with max_outliers = 5,
  # and so fails the bound below; the closed test (the default) does not.
  # nsim = 99 makes the first local test's level exactly 5 / 100.
  designs <- list(
    line = list(data = data.frame(x = 1:10), formula = y ~ x),
    pairs = list(data = data.frame(g = factor(rep(1:8, each = 2))), formula = y ~ g)
  )
  set.seed(12)
  declared <- vapply(designs, function(design) {
    mean(vapply(1:300, function(i) {
      data <- design$data
      data$y <- stats::rnorm(nrow(data))
      scan <- outlier_scan(lm(design$formula, data), max_outliers = 5, nsim = 99,
                           threads = 1, progress = FALSE)
      length(scan$outliers) > 0L
    }, logical(1)))
  }, numeric(1))
  # 300 samples each: standard error about 0.013 at 0.05, so 0.095 is 3.5
  # standard errors above the level and far below 0.16.
  expect_true(all(declared < 0.095), info = paste(names(declared), declared, collapse = " "))
  expect_gt(mean(declared), 0.02)
})

test_that("the decision always agrees with the printed p-values", {
  fit <- lm(dist ~ speed, cars)
  # 59 is the smallest nsim taken with max_outliers = 3: a step no simulated
  # statistic reaches then has an adjusted p-value of at most 3 / 60 = alpha.
  for (nsim in c(59, 92, 99)) {
    for (seed in 1:20) {
      set.seed(seed)
      scan <- outlier_scan(fit, max_outliers = 3, nsim = nsim, threads = 1, progress = FALSE)
      printed <- capture.output(print(scan))
      rows <- grep("^ +[123] +[0-9]+ +[0-9]+ ", printed, value = TRUE)
      fields <- strsplit(trimws(rows), " +")
      shown_p <- vapply(fields, function(f) {
        value <- f[6]
        if (startsWith(value, "<=")) 1 / (nsim + 1) else as.numeric(value)
      }, numeric(1))
      marked <- vapply(fields, function(f) f[length(f)] == "*", logical(1))
      info <- sprintf("nsim %d, seed %d", nsim, seed)
      # Printed to their Monte-Carlo precision, on the same side of alpha.
      expect_equal(shown_p, scan$steps$p.value, tolerance = 0.5, info = info)
      expect_identical(shown_p <= 0.05, scan$steps$p.value <= 0.05, info = info)
      last <- max(c(0L, which(shown_p <= 0.05)))
      expect_identical(length(scan$outliers), last, info = info)
      expect_identical(marked, seq_along(marked) <= last, info = info)
      expect_identical(generics::tidy(scan)$outlier, seq_along(marked) <= last, info = info)
      expect_identical(generics::glance(scan)$n_outliers, last, info = info)
      expect_identical(generics::glance(scan)$p.value <= 0.05, last > 0L, info = info)
    }
  }
  # Rounding to the Monte-Carlo precision never crosses alpha.
  cases <- list(list(p = 5 / 93, nsim = 92, text = "0.054"),
                list(p = 4 / 93, nsim = 92, text = "0.04"),
                list(p = 0.35, nsim = 19, text = "0.3"),
                list(p = 0.0504, nsim = 9999, text = "0.0504"),
                list(p = 0.10, nsim = 19, text = "0.10"),
                list(p = 0.05, nsim = 19, text = "<= 1/20"),
                list(p = 1 / 100, nsim = 99, text = "<= 1/100"))
  for (case in cases) {
    expect_identical(tarvenix:::format_decided_p(case$p, case$nsim, 0.05), case$text)
  }
  # The example where the per-step scan declared 2 outliers with printed
  # p-values 0.16 and 0.06.
  set.seed(4)
  scan <- outlier_scan(fit, max_outliers = 3, nsim = 99, calibration = "step", progress = FALSE)
  expect_identical(length(scan$outliers), max(c(0L, which(scan$steps$p.value <= 0.05))))
})

test_that("max_outliers = 1 is the single test: statistic, p-value, decision and seed", {
  fits <- list(cars = lm(dist ~ speed, cars), stackloss = lm(stack.loss ~ ., stackloss),
               weighted = lm(dist ~ speed, cars, weights = rep(1:2, 25)))
  settings <- list(list(nsim = 19, chunk_size = 10000), list(nsim = 99, chunk_size = 10000),
                   list(nsim = 2000, chunk_size = 700))
  for (name in names(fits)) {
    for (setting in settings) {
      set.seed(30)
      scan <- outlier_scan(fits[[name]], max_outliers = 1, nsim = setting$nsim, threads = 2,
                           chunk_size = setting$chunk_size, progress = FALSE)
      after_scan <- .Random.seed
      set.seed(30)
      single <- outlier_test(fits[[name]], nsim = setting$nsim, threads = 2,
                             chunk_size = setting$chunk_size, progress = FALSE)
      info <- paste(name, setting$nsim)
      expect_identical(.Random.seed, after_scan, info = info)
      expect_identical(scan$steps$statistic, unname(single$statistic), info = info)
      expect_identical(scan$steps$p.value, single$p.value, info = info)
      expect_identical(scan$steps$p.local, single$p.value, info = info)
      expect_identical(length(scan$outliers) == 1L, single$p.value <= 0.05, info = info)
      expect_identical(scan$steps$index, single$index, info = info)
      expect_identical(as.vector(scan$null.distribution),
                       as.vector(unclass(single$null.distribution)), info = info)
    }
  }
})

# The scan of a plain-R refit: lm.fit() drops the columns that lose their
# information (qr tol 1e-7), rows with leverage above 1 - 1e-8 are dropped,
# and the largest |t| is deleted at each step.
plain_scan_trajectory <- function(X, y, steps) {
  rows <- seq_len(nrow(X))
  out <- numeric(steps)
  for (j in seq_len(steps)) {
    repeat {
      fit <- stats::lm.fit(X[rows, , drop = FALSE], y[rows])
      h <- rowSums(qr.Q(fit$qr)[, seq_len(fit$rank), drop = FALSE]^2)
      exact <- h > 1 - 1e-8
      if (!any(exact)) break
      rows <- rows[!exact]
    }
    e <- fit$residuals
    df <- length(rows) - fit$rank
    t <- e / sqrt((sum(e^2) - e^2 / (1 - h)) / (df - 1) * (1 - h))
    at <- which.max(abs(t))
    out[j] <- abs(t[at])
    rows <- rows[-at]
  }
  out
}

# Designs whose refits drop columns or exactly fitted rows.
degenerate_designs <- list(
  line = cbind(1, 1:10),
  # Deleting one of a pair leaves the other fitted exactly, then its
  # level's column without information.
  pairs = stats::model.matrix(~ factor(rep(1:8, each = 2))),
  groups_and_pair = stats::model.matrix(~ factor(c(rep(1:3, each = 5), 4, 4)) + I(1:17)),
  leverage = cbind(1, c(1:12, 40)),
  # Two indicators that coincide once row 3 is deleted.
  nested = cbind(1, 1:12, c(1, 1, 1, rep(0, 9)), c(1, 1, rep(0, 3), 1, rep(0, 6)))
)

# The engine's trajectories of `nsim` replicates on one thread for the design
# X, up to 5 steps, and each replicate's normal draws (the reference stream:
# the first stream block's, that of member 0 of the registered routine).
engine_scan_draws <- function(X, seed, nsim) {
  steps <- min(5L, nrow(X) - ncol(X) - 1L)
  set.seed(seed)
  uniforms <- runif(1)
  set.seed(seed)
  stream <- ref_stream(ref_thread_seeds(1), 0)
  trajectories <- tarvenix:::engine_scan(X, uniforms, 0, nsim, 1L, steps)
  list(trajectories = trajectories[, , drop = FALSE], steps = steps,
       y = lapply(seq_len(nsim), function(r) ref_normals(stream, nrow(X))))
}

test_that("the simulated trajectories are the plain-R scan of the engine's normal draws", {
  for (name in names(degenerate_designs)) {
    X <- degenerate_designs[[name]]
    draws <- engine_scan_draws(X, 31, 40)
    expected <- t(vapply(draws$y, function(y) plain_scan_trajectory(X, y, draws$steps),
                         numeric(draws$steps)))
    expect_equal(draws$trajectories, expected, tolerance = 1e-10, info = name)
  }
  # With two threads, the first column is the single statistic's sample.
  X <- degenerate_designs$groups_and_pair
  set.seed(32)
  uniform <- runif(1)
  expect_identical(tarvenix:::engine_scan(X, uniform, 0, 3333, 2L, 4L)[, 1],
                   as.numeric(tarvenix:::engine_statistic(X, uniform, 0, 3333, 2L)))
})

test_that("the scan of the data and the simulated scan refit by the same rule", {
  # The engine's normal draws of one replicate, scanned as data: the steps'
  # statistics, and so the columns and rows each refit kept, are the engine's.
  for (name in names(degenerate_designs)) {
    X <- degenerate_designs[[name]]
    draws <- engine_scan_draws(X, 35, 3)
    for (r in 1:3) {
      y <- draws$y[[r]]
      data <- list(X = X, response = y, rstudent = tarvenix:::studentized(X, y),
                   names = as.character(seq_len(nrow(X))), positions = seq_len(nrow(X)))
      scanned <- suppressWarnings(tarvenix:::scan_steps(data, draws$steps))
      expect_equal(scanned$statistic, draws$trajectories[r, seq_len(nrow(scanned))],
                   tolerance = 1e-10, info = sprintf("%s, replicate %d", name, r))
    }
  }
})

test_that("truncated says when the last step examined counts", {
  fit <- lm(y ~ x, shifted_line(7, c(1:20, 30, 30), c("21" = 12, "22" = 12)))
  for (case in list(list(max_outliers = 2, truncated = TRUE),
                    list(max_outliers = 3, truncated = FALSE))) {
    set.seed(33)
    scan <- outlier_scan(fit, max_outliers = case$max_outliers, nsim = 500, threads = 2)
    expect_identical(scan$truncated, case$truncated)
    expect_identical(generics::glance(scan)$truncated, case$truncated)
    expect_identical(any(grepl("The last step was significant: raise max_outliers to look further.",
                               capture.output(print(scan)), fixed = TRUE)), case$truncated)
  }
})

test_that("a scan that fails part-way puts R's generator back", {
  fit <- lm(dist ~ speed, cars)
  for (calibration in c("scan", "step")) {
    set.seed(34)
    before <- .Random.seed
    # Stopped by the time limit between two chunks, after some seeds were drawn.
    setTimeLimit(elapsed = 0.3, transient = TRUE)
    failed <- tryCatch(
      outlier_scan(fit, max_outliers = 3, nsim = 2e6, chunk_size = 1000, threads = 1,
                   progress = FALSE, calibration = calibration),
      error = function(e) e)
    setTimeLimit()
    expect_s3_class(failed, "error")
    expect_identical(.Random.seed, before, info = calibration)
  }
})

test_that("set.seed() reproduces a scan; another seed gives other draws", {
  fit <- lm(stack.loss ~ ., stackloss)
  set.seed(4)
  a <- outlier_scan(fit, max_outliers = 3, nsim = 500, threads = 2)
  set.seed(4)
  b <- outlier_scan(fit, max_outliers = 3, nsim = 500, threads = 2)
  set.seed(5)
  c <- outlier_scan(fit, max_outliers = 3, nsim = 500, threads = 2)
  expect_identical(a, b)
  expect_identical(a$steps$statistic, c$steps$statistic)
  expect_false(identical(a$null.distribution, c$null.distribution))
})

test_that("tidy() gives the steps with the outlier flag and glance() one row", {
  fit <- lm(y ~ x, shifted_line(7, c(1:20, 30, 30), c("21" = 12, "22" = 12)))
  set.seed(6)
  scan <- outlier_scan(fit, max_outliers = 3, nsim = 500, threads = 2)
  tidied <- as.data.frame(generics::tidy(scan))
  expect_identical(names(tidied), c("step", "observation", "index", "statistic",
                                    "critical.value", "p.value", "p.local", "p.bonferroni", "n",
                                    "df.residual", "outlier"))
  expect_identical(tidied$outlier, c(TRUE, TRUE, FALSE))
  expect_identical(tidied[names(scan$steps)], scan$steps)
  glanced <- as.data.frame(generics::glance(scan))
  expect_identical(names(glanced), c("n_outliers", "max_outliers", "truncated", "alpha",
                                     "calibration", "statistic", "p.value", "nsim", "n",
                                     "df.residual", "method", "n.outliers", "max.outliers"))
  expect_identical(nrow(glanced), 1L)
  expect_identical(glanced$n_outliers, 2L)
  expect_identical(glanced[c("n.outliers", "max.outliers")],
                   glanced[c("n_outliers", "max_outliers")], ignore_attr = TRUE)
  expect_identical(glanced$df.residual, 20L)
  expect_identical(glanced$p.value, min(scan$steps$p.value))
})

test_that("print lists the steps and marks the outliers; plot draws the steps or one law", {
  fit <- lm(y ~ x, shifted_line(7, c(1:20, 30, 30), c("21" = 12, "22" = 12)))
  set.seed(6)
  scan <- outlier_scan(fit, max_outliers = 3, nsim = 500, threads = 2)
  printed <- capture.output(returned <- withVisible(print(scan)))
  expect_false(returned$visible)
  expect_identical(printed[2], "\tGeneralized ESD outlier scan, a closed test step by step down")
  expect_identical(printed[4], "data:  fit")
  expect_identical(printed[5], "2 outliers at level 0.05, looking for at most 3: obs21, obs22")
  expect_match(printed, "^ +1 +obs2[12] +2[12] .*\\*$", all = FALSE)
  expect_match(printed, "^ +3 +obs[0-9]+ .*[0-9] *$", all = FALSE)
  expect_match(paste(printed, collapse = " "), paste(
    "Closed test: step j's p.local tests \"at most j - 1 outliers\" by the smallest",
    "Bonferroni-t p-value of steps j onwards against 500 replicates"), fixed = TRUE)

  set.seed(6)
  clean <- outlier_scan(lm(y ~ x, shifted_line(9, 1:30)), max_outliers = 2, nsim = 200)
  expect_match(capture.output(print(clean))[5], "^no outliers at level 0.05, looking for at most 2$")

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(withVisible(plot(scan)), list(value = scan, visible = FALSE))
  expect_identical(withVisible(plot(scan, step = 2)), list(value = scan, visible = FALSE))
  expect_error(plot(scan, step = 4), "step must be a single whole number from 1 to 3, not 4.",
               fixed = TRUE)
})

test_that("outlier_scan() rejects bad arguments before any random draw", {
  data <- shifted_line(13, 1:10)
  fit <- lm(y ~ x, data)
  cases <- list(
    list(quote(outlier_scan(data)),
         "fit must be a linear model fitted by lm(), not an object of class data.frame."),
    list(quote(outlier_scan(fit, max_outliers = 0)),
         "max_outliers must be a single whole number from 1 to 4294967295, not 0."),
    list(quote(outlier_scan(fit, max_outliers = 2.5)),
         "max_outliers must be a single whole number from 1 to 4294967295, not 2.5."),
    list(quote(outlier_scan(fit, max_outliers = 8)),
         "max_outliers must be at most n - p - 1 = 7 for this fit, not 8:"),
    list(quote(outlier_scan(fit, alpha = 1)),
         "alpha must be a single number strictly between 0 and 1, not 1."),
    list(quote(outlier_scan(fit, alpha = c(0.1, 0.05))),
         "alpha must be a single number strictly between 0 and 1, not a double vector of length 2."),
    list(quote(outlier_scan(fit, nsim = 0)),
         "nsim must be a single whole number from 1 to 2147483647, not 0."),
    list(quote(outlier_scan(fit, threads = 0)),
         "threads must be a single whole number from 1 to 1024, not 0."),
    list(quote(outlier_scan(fit, progress = NA)), "progress must be TRUE or FALSE, not NA."),
    list(quote(outlier_scan(lm(y ~ x, data.frame(x = 1:8, y = 2 * (1:8) + 1)))),
         "fit is an essentially perfect fit")
  )
  set.seed(14)
  for (case in cases) {
    before <- get(".Random.seed", envir = globalenv())
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
    expect_identical(get(".Random.seed", envir = globalenv()), before)
  }
})

test_that("in blocks, a 2-worker cluster and plan(sequential) give the local block run", {
  skip_if_not_installed("future")
  fit <- lm(stack.loss ~ ., stackloss)
  scan_with <- function(...) {
    set.seed(21)
    outlier_scan(fit, max_outliers = 3, nsim = 700, threads = 1, block_size = 300,
                 progress = FALSE, ...)
  }
  local <- scan_with()
  workers <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(workers))
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  runs <- list(cluster = scan_with(cluster = workers), future = scan_with(cluster = "future"))
  # Each ran where it was sent.
  expect_identical(vapply(c(list(local = local), runs),
                          function(run) attr(run$null.distribution, "workers"), 0L),
                   c(local = 0L, cluster = 2L, future = 1L))
  # Each step's own sample, with calibration = "step", likewise.
  expect_identical(scan_with(cluster = workers, calibration = "step")$steps,
                   scan_with(calibration = "step")$steps)
  for (name in names(runs)) {
    other <- runs[[name]]
    expect_identical(dim(other$null.distribution), c(700L, 3L), info = name)
    expect_identical(as.vector(other$null.distribution), as.vector(local$null.distribution),
                     info = name)
    expect_identical(other$steps, local$steps, info = name)
    expect_identical(other$outliers, local$outliers, info = name)
    expect_identical(attr(other$null.distribution, "block_size"), 300, info = name)
  }
  # The blocks take the streams of the single statistic's blocks: step 1 is
  # the block run of simulate_max_rstudent() after the same seed.
  set.seed(21)
  single <- simulate_max_rstudent(fit, nsim = 700, threads = 1, block_size = 300)
  expect_identical(local$null.distribution[, 1], as.vector(single))
  # ... and those of the run in chunks.
  set.seed(21)
  chunked <- outlier_scan(fit, max_outliers = 3, nsim = 700, threads = 1, progress = FALSE)
  expect_identical(as.vector(chunked$null.distribution), as.vector(local$null.distribution))
})

test_that("without cluster and block_size the scan runs in chunks, as scan_trajectories()", {
  fit <- lm(stack.loss ~ ., stackloss)
  set.seed(22)
  scan <- outlier_scan(fit, max_outliers = 3, nsim = 900, threads = 2, chunk_size = 400,
                       progress = FALSE)
  X <- tarvenix:::checked_fit(fit, NULL)$X
  set.seed(22)
  run <- tarvenix:::checked_run(900, 2L, 400, FALSE, NULL, NULL, least_nsim = 1)
  direct <- tarvenix:::scan_trajectories(X, 3, run, NULL)
  expect_identical(scan$null.distribution, direct)
  expect_identical(attr(scan$null.distribution, "chunk_size"), 400)
  # Step 1 is the chunked sample of the single statistic.
  set.seed(22)
  single <- simulate_max_rstudent(fit, nsim = 900, threads = 2, chunk_size = 400)
  expect_identical(scan$null.distribution[, 1], as.vector(single))
})

test_that("null = trajectories made earlier for the design replaces the simulation", {
  fit <- lm(stack.loss ~ ., stackloss)
  set.seed(23)
  three <- outlier_scan(fit, max_outliers = 3, nsim = 600, threads = 1, progress = FALSE,
                        calibration = "scan")
  set.seed(23)
  two <- outlier_scan(fit, max_outliers = 2, nsim = 600, threads = 1, progress = FALSE,
                      calibration = "scan")
  # A trajectory's first steps do not depend on how many steps are simulated.
  expect_identical(unclass(two$null.distribution)[, 1:2],
                   unclass(three$null.distribution)[, 1:2])
  before <- .Random.seed
  handed <- outlier_scan(fit, max_outliers = 2, alpha = 0.1, nsim = 5,
                         null = three$null.distribution, calibration = "scan")
  expect_identical(.Random.seed, before)
  set.seed(23)
  direct <- outlier_scan(fit, max_outliers = 2, alpha = 0.1, nsim = 600, threads = 1,
                         progress = FALSE, calibration = "scan")
  expect_identical(handed$steps, direct$steps)
  expect_identical(handed$nsim, 600)
  # The closed test's first local test is the whole scan's trajectories: the
  # ones handed in, or those it simulates; the later local tests depend on
  # the data's deletions and are simulated, as many trajectories as null
  # holds, from the next draw.
  set.seed(23)
  closed_direct <- outlier_scan(fit, max_outliers = 2, alpha = 0.1, nsim = 600, threads = 1,
                                progress = FALSE)
  expect_identical(closed_direct$null.distribution, two$null.distribution)
  set.seed(23)
  runif(1)
  closed_handed <- outlier_scan(fit, max_outliers = 2, alpha = 0.1, nsim = 5, threads = 1,
                                null = two$null.distribution, progress = FALSE)
  expect_identical(closed_handed$steps, closed_direct$steps)
  expect_identical(closed_handed$null.distributions, closed_direct$null.distributions)
  before <- .Random.seed
  single <- outlier_scan(fit, max_outliers = 1, alpha = 0.1, nsim = 5,
                         null = two$null.distribution)
  expect_identical(.Random.seed, before)
  expect_identical(single$steps$p.value,
                   mean(c(TRUE, two$null.distribution[, 1] >= single$steps$statistic)))

  other <- lm(stack.loss ~ Air.Flow, stackloss)
  cases <- list(
    list(quote(outlier_scan(other, max_outliers = 2, null = three$null.distribution)),
         "null was simulated for another design (n = 21, p = 4) than the fit's (n = 21, p = 2"),
    list(quote(outlier_scan(fit, max_outliers = 4, null = three$null.distribution)),
         "null holds trajectories of 3 steps, fewer than max_outliers = 4"),
    list(quote(outlier_scan(fit, null = simulate_max_rstudent(fit, nsim = 10))),
         "null must be a sample made by outlier_scan()$null.distribution, not an object of class max_rstudent_sim."),
    list(quote(outlier_scan(fit, calibration = "step", null = three$null.distribution)),
         "null is taken by calibration = \"closed\" or \"scan\" only"),
    list(quote(outlier_scan(fit, chunk_size = 0)),
         "chunk_size must be a single whole number from 1 to 4294967295, not 0."),
    list(quote(outlier_scan(fit, block_size = 0)),
         "block_size must be a single whole number from 1 to 4294967295, not 0."),
    list(quote(outlier_scan(fit, cluster = "cluster")),
         "cluster must be NULL, a cluster made by the parallel package or the string \"future\"")
  )
  for (case in cases) {
    before <- get(".Random.seed", envir = globalenv())
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "tarvenix_error",
                 info = deparse(case[[1]]))
    expect_identical(get(".Random.seed", envir = globalenv()), before)
  }
})

test_that("summary() states the rule and the level each step is held to", {
  fit <- lm(y ~ x, shifted_line(7, c(1:20, 30, 30), c("21" = 12, "22" = 12)))
  for (calibration in c("closed", "scan", "step")) {
    set.seed(8)
    scan <- outlier_scan(fit, max_outliers = 3, nsim = 400, threads = 1, progress = FALSE,
                         calibration = calibration)
    summarised <- summary(scan)
    held <- if (calibration == "scan") scan$level else 0.05
    expect_equal(summarised$steps$bonferroni,
                 stats::qt(1 - held / (2 * scan$steps$n), scan$steps$df.residual - 1),
                 info = calibration)
    printed <- paste(capture.output(print(summarised)), collapse = " ")
    if (calibration == "scan") {
      gamma <- format(scan$level, digits = 3L)
      expect_lt(scan$level, 0.05)
      expect_match(printed, sprintf(
        "400 simulated trajectories of the whole scan; level 0.05 (each step at the common level gamma = %s)",
        gamma), fixed = TRUE)
      expect_match(printed, sprintf("Bonferroni bound of each step at the common level gamma = %s.",
                                    gamma), fixed = TRUE)
      expect_match(printed, "Whole-scan rule: a step counts when its own p-value (p.local) is at most", fixed = TRUE)
      expect_false(grepl("per step", printed, fixed = TRUE))
    } else if (calibration == "closed") {
      expect_match(printed, "400 simulated trajectories per local test; level 0.05, at most 3",
                   fixed = TRUE)
      expect_match(printed, "Bonferroni bound of each step at level alpha = 0.05.", fixed = TRUE)
      expect_match(printed, "Closed test, step by step down: step j's local test (p.local)",
                   fixed = TRUE)
      expect_false(grepl("gamma", printed, fixed = TRUE))
    } else {
      expect_match(printed, "400 replicates per step; level 0.05, at most 3", fixed = TRUE)
      expect_match(printed, "Bonferroni bound of each step at level alpha = 0.05.", fixed = TRUE)
      expect_match(printed, "Step rule: each step is calibrated on its own reduced design", fixed = TRUE)
      expect_false(grepl("gamma", printed, fixed = TRUE))
    }
  }
})

test_that("a scan whose cluster loses a worker names the blocks and reruns whole", {
  fit <- lm(stack.loss ~ ., stackloss)
  scan_on <- function(cluster) {
    outlier_scan(fit, max_outliers = 2, nsim = 1000, threads = 1, block_size = 200,
                 cluster = cluster, progress = FALSE)
  }
  doomed <- parallel::makePSOCKcluster(2)
  on.exit(close_cluster(doomed), add = TRUE)
  # Worker 2 quits at its second block, block 4 of 5.
  quit_at_second_block(doomed[2])
  set.seed(24)
  before <- .Random.seed
  error <- tryCatch(scan_on(doomed), error = identity)
  expect_s3_class(error, "tarvenix_missing_blocks_error")
  expect_identical(error$missing, as.numeric(3:5))
  expect_match(conditionMessage(error), "block(s) 3:5 of the run were not computed.",
               fixed = TRUE)
  expect_match(conditionMessage(error), "The scan needs every block", fixed = TRUE)
  expect_false(grepl("blocks =", conditionMessage(error), fixed = TRUE))
  expect_identical(.Random.seed, before)
  # The same call again, here, gives the scan the cluster would have given.
  rerun <- scan_on(NULL)
  set.seed(24)
  expect_identical(rerun, scan_on(NULL))
  expect_identical(dim(rerun$null.distribution), c(1000L, 2L))
})

test_that("a scan too short to declare a step no simulated statistic reaches is refused up front", {
  # Two gross outliers, each beyond every simulated statistic of its step.
  set.seed(3)
  x <- 1:30
  y <- 1 + x + stats::rnorm(30)
  y[c(4, 20)] <- y[c(4, 20)] + c(30, -30)
  fit <- lm(y ~ x)
  set.seed(5)
  made <- outlier_scan(fit, max_outliers = 3, nsim = 100, threads = 1,
                       progress = FALSE)$null.distribution
  # The first trajectories, as a scan with that nsim would have kept them.
  first_trajectories <- function(count) {
    few <- made[seq_len(count), ]
    attributes(few) <- c(list(dim = c(count, 3L)),
                         replace(attributes(made), "nsim", count)[
                           setdiff(names(attributes(made)), "dim")])
    few
  }
  few <- first_trajectories(50L)
  whole <- "the whole-scan calibration adjusts each step's p-value for the max_outliers steps"
  closed <- "the closed test's first local test has a Monte-Carlo p-value of at least 1/(nsim + 1)"
  cases <- list(
    list(quote(outlier_scan(fit, nsim = 60, calibration = "scan")),
         c("nsim = 60 is too small for alpha = 0.05 and max_outliers = 5:", whole,
           "only when 5/(nsim + 1) <= alpha. Use nsim >= 99.")),
    list(quote(outlier_scan(fit, nsim = 19, calibration = "scan")), "Use nsim >= 99."),
    list(quote(outlier_scan(fit, nsim = 1000, alpha = 1e-300, calibration = "scan")),
         c("nsim = 1000 is too small for alpha = 1e-300 and max_outliers = 5",
           "No nsim the scan takes (at most 2147483647) is enough: use alpha >= 2.33e-09 or a smaller max_outliers.")),
    list(quote(outlier_scan(fit, max_outliers = 2, alpha = 0.1, nsim = 18, calibration = "scan")),
         "only when 2/(nsim + 1) <= alpha. Use nsim >= 19."),
    list(quote(outlier_scan(fit, nsim = 18)),
         c("nsim = 18 is too small for alpha = 0.05:", closed, "Use nsim >= 19.")),
    list(quote(outlier_scan(fit, nsim = 1000, alpha = 1e-300)),
         c("nsim = 1000 is too small for alpha = 1e-300:",
           "No nsim the scan takes (at most 2147483647) is enough: use alpha >= 4.66e-10.")),
    list(quote(outlier_scan(fit, max_outliers = 3, nsim = 200, alpha = 0.001)),
         c(closed, "Use nsim >= 999.")),
    list(quote(outlier_scan(fit, calibration = "step", nsim = 18)),
         c("nsim = 18 is too small for alpha = 0.05: with calibration = \"step\"",
           "so it could never be at most alpha. Use nsim >= 19.")),
    list(quote(outlier_scan(fit, max_outliers = 3, null = few, calibration = "scan")),
         c("null's 50 trajectories are too few for alpha = 0.05 and max_outliers = 3:",
           "Hand in at least 59 trajectories.")),
    list(quote(outlier_scan(fit, max_outliers = 3, null = first_trajectories(18L))),
         c("null's 18 trajectories are too few for alpha = 0.05:",
           "Hand in at least 19 trajectories."))
  )
  set.seed(6)
  for (case in cases) {
    before <- .Random.seed
    error <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(error, "tarvenix_argument_error")
    for (part in case[[2]]) {
      expect_match(conditionMessage(error), part, fixed = TRUE, info = deparse(case[[1]]))
    }
    expect_identical(.Random.seed, before, info = deparse(case[[1]]))
  }
  # At the smallest nsim taken, both outliers count whatever the other steps.
  set.seed(1)
  scan <- outlier_scan(fit, nsim = 99, threads = 1, progress = FALSE, calibration = "scan")
  expect_identical(unname(scan$outliers), c(20L, 4L))
  set.seed(1)
  scan <- outlier_scan(fit, nsim = 19, threads = 1, progress = FALSE)
  expect_identical(unname(scan$outliers), c(20L, 4L))
  set.seed(1)
  expect_identical(length(outlier_scan(fit, calibration = "step", nsim = 19, threads = 1,
                                       progress = FALSE)$outliers), 2L)
})

test_that("summary() states the level the print states, 0 included", {
  # Clean lines; with nsim = 99 and max_outliers = 5 the common level is 0
  # when the five steps' largest simulated statistics lie in five
  # trajectories, none reached by the data.
  levels <- vapply(1:12, function(seed) {
    fit <- lm(y ~ x, shifted_line(seed, 1:15))
    set.seed(seed)
    scan <- outlier_scan(fit, nsim = 99, threads = 1, progress = FALSE, calibration = "scan")
    printed <- paste(capture.output(print(scan)), collapse = " ")
    summarised <- paste(capture.output(print(summary(scan))), collapse = " ")
    gamma <- format(signif(scan$level, 3L))
    expect_match(printed, sprintf("at most the common level %s,", gamma), fixed = TRUE)
    expect_match(summarised, sprintf("each step at the common level gamma = %s)", gamma),
                 fixed = TRUE)
    expect_identical(summary(scan)$level, scan$level)
    if (scan$level == 0) {
      expect_match(printed, "The level is 0 because each step's largest simulated statistic",
                   fixed = TRUE)
      expect_length(scan$outliers, 0L)
    }
    scan$level
  }, numeric(1))
  expect_true(any(levels == 0) && any(levels > 0))
})

test_that("the whole scan's trajectories record their streams as every sample does", {
  fit <- lm(stack.loss ~ ., stackloss)
  set.seed(4)
  scan <- outlier_scan(fit, nsim = 199, max_outliers = 3, threads = 1, progress = FALSE)
  trajectories <- scan$null.distribution
  single <- simulate_max_rstudent(fit, nsim = 10, threads = 1, progress = FALSE)
  # The scan's first step is the single statistic's sample, so they share
  # the stream block.
  expect_identical(attributes(trajectories)[c("stream_block", "stream_scheme")],
                   attributes(single)[c("stream_block", "stream_scheme")])
  expect_identical(attr(trajectories, "stream_scheme"), 2L)
  expect_true(is.numeric(attr(trajectories, "origin")))
  expect_identical(dim(trajectories), c(199L, 3L))
})
