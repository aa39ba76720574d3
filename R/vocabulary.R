# One name per concept across arguments, result fields and table columns.
# Names renamed during development keep working: reading a renamed
# field with `$` or `[[` warns and gives the field under its new name, and a
# renamed argument is accepted with a warning.

#' Names of arguments, fields and columns
#'
#' The package uses one name per concept in its arguments, in the fields of
#' its results and in the columns of its tables and tidiers. Names that
#' \pkg{broom}'s glossary has (`statistic`, `p.value`, `parameter`,
#' `std.error`, `df.residual`, `method`, and for [augment()][augment.tarvenix_outlier_test] the leading dot
#' and `.hat`, `.rownames`) mean what they mean there; the package's own
#' concepts are named as follows.
#'
#' | name | meaning |
#' |---|---|
#' | `nsim` | number of simulated replicates |
#' | `nsim_local` | number of null searches of each local test of a forward search's closed sequence (of an outlier report's: joint null responses) |
#' | `deciding_m` | subset size at which a forward search's standardised exceedance is largest |
#' | `n`, `p` | number of observations in the fit and its rank |
#' | `max_outliers` | largest number of outliers a scan looks for (argument, field and `glance()` column) |
#' | `n_outliers` | number of outliers a scan, a forward search or a report declared (`glance()` column) |
#' | `n_max` | largest number of observations listed by [outlier_test()] |
#' | `cutoff` | adjusted p-value at or below which an observation is listed |
#' | `p.unadjusted` | two-sided t p-value of one studentized residual |
#' | `p.bonferroni` | Bonferroni p-value, `min(1, n * p.unadjusted)` (a scan's step j: n - j + 1 tests on the fit's residual df less j) |
#' | `p.local` | p-value of a scan step's own test under the scan's rule (the closed test's local test of "at most j - 1 outliers") |
#' | `p.adjusted` | Monte-Carlo p-value of the largest absolute studentized residual at one observation's value, adjusted for the n tests |
#' | `std.error` | Monte-Carlo standard error of a Monte-Carlo p-value |
#' | `critical.value` | simulated critical value of a scan step |
#' | `robust.residual`, `leverage`, `class` | in [outlier_report()]'s rows: residual from the least-squares fit on the rows not declared over that fit's scale, leverage on one scale in and out of those rows, and regular / vertical outlier / good or bad leverage point |
#' | `leverage.cutoff` | leverage above which an outlier report calls a row high-leverage, 2p over the rows not declared |
#' | `observation`, `index` | name of an observation and its position in `residuals(fit)` |
#' | `.rstudent`, `.p.adjusted`, `.outlier`, `.index` | in [augment()][augment.tarvenix_outlier_test]: studentized residual, adjusted p-value, whether it is at most `cutoff`, position in `residuals(fit)` |
#'
#' Earlier names from the package's development are still accepted, with a
#' deprecation warning: the fields `p.value.bonferroni` (now
#' `p.bonferroni`), `mc.se` (now `std.error`) and `n.max` (now `n_max`) of a
#' test and its summary, the argument `n.max` of [outlier_test()] (now
#' `n_max`), and the `glance()` columns `n.outliers` and `max.outliers` of a
#' scan and `n.outliers` of a forward search (now `n_outliers` and
#' `max_outliers`; the old columns are still there).
#'
#' @param x A result of [outlier_test()] or its summary.
#' @param name,i The name of a field (or, for `[[`, its position).
#' @param ... Passed to `[[` for lists.
#' @return `$` and `[[` give the field, as for a list.
#' @name tarvenix-vocabulary
NULL

renamed_fields <- c(p.value.bonferroni = "p.bonferroni", mc.se = "std.error",
                    n.max = "n_max")

# The field `name` of a result, under its new name when it was renamed.
renamed_field <- function(x, name) {
  new <- renamed_fields[name]
  if (!is.na(new) && is.null(.subset2(x, name))) {
    warn_renamed(sprintf("the field `%s`", name), sprintf("`%s`", new))
    name <- unname(new)
  }
  .subset2(x, name)
}

# The value of a renamed argument: the old name's when it was given, with a
# warning.
renamed_argument <- function(old, new, old_name, new_name) {
  if (is.null(old)) return(new)
  warn_renamed(sprintf("the argument `%s`", old_name), sprintf("`%s`", new_name))
  old
}

warn_renamed <- function(old, new) {
  warning(structure(class = c("tarvenix_deprecated_warning", "deprecatedWarning",
                              "warning", "condition"),
                    list(message = sprintf("%s is deprecated: use %s instead.", old, new),
                         call = NULL)))
}

#' @rdname tarvenix-vocabulary
#' @export
`$.tarvenix_outlier_test` <- function(x, name) field_or_partial(x, name)

#' @rdname tarvenix-vocabulary
#' @export
`[[.tarvenix_outlier_test` <- function(x, i, ...) field_or_index(x, i, ...)

#' @rdname tarvenix-vocabulary
#' @export
`$.summary.tarvenix_outlier_test` <- function(x, name) field_or_partial(x, name)

#' @rdname tarvenix-vocabulary
#' @export
`[[.summary.tarvenix_outlier_test` <- function(x, i, ...) field_or_index(x, i, ...)

# `$` on a list matches partially; so does this, after the renamed names.
field_or_partial <- function(x, name) {
  value <- renamed_field(x, name)
  if (is.null(value) && !(name %in% names(x))) value <- unclass(x)[[name, exact = FALSE]]
  value
}

field_or_index <- function(x, i, ...) {
  if (is.character(i) && length(i) == 1L) return(renamed_field(x, i))
  unclass(x)[[i, ...]]
}
