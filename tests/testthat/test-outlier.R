# outlier_test(): the statistic, both p-values, the observation it points at,
# calibration under the null, and its print and plot methods.

# 30 observations on a straight line with normal noise; `shift` is added to
# observation 17.
line_data <- function(seed, shift = 0) {
  set.seed(seed)
  data <- data.frame(x = seq(0, 3, length.out = 30), row.names = sprintf("obs%02d", 1:30))
  data$y <- 1 + 2 * data$x + stats::rnorm(30, sd = 0.5)
  data$y[17] <- data$y[17] + shift
  data
}

test_that("a gross planted outlier is found, with tiny p-values", {
  data <- line_data(42, shift = 6)
  data$x[3] <- NA
  # The index is the position in residuals(fit), which depends on na.action.
  for (case in list(list(stats::na.omit, 16L), list(stats::na.exclude, 17L))) {
    fit <- lm(y ~ x, data, na.action = case[[1]])
    set.seed(1)
    result <- outlier_test(fit, nsim = 3000, threads = 2)
    expect_identical(result$observation, "obs17")
    expect_identical(result$index, case[[2]])
    expect_identical(names(stats::residuals(fit))[result$index], "obs17")
    expect_gt(result$residual, 5)
    expect_lt(result$p.value, 0.001)
    expect_lt(result$p.bonferroni, 1e-6)
    expect_identical(result$n, 29L)
  }
})

test_that("clean data give an unremarkable p-value", {
  fit <- lm(y ~ x, line_data(43))
  set.seed(2)
  result <- outlier_test(fit, nsim = 3000, threads = 2)
  expect_gt(result$p.value, 0.2)
  expect_gt(result$p.bonferroni, 0.2)
})

test_that("the result is an htest with the statistic, its law and both p-values", {
  fit <- lm(y ~ x, line_data(44))
  set.seed(3)
  result <- outlier_test(fit, nsim = 2000, threads = 2, chunk_size = 800)
  expect_s3_class(result, c("tarvenix_outlier_test", "htest"), exact = TRUE)
  t <- stats::rstudent(fit)
  expect_identical(result$statistic, c("max|rstudent|" = max(abs(t))))
  expect_identical(result$residual, t[[which.max(abs(t))]])
  expect_identical(result$parameter, c(df = 27))
  sim <- result$null.distribution
  expect_s3_class(sim, "max_rstudent_sim")
  expect_identical(attributes(sim)[c("n", "p", "nsim", "threads", "chunk_size")],
                   list(n = 30L, p = 2L, nsim = 2000, threads = 2L, chunk_size = 800))
  expect_identical(result$p.value, (1 + sum(sim >= result$statistic)) / 2001)
  expect_equal(result$std.error, sqrt(result$p.value * (1 - result$p.value) / 2000))
  expect_equal(result$p.bonferroni, min(1, 30 * 2 * stats::pt(-max(abs(t)), 27)))
  # Same seed, same arguments: the same simulated law as simulate_max_rstudent().
  set.seed(3)
  expect_identical(sim, simulate_max_rstudent(fit, nsim = 2000, threads = 2, chunk_size = 800))
})

test_that("the Monte-Carlo p-value exceeds the Bonferroni one by Monte-Carlo error at most", {
  fits <- list(
    lm(dist ~ speed, cars),
    lm(stack.loss ~ ., stackloss),
    lm(sr ~ ., LifeCycleSavings),
    lm(Volume ~ Girth + Height, trees),
    lm(weight ~ height, women),
    lm(mpg ~ wt + hp, mtcars, weights = cyl)
  )
  set.seed(4)
  for (fit in fits) {
    result <- outlier_test(fit, nsim = 2000, threads = 2)
    bonferroni <- result$p.bonferroni
    # Pick fits where the bound says something.
    expect_lt(bonferroni, 0.9)
    expect_lte(result$p.value, bonferroni + 3 * result$std.error + 1 / 2001)
  }
})

test_that("Monte-Carlo p-values are uniform under the null, weighted fits included", {
  skip_if_measurement_in_flavour()
  set.seed(5)
  x <- seq(-1, 1, length.out = 24)
  w <- rep(c(1, 4, 0.5, 2), 6)
  w[9] <- 0
  # Errors of variance 1 / w (the zero-weight row's is not used).
  sd <- 1 / sqrt(ifelse(w > 0, w, 1))
  y0 <- 1 + x + stats::rnorm(24) * sd
  sim <- outlier_test(lm(y0 ~ x, weights = w), nsim = 4000, threads = 2)$null.distribution
  p_values <- vapply(1:300, function(i) {
    y <- 1 - x + stats::rnorm(24) * sd
    t <- max(abs(stats::rstudent(lm(y ~ x, weights = w))))
    (1 + sum(sim >= t)) / (length(sim) + 1)
  }, numeric(1))
  expect_gt(suppressWarnings(stats::ks.test(p_values, "punif")$p.value), 0.001)
  expect_lt(abs(mean(p_values <= 0.1) - 0.1), 0.06)
})

test_that("print reads like a base-R test and shows both p-values; plot marks the statistic", {
  fit <- lm(y ~ x, line_data(42, shift = 6))
  set.seed(6)
  result <- outlier_test(fit, nsim = 1000, threads = 2)
  printed <- capture.output(returned <- withVisible(print(result)))
  expect_false(returned$visible)
  expect_identical(printed[2], "\tMonte-Carlo outlier test for the largest absolute studentized residual")
  expect_identical(printed[4], "data:  fit")
  expect_match(printed[5], "^max\\|rstudent\\| = [0-9.]+, df = 27, p-value <= 1/\\(nsim \\+ 1\\) = 1/1001$")
  expect_match(printed, "most extreme observation: obs17 (index 17)", fixed = TRUE, all = FALSE)
  expect_match(printed, "Monte-Carlo p-value from 1,000 replicates", fixed = TRUE, all = FALSE)
  expect_match(printed, "no replicate reached the statistic", fixed = TRUE, all = FALSE)
  # Not a standard error of 0: the one-sided 95% bound, 1 - 0.05^(1/1000).
  expect_match(printed, "one-sided 95% upper confidence bound for the true p-value 0.003$",
               all = FALSE)
  expect_equal(result$p.upper, 1 - 0.05^(1 / 1000), tolerance = 1e-12)
  expect_match(printed, "^Bonferroni p-value < 2e-16$|^Bonferroni p-value = [0-9.e-]+$", all = FALSE)

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(withVisible(plot(result)), list(value = result, visible = FALSE))
})

test_that("outlier_test() rejects what it cannot test, before any random draw", {
  data <- line_data(45)
  cases <- list(
    list(quote(outlier_test(data)), "fit must be a linear model fitted by lm(), not an object of class data.frame."),
    list(quote(outlier_test(glm(round(abs(y)) ~ x, poisson, data = data))), "fit is a glm with the poisson family and log link; the test is for linear models with normal errors"),
    list(quote(outlier_test(lm(cbind(y, x) ~ 1, data))), "fit must be a fit with a single response"),
    list(quote(outlier_test(lm(y ~ x, data), nsim = 0)), "nsim must be a single whole number from 1 to 4294967295, not 0."),
    list(quote(outlier_test(lm(y ~ x, data), threads = -1)), "threads must be a single whole number from 1 to 1024, not -1."),
    list(quote(outlier_test(lm(y ~ x, data[1:3, ]))), "the model matrix of fit has 3 rows for 2 columns"),
    list(quote(outlier_test(lm(y ~ x, data.frame(x = 1:8, y = 2 * (1:8) + 1)))), "fit is an essentially perfect fit")
  )
  set.seed(7)
  for (case in cases) {
    before <- get(".Random.seed", envir = globalenv())
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
    expect_identical(get(".Random.seed", envir = globalenv()), before)
  }
})

test_that("a rank-deficient fit is tested on its estimable columns", {
  data <- line_data(46, shift = 3)
  data$x2 <- 3 * data$x
  fit <- lm(y ~ x + x2, data)
  set.seed(8)
  result <- outlier_test(fit, nsim = 500, threads = 1)
  expect_identical(result$p, 2L)
  expect_identical(result$parameter, c(df = 27))
  expect_identical(result$observation, "obs17")
})

# 40 observations on a line; `shifts` are added to the observations `at`.
planted_fit <- function(seed, at = integer(), shifts = numeric()) {
  set.seed(seed)
  data <- data.frame(x = seq(0, 4, length.out = 40), row.names = sprintf("case%02d", 1:40))
  data$y <- 2 - data$x + stats::rnorm(40)
  data$y[at] <- data$y[at] + shifts
  lm(y ~ x, data)
}

test_that("every observation past the cutoff is listed, with exact adjusted p-values", {
  columns <- c("observation", "index", "rstudent", "hat", "p.unadjusted", "p.bonferroni",
               "p.adjusted", "std.error")
  cases <- list(
    list(name = "three far apart", fit = planted_fit(21, c(5, 20, 35), c(7, -8, 9)),
         rows = 3L, listed = c("case05", "case20", "case35")),
    list(name = "clean", fit = planted_fit(22), rows = 1L, listed = NULL),
    list(name = "three, n.max = 2", fit = planted_fit(21, c(5, 20, 35), c(7, -8, 9)),
         n.max = 2, rows = 2L, listed = NULL)
  )
  for (case in cases) {
    set.seed(23)
    n_max <- if (is.null(case$n.max)) 10 else case$n.max
    test <- outlier_test(case$fit, nsim = 4000, threads = 2, n_max = n_max)
    table <- test$observations
    expect_identical(names(table), columns, info = case$name)
    expect_equal(table$hat, unname(stats::hatvalues(case$fit)[table$index]),
                 tolerance = 1e-12, info = case$name)
    expect_identical(nrow(table), case$rows, info = case$name)
    if (!is.null(case$listed)) expect_setequal(table$observation, case$listed)
    # The first row is the test of the largest |t|; rows go by decreasing |t|.
    expect_identical(table$rstudent[1], test$residual, info = case$name)
    expect_identical(table$p.adjusted[1], test$p.value, info = case$name)
    expect_identical(table$p.bonferroni[1], test$p.bonferroni, info = case$name)
    expect_false(is.unsorted(-abs(table$rstudent)), info = case$name)
    t <- stats::rstudent(case$fit)
    expect_identical(table$rstudent, unname(t[table$observation]), info = case$name)
    expect_identical(names(stats::residuals(case$fit))[table$index], table$observation)
    sim <- as.numeric(test$null.distribution)
    expect_identical(table$p.adjusted,
                     vapply(abs(table$rstudent), function(v) (1 + sum(sim >= v)) / 4001, 1))
    expect_equal(table$p.unadjusted, 2 * stats::pt(-abs(table$rstudent), 37))
    expect_equal(table$p.bonferroni, pmin(1, 40 * table$p.unadjusted))
    expect_equal(table$std.error, sqrt(table$p.adjusted * (1 - table$p.adjusted) / 4000))
    if (case$name == "clean") {
      expect_gt(table$p.adjusted, 0.2)
    } else {
      expect_true(all(table$p.adjusted <= 0.05))
      expect_true(all(table$p.adjusted <= table$p.bonferroni + 3 * table$std.error + 1 / 4001))
    }
  }
  expect_error(outlier_test(cases[[1]]$fit, nsim = 10, cutoff = 0),
               "cutoff must be a single number above 0 and at most 1, not 0.", fixed = TRUE)
  expect_error(outlier_test(cases[[1]]$fit, nsim = 10, n_max = 0),
               "n_max must be a single whole number from 1", fixed = TRUE)
})

test_that("replicates are counted in blocks, against every threshold at once", {
  set.seed(24)
  values <- stats::rexp(1003)
  thresholds <- c(2, 0.5, Inf, 0, 2, max(values), 7)
  expected <- vapply(thresholds, function(v) sum(values >= v), numeric(1))
  for (block in c(1, 7, 1003, 2^20)) {
    expect_identical(tarvenix:::count_at_least(values, thresholds, block = block), expected)
  }
})

test_that("printing: p-values to the precision of their standard error, plain bounds, singular", {
  cases <- list(
    list(p = 0.0349, se = 0.0041, nsim = 2000, text = "= 0.035"),
    list(p = 0.5, se = 0.0158, nsim = 1000, text = "= 0.50"),
    list(p = 0.21, se = 0.1, nsim = 20, text = "= 0.2"),
    list(p = 0.00123, se = 0.00011, nsim = 1e5, text = "= 0.0012"),
    list(p = 1, se = 0, nsim = 50, text = "= 1"),
    list(p = 1 / 2001, se = 0.0005, nsim = 2000, text = "<= 1/(nsim + 1) = 1/2001"),
    list(p = 1 / 100001, se = 1e-5, nsim = 1e5, text = "<= 1/(nsim + 1) = 1/100001")
  )
  for (case in cases) {
    expect_identical(tarvenix:::format_mc_p(case$p, case$se, case$nsim), case$text)
  }
  fit <- planted_fit(25, 3, 6)
  set.seed(26)
  single <- capture.output(print(outlier_test(fit, nsim = 1, threads = 1)))
  expect_match(single, "Monte-Carlo p-value from 1 replicate: ", fixed = TRUE, all = FALSE)
  set.seed(26)
  one <- capture.output(print(simulate_max_rstudent(cbind(1, 1:10), nsim = 1, threads = 1)))
  expect_match(one[1], "residual: 1 replicate$")
  set.seed(26)
  printed <- capture.output(print(outlier_test(planted_fit(21, c(5, 20, 35), c(7, -8, 9)),
                                               nsim = 2000, threads = 2)))
  expect_match(printed, "Observations with adjusted p-value <= 0.05, largest |rstudent| first:",
               fixed = TRUE, all = FALSE)
  header <- grep("^ *observation +index", printed)
  expect_length(header, 1L)
  expect_match(printed[header], "observation +index +rstudent +hat +p.unadjusted +p.bonferroni +p.adjusted +std.error$")
  expect_identical(sum(grepl("^ *case(05|20|35) ", printed)), 3L)
})

test_that("summary gives the observations and the critical values", {
  set.seed(27)
  test <- outlier_test(planted_fit(21, c(5, 20, 35), c(7, -8, 9)), nsim = 2000, threads = 2)
  result <- summary(test)
  expect_s3_class(result, "summary.tarvenix_outlier_test")
  expect_identical(result$observations, test$observations)
  table <- summary(test$null.distribution)$table
  expect_identical(result$critical[c("alpha", "simulated", "bonferroni")], table)
  # The 95% interval of each critical value from the order statistics: the
  # ranks of the binomial 2.5% and 97.5% points.
  sorted <- sort(as.vector(unclass(test$null.distribution)))
  for (i in seq_along(table$alpha)) {
    expect_identical(result$critical$lower.95[i],
                     sorted[stats::qbinom(0.025, 2000, 1 - table$alpha[i])])
    expect_identical(result$critical$upper.95[i],
                     sorted[stats::qbinom(0.975, 2000, 1 - table$alpha[i]) + 1])
  }
  expect_true(all(result$critical$lower.95 <= table$simulated &
                    table$simulated <= result$critical$upper.95))
  printed <- capture.output(print(result))
  expect_match(printed, "alpha simulated lower.95 upper.95 bonferroni", fixed = TRUE, all = FALSE)
  expect_identical(sum(grepl("^ *case(05|20|35) ", printed)), 3L)
})

test_that("tidy() gives the observations and glance() one row", {
  skip_if_not_installed("generics")
  set.seed(28)
  test <- outlier_test(planted_fit(21, c(5, 20, 35), c(7, -8, 9)), nsim = 1000, threads = 2)
  tidied <- generics::tidy(test)
  expect_s3_class(tidied, "data.frame")
  expect_identical(as.data.frame(tidied), `rownames<-`(test$observations, NULL))
  glanced <- generics::glance(test)
  expect_identical(names(glanced), c("statistic", "p.value", "p.bonferroni", "std.error",
                                     "nsim", "n", "df.residual", "parameter", "method"))
  expect_identical(nrow(glanced), 1L)
  expect_identical(unlist(glanced[1, c("statistic", "p.value", "p.bonferroni", "std.error",
                                       "nsim", "df.residual", "parameter")], use.names = FALSE),
                   unname(c(test$statistic, test$p.value, test$p.bonferroni,
                            test$std.error, test$nsim, test$n - test$p, test$parameter)))
  # The residual df of the fit (n = 40, p = 2), as glance() of the lm gives it.
  expect_equal(glanced$df.residual, 38)
  expect_identical(glanced$n, test$n)
  expect_identical(glanced$method, test$method)
})

test_that("plots take hist() arguments and stay readable whatever the statistic and device", {
  set.seed(29)
  far <- planted_fit(30, 7, 40)
  test <- outlier_test(far, nsim = 2000, threads = 2)
  expect_gt(test$statistic, 30)
  sim <- test$null.distribution
  sizes <- list(c(7, 7), c(3, 3), c(12, 4), c(4, 10))
  for (size in sizes) {
    grDevices::pdf(NULL, width = size[1], height = size[2])
    expect_silent(plot(test, breaks = 20, col = "steelblue", xlab = "max |t|"))
    expect_silent(plot(sim, col = "pink", border = NA, main = "law"))
    for (observed in list(NULL, test$statistic, 2.5, Inf)) {
      layout <- tarvenix:::draw_null_law(sim, 0.05, observed = observed, main = "m")
      # The legend sits above every bar and the density curve, inside the plot.
      expect_gt(layout$legend$top - layout$legend$h, layout$top)
      expect_lte(layout$legend$top, layout$usr[4])
      # A statistic far beyond the law does not stretch the axis.
      expect_lt(layout$usr[2], 10)
    }
    grDevices::dev.off()
  }
})

test_that("the p-value needs no second vector as long as the sample", {
  # The memory limit leaves room for the sample and the run, not for a
  # comparison of the whole sample with the statistic (4 bytes a replicate).
  # The limit cannot be set below R's current heap, so the sample is large.
  result <- tx_run_child(c(
    "library(tarvenix)",
    "fit <- lm(dist ~ speed, cars[1:10, ])",
    "invisible(gc()); memory <- gc()",
    "nsim <- 1e7",
    "mem.maxVSize(max(memory[2, 2], memory[2, 4]) + nsim * 8 / 2^20 + 20)",
    "set.seed(1)",
    "test <- tryCatch(outlier_test(fit, nsim, threads = 2, chunk_size = 1e5, progress = FALSE),",
    "                 error = function(e) conditionMessage(e))",
    "cat('p-value', if (is.character(test)) test else test$p.value, '\\n')"
  ), timeout = 120)
  expect_identical(result$status, 0L)
  expect_match(tx_child_value(result, "p-value"), "^0\\.[0-9]+$")
})
