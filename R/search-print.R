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
  cat(sprintf("Monte-Carlo p-value %s from %s null searches\n",
              format_mc_p(x$p.value, nsim = x$nsim),
              format(x$nsim, big.mark = ",", scientific = FALSE)))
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
  }
  cat("\n")
  invisible(x)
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
  }
  structure(class = "summary.tarvenix_outlier_search", list(
    data.name = object$data.name, n = object$n, p = object$p, nsim = object$nsim,
    alpha = object$alpha, p.value = object$p.value, signal = object$signal,
    outliers = object$outliers, start = object$start,
    steps = last, last_entered = utils::tail(object$entered, 10L)))
}

#' @export
print.summary.tarvenix_outlier_search <- function(x, digits = getOption("digits"), ...) {
  cat("Forward search for ", x$data.name, ": n = ", x$n, ", p = ", x$p, ", ",
      format(x$nsim, big.mark = ",", scientific = FALSE), " null searches\n", sep = "")
  cat(sprintf("robust start (%s, criterion %s): rows %s\n", toupper(x$start$init),
              format(x$start$criterion, digits = 4L),
              paste(names(x$start$index), collapse = ", ")))
  cat(sprintf("p-value %s; %s\n\n",
              format_mc_p(x$p.value, nsim = x$nsim),
              if (is.na(x$signal)) "no signal" else
                sprintf("signal at m = %d, outliers: %s", x$signal,
                        paste(names(x$outliers), collapse = ", "))))
  cat("Minimum deletion residual and envelopes (steps near the signal and the last ones):\n")
  print(x$steps, digits = max(3L, digits - 3L), row.names = FALSE)
  cat("\nLast rows to join the subset:\n")
  print(x$last_entered, row.names = FALSE)
  invisible(x)
}
