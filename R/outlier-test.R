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
#' \eqn{\sqrt{\hat p (1 - \hat p) / N}}{sqrt(p (1 - p) / N)}. This is an
#' exact-level Monte-Carlo test: under the null, rejecting when the p-value
#' is at most \eqn{\alpha} has probability at most \eqn{\alpha} (exactly
#' \eqn{\alpha} when \eqn{\alpha (N + 1)} is a whole number), whatever
#' `nsim`. The p-value itself is an estimate with Monte-Carlo error; its
#' resolution is \eqn{1 / (N + 1)}, so ask for more replicates to resolve
#' smaller p-values.
#'
#' Beside it stands the Bonferroni p-value
#' `min(1, n * 2 * pt(-T, n - p - 1))`, an upper bound on the exact p-value
#' that is close to it for small p-values and conservative for larger ones.
#' The Monte-Carlo p-value exceeds it only by Monte-Carlo error.
#'
#' Every observation gets the same treatment: its adjusted p-value is the
#' Monte-Carlo p-value of the max-|t| test at its own \eqn{|t_i|},
#' \eqn{(1 + k_i) / (N + 1)} with \eqn{k_i} the number of replicates at
#' least \eqn{|t_i|}, from the same simulated sample (a single-step
#' adjustment for the n tests, which controls the family-wise error rate).
#' The test lists every observation whose adjusted p-value is at most
#' `cutoff`, largest \eqn{|t_i|} first and at most `n_max` of them, and the
#' most extreme one when none is; beside it stand the unadjusted t p-value
#' `2 * pt(-|t_i|, n - p - 1)` and the Bonferroni one.
#'
#' When no replicate reaches the statistic, the p-value is reported as
#' "p-value <= 1/(nsim + 1)" (the stored value equals that bound) with a
#' one-sided 95% upper confidence bound for the true p-value, about
#' \eqn{3 / N}; an infinite statistic (the other observations fit exactly)
#' is beyond every replicate.
#'
#' @section Assumptions and what a rejection means:
#' The null hypothesis is the whole linear model with independent normal
#' errors of constant variance, and no outlier. A small p-value says that the
#' largest studentized residual is larger than that model gives; a wrong mean
#' model (a missing curvature or interaction), a variance that changes with
#' the mean, or heavy-tailed errors produce large studentized residuals as
#' well as a single gross error does. Check the fit (residual plots, a test
#' of constant variance, a transformation of the response) before calling the
#' observation an outlier, and look at the observation itself. For the model
#' `lm(x ~ 1)` the test is Grubbs' two-sided test, on the externally
#' studentized scale (a monotone function of Grubbs' statistic). To look for
#' several outliers, which may hide each other, use [outlier_scan()].
#'
#' For a weighted fit, the statistic and the design use the weighted
#' residuals and the design scaled by the square roots of the weights;
#' zero-weight observations and observations dropped for missing values take
#' no part. Here n is the number of observations that do and p the rank of
#' the fit.
#'
#' @param fit An ordinary or weighted least-squares fit with a single
#'   response: a model fitted by [lm()] or [aov()], or by [glm()] with the
#'   Gaussian family and identity link (its prior weights are the weights).
#'   Other fits, such as robust ones (class `"rlm"`), other families or
#'   multivariate fits, are refused; for a design matrix use
#'   [simulate_max_rstudent()]. The `lm` method takes lm() and aov() fits,
#'   the `glm` method Gaussian glm() fits with identity link, and the
#'   default method refuses everything else, naming what is accepted. A fit
#'   whose parts disagree (altered after fitting), a fit made with
#'   `qr = FALSE` and a stratum of an aov() fit with an `Error()` term are
#'   refused too.
#' @param nsim Number of simulated replicates, a whole number from 1 to
#'   4294967295.
#' @inheritParams simulate_max_rstudent
#' @param cutoff Observations whose adjusted p-value is at most `cutoff` are
#'   listed; a number above 0 and at most 1.
#' @param n_max Largest number of observations listed.
#' @param n.max Deprecated: an earlier name of `n_max`, still accepted with
#'   a warning.
#' @param null `NULL` to simulate the null distribution, or a sample of it
#'   made beforehand by [simulate_max_rstudent()] for the fit (for example
#'   in pieces on a cluster and joined with [c()][c.max_rstudent_sim]); it must
#'   have been simulated for the fit's design, which is checked by a
#'   fingerprint of the design matrix. `nsim`, `threads`, `chunk_size`,
#'   `progress`, `cluster` and `block_size` are then not used.
#'
#' @return A list of class `c("tarvenix_outlier_test", "htest")` with the
#'   usual fields of a test:
#'   \item{statistic}{the largest absolute studentized residual, named
#'     `"max|rstudent|"`.}
#'   \item{parameter}{its degrees of freedom n - p - 1, named `"df"`.}
#'   \item{p.value}{the Monte-Carlo p-value.}
#'   \item{method, data.name}{the name of the test and of the fit.}
#'   and in addition:
#'   \item{std.error}{the Monte-Carlo standard error of `p.value` (once
#'     `mc.se`).}
#'   \item{p.upper}{a one-sided 95% upper confidence bound for the
#'     true p-value (Clopper-Pearson, from the replicates that reached the
#'     statistic).}
#'   \item{p.bonferroni}{the Bonferroni p-value (once
#'     `p.value.bonferroni`).}
#'   \item{observation, index}{the name of the most extreme observation and
#'     its position in `residuals(fit)`.}
#'   \item{residual}{its studentized residual, with its sign.}
#'   \item{n, p, nsim}{the number of observations, the rank of the fit and the
#'     number of replicates.}
#'   \item{observations}{a data frame of the observations listed, largest
#'     |t| first, with columns `observation` (name), `index` (position in
#'     `residuals(fit)`), `rstudent`, `hat` (its leverage), `p.unadjusted`,
#'     `p.bonferroni`,
#'     `p.adjusted` (the Monte-Carlo p-value adjusted for the n tests) and
#'     `std.error` (its Monte-Carlo standard error); its first row is the
#'     test above.}
#'   \item{diagnostics}{a data frame with one row per observation of the
#'     fit, in the order of `residuals(fit)`: `observation`, `index`,
#'     `rstudent` and `hat` (the leverage, from the weighted design for a
#'     weighted fit); [augment()][augment.tarvenix_outlier_test] adds the
#'     adjusted p-values.}
#'   \item{cutoff, n_max}{the arguments (`n_max` was once `n.max`).}
#'   \item{null.distribution}{the simulated sample, of class
#'     `"max_rstudent_sim"` (see [simulate_max_rstudent()]), which records how
#'     it was made: the seed's draw, the stream block, the number of threads,
#'     the chunk size and the number of workers.}
#'   The `print()` method shows both p-values and the observations table;
#'   `summary()` gives the table and the critical values; the `plot()` method shows the
#'   simulated null distribution with the observed statistic, the simulated
#'   critical value and the Bonferroni bound at level `alpha`.
#'
#' @inheritSection simulate_max_rstudent Reproducibility
#' @inheritSection simulate_max_rstudent Long runs
#' @inheritSection simulate_max_rstudent Clusters
#' @references
#' Cook, R. D. and Weisberg, S. (1982). *Residuals and Influence in
#' Regression*. Chapman and Hall.
#'
#' Beckman, R. J. and Cook, R. D. (1983). Outlier..........s.
#' *Technometrics*, 25(2), 119--149.
#'
#' Davison, A. C. and Hinkley, D. V. (1997). *Bootstrap Methods and their
#' Application*. Cambridge University Press. (Monte-Carlo tests and their
#' p-values.)
#' @seealso [outlier_scan()] for several outliers that may mask each other;
#'   [simulate_max_rstudent()], [stats::rstudent()].
#' @examples
#' fit <- lm(Ozone ~ Solar.R + Wind + Temp, data = airquality)
#' set.seed(1)
#' test <- outlier_test(fit, nsim = 2000)
#' test
#' plot(test)
#'
#' # The result is an htest object; its fields are at hand.
#' c(monte_carlo = test$p.value, bonferroni = test$p.bonferroni)
#' summary(test)
#'
#' # A Gaussian glm is a least-squares fit too.
#' set.seed(1)
#' outlier_test(glm(dist ~ speed, gaussian, cars), nsim = 1000)
#' @export
outlier_test <- function(fit, ...) UseMethod("outlier_test")

#' @rdname outlier_test
#' @export
outlier_test.lm <- function(fit, nsim = 10000, threads = tarvenix_threads(),
                            chunk_size = 10000, progress = interactive(),
                            cluster = NULL, cutoff = 0.05, n_max = 10,
                            block_size = NULL, null = NULL, ..., n.max = NULL) {
  keep_random_state_on_failure()
  call <- generic_call("outlier_test")
  check_no_extra_arguments(..., call = call)
  check_least_squares_fit(fit, call, "fit")
  n_max <- renamed_argument(n.max, n_max, "n.max", "n_max")
  test_checked_fit(checked_fit(fit, call), deparse_name(substitute(fit)), nsim, threads,
                   chunk_size, progress, cluster, cutoff, n_max, call, block_size, null)
}

# A Gaussian glm with identity link is a least-squares fit; the method
# refuses a glm of another family by its family first.
#' @rdname outlier_test
#' @export
outlier_test.glm <- outlier_test.lm

#' @rdname outlier_test
#' @export
outlier_test.default <- function(fit, ...) {
  call <- generic_call("outlier_test")
  check_least_squares_fit(fit, call, "fit")
}

# The test on the checked pieces of a fit (see checked_fit()).
test_checked_fit <- function(checked, data_name, nsim, threads, chunk_size, progress,
                             cluster, cutoff, n_max, call, block_size = NULL,
                             null = NULL) {
  run <- checked_run(nsim, threads, chunk_size, progress, cluster, call, least_nsim = 1,
                     block_size = block_size)
  check_probability(cutoff, "cutoff", call, one_allowed = TRUE)
  check_whole_number(n_max, "n_max", 1, max_count, call)
  X <- checked$X
  sim <- if (is.null(null)) simulate_checked(X, run, call) else check_null_sample(null, X, call)
  nsim <- length(sim)
  n <- nrow(X)
  p <- ncol(X)
  df <- n - p - 1
  t <- stats::setNames(checked$rstudent, checked$names)
  hat <- leverages(X)
  observations <- observation_table(t, checked$positions, sim, df, cutoff, n_max, hat)
  largest <- observations[1L, ]
  structure(class = c("tarvenix_outlier_test", "htest"), list(
    statistic = c("max|rstudent|" = abs(largest$rstudent)),
    parameter = c(df = df),
    p.value = largest$p.adjusted,
    method = "Monte-Carlo outlier test for the largest absolute studentized residual",
    data.name = data_name,
    std.error = largest$std.error,
    p.upper = p_value_upper_bound(round(largest$p.adjusted * (nsim + 1)) - 1, nsim),
    p.bonferroni = largest$p.bonferroni,
    observation = largest$observation,
    index = largest$index,
    residual = largest$rstudent,
    n = n,
    p = p,
    nsim = nsim,
    observations = observations,
    cutoff = cutoff,
    n_max = n_max,
    diagnostics = observation_diagnostics(checked, hat),
    null.distribution = sim))
}

# Every observation whose single-step adjusted p-value is at most `cutoff`,
# largest |t| first, at most `n_max`; the largest alone when none is. The
# adjusted p-value of observation i, (1 + #{replicates >= |t_i|}) / (nsim + 1),
# is that of the max-|t| test at |t_i|, so it never falls as |t| falls and the
# rows kept are the first ones.
observation_table <- function(t, index, sim, df, cutoff, n_max, hat) {
  n <- length(t)
  nsim <- length(sim)
  ranked <- order(-abs(t))[seq_len(min(n, n_max))]
  statistic <- abs(t[ranked])
  p_adjusted <- adjusted_p_values(sim, statistic)
  p_unadjusted <- 2 * stats::pt(-statistic, df)
  kept <- seq_len(max(1L, sum(p_adjusted <= cutoff)))
  names <- names(t)
  if (is.null(names)) names <- as.character(index)
  data.frame(observation = names[ranked],
             index = as.integer(index[ranked]),
             rstudent = unname(t[ranked]),
             hat = unname(hat[ranked]),
             p.unadjusted = p_unadjusted,
             p.bonferroni = pmin(1, n * p_unadjusted),
             p.adjusted = p_adjusted,
             std.error = mc_std_error(p_adjusted, nsim),
             stringsAsFactors = FALSE)[kept, , drop = FALSE]
}

# Every observation of the fit that takes part, in the order of
# residuals(fit), with its leverage `hat` in the design that was simulated.
# The attributes place them among the rows of the fit's data (see
# fit_data_rows()), for augment() and outliers().
observation_diagnostics <- function(checked, hat) {
  names <- checked$names
  if (is.null(names)) names <- as.character(checked$positions)
  structure(data.frame(observation = names, index = as.integer(checked$positions),
                       rstudent = unname(checked$rstudent), hat = hat,
                       stringsAsFactors = FALSE),
            data.rows = checked$data_rows, in.data = checked$in_data,
            excluded = checked$excluded)
}

#' @rdname outlier_test
#' @param x A `"tarvenix_outlier_test"` result.
#' @param digits Number of significant digits to print.
#' @param ... Passed to [graphics::hist()] by `plot()`; ignored by `print()`
#'   and `summary()`. `outlier_test()` takes no further arguments and
#'   refuses any it does not know.
#' @export
print.tarvenix_outlier_test <- function(x, digits = getOption("digits"), ...) {
  print_method_and_data(x)
  cat(sprintf("%s = %s, %s = %s, p-value %s\n",
              names(x$statistic), format(x$statistic, digits = max(1L, digits - 2L)),
              names(x$parameter), format(x$parameter, digits = max(1L, digits - 2L)),
              format_mc_p(x$p.value, x$std.error, x$nsim)))
  cat(sprintf("most extreme observation: %s (index %d), studentized residual %s\n",
              printable_name(x$observation), x$index,
              format(x$residual, digits = max(1L, digits - 2L))))
  cat(describe_mc_p(x), "\n", sep = "")
  cat(sprintf("Bonferroni p-value %s\n", format_p(x$p.bonferroni, digits)))
  if (!is.null(x$observations)) {
    cat("\n")
    print_observations(x, digits)
  }
  cat("\n")
  invisible(x)
}

print_observations <- function(x, digits) {
  table <- x$observations
  cutoff <- if (is.null(x$cutoff)) 0.05 else x$cutoff
  reached <- table$p.adjusted <= cutoff
  cat(if (any(reached)) {
    sprintf("Observations with adjusted p-value <= %s, largest |rstudent| first:\n",
            format(cutoff))
  } else {
    sprintf("No adjusted p-value is <= %s; the largest |rstudent|:\n", format(cutoff))
  })
  shown <- table
  for (column in c("rstudent", "p.unadjusted", "p.bonferroni", "std.error")) {
    shown[[column]] <- format(table[[column]], digits = max(2L, digits - 4L))
  }
  shown$p.adjusted <- vapply(seq_len(nrow(table)), function(i) {
    sub("^= ", "", format_mc_p(table$p.adjusted[i], table$std.error[i], x$nsim,
                          short = TRUE))
  }, character(1))
  # Leverages lie in [0, 1]: two decimals say what matters and keep the
  # table, headed by the names of its fields, within 80 columns.
  if (!is.null(table$hat)) shown$hat <- formatC(table$hat, format = "f", digits = 2L)
  print(shown, row.names = FALSE, right = TRUE)
}

#' @rdname outlier_test
#' @param object A `"tarvenix_outlier_test"` result.
#' @return `summary()` returns an object of class
#'   `"summary.tarvenix_outlier_test"`: a list with `observations` (the table
#'   above), `critical` (the critical values of the statistic, as `table` of
#'   [summary.max_rstudent_sim()], with `lower.95` and `upper.95`, a 95%
#'   confidence interval of each exact critical value from the order
#'   statistics of the sample), `statistic`, `p.value`, `std.error`,
#'   `p.bonferroni`, `nsim`, `n`, `p` and `cutoff`; it prints both
#'   tables.
#' @export
summary.tarvenix_outlier_test <- function(object, alpha = c(0.10, 0.05, 0.01), ...) {
  critical <- summary(object$null.distribution, alpha = alpha)$table
  interval <- quantile_interval(object$null.distribution, 1 - alpha)
  critical <- cbind(critical[c("alpha", "simulated")], interval,
                    critical["bonferroni"])
  structure(class = "summary.tarvenix_outlier_test", list(
    data.name = object$data.name, statistic = object$statistic,
    parameter = object$parameter, p.value = object$p.value,
    std.error = object$std.error, p.bonferroni = object$p.bonferroni, nsim = object$nsim,
    n = object$n, p = object$p, cutoff = object$cutoff,
    observations = object$observations, critical = critical))
}

#' @rdname outlier_test
#' @export
print.summary.tarvenix_outlier_test <- function(x, digits = getOption("digits"), ...) {
  cat("Monte-Carlo outlier test for ", x$data.name, ": n = ", x$n, ", p = ", x$p,
      ", ", format_count(x$nsim, "replicate"), "\n\n", sep = "")
  print_observations(x, digits)
  cat("\nCritical values of the largest absolute studentized residual:\n")
  print(x$critical, digits = max(3L, digits - 3L), row.names = FALSE)
  cat(strwrap(paste("lower.95, upper.95: 95% confidence interval of the exact critical",
                    "value from the order statistics of the sample (Monte-Carlo error).")),
      sep = "\n")
  invisible(x)
}
