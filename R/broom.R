# Methods for the tidy() and glance() generics of the generics package (which
# broom re-exports). They are registered when generics is loaded, through
# S3method(generics::tidy, <class>) in NAMESPACE, so neither package is needed
# to use tarvenix. A new result class gets its methods the same way:
# `@exportS3Method generics::tidy` above a function named tidy.<class>.

#' Tidy summaries of an outlier test
#'
#' Methods for the [generics::tidy()] and [generics::glance()] generics
#' (re-exported by \pkg{broom}); they are available once \pkg{generics} or
#' \pkg{broom} is loaded.
#'
#' @param x A `"tarvenix_outlier_test"` result of [outlier_test()].
#' @param ... Ignored.
#' @return `tidy()`: the observations table of the test, one row per
#'   observation listed, with columns `observation`, `index`, `rstudent`,
#'   `hat` (the observation's leverage), `p.unadjusted`, `p.bonferroni`,
#'   `p.adjusted` and `std.error`.
#'   `glance()`: one row with `statistic` (the largest absolute studentized
#'   residual), `p.value` (its Monte-Carlo p-value), `p.bonferroni`,
#'   `std.error` (the Monte-Carlo standard error of `p.value`), `nsim`, `n`,
#'   `df.residual` (n - p, the residual degrees of freedom of the fit, as
#'   `glance()` of an [lm()] fit gives them), `parameter` (n - p - 1, the
#'   degrees of freedom of the studentized residuals, the test's `parameter`)
#'   and `method`. A tibble when \pkg{tibble} is installed, else a
#'   data frame.
#' @name outlier_test-tidiers
#' @examples
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   set.seed(1)
#'   test <- outlier_test(lm(dist ~ speed, cars), nsim = 1000)
#'   generics::tidy(test)
#'   generics::glance(test)
#' }
NULL

#' @rdname outlier_test-tidiers
#' @exportS3Method generics::tidy
tidy.tarvenix_outlier_test <- function(x, ...) {
  as_tidy_table(x$observations)
}

#' @rdname outlier_test-tidiers
#' @exportS3Method generics::glance
glance.tarvenix_outlier_test <- function(x, ...) {
  as_tidy_table(data.frame(
    statistic = unname(x$statistic), p.value = x$p.value,
    p.bonferroni = x$p.bonferroni, std.error = x$std.error, nsim = x$nsim,
    n = x$n, df.residual = x$n - x$p, parameter = unname(x$parameter),
    method = x$method,
    stringsAsFactors = FALSE))
}

# Tidiers conventionally return tibbles; tibble comes with broom, but
# tarvenix does not require it.
as_tidy_table <- function(table) {
  rownames(table) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(table) else table
}

#' Every observation of an outlier test
#'
#' A method for the [generics::augment()] generic (re-exported by
#' \pkg{broom}): one row per observation of the fit, with its studentized
#' residual, leverage and adjusted p-value, whether or not the test lists
#' it. Available once \pkg{generics} or \pkg{broom} is loaded.
#'
#' The adjusted p-value of observation i is the Monte-Carlo p-value of the
#' largest absolute studentized residual at \eqn{|t_i|}, from the test's
#' simulated sample (see [outlier_test()]); it is the `p.adjusted` of the
#' test's table for the observations listed there.
#'
#' @param x A `"tarvenix_outlier_test"` result of [outlier_test()].
#' @param data `NULL`, or the data the model was fitted to. Its rows are
#'   matched to the fit's observations by row name; rows that took no part
#'   in the fit (missing values, zero weights) get `NA`.
#' @param ... Ignored.
#' @return A tibble when \pkg{tibble} is installed, else a data frame: the
#'   columns of `data` (or `.rownames`, the observations' names, when `data`
#'   is `NULL`), then `.index` (the position in `residuals(fit)`),
#'   `.rstudent` (the externally studentized residual), `.hat` (the
#'   leverage), `.p.adjusted` and `.outlier` (`.p.adjusted <= cutoff`). The
#'   columns broom's glossary does not have are described in
#'   [tarvenix-vocabulary].
#' @examples
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   fit <- lm(Ozone ~ Solar.R + Wind + Temp, data = airquality)
#'   set.seed(1)
#'   test <- outlier_test(fit, nsim = 2000)
#'   head(generics::augment(test, data = airquality))
#' }
#' @exportS3Method generics::augment
augment.tarvenix_outlier_test <- function(x, data = NULL, ...) {
  rows <- x$diagnostics
  if (is.null(rows)) {
    stop_tarvenix("argument", paste("x was made by an older version of tarvenix and has",
                                    "no diagnostics: rerun outlier_test()."))
  }
  added <- data.frame(
    .index = rows$index, .rstudent = rows$rstudent, .hat = rows$hat,
    .p.adjusted = adjusted_p_values(x$null.distribution, abs(rows$rstudent)))
  added$.outlier <- added$.p.adjusted <= x$cutoff
  if (is.null(data)) {
    return(as_tidy_table(cbind(data.frame(.rownames = rows$observation,
                                          stringsAsFactors = FALSE), added)))
  }
  matched <- match(rownames(data), rows$observation)
  if (sum(!is.na(matched)) != nrow(rows)) {
    stop_tarvenix("argument", sprintf(paste(
      "data must have a row named after each of the %d observations of the fit",
      "(its row names match %d of them): pass the data the model was fitted to."),
      nrow(rows), sum(!is.na(matched))))
  }
  data <- as.data.frame(data)
  # Row names that say more than the row numbers are kept, as broom does.
  if (.row_names_info(data) > 0L) {
    data <- cbind(data.frame(.rownames = rownames(data), stringsAsFactors = FALSE), data)
  }
  as_tidy_table(cbind(data, added[matched, , drop = FALSE]))
}
