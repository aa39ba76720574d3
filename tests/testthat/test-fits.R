# Fits as input: which are accepted, the design and the studentized residuals
# taken from them, and fits whose numbers are awkward (weights beside missing
# values, columns of very different scales, non-finite studentized residuals,
# data changed after fitting).

random_state <- function() get(".Random.seed", envir = globalenv())

# 20 observations, y linear in x with noise; row names obs01 ... obs20.
small_data <- function(seed = 1) {
  set.seed(seed)
  data <- data.frame(x = 1:20, z = sin(1:20), row.names = sprintf("obs%02d", 1:20))
  data$y <- 1 + 0.5 * data$x + stats::rnorm(20)
  data
}

test_that("only ordinary or weighted least-squares fits are accepted, before any draw", {
  data <- small_data()
  not_least_squares <- "which is not an ordinary or weighted least-squares fit"
  normal_errors <- "the test is for linear models with normal errors"
  cases <- list(
    list(MASS::rlm(stack.loss ~ ., stackloss), "is an object of class \"rlm\""),
    list(MASS::rlm(stack.loss ~ ., stackloss), not_least_squares),
    list(structure(lm(y ~ x, data), class = c("penalised", "lm")), "class \"penalised\""),
    list(glm(am ~ wt, binomial, mtcars), "is a glm with the binomial family and logit link"),
    list(glm(carb ~ wt, poisson, mtcars), normal_errors),
    list(glm(mpg ~ wt, gaussian(link = "log"), mtcars), "gaussian family and log link"),
    list(glm(mpg ~ wt, gaussian(link = "log"), mtcars), normal_errors),
    list(cbind(1, 1:20), "not a matrix; for a design matrix use simulate_max_rstudent()")
  )
  set.seed(1)
  for (case in cases) {
    before <- random_state()
    expect_error(outlier_test(case[[1]], nsim = 10), case[[2]], fixed = TRUE,
                 info = case[[2]])
    if (inherits(case[[1]], "lm")) {
      expect_error(simulate_max_rstudent(case[[1]], nsim = 10), case[[2]], fixed = TRUE,
                   info = case[[2]])
    }
    expect_identical(random_state(), before)
  }
  # Least-squares fits of other classes are accepted.
  set.seed(2)
  expect_s3_class(outlier_test(aov(y ~ factor(x %% 3), data), nsim = 50, threads = 1),
                  "tarvenix_outlier_test")
})

test_that("a Gaussian glm with identity link gives the test of the same lm", {
  data <- small_data(2)
  data$w <- rep(c(1, 2, 0.5, 3), 5)
  data$w[6] <- 0
  data$x[4] <- NA
  cases <- list(
    list(lm(y ~ x + z, data), glm(y ~ x + z, gaussian, data)),
    list(lm(y ~ x + z, data, weights = w, na.action = na.exclude),
         glm(y ~ x + z, gaussian, data, weights = w, na.action = na.exclude))
  )
  for (case in cases) {
    set.seed(3)
    from_lm <- outlier_test(case[[1]], nsim = 400, threads = 2)
    set.seed(3)
    from_glm <- outlier_test(case[[2]], nsim = 400, threads = 2)
    expect_identical(from_glm$null.distribution, from_lm$null.distribution)
    for (field in c("statistic", "p.value", "p.bonferroni", "std.error", "residual",
                    "observation", "index", "n", "p", "parameter", "observations")) {
      expect_equal(from_glm[[field]], from_lm[[field]], tolerance = 1e-10, info = field)
    }
  }
})

test_that("weights with na.exclude: the design, the statistic and the positions agree", {
  data <- small_data(4)
  data$x[c(1, 9)] <- NA
  data$w <- rep(c(1, 2, 0.5, 4), 5)
  data$w[c(5, 14)] <- 0
  kept <- !is.na(data$x) & data$w > 0
  X <- cbind(1, data$x, data$z)[kept, ] * sqrt(data$w[kept])
  fits <- list(
    lm(y ~ x + z, data, weights = rep(1, 20), na.action = na.exclude),
    lm(y ~ x + z, data, weights = w, na.action = na.exclude),
    lm(y ~ x + z, data, weights = w, na.action = na.omit)
  )
  designs <- list(cbind(1, data$x, data$z)[!is.na(data$x), ], X, X)
  for (i in seq_along(fits)) {
    fit <- fits[[i]]
    set.seed(5)
    from_fit <- simulate_max_rstudent(fit, nsim = 200, threads = 2)
    set.seed(5)
    expect_identical(from_fit, simulate_max_rstudent(designs[[i]], nsim = 200, threads = 2))
    set.seed(5)
    test <- outlier_test(fit, nsim = 200, threads = 2, cutoff = 1, n_max = 30)
    t <- stats::rstudent(fit)
    expect_identical(unname(test$statistic), max(abs(t), na.rm = TRUE))
    expect_identical(test$n, nrow(designs[[i]]))
    # Each listed observation is found at its index in residuals(fit).
    table <- test$observations
    expect_identical(nrow(table), nrow(designs[[i]]))
    expect_identical(names(stats::residuals(fit))[table$index], table$observation)
    expect_identical(table$rstudent, unname(t[table$observation]))
  }
})

test_that("columns of very different scales are accepted; the statistic is that of rstudent()", {
  set.seed(6)
  x <- stats::rnorm(50)
  y <- stats::rnorm(50)
  bytes <- stats::rnorm(4000, 1e12, 1e11)
  flag <- as.numeric(seq_len(4000) %% 500 == 0)
  response <- stats::rnorm(4000)
  fits <- list(lm(y ~ I(x * 1e15)), lm(y ~ I(x * 1e-20)), lm(y ~ I(x * 1e-20) + I(x^2 * 1e20)),
               lm(response ~ bytes + flag))
  for (fit in fits) {
    set.seed(7)
    test <- outlier_test(fit, nsim = 200, threads = 2)
    expect_identical(unname(test$statistic), max(abs(stats::rstudent(fit))))
    expect_identical(test$p, 2L + grepl("x^2", deparse(formula(fit)), fixed = TRUE) +
                       grepl("flag", deparse(formula(fit)), fixed = TRUE))
  }
  # The scaling leaves the law as it is: the same replicates up to rounding.
  set.seed(8)
  wide <- simulate_max_rstudent(cbind(1, x * 1e15, x^2 * 1e-20), nsim = 300, threads = 2)
  set.seed(8)
  plain <- simulate_max_rstudent(cbind(1, x, x^2), nsim = 300, threads = 2)
  expect_equal(as.numeric(wide), as.numeric(plain), tolerance = 1e-10)
  # Designs whose column norms are close are handed over untouched, and a
  # collinear design stays rank-deficient whatever its scale.
  close <- cbind(1, x, x^2)
  expect_identical(tarvenix:::equilibrate_columns(close), close)
  expect_error(simulate_max_rstudent(cbind(1, x * 1e15, x * 3e15), nsim = 5),
               "not of full column rank", fixed = TRUE)
  # Powers of two only, so a scaled column keeps its digits.
  scaled <- tarvenix:::equilibrate_columns(cbind(1, x * 1e15))
  expect_identical(scaled[, 2] / (x * 1e15), rep(scaled[1, 2] / (x[1] * 1e15), 50))
  expect_identical(log2(scaled[1, 2] / (x[1] * 1e15)) %% 1, 0)
})

test_that("non-finite studentized residuals: the right answer where one exists, else the leverage message", {
  set.seed(9)
  x <- stats::rnorm(20)
  y <- 1 + x + stats::rnorm(20)
  set.seed(10)
  reference <- outlier_test(lm(y ~ x), nsim = 300, threads = 2)
  # The statistic does not depend on the response's scale.
  for (scale in c(1e300, 1e-300)) {
    set.seed(10)
    scaled <- outlier_test(lm(I(y * scale) ~ x), nsim = 300, threads = 2)
    expect_equal(scaled$statistic, reference$statistic, tolerance = 1e-12, info = scale)
    expect_identical(scaled$p.value, reference$p.value, info = scale)
    expect_identical(scaled$observation, reference$observation, info = scale)
  }
  # All other observations on a line: the last one's statistic is infinite,
  # beyond every replicate.
  exact <- lm(c(rep(0, 19), 1e6) ~ I(1:20))
  set.seed(11)
  test <- outlier_test(exact, nsim = 300, threads = 2)
  expect_identical(unname(test$statistic), Inf)
  expect_identical(test$index, 20L)
  expect_identical(test$p.value, 1 / 301)
  expect_output(print(test), "p-value <= 1/(nsim + 1) = 1/301", fixed = TRUE)
  expect_output(print(test), "no replicate reached the statistic", fixed = TRUE)

  # Residuals all 0 with fitted values all 0: no studentized residual exists.
  expect_error(outlier_test(lm(rep(0, 20) ~ x), nsim = 10),
               "fits its data exactly (its residuals are all 0)", fixed = TRUE)

  # A factor level with one observation has leverage 1.
  data <- data.frame(g = factor(c(rep("a", 10), rep("b", 9), "c")), y = y)
  set.seed(12)
  before <- random_state()
  for (run in list(function() outlier_test(lm(y ~ g, data), nsim = 50),
                   function() simulate_max_rstudent(lm(y ~ g, data), nsim = 50))) {
    error <- tryCatch(run(), error = identity)
    expect_s3_class(error, "tarvenix_design_error")
    expect_match(conditionMessage(error), "has leverage 1", fixed = TRUE)
    expect_identical(random_state(), before)
  }
})

test_that("a fit made with model = FALSE uses its own design when the data change", {
  data <- small_data(13)
  fit <- lm(y ~ x + z, data, model = FALSE)
  set.seed(14)
  before <- outlier_test(fit, nsim = 300, threads = 2)
  data <- data.frame(x = 1:2000, z = cos(1:2000), y = stats::rnorm(2000))
  set.seed(14)
  after <- outlier_test(fit, nsim = 300, threads = 2)
  expect_identical(after$n, 20L)
  expect_identical(after$statistic, before$statistic)
  expect_identical(after$p.value, before$p.value)
  rm(data)
  set.seed(14)
  sim <- simulate_max_rstudent(fit, nsim = 300, threads = 2)
  expect_identical(attr(sim, "n"), 20L)
  # The same law as the fit's model matrix, up to rounding.
  set.seed(14)
  from_matrix <- simulate_max_rstudent(cbind(1, 1:20, sin(1:20)), nsim = 300, threads = 2)
  expect_equal(as.numeric(sim), as.numeric(from_matrix), tolerance = 1e-10)
})

test_that("checked_fit() gives the design, response and studentized residuals on the same rows", {
  data <- small_data(15)
  data$x[3] <- NA
  data$w <- rep(c(1, 0, 2, 3), 5)
  data$off <- seq(0, 1, length.out = 20)
  for (model in c(TRUE, FALSE)) {
    fit <- lm(y ~ x + z, data, weights = w, offset = off, na.action = na.exclude,
              model = model)
    checked <- tarvenix:::checked_fit(fit)
    X <- checked$X
    y <- checked$response
    rows <- tarvenix:::fit_rows(fit)
    expect_identical(checked$positions, unname(rows))
    expect_identical(checked$names, names(rows))
    expect_identical(nrow(X), length(y))
    expect_identical(length(checked$rstudent), length(y))
    expect_identical(X, tarvenix:::checked_fit_design(fit))
    # Regressing the response on the design refits the model.
    refit <- stats::lm.fit(X, y)
    expect_equal(unname(refit$coefficients), unname(stats::coef(fit)), tolerance = 1e-10)
    expect_equal(unname(refit$residuals / sqrt(data$w[rows])),
                 unname(stats::residuals(fit)[rows]), tolerance = 1e-10)
    expect_identical(checked$rstudent, unname(stats::rstudent(fit)[names(rows)]))
  }
})
