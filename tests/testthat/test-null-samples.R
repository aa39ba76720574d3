# Samples handed in as `null =` (and pieces joined with c()): values or
# shapes that no simulation gives are refused with a classed error naming
# what is wrong, before anything is drawn.

# A sample with its values changed as `change` says, its attributes kept.
altered <- function(sample, change) {
  kept <- attributes(sample)
  values <- change(unclass(sample))
  attributes(values) <- c(if (!is.null(dim(values))) list(dim = dim(values)),
                          kept[setdiff(names(kept), "dim")])
  values
}

test_that("null samples with values or shapes no simulation gives are refused", {
  fit <- lm(stack.loss ~ ., stackloss)
  set.seed(41)
  test_null <- simulate_max_rstudent(fit, nsim = 200, threads = 1)
  scan_null <- outlier_scan(fit, max_outliers = 3, nsim = 200, threads = 1,
                            progress = FALSE)$null.distribution
  search_null <- simulate_search_null(fit, nsim = 40, nsamp = 50, threads = 1,
                                      progress = FALSE)
  set_at <- function(rows, columns, value) {
    function(x) {
      x[rows, columns] <- value
      x
    }
  }
  test <- function(null) outlier_test(fit, null = null)
  scan <- function(null) outlier_scan(fit, max_outliers = 3, null = null)
  search <- function(null) outlier_search(fit, nsamp = 50, alpha = 0.1, null = null)
  cases <- list(
    list(test, altered(test_null, function(x) x * NA),
         "null holds values that no simulation gives: 200 NA or NaN values; a simulated sample"),
    list(test, altered(test_null, function(x) replace(x, 3, -x[3])), "gives: 1 negative value;"),
    list(test, altered(test_null, function(x) replace(x, 1:2, Inf)), "gives: 2 infinite values;"),
    list(test, altered(test_null, function(x) replace(x, 5, NaN)), "gives: 1 NA or NaN value;"),
    list(test, altered(test_null, function(x) matrix(x, 100)),
         "null is not shaped as simulate_max_rstudent() makes it (a double vector): it is a double matrix of 100 x 2."),
    list(test, altered(test_null, as.character),
         "(a double vector): it is a character vector of length 200."),
    list(scan, altered(scan_null, function(x) -x), "gives: 600 negative values;"),
    list(scan, altered(scan_null, set_at(1:150, 1:3, NaN)),
         "gives: 150 trajectories undefined at step 1; simulated trajectories of the scan"),
    list(scan, altered(scan_null, set_at(7, 2, NaN)),
         "gives: 1 trajectory defined again after an undefined step;"),
    list(scan, altered(scan_null, set_at(7:8, 3, Inf)), "gives: 2 infinite values;"),
    list(scan, altered(scan_null, as.vector),
         "(a double matrix with one column per step): it is a double vector of length 600."),
    list(scan, altered(scan_null, function(x) {
      storage.mode(x) <- "character"
      x
    }), "(a double matrix with one column per step): it is a character matrix of 200 x 3."),
    list(search, altered(search_null, function(x) -x), "gives: 640 negative values;"),
    list(search, altered(search_null, set_at(2, 4, Inf)), "gives: 1 infinite value;"),
    list(search, altered(search_null, set_at(2:4, 4, NaN)), "gives: 3 rows NaN in part only;"),
    list(search, altered(search_null, function(x) x[, -1]),
         "(a double matrix of 16 columns, one per subset size m): it is a double matrix of 40 x 15.")
  )
  set.seed(42)
  for (case in cases) {
    before <- .Random.seed
    expect_error(case[[1]](case[[2]]), case[[3]], fixed = TRUE,
                 class = "tarvenix_argument_error", info = case[[3]])
    expect_identical(.Random.seed, before, info = case[[3]])
  }
  # The engine's own undefined values are taken: a scan trajectory is NaN
  # from the step on whose studentized residuals are all undefined, a search
  # that found no elemental subset is NaN throughout.
  undefined_tail <- altered(scan_null, function(x) {
    x[1:5, 2:3] <- NaN
    x[6, 3] <- NaN
    x
  })
  expect_identical(scan(undefined_tail)$nsim, 200)
  whole_row <- altered(search_null, set_at(2, seq_len(ncol(search_null)), NaN))
  expect_warning(search(whole_row), "1 of 40 null searches found no nonsingular")
})

test_that("c() names a piece that no simulation gives", {
  fit <- lm(stack.loss ~ ., stackloss)
  set.seed(44)
  first <- simulate_max_rstudent(fit, nsim = 50, threads = 1)
  second <- simulate_max_rstudent(fit, nsim = 50, threads = 1)
  searches <- simulate_search_null(fit, nsim = 10, nsamp = 50, threads = 1, progress = FALSE)
  cases <- list(
    list(quote(c(first, altered(second, function(x) replace(x, 4, NA)))),
         "sample 2 given to c() holds values that no simulation gives: 1 NA or NaN value;"),
    list(quote(c(altered(first, function(x) -x), second)),
         "sample 1 given to c() holds values that no simulation gives: 50 negative values;"),
    list(quote(c(searches, altered(searches, function(x) x[, 1:3]))),
         "sample 2 given to c() is not shaped as simulate_search_null() makes it"),
    list(quote(c(searches, altered(searches, function(x) replace(x, 1, -1)))),
         "sample 2 given to c() holds values that no simulation gives: 1 negative value;")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "tarvenix_argument_error",
                 info = deparse(case[[1]]))
  }
})
