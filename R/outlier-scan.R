#' Scan a linear model for several outliers
#'
#' A generalized extreme studentized deviate (ESD) procedure for regression
#' (Rosner, 1983), decided by a closed test step by step down and calibrated
#' by simulating the scan: it finds up to `max_outliers` outliers, including
#' outliers that mask each other in the single test of [outlier_test()],
#' declares one or more outliers in a sample without any with probability at
#' most `alpha`, whatever the design, and seldom declares a clean
#' observation beside outliers that it deletes first.
#'
#' Step 1 takes the largest absolute externally studentized residual of the
#' fit. Step i deletes the i - 1 observations found at the earlier steps,
#' refits the model to the others and takes the largest absolute studentized
#' residual of the refitted model. The outliers are the observations deleted
#' up to the last step that counts. A step that does not count on its own
#' does not end the scan: two gross outliers close to each other inflate the
#' error variance and pull the fit towards themselves, so the first step may
#' see nothing remarkable while the second, with one of them deleted, sees
#' the other clearly.
#'
#' @section Calibration: a closed test, step by step down:
#' The hypotheses \eqn{H_i}, "at most i of the observations are outliers",
#' i = 0, ..., K - 1 (K = `max_outliers`), are nested, so each is tested at
#' the full `alpha` (closed testing). Step j's Bonferroni-t p-value,
#' `p.bonferroni`, is \eqn{f_j(t) = \min(1, 2 (n - j + 1) P(T_{d - j} > t))},
#' with \eqn{T_{d - j}} Student's t on \eqn{d - j} degrees of freedom, n the
#' fit's observations and \eqn{d = n - p} its residual degrees of freedom: a
#' fixed function of the statistic, whatever the data's deletions. The local
#' test of \eqn{H_{j - 1}} (`p.local` of step j) simulates `nsim` null
#' trajectories of the K - j + 1 steps left, on the design step j was taken
#' on (the fit's design without the j - 1 observations deleted before it, as
#' the data's scan refits it), and ranks each trajectory by its smallest
#' Bonferroni-t p-value over those steps: `p.local` is \eqn{(1 + c) / (N +
#' 1)}, c of the N = `nsim` trajectories having a smallest value at most the
#' data's over steps j to K. The first local test is an exact-level
#' Monte-Carlo test of "no outliers" on the whole scan's trajectories. The
#' scan goes down while the local tests reject: step j counts when
#' `p.value`, the largest `p.local` of steps 1 to j, is at most `alpha`, and
#' the outliers are the observations deleted up to the last step that
#' counts. Every local test is simulated, so that every step's `p.value` is
#' printed: \eqn{K (K + 1) / 2} simulated steps per trajectory against the
#' whole scan's K. A step's `critical.value` is the statistic beyond which
#' that step alone makes its local test reject, whatever the later steps; a
#' step can count below it (a later step rejected the local test) or not
#' count above it (an earlier local test did not reject). With
#' `max_outliers = 1` the scan is the test of [outlier_test()]: the same
#' statistic, p-value and decision from the same draws. No local test can
#' reject unless \eqn{1 / (N + 1)} is at most `alpha`, so fewer trajectories
#' (`nsim`, or handed in as `null`) are refused before anything is drawn.
#' Every decision is a comparison of counts: the mark, the outliers,
#' `tidy()` and `glance()` always agree with the printed p-values.
#'
#' `calibration = "scan"` is the whole-scan rule: every step is held
#' to one common level \eqn{\gamma} (`level`), chosen from the whole scan's
#' trajectories so that the chance that any step of a null sample has an own
#' p-value (`p.local`, against that step's column of the trajectories) at
#' most \eqn{\gamma} is `alpha`; `p.value` is the min-p adjustment of
#' Westfall and Young (1993) and `critical.value` the simulated statistic at
#' level \eqn{\gamma}. It has the right size on clean data but swamps: once
#' the outliers are deleted, the clean remainder is held to a clean scan's
#' later steps, which are smaller than a fresh remainder's first step, so it
#' declares clean observations beside outliers far more often than `alpha`
#' (measured at the 5% level with one to three outliers among 50
#' observations: a clean observation declared in 11% to 31% of samples,
#' against 3% to 6% under the closed test). It needs `nsim` of at
#' least `max_outliers / alpha - 1`. `calibration = "step"` calibrates each
#' step instead on its own reduced design, as a fresh normal sample on the
#' rows left (a step counts when its p-value is at most `alpha`); the later
#' steps then add to the chance of a false alarm: in small designs the
#' probability of declaring an outlier under the null can be three times
#' `alpha` with `max_outliers = 5`. Both are kept for comparison.
#'
#' @section What it controls and what it does not:
#' With no outliers (independent normal errors) the chance of declaring any
#' observation is at most `alpha` for any design and `max_outliers`. With
#' outliers, each local test assumes that the observations already deleted
#' are the outliers: when that holds (large outliers that do not mask each
#' other), the chance of declaring more observations than there are
#' outliers, and so a clean one, is at most about `alpha`; when it fails,
#' typically with outliers at high-leverage points reached only after a
#' clean observation was deleted, clean observations are declared more
#' often, since the closure licenses a count and the rows declared are the
#' first ones deleted, whatever they are. For such data use [outlier_search()],
#' the forward search, which grows a clean subset instead of deleting from
#' the whole: a cluster of outliers at high-leverage points can pull the fit
#' so far that deleting one observation at a time never uncovers it (on
#' `robustbase::hbk` the scan declares the four clean high-leverage rows 11
#' to 14 and none of the outliers 1 to 10), or a robust fit (for example
#' `robustbase::lmrob()`). As for [outlier_test()], the null is the whole
#' model: a wrong mean model, a variance that changes with the mean or
#' heavy-tailed errors also give large studentized residuals, so check the
#' fit before calling the observations found outliers.
#'
#' For the model `lm(x ~ 1)` the steps are those of Rosner's generalized ESD
#' procedure for a normal sample (its first step Grubbs' two-sided test),
#' with the statistics on the externally studentized scale (a monotone
#' function of Rosner's R) and the decision simulated instead of
#' approximated.
#'
#' @section Infinite statistics and exact fits:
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
#' outlier, and the scan deletes one of them.) A step whose statistic is
#' infinite (the other observations left are fitted exactly, as with rounded
#' data or `max_outliers` close to n - p) is not evidence of an outlier under
#' the normal model: the scan stops there with a warning, and that step is
#' never declared (its p-values are `NA`); a simulated trajectory's step
#' that is infinite or undefined, and its later steps, likewise count for
#' nothing in a local test. When the observations left are all fitted
#' exactly, the scan stops with a warning, with fewer steps.
#'
#' When the last step examined counts, more outliers may lie beyond
#' `max_outliers`: `truncated` is `TRUE` and the print says so.
#'
#' @section Reproducibility and memory:
#' Each simulation (each local test; the whole scan with
#' `calibration = "scan"`) draws its trajectories in chunks of `chunk_size`
#' from R's generator, one uniform per run, as [simulate_max_rstudent()]
#' draws its sample, so [set.seed()] reproduces the scan, and the first local
#' test's trajectories are those of the whole-scan calibration after the same
#' seed, whose first column is the sample that [simulate_max_rstudent()]
#' gives the fit. The local tests are run in turn, local test i on
#' trajectories of `max_outliers - i` steps, which take
#' `8 * nsim * (max_outliers - i)` bytes; all are kept. If the scan fails
#' part-way (an error or an interrupt), R's generator is put back where it
#' was before the call. A simulation of trajectories takes at most
#' 2147483647 of them; `calibration = "step"` draws each step's sample in
#' turn as [simulate_max_rstudent()] does.
#'
#' Given a `cluster` (a \pkg{parallel} cluster, or `"future"` for the
#' current [future::plan()]) or `block_size`, the trajectories are simulated
#' in blocks of `block_size` (100000 by default), as [simulate_max_rstudent()]
#' runs in blocks (see its Clusters section), and `chunk_size` is not used.
#' Without `cluster` and `block_size` the scan runs in chunks as above.
#' Either way the trajectories depend on the seed, `nsim` and the design
#' only: not on `threads`, `chunk_size`, `block_size` or the cluster. `null`
#' hands in trajectories simulated earlier (the `null.distribution` of
#' another scan of the same design, with at least `max_outliers` steps: their
#' first `max_outliers` steps are used) instead of simulating the first local
#' test (or, with `calibration = "scan"`, the whole scan). The later local
#' tests depend on the data's deletions and are simulated, with as many
#' trajectories as `null` holds, on `threads`, `chunk_size`, `cluster` and
#' `block_size`; `nsim` is not used, and `nsim` of the result is the number
#' handed in.
#'
#' @inheritParams outlier_test
#' @param cluster `NULL` to run in this R session, a cluster made by the
#'   \pkg{parallel} package, or the string `"future"` to send the blocks
#'   through the current [future::plan()]; see Reproducibility and memory.
#' @param block_size Number of trajectories (replicates per step with
#'   `calibration = "step"`) per block of a run in blocks, a whole number
#'   from 1 to 4294967295; by default 100000 for a run on a cluster. Giving it
#'   runs a local call in blocks too, so that it gives the values of any
#'   cluster run.
#' @param null `NULL` to simulate, or the `null.distribution` of an earlier
#'   scan of the same design (for example computed on another machine) to
#'   use for the first local test (the whole scan with `calibration =
#'   "scan"`); not taken by `calibration = "step"`.
#' @param max_outliers The largest number of outliers looked for, a whole
#'   number from 1 to n - p - 1 (n observations, p the rank of the fit).
#' @param alpha Level of the scan (the chance of declaring any outlier
#'   under the null, at most `alpha`), a number strictly between 0 and 1;
#'   with `calibration = "step"`, the level of each step.
#' @param nsim Number of simulated trajectories per local test (of the whole
#'   scan with `calibration = "scan"`, replicates per step with
#'   `calibration = "step"`), a whole number from 1 to 2147483647
#'   (4294967295 with `calibration = "step"`), and at least `1 / alpha - 1`
#'   (19 with the default `alpha`), so that a local test can reject;
#'   `max_outliers / alpha - 1` with `calibration = "scan"`.
#' @param calibration `"closed"` (the default) for the closed test step by
#'   step down, `"scan"` for the whole-scan rule (which swamps) or `"step"`
#'   to calibrate each step on its own reduced design; see Calibration.
#'
#' @return A list of class `"tarvenix_outlier_scan"`:
#'   \item{outliers}{the positions in `residuals(fit)` of the outliers found,
#'     in the order they were found, named by their observations; empty when
#'     none.}
#'   \item{steps}{a data frame with one row per step: `step`, `observation`
#'     (the name of the observation with the largest absolute studentized
#'     residual, deleted before the next step), `index` (its position in
#'     `residuals(fit)`), `statistic` (that absolute studentized residual),
#'     `critical.value` (closed test: the statistic beyond which the step
#'     alone makes its local test reject; whole scan: the simulated statistic
#'     at the common level; per step: the simulated statistic at `alpha`),
#'     `p.value` (the p-value the decision uses: the closed test's adjusted
#'     p-value, the largest `p.local` of the steps up to this one; adjusted
#'     for the whole scan; or with `calibration = "step"` the step's own),
#'     `p.local` (the p-value of the step's own test under the rule: the
#'     local test of "at most step - 1 outliers"; the step's own whole-scan
#'     p-value held to the common level; or the step's own p-value),
#'     `p.bonferroni` (the step's Bonferroni-t p-value \eqn{f_j} on the
#'     fit's n and residual degrees of freedom), `n` (the number of
#'     observations in the step's fit) and `df.residual` (its residual
#'     degrees of freedom).}
#'   \item{alpha, max_outliers, nsim, calibration}{the arguments.}
#'   \item{level}{the level to which each step's `p.local` is held: `alpha`
#'     for the closed test, the common level \eqn{\gamma} of the whole-scan
#'     rule, `alpha` rounded down to the grid of \eqn{1/(N + 1)} with
#'     `calibration = "step"`.}
#'   \item{truncated}{`TRUE` when the last step examined counts, so that
#'     more outliers may lie beyond `max_outliers`.}
#'   \item{n, p}{the number of observations and the rank of the fit.}
#'   \item{method, data.name}{the name of the procedure and of the fit.}
#'   \item{null.distribution}{the simulated trajectories of the fit's design
#'     (the first local test's, or the whole scan's): an `nsim` by
#'     `max_outliers` matrix of class `"scan_trajectory_sim"`, with the
#'     attributes of a simulated sample.}
#'   \item{null.distributions}{closed test: the trajectories of each local
#'     test run, local test i's an `nsim` by `max_outliers - i` matrix on
#'     the design step i + 1 was taken on; with `calibration = "step"`, the
#'     simulated samples of the steps, a list of `"max_rstudent_sim"`
#'     objects.}
#'   `print()` shows the steps; `plot()` shows each step's statistic against
#'   its critical value and the Bonferroni bound, or with `step`, the
#'   simulated law of one step (closed test: the first step of its local
#'   test). `tidy()` and `glance()` (from \pkg{broom} or \pkg{generics}) give
#'   the steps and a one-row summary.
#'
#' @references
#' Rosner, B. (1983). Percentage points for a generalized ESD many-outlier
#' procedure. *Technometrics*, 25(2), 165--172.
#'
#' Marcus, R., Peritz, E. and Gabriel, K. R. (1976). On closed testing
#' procedures with special reference to ordered analysis of variance.
#' *Biometrika*, 63(3), 655--660.
#'
#' Westfall, P. H. and Young, S. S. (1993). *Resampling-Based Multiple
#' Testing*. Wiley. (The min-p adjustment.)
#'
#' Hawkins, D. M., Bradu, D. and Kass, G. V. (1984). Location of several
#' outliers in multiple-regression data using elemental sets.
#' *Technometrics*, 26(3), 197--208.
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
#'   for the simulated law and the reproducibility rules; the forward search
#'   of the package and robust fits for clusters of outliers at
#'   high-leverage points.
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
#'
#' # In blocks, the same trajectories in this session and on a cluster.
#' set.seed(1)
#' here <- outlier_scan(fit, max_outliers = 4, nsim = 2000, threads = 1,
#'                      block_size = 500)
#' \donttest{
#' cl <- parallel::makePSOCKcluster(2)
#' set.seed(1)
#' there <- outlier_scan(fit, max_outliers = 4, nsim = 2000, threads = 1,
#'                       cluster = cl, block_size = 500)
#' parallel::stopCluster(cl)
#' identical(there$steps, here$steps)
#' }
#' @export
outlier_scan <- function(fit, ...) UseMethod("outlier_scan")

#' @rdname outlier_scan
#' @export
outlier_scan.lm <- function(fit, max_outliers = 5, alpha = 0.05, nsim = 10000,
                            threads = tarvenix_threads(), chunk_size = 10000,
                            progress = interactive(), cluster = NULL,
                            calibration = c("closed", "scan", "step"),
                            block_size = NULL,
                            null = NULL, ...) {
  # A scan that fails part-way leaves R's generator where it was before the
  # call, as if it had not been made.
  keep_random_state_on_failure()
  call <- generic_call("outlier_scan")
  check_no_extra_arguments(..., call = call)
  calibration <- check_choice(calibration, "calibration", c("closed", "scan", "step"),
                              call)
  check_least_squares_fit(fit, call, "fit")
  scan_checked_fit(checked_fit(fit, call), deparse_name(substitute(fit)), max_outliers,
                   alpha, nsim, threads, chunk_size, progress, cluster, calibration,
                   block_size, null, call)
}

#' @rdname outlier_scan
#' @export
outlier_scan.glm <- outlier_scan.lm

#' @rdname outlier_scan
#' @export
outlier_scan.default <- function(fit, ...) {
  call <- generic_call("outlier_scan")
  check_least_squares_fit(fit, call, "fit")
}

# The scan on the checked pieces of a fit (see checked_fit()).
scan_checked_fit <- function(data, data_name, max_outliers, alpha, nsim, threads,
                             chunk_size, progress, cluster, calibration, block_size, null,
                             call) {
  check_probability(alpha, "alpha", call)
  check_max_outliers(max_outliers, nrow(data$X) - ncol(data$X) - 1, call)
  if (calibration == "step" && !is.null(null)) {
    stop_tarvenix("argument", paste(
      "null is taken by calibration = \"closed\" or \"scan\" only:",
      "calibration = \"step\" simulates each step's own reduced design, which depends",
      "on the data."), call)
  }
  if (calibration != "step") {
    # The trajectories are the rows of one R matrix.
    check_whole_number(nsim, "nsim", 1, max_rows, call)
  }
  run <- checked_run(nsim, threads, chunk_size, progress, cluster, call, least_nsim = 1,
                     block_size = block_size)
  if (!is.null(null)) null <- check_scan_null(null, data$X, max_outliers, call)
  check_scan_nsim(if (is.null(null)) nsim else nrow(null), alpha, max_outliers, calibration,
                  call, given_null = !is.null(null))
  if (is.null(cluster)) {
    # Lowered once here, so that a request above OMP_THREAD_LIMIT warns once
    # rather than at every step.
    run$threads <- cap_threads(run$threads)
  }
  steps <- scan_steps(data, max_outliers)
  # The later local tests are simulated with as many trajectories as null has.
  if (!is.null(null)) run$nsim <- as.numeric(nrow(null))
  law <- switch(calibration,
    closed = closed_scan_law(steps, alpha, null, max_outliers, nrow(data$X),
                             nrow(data$X) - ncol(data$X), run, call),
    scan = whole_scan_law(data$X, steps, alpha, null, nsim, max_outliers, run, call),
    step = step_by_step_law(steps, alpha, run, call))
  scan_result(steps, law, data, data_name, alpha, calibration, max_outliers,
              if (is.null(null)) nsim else as.numeric(nrow(null)))
}

# The steps' law from the whole scan's trajectories, handed in as `null` or
# simulated (in blocks or in chunks), which it keeps as null.distribution.
whole_scan_law <- function(X, steps, alpha, null, nsim, max_outliers, run, call) {
  sim <- if (is.null(null)) scan_trajectories(X, max_outliers, run, call) else null
  c(scan_law(sim, steps$statistic, alpha), list(null.distribution = sim))
}

# Each step's law from a sample of its own reduced design, which it keeps as
# null.distributions.
step_by_step_law <- function(steps, alpha, run, call) {
  sims <- lapply(steps$X, simulate_checked, run = run, call = call)
  c(step_law(sims, steps$statistic, alpha), list(null.distributions = sims))
}

scan_result <- function(steps, law, data, data_name, alpha, calibration, max_outliers,
                        nsim) {
  table <- scan_table(steps, law, data)
  found <- scan_count(table, alpha)
  outliers <- table$index[seq_len(found)]
  names(outliers) <- table$observation[seq_len(found)]
  structure(class = "tarvenix_outlier_scan", list(
    outliers = outliers,
    steps = table,
    alpha = alpha,
    level = law$level,
    calibration = calibration,
    truncated = found == max_outliers,
    max_outliers = as.integer(max_outliers),
    nsim = nsim,
    n = nrow(data$X),
    p = ncol(data$X),
    method = scan_method(calibration),
    data.name = data_name,
    diagnostics = observation_diagnostics(data, leverages(data$X)),
    # [[ ]]: `$` would match null.distributions for a missing null.distribution.
    null.distribution = law[["null.distribution"]],
    null.distributions = law[["null.distributions"]]))
}

scan_method <- function(calibration) {
  paste("Generalized ESD outlier scan,", switch(calibration,
    closed = "a closed test step by step down",
    scan = "calibrated as a whole",
    step = "calibrated step by step"))
}

# The steps on the data, before any simulation: each step's statistic, the
# observation where it lies, and the design it was taken on. The scan stops
# at a step whose studentized residuals are all undefined (no row) or whose
# statistic is infinite (its row is kept but never declared), with a warning.
scan_steps <- function(data, max_outliers) {
  keep <- seq_len(nrow(data$X))
  rows <- list()
  designs <- list()
  for (i in seq_len(max_outliers)) {
    step <- data_step_statistic(data, keep, i)
    if (is.null(step)) {
      warning(sprintf(paste("the scan stopped after step %d: the observations left",
                            "are fitted exactly, so their studentized residuals",
                            "are undefined."), i - 1L), call. = FALSE)
      break
    }
    rows[[i]] <- step$row
    designs[[i]] <- step$X
    if (is.infinite(step$row$statistic)) {
      warning(sprintf(paste(
        "the scan stopped at step %d: its statistic is infinite because the other",
        "observations left are fitted exactly (rounded data, or max_outliers close",
        "to n - p). That is not evidence of an outlier under the normal model, so",
        "step %d is not declared; look at the data rather than at the scan."), i, i),
        call. = FALSE)
      break
    }
    keep <- setdiff(keep, step$deleted)
  }
  table <- do.call(rbind, rows)
  table$X <- designs
  table
}

# One step on the rows `keep`: the largest absolute studentized residual of
# the refit and where it lies. NULL when no residual is defined (the rows
# left are fitted exactly).
data_step_statistic <- function(data, keep, i) {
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
  deleted <- reduced$rows[largest]
  row <- data.frame(step = i, observation = data$names[deleted],
                    index = data$positions[deleted], statistic = abs(t[[largest]]),
                    n = nrow(reduced$X), df.residual = nrow(reduced$X) - ncol(reduced$X),
                    stringsAsFactors = FALSE)
  list(row = row, X = reduced$X, deleted = deleted)
}

# The steps' table: the step, its observation and statistic, the critical
# value and p-value the decision uses, the p-value of the step's own test
# under the rule, its Bonferroni-t p-value, and what the step's fit had left.
# An infinite statistic gets no p-value: it is never declared.
scan_table <- function(steps, law, data) {
  counted <- is.finite(steps$statistic)
  table <- data.frame(
    step = steps$step, observation = steps$observation, index = steps$index,
    statistic = steps$statistic,
    critical.value = law$critical[seq_len(nrow(steps))],
    p.value = ifelse(counted, law$p.value, NA_real_),
    p.local = ifelse(counted, law$p.local, NA_real_),
    p.bonferroni = ifelse(counted, scan_step_bonferroni_p(
      steps$statistic, nrow(data$X), nrow(data$X) - ncol(data$X), steps$step), NA_real_),
    n = steps$n, df.residual = steps$df.residual,
    stringsAsFactors = FALSE)
  rownames(table) <- NULL
  table
}

# The generalized ESD rule: the outliers are the observations deleted up to
# the last step whose p-value is at most alpha; 0 when none is. The decision
# reads the printed p-values, so the mark and the table always agree.
scan_count <- function(steps, alpha) {
  declared <- which(!is.na(steps$p.value) & steps$p.value <= alpha)
  if (length(declared) == 0L) 0L else max(declared)
}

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
    h <- leverages(X_rows)
    exact <- h > 1 - 1e-8
    if (!any(exact)) break
    rows <- rows[!exact]
  }
  list(X = X_rows, y = y[rows], rows = rows)
}
