#' Monte-Carlo outlier test for a linear model
#'
#' Tests whether the largest absolute externally studentized residual of a
#' linear model fit is larger than chance gives under independent normal
#' errors. Its null distribution, which depends on the design only, is
#' simulated by [simulate_max_rstudent()].
#'
#' The statistic is \eqn{T = \max_i |t_i|}{T = max_i |t_i|}, the \eqn{t_i} being the
#' externally studentized residuals of the fit, as computed by
#' [stats::rstudent()]. With \eqn{N} = `nsim` simulated replicates of which
#' \eqn{k} are at least \eqn{T}, the Monte-Carlo p-value is
#' \eqn{(1 + k) / (N + 1)}; its Monte-Carlo standard error is estimated by
#' \eqn{\sqrt{\hat p (1 - \hat p) / N}}{sqrt(p (1 - p) / N)}. The p-value is exact in the sense
#' that it never rejects more often than the nominal level under the null;
#' its resolution is \eqn{1 / (N + 1)}, so ask for more replicates to
#' resolve smaller p-values.
#'
#' Beside it stands the Bonferroni p-value
#' `min(1, n * 2 * pt(-T, n - p - 1))`, an upper bound on the exact p-value
#' that is close to it for small p-values and conservative for larger ones.
#' The Monte-Carlo p-value exceeds it only by Monte-Carlo error.
#'
#' For a weighted fit, the statistic and the design use the weighted
#' residuals and the design scaled by the square roots of the weights;
#' zero-weight observations and observations dropped for missing values take
#' no part. Here n is the number of observations that do and p the rank of
#' the fit.
#'
#' @param fit A linear model fitted by [lm()], with a single response (not a
#'   [glm()] nor a multivariate fit).
#' @param nsim Number of simulated replicates, a whole number from 1 to
#'   4294967295.
#' @inheritParams simulate_max_rstudent
#'
#' @return A list of class `c("tarvenix_outlier_test", "htest")` with the
#'   usual fields of a test:
#'   \item{statistic}{the largest absolute studentized residual, named
#'     `"max|rstudent|"`.}
#'   \item{parameter}{its degrees of freedom n - p - 1, named `"df"`.}
#'   \item{p.value}{the Monte-Carlo p-value.}
#'   \item{method, data.name}{the name of the test and of the fit.}
#'   and in addition:
#'   \item{mc.se}{the Monte-Carlo standard error of `p.value`.}
#'   \item{p.value.bonferroni}{the Bonferroni p-value.}
#'   \item{observation, index}{the name of the most extreme observation and
#'     its position in `residuals(fit)`.}
#'   \item{residual}{its studentized residual, with its sign.}
#'   \item{n, p, nsim}{the number of observations, the rank of the fit and the
#'     number of replicates.}
#'   \item{null.distribution}{the simulated sample, of class
#'     `"max_rstudent_sim"` (see [simulate_max_rstudent()]), which records the
#'     number of threads, the chunk size and the number of workers.}
#'   The `print()` method shows both p-values; the `plot()` method shows the
#'   simulated null distribution with the observed statistic, the simulated
#'   critical value and the Bonferroni bound at level `alpha`.
#'
#' @inheritSection simulate_max_rstudent Reproducibility
#' @inheritSection simulate_max_rstudent Long runs
#' @inheritSection simulate_max_rstudent Clusters
#' @seealso [simulate_max_rstudent()], [stats::rstudent()].
#' @examples
#' fit <- lm(Ozone ~ Solar.R + Wind + Temp, data = airquality)
#' set.seed(1)
#' test <- outlier_test(fit, nsim = 2000)
#' test
#' plot(test)
#'
#' # The result is an htest object; its fields are at hand.
#' c(monte_carlo = test$p.value, bonferroni = test$p.value.bonferroni)
#' @export
outlier_test <- function(fit, nsim = 10000, threads = tarvenix_threads(),
                         chunk_size = 10000, progress = interactive(),
                         cluster = NULL) {
  call <- sys.call()
  data_name <- paste(deparse(substitute(fit), width.cutoff = 500L), collapse = " ")
  if (!inherits(fit, "lm")) {
    signal_error(sprintf("fit must be a linear model fitted by lm(), not %s.",
                         if (is.object(fit)) paste("an object of class", class(fit)[1L])
                         else describe_value(fit)), call)
  }
  check_whole_number(nsim, "nsim", 1, max_count, call)
  X <- design_matrix(fit, call, arg = "fit")
  t <- stats::rstudent(fit)
  t <- t[!is.na(t)]
  if (length(t) != nrow(X)) {
    signal_error("the studentized residuals of fit do not match its design.", call)
  }
  if (is_perfect_fit(fit)) {
    signal_error(paste("fit is an essentially perfect fit: its residuals are",
                       "rounding errors, so its studentized residuals mean nothing."),
                 call)
  }
  sim <- simulate_design(X, nsim, threads, chunk_size, progress, cluster, call)
  largest <- which.max(abs(t))
  observed <- abs(t[[largest]])
  n <- nrow(X)
  p <- ncol(X)
  df <- n - p - 1
  p_value <- (1 + sum(sim >= observed)) / (nsim + 1)
  name <- names(t)[largest]
  index <- if (is.null(name)) largest else match(name, names(stats::residuals(fit)))
  structure(class = c("tarvenix_outlier_test", "htest"), list(
    statistic = c("max|rstudent|" = observed),
    parameter = c(df = df),
    p.value = p_value,
    method = "Monte-Carlo outlier test for the largest absolute studentized residual",
    data.name = data_name,
    mc.se = sqrt(p_value * (1 - p_value) / nsim),
    p.value.bonferroni = min(1, n * 2 * stats::pt(-observed, df)),
    observation = if (is.null(name)) as.character(largest) else name,
    index = index,
    residual = t[[largest]],
    n = n,
    p = p,
    nsim = nsim,
    null.distribution = sim))
}

#' @rdname outlier_test
#' @param x A `"tarvenix_outlier_test"` result.
#' @param digits Number of significant digits to print.
#' @param ... Passed to [graphics::hist()] by `plot()`; ignored by `print()`.
#' @export
print.tarvenix_outlier_test <- function(x, digits = getOption("digits"), ...) {
  cat("\n")
  cat(strwrap(x$method, prefix = "\t"), sep = "\n")
  cat("\n")
  cat("data:  ", x$data.name, "\n", sep = "")
  cat(sprintf("%s = %s, %s = %s, p-value %s\n",
              names(x$statistic), format(x$statistic, digits = max(1L, digits - 2L)),
              names(x$parameter), format(x$parameter, digits = max(1L, digits - 2L)),
              format_p(x$p.value, digits)))
  cat(sprintf("most extreme observation: %s (index %d), studentized residual %s\n",
              x$observation, x$index, format(x$residual, digits = max(1L, digits - 2L))))
  cat(sprintf("Monte-Carlo p-value from %s replicates, standard error %s%s\n",
              format(x$nsim, big.mark = ",", scientific = FALSE),
              format(x$mc.se, digits = 2L),
              if (x$p.value * (x$nsim + 1) < 1.5) "; no replicate reached the statistic" else ""))
  cat(sprintf("Bonferroni p-value %s\n", format_p(x$p.value.bonferroni, digits)))
  cat("\n")
  invisible(x)
}

# The criterion of summary.lm(), which warns of the same case.
is_perfect_fit <- function(fit) {
  residuals <- stats::weighted.residuals(fit)
  fitted <- stats::fitted(fit)
  fitted <- fitted[!is.na(fitted)]
  variance <- sum(residuals^2) / fit$df.residual
  is.finite(variance) && variance < (mean(fitted)^2 + stats::var(fitted)) * 1e-30
}

format_p <- function(p, digits) {
  formatted <- format.pval(p, digits = max(1L, digits - 3L))
  if (startsWith(formatted, "<")) formatted else paste("=", formatted)
}

#' @rdname outlier_test
#' @param alpha Level of the critical values marked on the plot.
#' @param main Title of the plot.
#' @export
plot.tarvenix_outlier_test <- function(x, alpha = 0.05,
                                       main = sprintf("Outlier test: observation %s",
                                                      x$observation),
                                       ...) {
  draw_null_law(x$null.distribution, alpha, observed = x$statistic,
                breaks = 50, main = main,
                xlab = "largest absolute studentized residual", ...)
  graphics::mtext(sprintf("max|t| = %s; Monte-Carlo p-value %s, Bonferroni p-value %s",
                          format(x$statistic, digits = 4L), format_p(x$p.value, 5L),
                          format_p(x$p.value.bonferroni, 5L)),
                  side = 3, line = 0.4, cex = 0.85)
  invisible(x)
}
