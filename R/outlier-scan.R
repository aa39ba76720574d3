#' Scan a linear model for several outliers
#'
#' A generalized extreme studentized deviate (ESD) procedure for regression:
#' it finds up to `max_outliers` outliers, including outliers that mask each
#' other in the single test of [outlier_test()].
#'
#' Step 1 takes the largest absolute externally studentized residual of the
#' fit. Step i deletes the i - 1 observations found at the earlier steps,
#' refits the model to the others and takes the largest absolute studentized
#' residual of the refitted model. Each statistic is compared with the
#' simulated null law of the largest absolute studentized residual for the
#' design of its own step (see [simulate_max_rstudent()]): its critical value
#' is the simulated upper `alpha` quantile, and its Monte-Carlo p-value is
#' \eqn{(1 + k) / (N + 1)}, \eqn{k} of the \eqn{N} = `nsim` replicates being at
#' least the statistic. The number of outliers is the last step whose
#' statistic exceeds its critical value, and the outliers are the
#' observations deleted up to and including that step (Rosner, 1983). A step
#' that does not exceed its critical value does not end the scan: two gross
#' outliers close to each other inflate the error variance and pull the fit
#' towards themselves, so the first step may see nothing remarkable while the
#' second, with one of them deleted, sees the other clearly.
#'
#' @section What it controls and what it approximates:
#' When the fit has no outliers (independent normal errors), the first step
#' alone is an exact test at level `alpha`, up to Monte-Carlo error: it is the
#' test of [outlier_test()]. The later steps add to the chance of declaring
#' an outlier, but little: their critical values are those of a fresh normal
#' sample on the reduced design, whereas the reduced sample is what is left
#' after the most extreme residuals were deleted, and so is less dispersed
#' than a fresh one. The probability of declaring at least one outlier under
#' the null is therefore at least `alpha` and, in the designs checked by the
#' package's tests and its vignette, close to it; it is not guaranteed to be
#' at most `alpha`. When there are outliers, each step is calibrated as if
#' the observations not yet deleted were a clean normal sample, which is the
#' approximation of the generalized ESD procedure (Rosner, 1983). The
#' simulation removes the other approximation of the classical procedure: the
#' critical values are those of the actual reduced design, not a bound or an
#' approximation based on Student's t law.
#'
#' The scan looks for at most `max_outliers` outliers, which must be chosen
#' before looking at the data and should be comfortably smaller than n - p:
#' if more observations than that are outlying, the procedure cannot tell
#' which observations are the clean ones. Deleting an observation can leave a
#' column of the design without information (a factor level whose only
#' observation was deleted) or leave an observation fitted exactly: such a
#' column, and an observation whose studentized residual is then undefined,
#' take no part in the later steps, as when the model is refitted by [lm()].
#' Each step's `n` and `df.residual` say what remained. (Two observations
#' that alone determine a coefficient, such as the only two of a factor
#' level, have equal and opposite residuals and equal studentized
#' residuals up to rounding: the data cannot say which of them is the
#' outlier, and the scan deletes one of them.) When the
#' observations left are fitted exactly, their studentized residuals are
#' undefined and the scan stops there with a warning, with fewer steps.
#'
#' Each step simulates `nsim` replicates, so the scan takes `max_outliers`
#' times as long as one test; they are drawn one step after the other from
#' R's generator, so [set.seed()] reproduces the scan under the rules of
#' [simulate_max_rstudent()].
#'
#' @inheritParams outlier_test
#' @param max_outliers The largest number of outliers looked for, a whole
#'   number from 1 to n - p - 1 (n observations, p the rank of the fit).
#' @param alpha Level of each step's critical value, a number strictly
#'   between 0 and 1.
#' @param nsim Number of simulated replicates per step, a whole number from
#'   1 to 4294967295.
#'
#' @return A list of class `"tarvenix_outlier_scan"`:
#'   \item{outliers}{the positions in `residuals(fit)` of the outliers found,
#'     in the order they were found, named by their observations; empty when
#'     none.}
#'   \item{steps}{a data frame with one row per step: `step`, `observation`
#'     (the name of the observation with the largest absolute studentized
#'     residual, deleted before the next step), `index` (its position in
#'     `residuals(fit)`), `statistic` (that absolute studentized residual),
#'     `critical.value` (the simulated critical value at level `alpha`),
#'     `p.value` (the Monte-Carlo p-value), `n` (the number of observations
#'     in the step's fit) and `df.residual` (its residual degrees of
#'     freedom).}
#'   \item{alpha, max_outliers, nsim}{the arguments.}
#'   \item{n, p}{the number of observations and the rank of the fit.}
#'   \item{method, data.name}{the name of the procedure and of the fit.}
#'   \item{null.distributions}{the simulated samples of the steps, a list of
#'     `"max_rstudent_sim"` objects.}
#'   `print()` shows the steps; `plot()` shows each step's statistic against
#'   its critical value and the Bonferroni bound, or with `step`, the
#'   simulated law of one step. `tidy()` and `glance()` (from \pkg{broom} or
#'   \pkg{generics}) give the steps and a one-row summary.
#'
#' @references
#' Rosner, B. (1983). Percentage points for a generalized ESD many-outlier
#' procedure. *Technometrics*, 25(2), 165--172.
#'
#' Beckman, R. J. and Cook, R. D. (1983). Outlier..........s.
#' *Technometrics*, 25(2), 119--149.
#'
#' Cook, R. D. and Weisberg, S. (1982). *Residuals and Influence in
#' Regression*. Chapman and Hall.
#'
#' Davison, A. C. and Hinkley, D. V. (1997). *Bootstrap Methods and their
#' Application*. Cambridge University Press. (Monte-Carlo tests and their
#' p-values.)
#'
#' @seealso [outlier_test()] for the single test; [simulate_max_rstudent()]
#'   for the simulated law and the reproducibility rules.
#' @examples
#' # Two gross outliers at the same x hide each other from the single test.
#' set.seed(7)
#' x <- c(1:20, 30, 30)
#' y <- 1 + 0.5 * x + rnorm(22)
#' y[21:22] <- y[21:22] + 12
#' fit <- lm(y ~ x)
#' set.seed(1)
#' scan <- outlier_scan(fit, max_outliers = 4, nsim = 2000)
#' scan
#' scan$outliers
#' plot(scan)
#' plot(scan, step = 2)
#' @export
outlier_scan <- function(fit, max_outliers = 5, alpha = 0.05, nsim = 10000,
                         threads = tarvenix_threads(), chunk_size = 10000,
                         progress = interactive(), cluster = NULL) {
  keep_random_state_on_failure()
  call <- sys.call()
  data_name <- paste(deparse(substitute(fit), width.cutoff = 500L), collapse = " ")
  data <- scan_data(fit, call)
  check_whole_number(nsim, "nsim", 1, max_count, call)
  check_probability(alpha, "alpha", call)
  check_max_outliers(max_outliers, nrow(data$X) - ncol(data$X) - 1, call)
  if (is.null(cluster)) {
    # Lowered once here, so that a request above OMP_THREAD_LIMIT warns once
    # rather than at every step.
    threads <- cap_threads(check_whole_number(threads, "threads", 1, max_threads, call))
  }

  keep <- seq_len(nrow(data$X))
  steps <- list()
  sims <- list()
  for (i in seq_len(max_outliers)) {
    step <- scan_step(data, keep, i, alpha, nsim, threads, chunk_size, progress,
                      cluster, call)
    if (is.null(step)) {
      warning(sprintf(paste("the scan stopped after step %d: the observations left",
                            "are fitted exactly, so their studentized residuals",
                            "are undefined."), i - 1L), call. = FALSE)
      break
    }
    steps[[i]] <- step$row
    sims[[i]] <- step$sim
    keep <- setdiff(keep, step$deleted)
  }
  steps <- do.call(rbind, steps)
  rownames(steps) <- NULL
  found <- scan_count(steps)
  outliers <- steps$index[seq_len(found)]
  names(outliers) <- steps$observation[seq_len(found)]
  structure(class = "tarvenix_outlier_scan", list(
    outliers = outliers,
    steps = steps,
    alpha = alpha,
    max_outliers = as.integer(max_outliers),
    nsim = nsim,
    n = nrow(data$X),
    p = ncol(data$X),
    method = "Generalized ESD outlier scan with Monte-Carlo critical values",
    data.name = data_name,
    null.distributions = sims))
}

# One step on the rows `keep`: the largest absolute studentized residual of
# the refit, its simulated law, critical value and p-value. NULL when no
# residual is defined (the rows left are fitted exactly).
scan_step <- function(data, keep, i, alpha, nsim, threads, chunk_size, progress,
                      cluster, call) {
  if (i == 1L) {
    # The fit's own design and studentized residuals: step 1 is the single
    # test of outlier_test(), and the engine checks the design as there.
    reduced <- data_step(data$X, data$response, keep)
    t <- data$rstudent
  } else {
    reduced <- reduce_step(data$X, data$response, keep)
    t <- studentized(reduced$X, reduced$y)
  }
  if (all(is.nan(t))) return(NULL)
  largest <- which.max(abs(t))
  statistic <- abs(t[[largest]])
  sim <- simulate_design(reduced$X, nsim, threads, chunk_size, progress, cluster, call)
  deleted <- reduced$rows[largest]
  row <- data.frame(
    step = i,
    observation = data$names[deleted],
    index = data$positions[deleted],
    statistic = statistic,
    critical.value = unname(stats::quantile(as.vector(unclass(sim)), 1 - alpha)),
    p.value = (1 + count_at_least(sim, statistic)) / (nsim + 1),
    n = nrow(reduced$X),
    df.residual = nrow(reduced$X) - ncol(reduced$X),
    stringsAsFactors = FALSE)
  list(row = row, sim = sim, deleted = deleted)
}

# The last step whose statistic exceeds its critical value; 0 when none does.
scan_count <- function(steps) {
  exceeds <- which(steps$statistic > steps$critical.value)
  if (length(exceeds) == 0L) 0L else max(exceeds)
}

# What the scan works on, all on the rows of the fit: its weighted design,
# its weighted response (offsets removed), its studentized residuals, and for
# each row its name and position in residuals(fit).
scan_data <- function(fit, call) checked_fit(fit, call)

data_step <- function(X, y, rows) {
  list(X = X[rows, , drop = FALSE], y = y[rows], rows = rows)
}

# The design and response left after deletions, as lm() would refit them:
# columns that no longer carry information are dropped, then observations
# fitted exactly by a column of their own (leverage 1), which leaves the
# residual degrees of freedom unchanged; repeated until neither remains.
reduce_step <- function(X, y, rows) {
  repeat {
    X_rows <- X[rows, , drop = FALSE]
    decomposition <- qr(X_rows, tol = 1e-7)
    columns <- sort(decomposition$pivot[seq_len(decomposition$rank)])
    X_rows <- X_rows[, columns, drop = FALSE]
    h <- rowSums(qr.Q(qr(X_rows))^2)
    exact <- h > 1 - 1e-8
    if (!any(exact)) break
    rows <- rows[!exact]
  }
  list(X = X_rows, y = y[rows], rows = rows)
}

# Externally studentized residuals of the least-squares fit of y on X, which
# has full column rank, as for the fit itself: an observation that the
# others fit exactly gets an infinite value.
studentized <- function(X, y) {
  decomposition <- qr(X)
  e <- qr.resid(decomposition, y)
  if (is_exact_fit(y - e, e, nrow(X) - ncol(X))) return(rep(NaN, length(e)))
  h <- rowSums(qr.Q(decomposition)^2)
  rescaled_rstudent(e, h, nrow(X) - ncol(X))
}

check_max_outliers <- function(max_outliers, most, call) {
  check_whole_number(max_outliers, "max_outliers", 1, max_count, call)
  if (max_outliers > most) {
    stop_tarvenix("argument", sprintf(paste(
      "max_outliers must be at most n - p - 1 = %d for this fit, not %s:",
      "the last step refits the model without max_outliers - 1 observations,",
      "and its studentized residuals need at least one degree of freedom."),
      as.integer(most), describe_value(max_outliers)), call)
  }
  invisible(max_outliers)
}

#' @rdname outlier_scan
#' @param x An `"tarvenix_outlier_scan"` result.
#' @param digits Number of significant digits to print.
#' @param ... Ignored by `print()`; passed to [graphics::plot()] by `plot()`
#'   for the steps and to [graphics::hist()] for one step's law.
#' @export
print.tarvenix_outlier_scan <- function(x, digits = getOption("digits"), ...) {
  print_method_and_data(x)
  found <- length(x$outliers)
  cat(sprintf("%s at level %s, looking for at most %d%s\n",
              if (found == 0L) "no outliers" else
                sprintf("%d %s", found, if (found == 1L) "outlier" else "outliers"),
              format(x$alpha), x$max_outliers,
              if (found == 0L) "" else paste(":", paste(printable_name(names(x$outliers)), collapse = ", "))))
  cat("\n")
  print(format_steps(x$steps, found, x$nsim, digits), row.names = FALSE, right = TRUE)
  cat(sprintf(paste0("\n* outlier. Critical values at level %s and Monte-Carlo ",
                     "p-values from %s %s per step.\n\n"),
              format(x$alpha),
              format(x$nsim, big.mark = ",", scientific = FALSE),
              if (x$nsim == 1) "replicate" else "replicates"))
  invisible(x)
}

# The p-values to the precision their Monte-Carlo standard errors support,
# as in the table of outlier_test().
format_steps <- function(steps, found, nsim, digits) {
  shown <- max(1L, digits - 3L)
  p_values <- vapply(steps$p.value, function(p) {
    sub("^= ", "", format_mc_p(p, mc_std_error(p, nsim), nsim, short = TRUE))
  }, character(1))
  data.frame(
    step = steps$step,
    observation = steps$observation,
    index = steps$index,
    statistic = format(steps$statistic, digits = shown),
    critical.value = format(steps$critical.value, digits = shown),
    p.value = p_values,
    n = steps$n,
    df.residual = steps$df.residual,
    " " = ifelse(steps$step <= found, "*", ""),
    check.names = FALSE, stringsAsFactors = FALSE)
}

#' @rdname outlier_scan
#' @param step `NULL` to plot every step's statistic against its critical
#'   value, or the number of one step whose simulated null law is drawn.
#' @param main Title of the plot.
#' @export
plot.tarvenix_outlier_scan <- function(x, step = NULL, main = NULL, ...) {
  steps <- x$steps
  if (!is.null(step)) {
    if (!is_whole_number(step, 1, nrow(steps))) {
      check_whole_number(step, "step", 1, nrow(steps), call = NULL)
    }
    row <- steps[step, ]
    if (is.null(main)) {
      main <- sprintf("Outlier scan, step %d: observation %s", step, row$observation)
    }
    draw_null_law(x$null.distributions[[step]], x$alpha, observed = row$statistic,
                  breaks = 50, main = main,
                  xlab = "largest absolute studentized residual", ...)
    graphics::mtext(sprintf("n = %d, residual df = %d; max|t| = %s, Monte-Carlo p-value %s",
                            row$n, row$df.residual, format(row$statistic, digits = 4L),
                            format_mc_p(row$p.value, mc_std_error(row$p.value, x$nsim),
                                        x$nsim)),
                    side = 3, line = 0.4, cex = 0.85)
    return(invisible(x))
  }
  draw_scan_steps(x, if (is.null(main)) "Outlier scan" else main, ...)
  invisible(x)
}

# Each step's statistic against its simulated critical value and the
# Bonferroni bound; the outliers' steps are filled and named.
draw_scan_steps <- function(x, main, ...) {
  steps <- x$steps
  found <- length(x$outliers)
  bound <- bonferroni_bound(x$alpha, steps$n, steps$n - steps$df.residual)
  top <- max(steps$statistic, steps$critical.value, bound, na.rm = TRUE)
  graphics::plot(steps$step, steps$statistic, type = "n",
                 xlim = c(0.7, nrow(steps) + 0.3), ylim = c(0, 1.25 * top),
                 xaxt = "n", xlab = "step",
                 ylab = "largest absolute studentized residual", main = main, ...)
  graphics::axis(1, at = steps$step)
  graphics::lines(steps$step, steps$critical.value, col = "#1F78B4", lty = 2, lwd = 2)
  graphics::lines(steps$step, bound, col = "#E66101", lty = 3, lwd = 2)
  is_outlier <- steps$step <= found
  graphics::points(steps$step, steps$statistic, pch = ifelse(is_outlier, 19, 1),
                   col = "#B2182B", cex = 1.3)
  graphics::text(steps$step, steps$statistic, labels = steps$observation, pos = 3,
                 cex = 0.8, col = ifelse(is_outlier, "#B2182B", "grey40"))
  graphics::legend("topright", bty = "n", cex = 0.85, horiz = FALSE,
                   legend = c("statistic (filled: outlier)",
                              sprintf("simulated %g%% critical value", 100 * x$alpha),
                              sprintf("Bonferroni bound (%g%%)", 100 * x$alpha)),
                   col = c("#B2182B", "#1F78B4", "#E66101"),
                   pch = c(19, NA, NA), lty = c(NA, 2, 3), lwd = c(NA, 2, 2))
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
#'   outliers. `glance()`: a data frame with one row: `n.outliers`,
#'   `max.outliers`, `alpha`, `statistic` and `p.value` (the first step's,
#'   which is the single test of the largest residual), `nsim`, `n`,
#'   `df.residual` (n - p, the residual degrees of freedom of the fit, as in
#'   the steps) and `method`. A tibble when \pkg{tibble} is installed, else
#'   a data frame.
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
  steps <- x$steps
  steps$outlier <- steps$step <= length(x$outliers)
  as_tidy_table(steps)
}

#' @rdname tidy.tarvenix_outlier_scan
#' @exportS3Method generics::glance
glance.tarvenix_outlier_scan <- function(x, ...) {
  as_tidy_table(data.frame(
    n.outliers = length(x$outliers), max.outliers = x$max_outliers,
    alpha = x$alpha, statistic = x$steps$statistic[[1L]],
    p.value = x$steps$p.value[[1L]], nsim = x$nsim, n = x$n,
    df.residual = x$n - x$p, method = x$method, stringsAsFactors = FALSE))
}
