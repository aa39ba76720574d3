# The forward search's print and summary methods.

#' @rdname outlier_search
#' @param x A `"tarvenix_outlier_search"` result.
#' @param digits Number of significant digits to print.
#' @param ... For `outlier_search()`, nothing: a misspelt or unknown
#'   argument is an error. Ignored by `print()` and `summary()`; passed to
#'   [graphics::plot()] by `plot()`.
#' @export
print.tarvenix_outlier_search <- function(x, digits = getOption("digits"), ...) {
  print_method_and_data(x)
  found <- length(x$outliers)
  info <- attr(x, "search")
  cat(sprintf("n = %d, p = %d; %s start from %s elemental subsets\n", x$n, x$p,
              toupper(x$start$init), format(x$start$nsamp, big.mark = ",",
                                            scientific = FALSE)))
  cat(sprintf("Monte-Carlo p-value %s from %s\n",
              format_mc_p(x$p.value, nsim = usable_null_count(x)), describe_null_count(x)))
  if (is.na(x$signal)) {
    cat(sprintf("no signal at level %s: no outliers\n", format(x$alpha)))
  } else {
    row <- x$trajectory[x$trajectory$m == x$signal, ]
    cat(sprintf("signal at m = %d: r_min = %s above the bound %s (pointwise level %s)\n",
                x$signal, format(row$r_min, digits = max(3L, digits - 4L)),
                format(row$bound, digits = max(3L, digits - 4L)),
                format(info$gamma, digits = 2L)))
    cat(sprintf("%d %s at level %s: %s\n", found, if (found == 1L) "outlier" else "outliers",
                format(x$alpha), paste(printable_name(names(x$outliers)), collapse = ", ")))
    if (isTRUE(info$refined_from > x$signal + 1L)) {
      most <- x$n - info$refined_from + 1L
      cat(sprintf(paste0("(the refinement examined subsets of %d rows or more, the fewest\n",
                         " a search is simulated on, so at most %d %s could be declared)\n"),
                  info$refined_from, most, if (most == 1L) "row" else "rows"))
    }
  }
  print_tied_steps(tied_monitored_steps(x))
  cat("\n")
  invisible(x)
}

# The monitored steps m of a search that do not count (see the help's Ties).
tied_monitored_steps <- function(x) {
  tied <- attr(x, "search")$tied
  if (is.null(tied)) integer() else x$trajectory$m[tied & !is.na(x$trajectory$bound)]
}

print_tied_steps <- function(m) {
  if (length(m) == 0L) return(invisible())
  cat(sprintf("not counted: m = %s, where more than p rows are fitted exactly (ties)\n",
              format_ranges(m)))
}

# The null searches the p-value was computed from: those that found a
# nonsingular elemental subset (all of them for a result that does not say).
usable_null_count <- function(x) {
  usable <- attr(x, "search")$usable_nsim
  if (is.null(usable)) x$nsim else usable
}

describe_null_count <- function(x) {
  count <- function(k) format(k, big.mark = ",", scientific = FALSE)
  usable <- usable_null_count(x)
  if (usable == x$nsim) return(paste(count(usable), "null searches"))
  sprintf("%s usable null searches (%s left out: no nonsingular elemental subset)",
          count(usable), count(x$nsim - usable))
}

#' @rdname outlier_search
#' @param object A `"tarvenix_outlier_search"` result.
#' @export
summary.tarvenix_outlier_search <- function(object, ...) {
  trajectory <- object$trajectory
  last <- utils::tail(trajectory, 10L)
  if (!is.na(object$signal)) {
    around <- abs(trajectory$m - object$signal) <= 3L
    last <- unique(rbind(trajectory[around, ], last))
    last <- last[order(last$m), ]
  }
  structure(class = "summary.tarvenix_outlier_search", list(
    data.name = object$data.name, n = object$n, p = object$p, nsim = object$nsim,
    usable = usable_null_count(object), searches = describe_null_count(object),
    tied = tied_monitored_steps(object),
    alpha = object$alpha, p.value = object$p.value, signal = object$signal,
    outliers = object$outliers, start = object$start,
    steps = last, last_entered = utils::tail(object$entered, 10L)))
}

#' @export
print.summary.tarvenix_outlier_search <- function(x, digits = getOption("digits"), ...) {
  cat("Forward search for ", x$data.name, ": n = ", x$n, ", p = ", x$p, ", ",
      x$searches, "\n", sep = "")
  cat(sprintf("robust start (%s, criterion %s): rows %s\n", toupper(x$start$init),
              format(x$start$criterion, digits = 4L),
              paste(names(x$start$index), collapse = ", ")))
  cat(sprintf("p-value %s; %s\n",
              format_mc_p(x$p.value, nsim = x$usable),
              if (is.na(x$signal)) "no signal" else
                sprintf("signal at m = %d, outliers: %s", x$signal,
                        paste(names(x$outliers), collapse = ", "))))
  print_tied_steps(x$tied)
  cat("\nMinimum deletion residual and envelopes, near the signal and at the end:\n")
  print(x$steps, digits = max(3L, digits - 3L), row.names = FALSE)
  cat("\nLast rows to join the subset:\n")
  print(x$last_entered, row.names = FALSE)
  invisible(x)
}
