# Results as tables: the as.data.frame() methods, and the methods for the
# tidy(), glance() and augment() generics of the generics package (which broom
# re-exports), whose tidy() is the same table as a tibble. The tidiers are
# registered when generics is loaded, through S3method(generics::tidy,
# <class>) in NAMESPACE, so neither package is needed to use tarvenix. A new
# result class gets its methods the same way: `@exportS3Method generics::tidy`
# above a function named tidy.<class>.

#' Tables of samples, tests and scans
#'
#' `as.data.frame()` turns a result into a plain data frame; `summary()` of a
#' scan gives its steps beside the Bonferroni bounds at the level each step
#' is held to, and its print states the rule that declared the outliers
#' (by default the closed test: each step's local test at `alpha`, the
#' outliers the deletions up to the last step all of whose local tests up to
#' it reject; with the whole-scan calibration, each step's own p-value
#' against the common level \eqn{\gamma} chosen so that the scan's level is
#' `alpha`).
#'
#' @param x,object A `"max_rstudent_sim"` sample, or a
#'   `"tarvenix_outlier_test"`, `"tarvenix_outlier_scan"` or
#'   `"tarvenix_outlier_search"` result.
#' @param row.names,optional Ignored; the rows are numbered.
#' @param digits Number of significant digits to print.
#' @param ... Ignored.
#' @return `as.data.frame()`: for a sample, one row per replicate with
#'   columns `replicate` and `statistic`; for a test, its observations table
#'   (as `tidy()`; [augment()][augment.tarvenix_outlier_test] gives every
#'   observation); for a scan, its steps with a logical column `outlier`,
#'   true for the steps whose observations are declared outliers (as
#'   `tidy()`); for a forward search, its trajectory (one row per subset
#'   size, as described in [outlier_search()]). `summary()` of a scan: an object of class
#'   `"summary.tarvenix_outlier_scan"`, a list with `steps` (that data
#'   frame with `bonferroni`, the Bonferroni bound of each step at the level
#'   the step is held to), `outliers`, `alpha`, `level` (that level: the
#'   common level of the whole-scan calibration, or `alpha`), `truncated`,
#'   `calibration`, `max_outliers`, `nsim`, `n`, `p`, `method` and
#'   `data.name`.
#' @name tarvenix-tables
#' @examples
#' set.seed(1)
#' scan <- outlier_scan(lm(stack.loss ~ ., data = stackloss), max_outliers = 3,
#'                      nsim = 1000)
#' summary(scan)
#' as.data.frame(scan)
#' head(as.data.frame(simulate_max_rstudent(cbind(1, 1:20), nsim = 100)))
NULL

#' @rdname tarvenix-tables
#' @export
as.data.frame.max_rstudent_sim <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(replicate = seq_along(x), statistic = as.vector(unclass(x)))
}

#' @rdname tarvenix-tables
#' @export
as.data.frame.tarvenix_outlier_test <- function(x, row.names = NULL, optional = FALSE, ...) {
  table <- x$observations
  rownames(table) <- NULL
  table
}

#' @rdname tarvenix-tables
#' @export
as.data.frame.tarvenix_outlier_scan <- function(x, row.names = NULL, optional = FALSE, ...) {
  steps <- x$steps
  steps$outlier <- steps$step <= length(x$outliers)
  rownames(steps) <- NULL
  steps
}

#' @rdname tarvenix-tables
#' @export
as.data.frame.tarvenix_outlier_search <- function(x, row.names = NULL, optional = FALSE,
                                                  ...) {
  trajectory <- x$trajectory
  rownames(trajectory) <- NULL
  trajectory
}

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
  as_tidy_table(as.data.frame(x))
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
#'   columns of `data` (or, when `data` is `NULL`, one row per observation
#'   of `residuals(fit)` that takes part in the fit, and under
#'   `na.action = na.exclude` the rows it pads with `NA` too, with
#'   `.rownames`, the observations' names), then `.index` (the position in
#'   `residuals(fit)`),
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
  rows <- result_diagnostics(x)
  added <- data.frame(.rstudent = rows$rstudent, .hat = rows$hat,
                      .p.adjusted = test_adjusted_p(x, rows))
  added$.outlier <- added$.p.adjusted <= x$cutoff
  augment_rows(rows, added, data)
}

#' Tidy summaries of an outlier scan
#'
#' Methods for the [generics::tidy()] and [generics::glance()] generics
#' (re-exported by \pkg{broom}), registered when either package is loaded.
#'
#' @param x A result of [outlier_scan()].
#' @param ... Ignored.
#' @return `tidy()`: the scan's `steps` data frame with one more logical
#'   column, `outlier`, true for the steps whose observations are declared
#'   outliers. `glance()`: a data frame with one row: `n_outliers`,
#'   `max_outliers`, `truncated`, `alpha`, `calibration`, `statistic` (the
#'   first step's) and `p.value` (the smallest p-value of the steps, which
#'   the decision uses: at most `alpha` exactly when an outlier is
#'   declared; with the closed test and the whole-scan calibration, the
#'   p-value of the scan as a test of "no outliers"), `nsim`, `n`,
#'   `df.residual` (n - p, the residual degrees of freedom of the fit, as in
#'   the steps) and `method`, then `n.outliers` and `max.outliers`,
#'   deprecated earlier names of `n_outliers` and `max_outliers`. A tibble
#'   when \pkg{tibble} is installed, else a data frame.
#' @name tidy.tarvenix_outlier_scan
#' @examples
#' fit <- lm(stack.loss ~ ., data = stackloss)
#' set.seed(1)
#' scan <- outlier_scan(fit, max_outliers = 3, nsim = 1000)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   print(generics::tidy(scan))
#'   print(generics::glance(scan))
#' }
#' @exportS3Method generics::tidy
tidy.tarvenix_outlier_scan <- function(x, ...) {
  as_tidy_table(as.data.frame(x))
}

#' @rdname tidy.tarvenix_outlier_scan
#' @exportS3Method generics::glance
glance.tarvenix_outlier_scan <- function(x, ...) {
  p_values <- x$steps$p.value[!is.na(x$steps$p.value)]
  as_tidy_table(data.frame(
    n_outliers = length(x$outliers), max_outliers = x$max_outliers,
    truncated = isTRUE(x$truncated), alpha = x$alpha,
    calibration = if (is.null(x$calibration)) "step" else x$calibration,
    statistic = x$steps$statistic[[1L]],
    p.value = if (length(p_values)) min(p_values) else NA_real_,
    nsim = x$nsim, n = x$n,
    df.residual = x$n - x$p, method = x$method,
    # Deprecated earlier names of n_outliers and max_outliers.
    n.outliers = length(x$outliers), max.outliers = x$max_outliers,
    stringsAsFactors = FALSE))
}

#' Tidy summaries of a forward search
#'
#' Methods for the [generics::tidy()] and [generics::glance()] generics
#' (re-exported by \pkg{broom}), registered when either package is loaded.
#'
#' @param x A result of [outlier_search()].
#' @param ... Ignored.
#' @return `tidy()`: one row per observation, in the order of the fit:
#'   `observation`, `index` (position in `residuals(fit)`), `outlier` and
#'   `entered` (the subset size m at which it last joined the subset).
#'   `glance()`: one row with `n_outliers`, `signal`, `p.value`, `alpha`,
#'   `nsim`, `n`, `df.residual` (n - p) and `method`, then `n.outliers`, a
#'   deprecated earlier name of `n_outliers`. A tibble when
#'   \pkg{tibble} is installed, else a data frame.
#' @name tidy.tarvenix_outlier_search
#' @examples
#' set.seed(1)
#' search <- outlier_search(lm(stack.loss ~ ., stackloss), nsim = 200, nsamp = 200,
#'                          threads = 1)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   print(generics::tidy(search))
#'   print(generics::glance(search))
#' }
#' @exportS3Method generics::tidy
tidy.tarvenix_outlier_search <- function(x, ...) {
  entered <- x$entered[order(x$entered$index), ]
  as_tidy_table(data.frame(observation = entered$observation, index = entered$index,
                           outlier = entered$index %in% x$outliers, entered = entered$m,
                           stringsAsFactors = FALSE))
}

#' @rdname tidy.tarvenix_outlier_search
#' @exportS3Method generics::glance
glance.tarvenix_outlier_search <- function(x, ...) {
  # n.outliers: a deprecated earlier name of n_outliers.
  as_tidy_table(data.frame(n_outliers = length(x$outliers), signal = x$signal,
                           p.value = x$p.value, alpha = x$alpha, nsim = x$nsim,
                           n = x$n, df.residual = x$n - x$p, method = x$method,
                           n.outliers = length(x$outliers), stringsAsFactors = FALSE))
}

#' Every observation of an outlier scan or a forward search
#'
#' Methods for the [generics::augment()] generic (re-exported by
#' \pkg{broom}): one row per observation of the fit, with its studentized
#' residual and leverage in the fit, whether the procedure declared it, and
#' when the procedure reached it: the step at which the scan deleted it, with
#' that step's p-value, or the subset size at which the forward search let
#' it in. Available once \pkg{generics} or \pkg{broom} is loaded. The rows
#' are those of [augment()][augment.tarvenix_outlier_test] for a test.
#'
#' @param x A result of [outlier_scan()] or [outlier_search()].
#' @param data `NULL`, or the data the model was fitted to. Its rows are
#'   matched to the fit's observations by row name; rows that took no part
#'   in the fit (missing values, zero weights) get `NA`.
#' @param ... Ignored.
#' @return A tibble when \pkg{tibble} is installed, else a data frame: the
#'   columns of `data` (or `.rownames` and `.index`, as for a test), then
#'   `.rstudent` (the externally studentized residual of the fit), `.hat`
#'   (the leverage), and for a scan `.step` (the step at which it was
#'   deleted, `NA` when no step deleted it) and `.p.value` (that step's
#'   p-value, the one its decision uses), for a search `.entered` (the subset
#'   size m at which it last joined the subset; p for the rows of the robust
#'   start); then `.outlier`, whether it is declared, as [outliers()] says.
#' @examples
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   fit <- lm(stack.loss ~ ., data = stackloss)
#'   set.seed(1)
#'   scan <- outlier_scan(fit, max_outliers = 3, nsim = 1000)
#'   head(generics::augment(scan))
#'   search <- outlier_search(fit, nsim = 200, nsamp = 200, threads = 1)
#'   head(generics::augment(search, data = stackloss))
#' }
#' @name augment.tarvenix_outlier_scan
#' @exportS3Method generics::augment
augment.tarvenix_outlier_scan <- function(x, data = NULL, ...) {
  rows <- result_diagnostics(x)
  deleted <- match(rows$index, x$steps$index)
  added <- data.frame(.rstudent = rows$rstudent, .hat = rows$hat,
                      .step = x$steps$step[deleted], .p.value = x$steps$p.value[deleted],
                      .outlier = rows$index %in% x$outliers)
  augment_rows(rows, added, data)
}

#' @rdname augment.tarvenix_outlier_scan
#' @exportS3Method generics::augment
augment.tarvenix_outlier_search <- function(x, data = NULL, ...) {
  rows <- result_diagnostics(x)
  added <- data.frame(.rstudent = rows$rstudent, .hat = rows$hat,
                      .entered = x$entered$m[match(rows$index, x$entered$index)],
                      .outlier = rows$index %in% x$outliers)
  augment_rows(rows, added, data)
}

#' Tables and tidy summaries of an outlier report
#'
#' `as.data.frame()` and [generics::tidy()] give the report's per-row table
#' (see [outlier_report()]), [generics::glance()] one row, and
#' [generics::augment()] one row per observation of the fit, as for the
#' other procedures ([augment()][augment.tarvenix_outlier_test]). The
#' tidiers are available once \pkg{generics} or \pkg{broom} is loaded.
#'
#' @param x A `"tarvenix_outlier_report"` result.
#' @param data `NULL`, or the data the model was fitted to. Its rows are
#'   matched to the fit's observations by row name; rows that took no part
#'   in the fit (missing values, zero weights) get `NA`.
#' @param row.names,optional Ignored; the rows are numbered.
#' @param ... Ignored.
#' @return `as.data.frame()` and `tidy()`: the report's `rows`.
#'   `glance()`: one row with `n_outliers`, `p.value` (\eqn{P_0}, the local
#'   test of "no outlier"), `deciding_m`, `leverage.cutoff`, `truncated`,
#'   `alpha`, `max_outliers`, `nsim`, `nsim_local`, `n`, `df.residual`
#'   (n - p) and `method`. `augment()`: the columns of `data` (or `.rownames`
#'   and `.index`), then `.rstudent`, `.hat` (of the least-squares fit),
#'   `.robust.residual`, `.leverage` (on the report's one scale),
#'   `.class` and `.outlier` (declared by the report); under `na.exclude`
#'   the rows dropped for missing values are there with `NA`. A tibble
#'   when \pkg{tibble} is installed, else a data frame.
#' @name tidy.tarvenix_outlier_report
#' @examples
#' fit <- lm(stack.loss ~ ., stackloss)
#' set.seed(1)
#' report <- outlier_report(fit, nsim = 199, nsim_local = 99, nsamp = 200, threads = 1)
#' head(as.data.frame(report))
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   print(generics::glance(report))
#'   head(generics::augment(report, data = stackloss))
#' }
NULL

#' @rdname tidy.tarvenix_outlier_report
#' @export
as.data.frame.tarvenix_outlier_report <- function(x, row.names = NULL, optional = FALSE,
                                                  ...) {
  rows <- x$rows
  attr(rows, "cutoff") <- NULL
  rownames(rows) <- NULL
  rows
}

#' @rdname tidy.tarvenix_outlier_report
#' @exportS3Method generics::tidy
tidy.tarvenix_outlier_report <- function(x, ...) {
  as_tidy_table(as.data.frame(x))
}

#' @rdname tidy.tarvenix_outlier_report
#' @exportS3Method generics::glance
glance.tarvenix_outlier_report <- function(x, ...) {
  as_tidy_table(data.frame(
    n_outliers = length(x$outliers), p.value = x$sequence$p.value[[1L]],
    deciding_m = x$deciding_m, leverage.cutoff = x$leverage.cutoff,
    truncated = isTRUE(x$truncated), alpha = x$alpha, max_outliers = x$max_outliers,
    nsim = x$nsim, nsim_local = x$nsim_local, n = x$n, df.residual = x$n - x$p,
    method = x$method, stringsAsFactors = FALSE))
}

#' @rdname tidy.tarvenix_outlier_report
#' @exportS3Method generics::augment
augment.tarvenix_outlier_report <- function(x, data = NULL, ...) {
  rows <- result_diagnostics(x)
  table <- x$rows[match(rows$index, x$rows$index), , drop = FALSE]
  added <- data.frame(.rstudent = rows$rstudent, .hat = rows$hat,
                      .robust.residual = table$robust.residual, .leverage = table$leverage,
                      .class = table$class, .outlier = table$outlier,
                      stringsAsFactors = FALSE)
  augment_rows(rows, added, data)
}
