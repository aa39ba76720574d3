# outlier_scan(): what it finds, masking, its size under the null, its steps
# against refits by lm(), reproducibility, tidy/glance, argument errors.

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
    scan <- outlier_scan(fit, max_outliers = case$max_outliers, nsim = 2000, threads = 2,
                         progress = FALSE)
    expect_setequal(unname(scan$outliers), case$expected)
    expect_identical(names(scan$outliers), rownames(case$data)[scan$outliers])
    expect_identical(nrow(scan$steps), as.integer(case$max_outliers))
    found <- length(case$expected)
    exceeds <- scan$steps$statistic > scan$steps$critical.value
    if (found > 0L) expect_true(exceeds[found], info = case$name)
    expect_false(any(exceeds[-seq_len(found)]), info = case$name)

    set.seed(1)
    single <- outlier_test(fit, nsim = 2000, threads = 2)
    # The scan's first step is the single test, on the same draws.
    expect_identical(scan$steps$statistic[1], unname(single$statistic))
    expect_identical(scan$steps$p.value[1], single$p.value)
    expect_identical(single$p.value > 0.05, case$single_test_misses, info = case$name)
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
    scan <- outlier_scan(fit, max_outliers = 4, nsim = 300, threads = 2, chunk_size = 200)
    # The observation positions point into residuals(fit), whatever na.action.
    expect_identical(names(stats::residuals(fit))[scan$steps$index], scan$steps$observation,
                     info = name)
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
      expect_identical(scan$steps$critical.value[i], unname(stats::quantile(sim, 0.95)))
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

test_that("the scan stops, with a warning, when the observations left are fitted exactly", {
  data <- data.frame(x = 1:12, y = 1 + 2 * (1:12))
  data$y[5] <- data$y[5] + 3
  set.seed(6)
  expect_warning(
    scan <- outlier_scan(lm(y ~ x, data), max_outliers = 3, nsim = 200, threads = 2),
    "the scan stopped after step 1: the observations left are fitted exactly", fixed = TRUE)
  # The others fit observation 5 exactly: its studentized residual is infinite,
  # beyond every replicate.
  expect_identical(scan$outliers, c("5" = 5L))
  expect_identical(scan$steps$statistic, Inf)
  expect_identical(scan$steps$p.value, 1 / 201)
  expect_match(capture.output(print(scan)), "^ +1 +5 +5 +Inf +[0-9.]+ +< 1/201 +12 +10 \\*$",
               all = FALSE)
})

test_that("under the null the scan declares outliers about as often as its level", {
  # Three designs: evenly spaced, one high-leverage point, groups with a
  # covariate. 200 normal samples each; the scan looks for up to 3.
  designs <- list(
    even = data.frame(x = seq(0, 1, length.out = 30)),
    leverage = data.frame(x = c(1:19, 40)),
    groups = data.frame(x = rep(1:8, 3), g = factor(rep(c("a", "b", "c"), each = 8)))
  )
  set.seed(12)
  declared <- vapply(designs, function(data) {
    formula <- if (ncol(data) == 1L) y ~ x else y ~ x + g
    mean(vapply(1:200, function(i) {
      data$y <- stats::rnorm(nrow(data))
      scan <- outlier_scan(lm(formula, data), max_outliers = 3, nsim = 1000,
                           threads = 1, progress = FALSE)
      length(scan$outliers) > 0L
    }, logical(1)))
  }, numeric(1))
  # With 600 samples the standard error of the pooled rate is about 0.009.
  expect_gt(mean(declared), 0.025)
  expect_lt(mean(declared), 0.09)
  expect_true(all(declared < 0.13), info = paste(names(declared), declared, collapse = " "))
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
  expect_false(identical(a$null.distributions, c$null.distributions))
})

test_that("tidy() gives the steps with the outlier flag and glance() one row", {
  fit <- lm(y ~ x, shifted_line(7, c(1:20, 30, 30), c("21" = 12, "22" = 12)))
  set.seed(6)
  scan <- outlier_scan(fit, max_outliers = 3, nsim = 500, threads = 2)
  tidied <- as.data.frame(generics::tidy(scan))
  expect_identical(names(tidied), c("step", "observation", "index", "statistic",
                                    "critical.value", "p.value", "n", "df.residual",
                                    "outlier"))
  expect_identical(tidied$outlier, c(TRUE, TRUE, FALSE))
  expect_identical(tidied[names(scan$steps)], scan$steps)
  glanced <- as.data.frame(generics::glance(scan))
  expect_identical(names(glanced), c("n.outliers", "max.outliers", "alpha", "statistic",
                                     "p.value", "nsim", "n", "df.residual", "method"))
  expect_identical(nrow(glanced), 1L)
  expect_identical(glanced$n.outliers, 2L)
  expect_identical(glanced$df.residual, 20L)
  expect_identical(glanced$p.value, scan$steps$p.value[1])
})

test_that("print lists the steps and marks the outliers; plot draws the steps or one law", {
  fit <- lm(y ~ x, shifted_line(7, c(1:20, 30, 30), c("21" = 12, "22" = 12)))
  set.seed(6)
  scan <- outlier_scan(fit, max_outliers = 3, nsim = 500, threads = 2)
  printed <- capture.output(returned <- withVisible(print(scan)))
  expect_false(returned$visible)
  expect_identical(printed[2], "\tGeneralized ESD outlier scan with Monte-Carlo critical values")
  expect_identical(printed[4], "data:  fit")
  expect_identical(printed[5], "2 outliers at level 0.05, looking for at most 3: obs21, obs22")
  expect_match(printed, "^ +1 +obs2[12] +2[12] .*\\*$", all = FALSE)
  expect_match(printed, "^ +3 +obs[0-9]+ .*[0-9] *$", all = FALSE)
  expect_match(printed, "from 500 replicates per step", fixed = TRUE, all = FALSE)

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
         "nsim must be a single whole number from 1 to 4294967295, not 0."),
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
