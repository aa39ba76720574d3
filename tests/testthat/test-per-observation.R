# Every observation of every result: augment() and outliers() of the test, the
# scan and the forward search, on fits that drop rows in each way R has.

po_data <- local({
  data <- stackloss
  data$stack.loss[c(5, 12)] <- NA
  data
})

po_fits <- list(
  list(name = "na.exclude", data = po_data, subset = FALSE,
       fit = lm(stack.loss ~ ., data = po_data, na.action = na.exclude)),
  list(name = "na.omit", data = po_data, subset = FALSE,
       fit = lm(stack.loss ~ ., data = po_data, na.action = na.omit)),
  list(name = "subset", data = po_data, subset = TRUE,
       fit = lm(stack.loss ~ ., data = po_data, subset = 3:21, na.action = na.exclude)),
  list(name = "zero weights", data = stackloss, subset = FALSE,
       fit = lm(stack.loss ~ ., data = stackloss, weights = rep(c(1, 0, 1), 7)))
)

po_results <- function(fit) {
  set.seed(5)
  list(test = outlier_test(fit, nsim = 200, threads = 1, cutoff = 0.2),
       scan = outlier_scan(fit, max_outliers = 3, nsim = 200, threads = 1, alpha = 0.2,
                           progress = FALSE),
       search = outlier_search(fit, nsim = 100, nsamp = 50, threads = 1, alpha = 0.2,
                               progress = FALSE))
}

test_that("outliers() is aligned with the fit's data and says what each result declared", {
  for (case in po_fits) {
    results <- po_results(case$fit)
    for (kind in names(results)) {
      result <- results[[kind]]
      info <- paste(case$name, kind)
      declared <- if (kind == "test") {
        sim <- as.vector(unclass(result$null.distribution))
        t <- stats::rstudent(case$fit)
        t <- t[!is.na(t)]
        reached <- vapply(abs(t), function(v) sum(sim >= v), numeric(1))
        names(t)[(1 + reached) / (length(sim) + 1) <= result$cutoff]
      } else {
        names(result$outliers)
      }
      flags <- outliers(result)
      expect_type(flags, "logical")
      expect_false(anyNA(flags), info = info)
      expect_setequal(names(which(flags)), declared)
      # Without a subset, one element per row of the data, whatever na.action.
      expected_rows <- if (case$subset) as.character(3:21) else rownames(case$data)
      expect_identical(names(flags), expected_rows, info = info)
      in_data <- outliers(result, data = case$data)
      expect_identical(names(in_data), rownames(case$data), info = info)
      expect_setequal(rownames(case$data)[in_data], declared)
      expect_identical(nrow(case$data[in_data, ]), length(declared), info = info)
    }
  }
})

test_that("augment() of each result gives every observation of residuals(fit)", {
  skip_if_not_installed("generics")
  for (case in po_fits) {
    results <- po_results(case$fit)
    # rstudent() pads the rows dropped under na.exclude with NA and leaves out
    # zero-weight rows, as augment() does.
    t <- stats::rstudent(case$fit)
    # hatvalues() pads them with 0.
    h <- ifelse(is.na(t), NA, stats::hatvalues(case$fit))
    for (kind in names(results)) {
      result <- results[[kind]]
      info <- paste(case$name, kind)
      rows <- as.data.frame(generics::augment(result))
      expect_identical(rows$.rownames, names(t), info = info)
      expect_equal(rows$.rstudent, unname(t), info = info)
      expect_equal(rows$.hat, unname(h), info = info)
      expect_identical(rows$.index, match(names(t), names(stats::residuals(case$fit))),
                       info = info)
      flags <- outliers(result)
      expect_identical(rows$.outlier, unname(ifelse(is.na(t), NA, flags[names(t)])),
                       info = info)
      if (kind == "scan") {
        deleted <- match(result$steps$index, rows$.index)
        expect_identical(rows$.step[deleted], result$steps$step, info = info)
        expect_identical(rows$.p.value[deleted], result$steps$p.value, info = info)
        expect_true(all(is.na(rows$.step[-deleted])), info = info)
      }
      if (kind == "search") {
        joined <- match(result$entered$index, rows$.index)
        expect_identical(rows$.entered[joined], result$entered$m, info = info)
      }
      with_data <- as.data.frame(generics::augment(result, data = case$data))
      expect_identical(nrow(with_data), nrow(case$data), info = info)
      matched <- match(rows$.rownames, rownames(case$data))
      expect_equal(with_data$.rstudent[matched], rows$.rstudent, info = info)
    }
  }
})

test_that("outliers() refuses what is not a result, and data that is not the fit's", {
  set.seed(1)
  test <- outlier_test(lm(dist ~ speed, cars), nsim = 50, threads = 1)
  expect_error(outliers(lm(dist ~ speed, cars)), class = "tarvenix_argument_error")
  expect_error(outliers(test, data = head(cars, 10)),
               "data must have a row named after each of the 50 observations")
})
