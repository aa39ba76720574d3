#' Forward search for outliers, with envelopes simulated for the design
#'
#' Finds outliers that deletion diagnostics cannot see: a cluster of outliers
#' at high-leverage points pulls the least-squares fit onto itself, so that
#' [outlier_test()] and [outlier_scan()], which delete one observation at a
#' time, miss it. The forward search (Hadi and Simonoff 1993; Atkinson and
#' Riani 2000) starts from a robust fit on a small clean subset and grows the
#' subset one observation at a time, in order of closeness to the fit on the
#' subset; an outlier shows when the observations still outside are all far
#' from that fit. The search is calibrated by simulating it, robust start
#' included, on `nsim` samples of independent normal responses for the fit's
#' own design.
#'
#' @section The search:
#' The design and response are those of [outlier_test()]: the weighted design
#' of the fit and its weighted response, on the rows that take part in the
#' fit. With n rows and p columns, and h = floor((n + p + 1) / 2):
#'
#' * **Robust start.** Elemental subsets of p rows, all of them when there are
#'   at most `nsamp`, otherwise `nsamp` drawn at random; subsets that give a
#'   singular design are skipped. Each elemental fit interpolates its rows.
#'   Least median of squares (`init = "lms"`) keeps the fit with the smallest
#'   h-th squared residual; least trimmed squares (`"lts"`, the default)
#'   follows FAST-LTS (Rousseeuw and Van Driessen 2006): every elemental fit
#'   takes two concentration steps (least squares on the h rows with the
#'   smallest squared residuals, twice), the ten fits with the smallest sums
#'   of h smallest squared residuals after them are concentrated until that
#'   criterion stops decreasing, and the best is kept. With more than 600
#'   rows (and p at most 30) the subsets are drawn as in FAST-LTS's nested
#'   version: the rows are split at random into k = min(5, floor(n / 300))
#'   groups (of 300 rows, 1500 in all, from n = 1500 on), each group draws
#'   its share of the `nsamp` subsets and takes the two steps on its own
#'   rows (keeping h's share of them), the ten best of every group take two
#'   more on the union of the groups, and the ten best of those are
#'   concentrated on all rows. The search starts from the p rows closest to
#'   that fit (in order of squared residual, a row being skipped when it is a
#'   linear combination of the rows already taken, so that the start is
#'   nonsingular).
#' * **Forward steps.** From subset size m to m + 1: least squares on the
#'   subset (a Householder factorisation, updated by rotations as rows join
#'   and, when few leave, by downdating), residuals \eqn{e_i} of all n rows, and the next subset is the
#'   m + 1 rows with the smallest squared residuals (rows may leave the subset
#'   as well as join it; ties go to the earlier row). When those rows give a
#'   singular design (a factor level that none of them has), the next subset
#'   is the current one plus the closest row outside it. A subset is singular
#'   when a diagonal element of the triangular factor of its design (in an
#'   orthonormal basis of the fit's column space, where the search is run) is
#'   at most 1e-7 times the norm of its column, as in [qr()].
#' * **Minimum deletion residual.** At each m from p + 1 to n - 1,
#'   \eqn{r_{min}(m) = \min_{i \notin S_m} |e_i| / (s_m \sqrt{1 + h_i})}{r_min(m) =
#'   min over rows i outside the subset of |e_i| / (s_m sqrt(1 + h_i))}, with
#'   \eqn{s_m^2}{s_m^2} the residual mean square of the subset fit and
#'   \eqn{h_i = x_i'(X_m'X_m)^{-1}x_i}{h_i = x_i'(X_m'X_m)^-1 x_i}. It is the
#'   deletion residual of the row that is closest to the clean fit; it jumps
#'   when every row outside is an outlier. It does not depend on the scale of
#'   the response.
#' * **Ties.** Under a continuous error law a least-squares fit passes
#'   exactly through at most p observations. A subset with more than p rows
#'   fitted exactly (residuals below 1e-13 of its largest response, as with
#'   tied or rounded responses) has an \eqn{r_{min}(m)}{r_min(m)} that is
#'   infinite (every row fitted exactly) or divides by the few rows left: as
#'   for an infinite statistic of [outlier_scan()], such a step is not
#'   evidence of an outlier. It does not count towards the signal or the
#'   refinement below, the search warns, the print lists those steps and the
#'   plots mark them.
#'
#' @section Envelopes and the signal rule:
#' The `nsim` null trajectories give the pointwise envelopes (the 1%, 50%,
#' 99% and 99.9% quantiles of \eqn{r_{min}(m)}{r_min(m)} at each m). The
#' search is monitored from m = h to n - 1: before half the data are in, the
#' subset cannot yet be told from a clean one. The null trajectories and the
#' observed one are pooled, N + 1 of them, and each is standardised
#' pointwise, \eqn{z(m) = (\log r_{min}(m) - \mu_m) / \sigma_m}{z(m) = (log
#' r_min(m) - mu_m) / sigma_m}, with \eqn{\mu_m}{mu_m} and
#' \eqn{\sigma_m}{sigma_m} Huber's location and scale of the N + 1
#' logarithms at m (his proposal 2 with k = 1.5, as [MASS::hubers()]
#' computes it); its statistic is \eqn{T = \max_m z(m)}{T = max over m of
#' z(m)}. The pooled standardisation treats the N + 1 trajectories alike, so
#' under the null the observed statistic is as likely to take any rank among
#' them, and the Monte-Carlo p-value \eqn{(1 + \#\{T_j \ge T\}) / (N +
#' 1)}{(1 + #{T_j >= T}) / (N + 1)} is exact. Huber's estimates are nearly
#' as steady as a mean and standard deviation where log r_min(m) is close to
#' normal, and not thrown by the few null searches that end far out. With the
#' data held fixed, the p-value's SD over 16 null samples of 1,000 searches
#' was 0.009 on robustbase's aircraft (mean and SD of the null searches
#' alone: 0.026; median and MAD: 0.008) and 0.023 on its education data
#' (0.023 and 0.039), against binomial errors of 0.008 and 0.013.
#' The search signals when the p-value is at most `alpha`, that is when
#' \eqn{T} exceeds the bound c, the \eqn{\lfloor \alpha (N + 1) \rfloor}{floor(alpha
#' (N + 1))}-th largest of the N null statistics. So a search on clean data
#' signals with probability at most `alpha`, whatever the design: the bound
#' is one common envelope for the whole monitored search, a global envelope
#' in the sense of Myllymäki et al. (2017), in place of the signal rules
#' tuned by simulation on other designs of Riani, Atkinson and Cerioli (2009).
#' On the plots it is the curve \eqn{\exp(\mu_m + c \sigma_m)}{exp(mu_m + c
#' sigma_m)}; its pointwise level, the share of null values above it at each
#' m, is reported as `gamma`.
#'
#' Two places describe a signal. The **deciding m** is where z(m) is largest:
#' where the evidence is. The **first crossing** is the first m at which
#' \eqn{r_{min}(m)}{r_min(m)} is above the bound; it can come well before
#' the deciding m, on a step that barely crosses. Neither decides which rows
#' are declared (see Outliers).
#'
#' The bound is calibrated pointwise from the same null sample that ranks
#' the data, so the p-value moves between null samples by more than the
#' binomial error of a count. Its printed standard error comes from a
#' bootstrap of the null trajectories (200 resamples) in which each resample
#' is standardised anew; it is labelled approximate. When no null search
#' reaches the statistic the print gives, as [outlier_test()]'s does, the
#' one-sided 95% upper confidence bound of the true p-value instead.
#'
#' @section Outliers:
#' When the search signals, the rows are ordered by their deletion residuals
#' from the least-squares fit on the subset at the deciding m, largest first
#' (for a row outside the subset, \eqn{|e_i| / (s \sqrt{1 + h_i})}{|e_i| /
#' (s sqrt(1 + h_i))}; for a row inside, the same from the fit without it).
#' This is not the order in which rows enter: on hbk the last rows to enter
#' are clean high-leverage rows that swap in after the outliers. The
#' hypotheses \eqn{H_i}{H_i}, "at most i outliers", are tested in turn, in a
#' descending closed sequence (the principle of [outlier_scan()]'s closed
#' test): \eqn{P_0}{P_0} is the search's p-value, and \eqn{P_i}{P_i} the
#' p-value of the same global test on the rows left after removing the first
#' i of that order, the search on those rows of the data (with its own
#' robust start) against `nsim_local` null searches simulated on that reduced
#' design. The first k rows are declared, k the first i with \eqn{P_i >
#' \alpha}{P_i > alpha}. With no outliers the chance of declaring any row is
#' that of a signal, at most `alpha` (exactly so up to the test's
#' discreteness); when the first deletions are the real outliers, the chance
#' that a clean row is declared as well is about `alpha`. The candidates are
#' the n - m rows outside the subset at the deciding m: when they are all
#' declared the sequence stops there, without testing the rows that were
#' inside. A reduced design must keep 2p + 2 rows, the fewest a search runs
#' on (so with n close to 2p + 2 at most n - 2p - 1 rows can be declared, and
#' the print says so), and stay nonsingular.
#'
#' The refinement costs one local test for each declared row and one more at
#' most, each of `nsim_local` null searches: (k + 1) nsim_local / nsim of the
#' main simulation. The print lists the local p-values; the result keeps them
#' as `local_tests`.
#'
#' @section What the search is for:
#' The search is the tool for **several outliers that hide each other**,
#' above all a cluster at high leverage that pulls the least-squares fit
#' onto itself, where deletion of one observation at a time ([outlier_test()],
#' [outlier_scan()]) is blind. It is **weaker against a single bad leverage
#' point**: its one global bound covers every monitored step, and that costs
#' power against an outlier that only the last step shows. On robustbase's
#' aircraft data (23 rows, 5 columns), row 22 has leverage 0.58 and a robust
#' residual of about 7.6 scale units; [outlier_test()] gives it p = 0.003,
#' the search a p-value of about 0.06, at the edge of a signal: over seeds 1
#' to 20 with the defaults, 0.036 to 0.081 (mean 0.061, SD 0.013; the robust
#' start on the data varies with the seed as well as the null sample), row 22
#' declared with 4 of them (the example's seed is one). For one suspect row,
#' the single test is the sharper tool.
#'
#' The search tests the normal model along the whole search, not only its
#' end: responses rounded coarsely for their spread
#' (such as weights reported in whole kilograms) or a heavy-tailed error law
#' can make it signal in the middle of the search, where the plots show it.
#'
#' @section Reproducibility and cost:
#' The random choices of the robust start come from the package's own
#' streams: the search on the data from one stream seeded by one draw of R's
#' generator, the null trajectories as in [simulate_max_rstudent()] (one
#' draw of R's generator per run seeds streams by block of replicates), so
#' [set.seed()] reproduces the result whatever `threads`, `chunk_size`,
#' `block_size` and the cluster: it depends on the seed, `nsim`,
#' `nsim_local`, `nsamp`, `init` and the data only. A null trajectory costs about `nsamp` elemental fits of
#' n rows each (with `"lts"`, each followed by two least-squares fits on h
#' rows, O(hp^2); on groups of 300 rows when n > 600), plus n forward steps
#' of O(np) each. The local tests of the outliers draw from R's generator
#' after the search, in turn, as the search does (its data, then its null
#' searches); the bootstrap of the p-value's standard error draws from a
#' generator of its own and leaves R's random state as it was.
#'
#' @inheritParams outlier_test
#' @param alpha Probability that a search on clean data signals, a number
#'   strictly between 0 and 1.
#' @param nsim Number of simulated null searches, a whole number from 1 to
#'   2147483647 with `floor(alpha * (nsim + 1)) >= 1`. A null search whose
#'   robust start finds no nonsingular elemental subset is left out, with a
#'   warning; the rule applies to those left, and when too few are left the
#'   search stops with an error saying to increase `nsamp` or `nsim`.
#' @param init The robust start: `"lts"` (least trimmed squares) or `"lms"`
#'   (least median of squares).
#' @param nsamp Number of elemental subsets tried by the robust start, a
#'   whole number from 1 to 4294967295.
#' @param null `NULL` to simulate the null searches, or a sample of them made
#'   elsewhere by [simulate_search_null()] (or the `null.distribution` of an
#'   earlier search) for the same design, `init` and `nsamp`, used instead;
#'   `nsim` is then its number of rows. Given the `null.distribution` of a
#'   search and the same seed, the search repeats that search's signal,
#'   p-value and envelopes; the local tests of the outliers (see Outliers)
#'   still simulate, for the reduced designs, which depend on the data, from
#'   R's generator, whose draws then follow the search on the data directly,
#'   so that the declared outliers of a borderline signal may differ by the
#'   local tests' Monte-Carlo error.
#' @param chunk_size About how many null searches each call of the engine
#'   computes (R acts on an interrupt between calls), rounded to whole stream
#'   blocks; with a `cluster` (a \pkg{parallel} cluster, or `"future"` for
#'   the current future plan) and no `block_size`, the number per block. It
#'   changes no value.
#' @param block_size `NULL`, or the number of null searches per block: the
#'   null searches then run in blocks (see [simulate_max_rstudent()]), here or
#'   on `cluster`. The null searches depend on the seed, `nsim` and the
#'   design only, not on `threads`, `chunk_size`, `block_size`, the backend
#'   or the number of workers.
#' @param nsim_local Number of null searches simulated for each local test
#'   of the outliers (see Outliers), a whole number with `floor(alpha *
#'   (nsim_local + 1)) >= 1`, which keeps each local test at its exact level;
#'   it bounds the refinement's time. The local tests simulate with the same
#'   `init`, `nsamp`, `threads`, `chunk_size` and `cluster` as the search.
#'
#' @return A list of class `"tarvenix_outlier_search"`:
#'   \item{outliers}{the positions in `residuals(fit)` of the outliers,
#'     named by their observations; empty when none.}
#'   \item{signal}{the first crossing: the first subset size at which
#'     r_min is above the bound, or `NA` when the search does not signal.}
#'   \item{deciding_m}{the deciding m, where the standardised exceedance z(m)
#'     is largest (given with or without a signal).}
#'   \item{p.value}{the Monte-Carlo p-value of the search.}
#'   \item{std.error}{its approximate standard error, from the bootstrap of
#'     the null searches (see Envelopes and the signal rule).}
#'   \item{p.upper}{a one-sided 95% upper confidence bound for the true
#'     p-value from the count of null statistics reaching the data's.}
#'   \item{local_tests}{the closed sequence (see Outliers), a data frame with
#'     one row per test: `removed` (i), `observation` (the i-th row of the
#'     deciding order, `NA` for i = 0), `rows` (n - i), `p.value` (P_i) and
#'     `nsim` (the usable null searches behind it).}
#'   \item{trajectory}{a data frame with one row per m from p + 1 to n - 1:
#'     `m`, `r_min` (`Inf` where the subset is fitted exactly), the envelope
#'     quantiles `q01`, `q50`, `q99`, `q999`, and
#'     `bound` (the calibrated bound, `NA` where the search is not
#'     monitored).}
#'   \item{entered}{a data frame of the rows in the order they last joined
#'     the subset: `observation`, `index` (position in `residuals(fit)`) and
#'     `m` (the subset size they joined at; p for the start).}
#'   \item{start}{a list: `index` (the start rows' positions, named), `init`,
#'     `criterion` (of the robust fit: the trimmed sum of squares for LTS,
#'     the h-th squared residual for LMS) and `nsamp`.}
#'   \item{alpha, nsim, n, p, method, data.name}{the level, the number of
#'     null searches, the rows and columns of the design, the procedure's
#'     name and the fit's.}
#'   \item{null.distribution}{the null searches used, of class
#'     `"search_null_sim"` (see [simulate_search_null()]).}
#'   The forward residuals, the subsets and the statistics of the rule are
#'   kept in the attribute `"search"`, for `plot()`.
#'
#' @references
#' Atkinson, A. C. and Riani, M. (2000). *Robust Diagnostic Regression
#' Analysis*. Springer.
#'
#' Hadi, A. S. and Simonoff, J. S. (1993). Procedures for the identification
#' of multiple outliers in linear models. *Journal of the American
#' Statistical Association*, 88, 1264--1272.
#'
#' Riani, M., Atkinson, A. C. and Cerioli, A. (2009). Finding an unknown
#' number of multivariate outliers. *Journal of the Royal Statistical
#' Society B*, 71, 447--466.
#'
#' Rousseeuw, P. J. and Van Driessen, K. (2006). Computing LTS regression for
#' large data sets. *Data Mining and Knowledge Discovery*, 12, 29--45.
#'
#' Myllymäki, M., Mrkvička, T., Grabarnik, P., Seijo, H. and Hahn, U.
#' (2017). Global envelope tests for spatial processes. *Journal of the Royal
#' Statistical Society B*, 79, 381--404.
#'
#' @seealso [outlier_test()] for one outlier, [outlier_scan()] for several
#'   outliers that do not hide at high leverage.
#' @examples
#' # Two outliers at high leverage pull the fit onto themselves.
#' set.seed(3)
#' x <- c(1:30, 60, 61)
#' y <- 2 + 0.5 * x + rnorm(32)
#' y[31:32] <- y[31:32] - 15
#' fit <- lm(y ~ x)
#' set.seed(1)
#' search <- outlier_search(fit, nsim = 200, nsamp = 200, threads = 1)
#' search
#' plot(search)
#' plot(search, type = "residuals")
#'
#' # A single bad leverage point: the single test is the sharper tool.
#' if (requireNamespace("robustbase", quietly = TRUE)) {
#'   data(aircraft, package = "robustbase")
#'   aircraft_fit <- lm(Y ~ ., aircraft)
#'   set.seed(1)
#'   print(outlier_test(aircraft_fit, nsim = 1000, threads = 1))
#'   set.seed(1)
#'   print(outlier_search(aircraft_fit, threads = 1))
#' }
#' @export
outlier_search <- function(fit, ...) UseMethod("outlier_search")

#' @rdname outlier_search
#' @export
outlier_search.lm <- function(fit, alpha = 0.05, nsim = 1000, init = c("lts", "lms"),
                              nsamp = 1000, threads = tarvenix_threads(),
                              chunk_size = 100, progress = interactive(),
                              cluster = NULL, null = NULL, block_size = NULL,
                              nsim_local = 199, ...) {
  keep_random_state_on_failure()
  call <- generic_call("outlier_search")
  check_no_extra_arguments(..., call = call)
  check_least_squares_fit(fit, call, "fit")
  search_checked_fit(checked_fit(fit, call), deparse_name(substitute(fit)), alpha, nsim,
                     init, nsamp, threads, chunk_size, progress, cluster, null, call,
                     block_size, nsim_local)
}

#' @rdname outlier_search
#' @export
outlier_search.glm <- outlier_search.lm

#' @rdname outlier_search
#' @export
outlier_search.default <- function(fit, ...) {
  call <- generic_call("outlier_search")
  check_least_squares_fit(fit, call, "fit")
}

# The search on the checked pieces of a fit (see checked_fit()). Every
# argument is checked before the first random draw.
search_checked_fit <- function(data, data_name, alpha, nsim, init, nsamp, threads,
                               chunk_size, progress, cluster, null, call,
                               block_size = NULL, nsim_local = 199) {
  check_probability(alpha, "alpha", call)
  check_whole_number(nsim, "nsim", 1, max_rows, call)
  if (is.null(null)) check_search_nsim(nsim, alpha, call)
  check_whole_number(nsim_local, "nsim_local", 1, max_rows, call)
  check_search_nsim(nsim_local, alpha, call, name = "nsim_local")
  runner <- checked_search_runner(nsim, init, nsamp, threads, chunk_size, progress,
                                  cluster, call, block_size)
  check_search_design(data$X, call)
  if (!is.null(null)) {
    null <- check_search_null(null, data$X, runner, call)
    check_search_nsim(nrow(null), alpha, call)
    runner$nsim <- as.numeric(nrow(null))
  }
  if (is.null(cluster)) runner$threads <- cap_threads(runner$threads)

  observed <- search_data(data$X, data$response, runner)
  if (is.null(null)) null <- search_null_sample(data$X, runner)
  rule <- search_rule(observed$r_min, trajectories_of(null), nrow(data$X), ncol(data$X),
                      alpha, observed$tied, call)
  warn_tied_steps(rule$m[observed$tied & rule$monitored])
  order <- search_deciding_order(data$X, scaled_to_unit(data$response), observed$members,
                                 full_steps(rule$z_monitored, rule$monitored))
  local_runner <- runner
  local_runner$nsim <- as.numeric(nsim_local)
  refinement <- refine_outliers(data$X, data$response, order$rows, rule$p.value, rule$nsim,
                                local_runner, alpha, nrow(data$X) - order$m)
  result <- search_result(data, observed, rule, refinement, order, runner, alpha, data_name)
  result$null.distribution <- null
  result
}

# Values of the monitored steps spread over all steps, NA elsewhere.
full_steps <- function(values, monitored) {
  full <- rep(NA_real_, length(monitored))
  full[monitored] <- values
  full
}

# As the scan does at an infinite statistic: the monitored steps `m` whose
# subset is tied say nothing about outliers under the normal model.
warn_tied_steps <- function(m) {
  if (length(m) == 0L) return(invisible())
  warning(sprintf(paste(
    "more than p rows of the subset are fitted exactly (tied or rounded data) at",
    "m = %s, so r_min there is infinite or divides by the few rows left. Under the",
    "normal model a fit passes through at most p observations: that is not",
    "evidence of an outlier, so those steps do not count; look at the data rather",
    "than at the search."), format_ranges(m)), call. = FALSE)
}

# Whole numbers as runs: 3, 5-9, 12.
format_ranges <- function(values) {
  starts <- c(TRUE, diff(values) != 1L)
  first <- values[starts]
  last <- values[c(starts[-1L], TRUE)]
  paste(ifelse(first == last, first, paste0(first, "-", last)), collapse = ", ")
}

# The settings of the null searches, checked; a list that the simulations of
# a search (and simulate_search_null()) take.
checked_search_runner <- function(nsim, init, nsamp, threads, chunk_size, progress, cluster,
                                  call, block_size = NULL) {
  init <- check_choice(init, "init", c("lts", "lms"), call)
  check_whole_number(nsamp, "nsamp", 1, max_count, call)
  # A run on a cluster without block_size takes blocks of chunk_size.
  if (!is.null(cluster) && is.null(block_size)) block_size <- chunk_size
  run <- checked_run(nsim, threads, chunk_size, progress, cluster, call, least_nsim = 1,
                     block_size = block_size)
  # Every block of the run's nsim, which a null handed in may change.
  run$blocks <- NULL
  c(run, list(nsamp = nsamp, init = init, call = call))
}

# The search on the data, its robust start drawn from a stream seeded by one
# draw of R's generator. The engine works with squared residuals, which
# overflow or underflow for responses beyond about 1e±150, so it is given
# the response scaled by the power of two that brings it near 1: the search
# does not depend on the scale, and a power of two changes no digit of any
# step. Residual-like results are scaled back.
search_data <- function(X, y, runner) {
  uniform <- draw_uniforms(1L)
  unit <- scaled_to_unit(y)
  observed <- explain_engine_errors(
    engine_search_data(equilibrate_columns(X), unit, uniform, runner$nsamp,
                       init_code(runner$init), integer()),
    runner$call)
  fitted_exactly <- exactly_fitted_rows(unit, observed, ncol(X))
  # More than p rows fitted exactly: tied (see the help); all of them: r_min
  # divides by a rounding error and is infinite in effect.
  observed$tied <- fitted_exactly > ncol(X)
  observed$r_min[fitted_exactly == seq.int(ncol(X) + 1L, nrow(X) - 1L)] <- Inf
  back <- function(values, power = 1) scaled_like(values, unit, y, power)
  observed$residuals <- back(observed$residuals)
  observed$scale <- back(observed$scale)
  observed$criterion <- back(observed$criterion, 2)
  observed
}

# `values`, computed from `unit` (`original` scaled by a power of two), in the
# units of `original` (their `power`-th power for squares).
scaled_like <- function(values, unit, original, power) {
  at <- which.max(abs(original))
  if (original[at] == 0) return(values)
  # The ratio of two numbers that differ by a power of two is exact.
  shift <- log2(original[at] / unit[at])
  half <- trunc(shift / 2)
  values * 2^(half * power) * 2^((shift - half) * power)
}

# How many rows of each subset of sizes m = p + 1, ..., n - 1 of the search
# are fitted exactly: their residuals are rounding errors, below
# `exact_residual` times the subset's largest response. Least squares leaves
# rounding errors of about 1e-15 of that; residuals of continuous data are
# far above it.
exactly_fitted_rows <- function(y, observed, p) {
  m <- seq.int(p + 1L, length(y) - 1L)
  vapply(m, function(size) {
    column <- size - p + 1L
    inside <- observed$members[, column] == 1L
    sum(abs(observed$residuals[inside, column]) <= exact_residual * max(abs(y[inside])))
  }, integer(1))
}

exact_residual <- 1e-13

init_code <- function(init) if (identical(init, "lms")) 1L else 0L

search_result <- function(data, observed, rule, refinement, order, runner, alpha,
                          data_name) {
  X <- data$X
  n <- nrow(X)
  p <- ncol(X)
  rows <- refinement$rows
  outliers <- stats::setNames(data$positions[rows], data$names[rows])
  trajectory <- data.frame(m = rule$m, r_min = observed$r_min,
                           q01 = rule$envelopes[1L, ], q50 = rule$envelopes[2L, ],
                           q99 = rule$envelopes[3L, ], q999 = rule$envelopes[4L, ],
                           bound = rule$curve)
  joined <- order(observed$entered, seq_len(n))
  entered <- data.frame(observation = data$names[joined], index = data$positions[joined],
                        m = observed$entered[joined], stringsAsFactors = FALSE)
  start <- list(index = stats::setNames(data$positions[observed$start],
                                        data$names[observed$start]),
                init = runner$init, criterion = observed$criterion, nsamp = runner$nsamp)
  observed_monitored <- observed$r_min[rule$monitored]
  observed_monitored[observed$tied[rule$monitored]] <- NA
  reached <- round(rule$p.value * (rule$nsim + 1)) - 1
  tests <- refinement$tests
  tests$observation <- c(NA, data$names[order$rows][seq_len(nrow(tests) - 1L)])
  structure(class = "tarvenix_outlier_search", list(
    outliers = outliers,
    signal = as.integer(rule$signal),
    deciding_m = as.integer(rule$deciding),
    p.value = rule$p.value,
    std.error = search_p_value_se(rule$null[, rule$monitored, drop = FALSE],
                                  observed_monitored),
    p.upper = p_value_upper_bound(reached, rule$nsim),
    local_tests = tests[c("removed", "observation", "rows", "p.value", "nsim")],
    trajectory = trajectory,
    entered = entered,
    start = start,
    alpha = alpha,
    nsim = runner$nsim,
    n = n,
    p = p,
    method = sprintf("Forward search (%s start) with envelopes simulated for the design",
                     toupper(runner$init)),
    data.name = data_name,
    diagnostics = observation_diagnostics(data, leverages(X))),
    search = list(residuals = observed$residuals, scale = observed$scale,
                  members = observed$members, names = data$names,
                  positions = data$positions,
                  z = full_steps(rule$z_monitored, rule$monitored),
                  statistic = rule$statistic, critical = rule$bound, gamma = rule$gamma,
                  usable_nsim = rule$nsim, threads = runner$threads,
                  chunk_size = runner$chunk_size, tied = observed$tied,
                  deciding_order = order, stopped = refinement$stopped))
}
