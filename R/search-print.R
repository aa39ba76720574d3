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
  cat(sprintf("n = %d, p = %d; %s start from %s elemental subsets\n", x$n, x$p,
              toupper(x$start$init), format(x$start$nsamp, big.mark = ",",
                                            scientific = FALSE)))
  cat(sprintf("Monte-Carlo p-value %s from %s\n",
              format_mc_p(x$p.value, search_std_error(x), usable_null_count(x)),
              describe_null_count(x)))
  cat(describe_search_p_error(x), "\n", sep = "")
  if (is.na(x$signal)) {
    cat(sprintf("no signal at level %s: no outliers\n", format(x$alpha)))
  } else {
    print_search_signal(x, max(3L, digits - 4L))
    print_local_tests(x)
  }
  print_tied_steps(tied_monitored_steps(x))
  cat("\n")
  invisible(x)
}

# The p-value's standard error: the bootstrap's, or the binomial one for a
# result that does not record it.
search_std_error <- function(x) {
  if (is.null(x$std.error)) mc_std_error(x$p.value, usable_null_count(x)) else x$std.error
}

# As the test's print says it, with the standard error labelled approximate:
# the bootstrap of the null sample behind it (see the help).
describe_search_p_error <- function(x) {
  usable <- usable_null_count(x)
  if (no_replicate_reached(x$p.value, usable)) {
    return(sprintf(paste("no null search reached the statistic; one-sided 95%% upper",
                         "confidence bound for the true p-value %s"),
                   format(p_value_upper_bound(0, usable), digits = 2L)))
  }
  sprintf(paste("approximate standard error %s (bootstrap of the null searches);",
                "one-sided 95%% upper bound %s"),
          format(search_std_error(x), digits = 2L),
          format(x$p.upper, digits = 2L))
}

# The deciding m, where the evidence is, and the first crossing of the bound
# when it is elsewhere.
print_search_signal <- function(x, digits) {
  step <- function(m) x$trajectory[x$trajectory$m == m, ]
  value <- function(v) format(v, digits = digits)
  deciding <- step(x$deciding_m)
  cat(sprintf(paste("signal: deciding m = %d (largest standardised exceedance),",
                    "r_min = %s above the bound %s (pointwise level %s)\n"),
              x$deciding_m, value(deciding$r_min), value(deciding$bound),
              format(attr(x, "search")$gamma, digits = 2L)))
  if (x$signal != x$deciding_m) {
    first <- step(x$signal)
    cat(sprintf("the bound is first crossed at m = %d: r_min = %s above %s\n", x$signal,
                value(first$r_min), value(first$bound)))
  }
}

# The declared rows, k, and the local tests of the closed sequence that
# declared them.
print_local_tests <- function(x) {
  found <- length(x$outliers)
  tests <- x$local_tests
  cat(sprintf("k = %d %s at level %s%s\n", found, if (found == 1L) "outlier" else "outliers",
              format(x$alpha), if (found > 0L) paste0(": ", paste(
                printable_name(names(x$outliers)), collapse = ", ")) else ""))
  if (!is.null(tests) && nrow(tests) > 1L) {
    cat(strwrap(sprintf(paste("closed sequence, p-values without the first 0, ..., %d rows in",
                              "deciding order (%s null searches each after the first): %s"),
                        nrow(tests) - 1L, format(tests$nsim[2L], big.mark = ","),
                        paste(format_decided_p_values(tests$p.value, tests$nsim, x$alpha),
                              collapse = ", ")), exdent = 2L), sep = "\n")
  }
  stopped <- attr(x, "search")$stopped
  if (identical(stopped, "size")) {
    most <- found
    cat(sprintf(paste0("(the refinement examined subsets of %d rows or more, the fewest\n",
                       " a search is simulated on, so at most %d %s could be declared)\n"),
                smallest_search_rows(x$p), most, if (most == 1L) "row" else "rows"))
  } else if (identical(stopped, "singular")) {
    cat(paste("(without the next row in deciding order the design is singular:",
              "no further row could be tested)\n"))
  }
}

format_decided_p_values <- function(p, nsim, alpha) {
  mapply(format_decided_p, p, nsim, MoreArgs = list(alpha = alpha))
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
  shown <- trajectory$m > max(trajectory$m) - 10L
  for (m in c(object$signal, object$deciding_m)) {
    if (!is.na(m)) shown <- shown | abs(trajectory$m - m) <= 3L
  }
  structure(class = "summary.tarvenix_outlier_search", list(
    data.name = object$data.name, n = object$n, p = object$p, nsim = object$nsim,
    usable = usable_null_count(object), searches = describe_null_count(object),
    tied = tied_monitored_steps(object),
    alpha = object$alpha, p.value = object$p.value, std.error = search_std_error(object),
    signal = object$signal, deciding_m = object$deciding_m,
    outliers = object$outliers, start = object$start,
    steps = trajectory[shown, , drop = FALSE],
    last_entered = utils::tail(object$entered, 10L)))
}

#' @export
print.summary.tarvenix_outlier_search <- function(x, digits = getOption("digits"), ...) {
  cat("Forward search for ", x$data.name, ": n = ", x$n, ", p = ", x$p, ", ",
      x$searches, "\n", sep = "")
  cat(sprintf("robust start (%s, criterion %s): rows %s\n", toupper(x$start$init),
              format(x$start$criterion, digits = 4L),
              paste(names(x$start$index), collapse = ", ")))
  cat(sprintf("p-value %s; %s\n",
              format_mc_p(x$p.value, x$std.error, x$usable),
              if (is.na(x$signal)) "no signal" else
                sprintf("deciding m = %d%s, outliers: %s", x$deciding_m,
                        if (x$signal != x$deciding_m)
                          sprintf(" (bound first crossed at m = %d)", x$signal) else "",
                        paste(names(x$outliers), collapse = ", "))))
  print_tied_steps(x$tied)
  cat("\nMinimum deletion residual and envelopes, near the signal and at the end:\n")
  print(x$steps, digits = max(3L, digits - 3L), row.names = FALSE)
  cat("\nLast rows to join the subset:\n")
  print(x$last_entered, row.names = FALSE)
  invisible(x)
}
