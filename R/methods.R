# Methods for the simulated sample of class "max_rstudent_sim", and what the
# print methods of the results share.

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
#'   `workers`, `block_size`, `stream_block`) and `table`, a data frame with columns `alpha`, `simulated`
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
                               "block_size", "stream_block")]
  names(info) <- c("n", "p", "nsim", "threads", "chunk_size", "workers", "block_size",
                   "stream_block")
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
# attributes (or its summary, which carries the same fields). Only what
# decides the values is shown (the stream blocks), not the threads, chunks
# or blocks that scheduled the run, so that the same seed prints the same
# lines on any machine.
describe_sim <- function(info) {
  where <- if (is.na(info$workers)) {
    "on several backends, joined"
  } else if (info$workers > 0L) {
    sprintf("on %d workers", info$workers)
  } else {
    "locally"
  }
  streams <- if (is.null(info$stream_block)) {
    "streams of an earlier version"
  } else {
    sprintf("stream blocks of %s replicates",
            format(info$stream_block, big.mark = ",", scientific = FALSE))
  }
  sprintf(paste0("Simulated largest absolute studentized residual: %s\n",
                 "design: n = %d, p = %d; %s, run %s"),
          format_count(info$nsim, "replicate"), info$n, info$p, streams, where)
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
