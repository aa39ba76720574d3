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
    expect_lt(result$p.value.bonferroni, 1e-6)
    expect_identical(result$n, 29L)
  }
})

test_that("clean data give an unremarkable p-value", {
  fit <- lm(y ~ x, line_data(43))
  set.seed(2)
  result <- outlier_test(fit, nsim = 3000, threads = 2)
  expect_gt(result$p.value, 0.2)
  expect_gt(result$p.value.bonferroni, 0.2)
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
  expect_equal(result$mc.se, sqrt(result$p.value * (1 - result$p.value) / 2000))
  expect_equal(result$p.value.bonferroni, min(1, 30 * 2 * stats::pt(-max(abs(t)), 27)))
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
    bonferroni <- result$p.value.bonferroni
    # Pick fits where the bound says something.
    expect_lt(bonferroni, 0.9)
    expect_lte(result$p.value, bonferroni + 3 * result$mc.se + 1 / 2001)
  }
})

test_that("Monte-Carlo p-values are uniform under the null, weighted fits included", {
  set.seed(5)
  x <- seq(-1, 1, length.out = 24)
  w <- rep(c(1, 4, 0.5, 2), 6)
  w[9] <- 0
  y0 <- 1 + x + stats::rnorm(24) / sqrt(pmax(w, 1))
  sim <- outlier_test(lm(y0 ~ x, weights = w), nsim = 4000, threads = 2)$null.distribution
  p_values <- vapply(1:300, function(i) {
    y <- 1 - x + stats::rnorm(24) / sqrt(pmax(w, 1))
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
  expect_match(printed[5], "^max\\|rstudent\\| = [0-9.]+, df = 27, p-value = 0.000999$")
  expect_match(printed, "most extreme observation: obs17 (index 17)", fixed = TRUE, all = FALSE)
  expect_match(printed, "Monte-Carlo p-value from 1,000 replicates", fixed = TRUE, all = FALSE)
  expect_match(printed, "no replicate reached the statistic", fixed = TRUE, all = FALSE)
  expect_match(printed, "^Bonferroni p-value < 2e-16$|^Bonferroni p-value = [0-9.e-]+$", all = FALSE)

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(withVisible(plot(result)), list(value = result, visible = FALSE))
})

test_that("outlier_test() rejects what it cannot test, before any random draw", {
  data <- line_data(45)
  cases <- list(
    list(quote(outlier_test(data)), "fit must be a linear model fitted by lm(), not an object of class data.frame."),
    list(quote(outlier_test(glm(y ~ x, data = data))), "fit must be a linear model fitted by lm(), not a glm."),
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
