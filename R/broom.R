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
#'   `p.unadjusted`, `p.bonferroni`, `p.adjusted` and `std.error`.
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
    p.bonferroni = x$p.value.bonferroni, std.error = x$mc.se, nsim = x$nsim,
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
