# Which observations a test, a scan or a search declared, as one logical
# vector over the rows of the fit's data; and the per-observation table that
# the augment() methods of all three share.

#' Which observations were declared outliers
#'
#' One logical vector per result, aligned with the rows of the data the model
#' was fitted to, for [which()], [subset()] or indexing the data:
#' `data[outliers(test), ]`.
#'
#' For [outlier_test()], an observation is declared when its adjusted
#' p-value is at most `cutoff` (whether or not `n_max` let the printed table
#' list it); for [outlier_scan()], [outlier_search()] and [outlier_report()], when it is among
#' the result's `outliers`. The fields `outliers` of a scan and a search hold
#' the same observations as positions in `residuals(fit)`.
#'
#' Without `data`, the vector has one element per row of the data that the
#' fit knows of: the rows of its model frame and the rows dropped for missing
#' values, under `na.action = na.omit` as under `na.exclude`, in the data's
#' order, named by row. For a fit on all the rows of a data frame that is
#' one element per row of the data frame; a fit with `subset` knows only the
#' rows of the subset, and `data` then aligns the vector with the whole data
#' frame, by row name. Rows that take no part in the fit (missing values,
#' zero weights, rows outside the subset) are `FALSE`: they were not
#' examined; [augment()][augment.tarvenix_outlier_test] gives them `NA`.
#'
#' @param x A result of [outlier_test()], [outlier_scan()],
#'   [outlier_search()] or [outlier_report()].
#' @param data `NULL`, or the data the model was fitted to (a data frame or
#'   matrix whose row names include those of the fit's observations).
#' @param ... Ignored.
#' @return A logical vector without `NA`: named by the rows of the fit's data
#'   when `data` is `NULL`, else one element per row of `data`, named by
#'   its row names.
#' @seealso [augment()][augment.tarvenix_outlier_test] for every
#'   observation's residual, leverage and p-value.
#' @examples
#' data <- airquality
#' fit <- lm(Ozone ~ Solar.R + Wind + Temp, data = data, na.action = na.exclude)
#' set.seed(1)
#' test <- outlier_test(fit, nsim = 1000)
#' which(outliers(test))
#' data[outliers(test), ]
#' @export
outliers <- function(x, ...) UseMethod("outliers")

#' @rdname outliers
#' @export
outliers.tarvenix_outlier_test <- function(x, data = NULL, ...) {
  rows <- result_diagnostics(x)
  declared <- test_adjusted_p(x, rows) <= x$cutoff
  declared_in_data(rows, rows$index[declared], data)
}

#' @rdname outliers
#' @export
outliers.tarvenix_outlier_scan <- function(x, data = NULL, ...) {
  declared_in_data(result_diagnostics(x), x$outliers, data)
}

#' @rdname outliers
#' @export
outliers.tarvenix_outlier_search <- function(x, data = NULL, ...) {
  declared_in_data(result_diagnostics(x), x$outliers, data)
}

#' @rdname outliers
#' @export
outliers.tarvenix_outlier_report <- function(x, data = NULL, ...) {
  declared_in_data(result_diagnostics(x), x$outliers, data)
}

#' @rdname outliers
#' @export
outliers.default <- function(x, ...) {
  stop_tarvenix("argument", sprintf(paste(
    "outliers() takes a result of outlier_test(), outlier_scan() or",
    "outlier_search(), not an object of class %s."),
    paste(class(x), collapse = "/")), sys.call())
}

# The per-observation table of a result; results made before it was kept
# have none.
result_diagnostics <- function(x) {
  rows <- x$diagnostics
  if (is.null(rows) || is.null(attr(rows, "data.rows"))) {
    stop_tarvenix("argument", sprintf(paste(
      "x was made by an older version of tarvenix and has no per-observation",
      "table: rerun %s()."), sub("^tarvenix_", "", class(x)[1L])), sys.call(-1L))
  }
  rows
}

# The adjusted p-value of every observation of a test, from its sample.
test_adjusted_p <- function(x, rows) {
  adjusted_p_values(x$null.distribution, abs(rows$rstudent))
}

# TRUE at the declared positions (in residuals(fit)), over the rows of the
# fit's data or, given `data`, over the rows of `data`.
declared_in_data <- function(rows, declared, data) {
  in_fit <- rows$index %in% declared
  all_rows <- attr(rows, "data.rows")
  flags <- stats::setNames(logical(length(all_rows)), all_rows)
  flags[attr(rows, "in.data")[in_fit]] <- TRUE
  if (is.null(data)) return(flags)
  matched <- match_data_rows(rows, data)
  result <- logical(length(matched))
  result[!is.na(matched)] <- in_fit[matched[!is.na(matched)]]
  stats::setNames(result, rownames(data))
}

# For each row of `data`, the row of the per-observation table with its name
# (NA for rows that take no part). Every observation must be found.
match_data_rows <- function(rows, data) {
  matched <- match(rownames(data), rows$observation)
  if (sum(!is.na(matched)) != nrow(rows)) {
    stop_tarvenix("argument", sprintf(paste(
      "data must have a row named after each of the %d observations of the fit",
      "(its row names match %d of them): pass the data the model was fitted to."),
      nrow(rows), sum(!is.na(matched))), sys.call(-2L))
  }
  matched
}

# augment() of any result: `added` holds one row of columns per observation
# of the per-observation table `rows`. Without data, the rows are those of
# residuals(fit): under na.exclude, the rows dropped for missing values are
# there too, with NA, as rstudent(fit) pads them.
augment_rows <- function(rows, added, data) {
  if (!is.null(data)) {
    matched <- match_data_rows(rows, data)
    data <- as.data.frame(data)
    # Row names that say more than the row numbers are kept, as broom does.
    if (.row_names_info(data) > 0L) {
      data <- cbind(data.frame(.rownames = rownames(data), stringsAsFactors = FALSE), data)
    }
    return(as_tidy_table(cbind(data, added[matched, , drop = FALSE])))
  }
  table <- cbind(data.frame(.rownames = rows$observation, .index = rows$index,
                            stringsAsFactors = FALSE), added)
  dropped <- attr(rows, "excluded")
  if (length(dropped) > 0L) {
    # Under na.exclude a row's position in residuals(fit) is its position in
    # the data.
    extra <- table[rep(NA_integer_, length(dropped)), , drop = FALSE]
    extra$.rownames <- attr(rows, "data.rows")[dropped]
    extra$.index <- dropped
    table <- rbind(table, extra)[order(c(rows$index, dropped)), , drop = FALSE]
  }
  as_tidy_table(table)
}
