# Methods for the simulated sample of class "max_rstudent_sim".

#' Methods for a simulated null distribution
#'
#' Print, summarise, take quantiles of and plot a sample made by
#' [simulate_max_rstudent()].
#'
#' The Bonferroni bound for level \eqn{\alpha} is
#' `qt(1 - alpha / (2 * n), n - p - 1)`: each of the n studentized residuals
#' follows Student's t law with n - p - 1 degrees of freedom under the null,
#' so the probability that the largest exceeds the bound is at most
#' \eqn{\alpha}. The simulated \eqn{1 - \alpha} quantile estimates the exact
#' critical value, which lies at or below the bound.
#'
#' @param x,object A `"max_rstudent_sim"` sample.
#' @param alpha Levels of the upper quantiles (`summary()`), or the single
#'   level whose critical values `plot()` marks; numbers strictly between 0
#'   and 1.
#' @param probs Probabilities, as for [stats::quantile()].
#' @param digits Number of significant digits to print.
#' @param breaks Histogram breaks, as for [graphics::hist()].
#' @param main,xlab Title and axis label.
#' @param ... Passed on: to [stats::quantile()] by `quantile()`, to
#'   [graphics::hist()] by `plot()`; ignored otherwise.
#'
#' @return `print()` and `plot()` return `x` invisibly. `summary()` returns
#'   an object of class `"summary.max_rstudent_sim"`: a list with the
#'   attributes of the sample (`n`, `p`, `nsim`, `threads`, `chunk_size`,
#'   `workers`, `block_size`) and `table`, a data frame with columns `alpha`, `simulated`
#'   (the simulated upper quantile) and `bonferroni` (the bound).
#'   `quantile()` returns what [stats::quantile()] returns for the plain
#'   values.
#' @name max_rstudent_sim-methods
#' @examples
#' set.seed(1)
#' sim <- simulate_max_rstudent(cbind(1, 1:20), nsim = 2000)
#' print(sim)
#' summary(sim, alpha = c(0.1, 0.01))
#' quantile(sim, 0.95)
#' plot(sim, alpha = 0.01)
NULL

#' @rdname max_rstudent_sim-methods
#' @export
print.max_rstudent_sim <- function(x, digits = getOption("digits") - 3L, ...) {
  cat(describe_sim(attributes(x)), "\n", sep = "")
  if (length(x) > 0L) {
    cat("Quantiles:\n")
    print(quantile(x, c(0.5, 0.9, 0.95, 0.99)), digits = digits)
  }
  invisible(x)
}

#' @rdname max_rstudent_sim-methods
#' @export
summary.max_rstudent_sim <- function(object, alpha = c(0.10, 0.05, 0.01), ...) {
  check_probability(alpha, "alpha", call = NULL, several = TRUE)
  n <- attr(object, "n")
  p <- attr(object, "p")
  simulated <- if (length(object) > 0L) {
    unname(quantile(object, 1 - alpha))
  } else {
    rep(NA_real_, length(alpha))
  }
  table <- data.frame(alpha = alpha, simulated = simulated,
                      bonferroni = bonferroni_bound(alpha, n, p))
  info <- attributes(object)[c("n", "p", "nsim", "threads", "chunk_size", "workers",
                               "block_size")]
  structure(c(info, list(table = table)), class = "summary.max_rstudent_sim")
}

#' @rdname max_rstudent_sim-methods
#' @export
print.summary.max_rstudent_sim <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(describe_sim(x), "\n\n", sep = "")
  cat("Critical values of the largest absolute studentized residual:\n")
  print(x$table, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname max_rstudent_sim-methods
#' @importFrom stats quantile
#' @export
quantile.max_rstudent_sim <- function(x, probs = seq(0, 1, 0.25), ...) {
  stats::quantile(as.vector(unclass(x)), probs = probs, ...)
}

# Two lines on what was simulated and how; `info` holds the sample's
# attributes (or its summary, which carries the same fields).
describe_sim <- function(info) {
  where <- if (is.na(info$workers)) {
    "on several backends, joined"
  } else if (info$workers > 0L) {
    sprintf("on %d workers", info$workers)
  } else {
    "locally"
  }
  in_blocks <- !is.null(info$block_size) && !is.na(info$block_size)
  scheme <- if (in_blocks) "blocks" else "chunks"
  size <- if (in_blocks) info$block_size else info$chunk_size
  sprintf(paste0("Simulated largest absolute studentized residual: %s %s\n",
                 "design: n = %d, p = %d; %d %s, %s of %s replicates, run %s"),
          format(info$nsim, big.mark = ",", scientific = FALSE),
          if (info$nsim == 1) "replicate" else "replicates",
          info$n, info$p, info$threads,
          if (info$threads == 1L) "thread" else "threads", scheme,
          format(size, big.mark = ",", scientific = FALSE), where)
}

#' Tables of samples, tests and scans
#'
#' `as.data.frame()` turns a result into a plain data frame; `summary()` of a
#' scan gives its steps beside the Bonferroni bounds at the level each step
#' is held to, and its print states the rule that declared the outliers
#' (with the whole-scan calibration, each step's own p-value against the
#' common level \eqn{\gamma} chosen so that the scan's level is `alpha`).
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

#' @rdname tarvenix-tables
#' @export
summary.tarvenix_outlier_scan <- function(object, ...) {
  steps <- as.data.frame(object)
  # At the level each step is held to, as the critical values.
  bound <- bonferroni_bound(step_level(object), steps$n, steps$n - steps$df.residual)
  # Beside the critical values it bounds.
  after <- match("critical.value", names(steps), nomatch = ncol(steps))
  steps <- data.frame(steps[seq_len(after)], bonferroni = bound,
                      steps[-seq_len(after)], check.names = FALSE)
  structure(class = "summary.tarvenix_outlier_scan", list(
    steps = steps, outliers = object$outliers, alpha = object$alpha,
    level = step_level(object), truncated = isTRUE(object$truncated),
    calibration = if (is.null(object$calibration)) "step" else object$calibration,
    max_outliers = object$max_outliers, nsim = object$nsim, n = object$n,
    p = object$p, method = object$method, data.name = object$data.name))
}

#' @rdname tarvenix-tables
#' @export
print.summary.tarvenix_outlier_scan <- function(x, digits = max(3L, getOption("digits") - 3L),
                                                ...) {
  found <- length(x$outliers)
  cat(x$method, " for ", x$data.name, "\n", sep = "")
  whole <- identical(x$calibration, "scan")
  gamma <- format(x$level, digits = 3L)
  cat(sprintf("n = %d, p = %d; %s; level %s%s, at most %d outliers\n",
              x$n, x$p, if (whole) {
                paste(format_count(x$nsim, "simulated trajectory"), "of the whole scan")
              } else {
                paste(format_count(x$nsim, "replicate"), "per step")
              }, format(x$alpha),
              if (whole) sprintf(" (each step at the common level gamma = %s)", gamma) else "",
              x$max_outliers))
  cat(if (found == 0L) "no outliers" else
        sprintf("%s: %s", format_count(found, "outlier"),
                paste(names(x$outliers), collapse = ", ")), "\n\n", sep = "")
  print(x$steps, digits = digits, row.names = FALSE)
  cat(sprintf("\nbonferroni: the Bonferroni bound of each step at %s.\n",
              if (whole) paste("the common level gamma =", gamma) else
                paste("level alpha =", format(x$alpha))))
  cat(paste(strwrap(scan_rule(x, whole, gamma)), collapse = "\n"), "\n", sep = "")
  if (x$truncated) {
    cat("The last step was significant: raise max_outliers to look further.\n")
  }
  invisible(x)
}

# The rule that declared the outliers, in words, under the summary's table.
scan_rule <- function(x, whole, gamma) {
  if (whole) {
    return(sprintf(paste(
      "Whole-scan rule: a step counts when its own p-value (p.unadjusted) is at",
      "most gamma = %s, equivalently when its adjusted p-value (p.value) is at",
      "most alpha = %s; gamma is chosen from the simulated trajectories so that",
      "the chance of declaring any outlier in a sample without outliers is alpha.",
      "The outliers are the observations deleted up to the last step that counts."),
      gamma, format(x$alpha)))
  }
  sprintf(paste(
    "Step rule: each step is calibrated on its own reduced design and counts",
    "when its p-value is at most alpha = %s; the outliers are the observations",
    "deleted up to the last step that counts. The chance of declaring an outlier",
    "in a sample without outliers can exceed alpha."), format(x$alpha))
}

# An observation name on one line, its control characters escaped as the
# observations table shows them ("a\\nb" for a name holding a newline).
printable_name <- function(name) encodeString(name)

# The opening lines of a test's print, as print.htest() gives them.
print_method_and_data <- function(x) {
  cat("\n")
  cat(strwrap(x$method, prefix = "\t"), sep = "\n")
  cat("\n")
  cat("data:  ", x$data.name, "\n", sep = "")
}
