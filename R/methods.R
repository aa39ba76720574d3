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

#' @rdname max_rstudent_sim-methods
#' @export
plot.max_rstudent_sim <- function(x, alpha = 0.05, breaks = 50,
                                  main = "Simulated null distribution",
                                  xlab = "largest absolute studentized residual",
                                  ...) {
  draw_null_law(x, alpha, breaks = breaks, main = main, xlab = xlab, ...)
  invisible(x)
}

# Shared by the plot methods: the histogram of the sample with its density,
# the simulated critical value and the Bonferroni bound; `observed` adds a
# marked statistic and `note` a line under the title. Arguments of hist()
# that the plot sets itself are formals here, so that a caller's `col` or
# `xlab` replaces the default instead of clashing with it.
draw_null_law <- function(x, alpha, observed = NULL, breaks = 50, main = NULL,
                          xlab = "largest absolute studentized residual",
                          ylab = "Density", col = "grey90", border = "grey60",
                          xlim = NULL, ylim = NULL, note = NULL, ...) {
  check_probability(alpha, "alpha", call = NULL)
  if (length(x) < 2L) {
    stop_tarvenix("argument", "at least 2 replicates are needed for a plot.")
  }
  values <- as.vector(unclass(x))
  bound <- bonferroni_bound(alpha, attr(x, "n"), attr(x, "p"))
  critical <- unname(stats::quantile(values, 1 - alpha))
  histogram <- graphics::hist(values, breaks = breaks, plot = FALSE)
  density <- stats::density(values)
  top <- max(histogram$density, density$y)
  law <- range(histogram$breaks, bound, critical)
  off_scale <- is_off_scale(observed, law)
  if (is.null(xlim)) {
    xlim <- if (is.null(observed)) law else if (off_scale) {
      c(law[1L], law[2L] + 0.12 * diff(law))
    } else {
      range(law, observed)
    }
  }
  marks <- null_law_marks(alpha, critical, bound, observed, off_scale, values)

  graphics::plot.new()
  key <- fit_legend(xlim, marks, ...)
  # The legend takes a band above the highest bar and curve, measured on this
  # device, so it never covers them whatever the device's size.
  if (is.null(ylim)) ylim <- c(0, top / key$below)
  graphics::plot.window(xlim, ylim, "", ...)
  graphics::title(main = main, xlab = xlab, ylab = ylab, ...)
  graphics::axis(1, ...)
  graphics::axis(2, ...)
  graphics::plot(histogram, freq = FALSE, add = TRUE, col = col, border = border, ...)
  graphics::lines(density, lwd = 2)
  on_scale <- is.finite(marks$at)
  graphics::segments(marks$at[on_scale], 0, marks$at[on_scale], top,
                     col = marks$colour[on_scale], lty = marks$type[on_scale],
                     lwd = marks$width[on_scale])
  if (off_scale) {
    draw_off_scale_arrow(law[2L], max(xlim[2L], law[2L]), top, observed, marks[!on_scale, ])
  }
  key <- draw_legend(marks, key$cex)
  if (!is.null(note)) draw_note(note)
  # Where things went, for the checks of the layout.
  invisible(list(top = top, legend = key$rect, usr = graphics::par("usr")))
}

# A statistic so far beyond the law that drawing it to scale would squeeze
# the law into a corner (or an infinite one) is drawn as an arrow at the edge.
is_off_scale <- function(observed, law) {
  !is.null(observed) && (!is.finite(observed) || observed > law[2L] + 0.5 * diff(law))
}

null_law_marks <- function(alpha, critical, bound, observed, off_scale, values) {
  marks <- data.frame(at = c(critical, bound),
                      label = c(sprintf("simulated %g%% critical value", 100 * alpha),
                                sprintf("Bonferroni bound (%g%%)", 100 * alpha)),
                      colour = c("#1F78B4", "#E66101"), type = c(2, 3), width = 2,
                      stringsAsFactors = FALSE)
  if (is.null(observed)) return(marks)
  label <- "observed"
  if (off_scale) label <- sprintf("observed = %s, off the axis", format(observed, digits = 4L))
  if (!any(values >= observed)) label <- paste0(label, "; no replicate reached it")
  rbind(marks, data.frame(at = if (off_scale) Inf else unname(observed), label = label,
                          colour = "#B2182B", type = 1, width = 3,
                          stringsAsFactors = FALSE))
}

# The legend's text size and the fraction of the y range (0 to ylim[2])
# left below it. The legend's height is a fixed fraction of the plot region
# whatever the y range, so it is measured on a provisional window; with the
# default 4% extension of the axes, the legend's bottom lies at
# ylim[2] * (1.04 - 0.0108 - 1.08 * fraction), and a gap of 2% of the range
# is kept below it. On a device too small for it, the text shrinks so that
# the legend takes at most 40% of the height.
fit_legend <- function(xlim, marks, ...) {
  graphics::plot.window(xlim, c(0, 1), "", ...)
  fraction <- function(cex) {
    key <- draw_legend(marks, cex, plot = FALSE)
    key$rect$h / diff(graphics::par("usr")[3:4])
  }
  cex <- 0.85
  if (fraction(cex) > 0.4) cex <- cex * 0.4 / fraction(cex)
  list(cex = cex, below = 1.04 - 0.0108 - 1.08 * fraction(cex) - 0.0216)
}

draw_legend <- function(marks, cex, plot = TRUE) {
  graphics::legend("topright", legend = marks$label, col = marks$colour,
                   lty = marks$type, lwd = 2, bty = "n", cex = cex,
                   inset = c(0, 0.01), plot = plot)
}

draw_off_scale_arrow <- function(from, to, top, observed, mark) {
  y <- 0.5 * top
  graphics::arrows(from, y, to, y, col = mark$colour, lwd = mark$width, length = 0.12)
  graphics::text((from + to) / 2, y, format(observed, digits = 4L), pos = 3,
                 col = mark$colour, cex = 0.85, xpd = TRUE)
}

# A line under the title, its text shrunk to the figure's width if need be.
draw_note <- function(note) {
  cex <- 0.8
  width <- graphics::strwidth(note, units = "inches", cex = cex)
  # mtext() centres on the plot region, which the margins may set off centre.
  room <- 0.95 * (graphics::par("pin")[1L] + 2 * min(graphics::par("mai")[c(2L, 4L)]))
  if (width > room) cex <- cex * room / width
  graphics::mtext(note, side = 3, line = 0.3, cex = cex)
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

bonferroni_bound <- function(alpha, n, p) {
  stats::qt(1 - alpha / (2 * n), n - p - 1)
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

# "1 replicate", "10,000 replicates", "2 simulated trajectories".
format_count <- function(count, noun) {
  plural <- if (grepl("y$", noun)) sub("y$", "ies", noun) else paste0(noun, "s")
  paste(format(count, big.mark = ",", scientific = FALSE), if (count == 1) noun else plural)
}
