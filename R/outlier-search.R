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
#'   when every row outside is an outlier.
#'
#' @section Envelopes and the signal rule:
#' The `nsim` null trajectories give the pointwise envelopes (the 1%, 50%,
#' 99% and 99.9% quantiles of \eqn{r_{min}(m)}{r_min(m)} at each m). The
#' search is monitored from m = h to n - 1: before half the data are in, the
#' subset cannot yet be told from a clean one. Each trajectory is
#' standardised pointwise, \eqn{z(m) = (\log r_{min}(m) - \mu_m) / \sigma_m}{z(m)
#' = (log r_min(m) - mu_m) / sigma_m}, with the mean and standard deviation
#' of the null trajectories' logarithms at m, and its statistic is
#' \eqn{T = \max_m z(m)}{T = max over m of z(m)}. The search signals when
#' \eqn{T} exceeds the bound c, the \eqn{k + 1}-th largest of the `nsim` null
#' statistics, \eqn{k = \lfloor \alpha (nsim + 1) \rfloor - 1}{k = floor(alpha
#' (nsim + 1)) - 1}; the signal is the first m at which \eqn{z(m) > c}, that
#' is at which \eqn{r_{min}(m)}{r_min(m)} is above the calibrated bound
#' \eqn{\exp(\mu_m + c \sigma_m)}{exp(mu_m + c sigma_m)}. The Monte-Carlo
#' p-value of the search is \eqn{(1 + \#\{T_j \ge T\}) / (nsim + 1)}{(1 +
#' #{T_j >= T}) / (nsim + 1)}, and the search signals exactly when it is at
#' most `alpha`. So a search on clean data signals with probability `alpha`
#' (up to Monte-Carlo error), whatever the design: the bound is one common
#' envelope for the whole monitored search, a global envelope in the sense of
#' Myllymäki et al. (2017), in place of the signal rules tuned by simulation
#' on other designs of Riani, Atkinson and Cerioli (2009). Its pointwise
#' level, the share of null values above the bound at each m, is reported
#' as `gamma`.
#'
#' @section Outliers:
#' When the search signals at m*, the candidates are the n - m* rows outside
#' the subset there. As in Riani, Atkinson and Cerioli (2009), rows re-enter
#' when, judged by the envelopes of the clean part, they are not extreme: for
#' n' = m* + 1, m* + 2, ..., the search is simulated anew (`nsim` null
#' searches) on the design of the subset of size n', and the rows that join
#' the subset at n' are outliers when \eqn{r_{min}(n' - 1)}{r_min(n' - 1)} is
#' above the upper `alpha` quantile of its null law there: the final step of
#' a search on n' clean rows, the deletion residual of the most remote of
#' them. At the first such n' the outliers are the rows outside the subset of
#' size n' - 1; when no n' up to n - 1 qualifies, the outlier is the row
#' outside the subset of size n - 1. The refinement decides which rows are
#' declared, never whether the search signals, and each n' it examines costs
#' one more simulation.
#'
#' @section Reproducibility and cost:
#' The random choices of the robust start come from the package's own
#' streams: the search on the data from one stream seeded by one draw of R's
#' generator, the null trajectories as in [simulate_max_rstudent()] (chunks
#' of `chunk_size` replicates, `threads` seeds from R's generator per chunk),
#' so [set.seed()] reproduces the result for the same `threads`, `chunk_size`
#' and cluster. A null trajectory costs about `nsamp` elemental fits of
#' n rows each (with `"lts"`, each followed by two least-squares fits on h
#' rows, O(hp^2); on groups of 300 rows when n > 600), plus n forward steps
#' of O(np) each.
#'
#' @inheritParams outlier_test
#' @param alpha Probability that a search on clean data signals, a number
#'   strictly between 0 and 1.
#' @param nsim Number of simulated null searches, a whole number from 1 to
#'   4294967295 with `floor(alpha * (nsim + 1)) >= 1`.
#' @param init The robust start: `"lts"` (least trimmed squares) or `"lms"`
#'   (least median of squares).
#' @param nsamp Number of elemental subsets tried by the robust start, a
#'   whole number from 1 to 4294967295.
#' @param null `NULL` to simulate the null searches, or a sample of them made
#'   elsewhere by [simulate_search_null()] (or the `null.distribution` of an
#'   earlier search) for the same design, `init` and `nsamp`, used instead;
#'   `nsim` is then its number of rows. Given the `null.distribution` of a
#'   search and the same seed, the search repeats that search's signal,
#'   p-value and envelopes; the refinement of the outliers (see Outliers)
#'   still simulates, for the designs of the clean part, which depend on the
#'   data, from R's generator, whose draws now follow the search on the data
#'   directly, so that the declared outliers of a borderline signal may
#'   differ by the refinement's Monte-Carlo error.
#' @param chunk_size Number of null searches per call of the engine (R acts
#'   on an interrupt between calls); with a
#'   `cluster` (a \pkg{parallel} cluster, or `"future"` for the current
#'   future plan), the number per block, each block from its own stream.
#' @param block_size `NULL`, or the number of null searches per block: the
#'   null searches then run in blocks, each from its own stream (see
#'   [simulate_max_rstudent()]), here or on `cluster`, and the result depends
#'   on the seed, `nsim`, `block_size` and `threads` only, not on the
#'   backend or the number of workers. With a cluster and no `block_size`,
#'   blocks of `chunk_size`.
#'
#' @return A list of class `"tarvenix_outlier_search"`:
#'   \item{outliers}{the positions in `residuals(fit)` of the outliers,
#'     named by their observations; empty when none.}
#'   \item{signal}{the subset size m* at which the search signals, or `NA`.}
#'   \item{p.value}{the Monte-Carlo p-value of the search.}
#'   \item{trajectory}{a data frame with one row per m from p + 1 to n - 1:
#'     `m`, `r_min`, the envelope quantiles `q01`, `q50`, `q99`, `q999`, and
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
#' @export
outlier_search <- function(fit, ...) UseMethod("outlier_search")

#' @rdname outlier_search
#' @export
outlier_search.lm <- function(fit, alpha = 0.05, nsim = 1000, init = c("lts", "lms"),
                              nsamp = 1000, threads = tarvenix_threads(),
                              chunk_size = 100, progress = interactive(),
                              cluster = NULL, null = NULL, block_size = NULL, ...) {
  keep_random_state_on_failure()
  call <- generic_call("outlier_search")
  check_no_extra_arguments(..., call = call)
  check_least_squares_fit(fit, call, "fit")
  search_checked_fit(checked_fit(fit, call), deparse_name(substitute(fit)), alpha, nsim,
                     init, nsamp, threads, chunk_size, progress, cluster, null, call,
                     block_size)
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
                               block_size = NULL) {
  check_probability(alpha, "alpha", call)
  check_whole_number(nsim, "nsim", 1, max_count, call)
  if (is.null(null)) check_search_nsim(nsim, alpha, call)
  runner <- checked_search_runner(nsim, init, nsamp, threads, chunk_size, progress,
                                  cluster, call, block_size)
  check_search_design(data$X, call)
  if (!is.null(null)) {
    null <- check_search_null(null, data$X, runner, call)
    check_search_nsim(nrow(null), alpha, call)
    # The refinement simulates as many null searches as were handed in.
    runner$nsim <- as.numeric(nrow(null))
  }
  if (is.null(cluster)) runner$threads <- cap_threads(runner$threads)

  observed <- search_data(data$X, data$response, runner)
  if (is.null(null)) null <- search_null_sample(data$X, runner)
  rule <- search_rule(observed$r_min, trajectories_of(null), nrow(data$X), ncol(data$X),
                      alpha)
  rows <- if (is.na(rule$signal)) integer() else refine_outliers(data$X, observed, rule, runner, alpha)
  result <- search_result(data, observed, rule, rows, runner, alpha, data_name)
  result$null.distribution <- null
  result
}

# The settings of the null searches, checked; a list that the simulations of
# a search (and simulate_search_null()) take.
checked_search_runner <- function(nsim, init, nsamp, threads, chunk_size, progress, cluster,
                                  call, block_size = NULL) {
  init <- check_choice(init, "init", c("lts", "lms"), call)
  check_whole_number(nsamp, "nsamp", 1, max_count, call)
  threads <- check_whole_number(threads, "threads", 1, max_threads, call)
  chunk_size <- check_whole_number(chunk_size, "chunk_size", 1, max_count, call)
  check_flag(progress, "progress", call)
  if (!is.null(block_size)) {
    block_size <- check_whole_number(block_size, "block_size", 1, max_count, call)
  }
  if (!is.null(cluster)) block_backend(cluster, call)
  list(nsamp = nsamp, init = init, nsim = nsim, threads = threads,
       chunk_size = chunk_size, progress = progress, cluster = cluster,
       block_size = block_size, call = call)
}

# Errors of the search routines in the user's words.
call_search_engine <- function(routine, call) {
  tryCatch(routine, error = function(e) {
    message <- conditionMessage(e)
    if (grepl("singular", message, fixed = TRUE)) {
      stop_tarvenix("design", paste(
        "every elemental subset the robust start drew gives a singular design",
        "(the design has columns, such as indicators of rare factor levels,",
        "that few rows determine); increase nsamp."), call)
    }
    explained <- explain_engine_error(message)
    if (is.null(explained)) stop_unexplained(e, call)
    stop_tarvenix(explained$kind, explained$message, call)
  })
}

# The search on the data, its robust start drawn from a stream seeded by one
# draw of R's generator.
search_data <- function(X, y, runner) {
  seed <- draw_thread_seeds(1L)
  call_search_engine(search_data_cpp(X, y, seed, runner$nsamp,
                                     init_code(runner$init), integer()),
                     runner$call)
}

init_code <- function(init) if (identical(init, "lms")) 1L else 0L

# nsim null trajectories (rows) of r_min(m), m = p + 1, ..., n - 1 (columns).
simulate_search <- function(X, runner) {
  if (!is.null(runner$cluster) || !is.null(runner$block_size)) {
    return(search_on_cluster(X, runner))
  }
  search_chunks(X, runner$nsim, runner$threads, runner$chunk_size, runner$nsamp,
                runner$init, runner$progress, runner$call)
}

search_chunks <- function(X, nsim, threads, chunk_size, nsamp, init, progress, call) {
  width <- nrow(X) - ncol(X) - 1L
  values <- matrix(0, nsim, width)
  bar <- NULL
  if (progress && nsim > chunk_size) {
    bar <- utils::txtProgressBar(min = 0, max = nsim, style = 3)
    on.exit(close(bar))
  }
  done <- 0
  while (done < nsim) {
    size <- min(chunk_size, nsim - done)
    seeds <- draw_thread_seeds(threads)
    values[done + seq_len(size), ] <- call_search_engine(
      search_null_cpp(X, size, seeds, nsamp, init_code(init)), call)
    done <- done + size
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
    # Lets a pending interrupt act between chunks.
    Sys.sleep(0)
  }
  values
}

# Through the block runner: blocks of block_size (by default chunk_size) null
# searches, each from its own stream, here or on the cluster's workers or the
# futures of the current plan.
search_on_cluster <- function(X, runner) {
  size <- if (is.null(runner$block_size)) runner$chunk_size else runner$block_size
  blocks <- as.numeric(seq_len(ceiling(runner$nsim / size)))
  values <- run_blocks(list(X = X, nsamp = runner$nsamp, init = init_code(runner$init)),
                       runner$nsim, runner$threads, size, blocks,
                       runner$cluster, engine = search_block_engine,
                       progress = runner$progress, call = runner$call)
  matrix(as.numeric(values), nrow = runner$nsim)
}

# The engine of a block: `design` carries the design and the start's settings.
search_block_engine <- function(design, n, seeds) {
  search_null_cpp(design$X, n, seeds, design$nsamp, design$init)
}

#' Null trajectories of the forward search, to simulate once and hand in
#'
#' Simulates the `nsim` null searches that calibrate [outlier_search()] for a
#' fit's design (robust start included, on independent normal responses), as
#' the search itself does, so that they can be made elsewhere (on a cluster, in
#' an array job, in an earlier session) and handed to
#' `outlier_search(fit, null = sample)`. A search also keeps the trajectories
#' it simulated as its `null.distribution`; handing them back with the same
#' seed gives the same search. The sample is refused by a search on another
#' design (told apart by a fingerprint of the design) or with another `init`
#' or `nsamp`, on which the null law depends.
#'
#' `c()` pools samples of the same design, `init` and `nsamp` (of runs with
#' different seeds: runs with the same seed repeat the same trajectories).
#'
#' @param fit A least-squares fit (as for [outlier_search()]) or its design
#'   matrix, as `model.matrix(fit)` gives it for an unweighted fit on
#'   complete rows.
#' @inheritParams outlier_search
#' @return A numeric matrix of class `"search_null_sim"`, one row per null
#'   search and one column per subset size m from p + 1 to n - 1, holding
#'   the minimum deletion residual \eqn{r_{min}(m)}{r_min(m)} (`NaN` in a
#'   search that found no nonsingular elemental subset), with attributes
#'   `n`, `p`, `nsim`, `init`, `nsamp`, `threads`, `chunk_size` and the
#'   design's `fingerprint`.
#' @examples
#' fit <- lm(stack.loss ~ ., stackloss)
#' set.seed(1)
#' null <- simulate_search_null(fit, nsim = 200, nsamp = 200, threads = 1)
#' null
#' search <- outlier_search(fit, nsamp = 200, threads = 1, null = null)
#' search$p.value
#' @export
simulate_search_null <- function(fit, nsim = 1000, init = c("lts", "lms"), nsamp = 1000,
                                 threads = tarvenix_threads(), chunk_size = 100,
                                 progress = interactive(), cluster = NULL,
                                 block_size = NULL) {
  keep_random_state_on_failure()
  call <- sys.call()
  check_whole_number(nsim, "nsim", 1, max_count, call)
  runner <- checked_search_runner(nsim, init, nsamp, threads, chunk_size, progress,
                                  cluster, call, block_size)
  if (inherits(fit, "glm")) check_gaussian_identity(fit, call, "fit")
  X <- if (is.matrix(fit)) design_matrix(fit, call, "fit") else checked_fit_design(fit, call)
  check_search_design(X, call)
  if (is.null(cluster)) runner$threads <- cap_threads(runner$threads)
  search_null_sample(X, runner)
}

# The null searches of `runner` for the design X, as a "search_null_sim".
search_null_sample <- function(X, runner) {
  structure(simulate_search(X, runner), n = nrow(X), p = ncol(X), nsim = runner$nsim,
            init = runner$init, nsamp = as.numeric(runner$nsamp),
            threads = as.integer(runner$threads),
            chunk_size = runner$chunk_size, fingerprint = design_fingerprint(X),
            class = "search_null_sim")
}

# The bare matrix of trajectories of a sample.
trajectories_of <- function(sample) matrix(as.numeric(sample), nrow = nrow(sample))

#' @rdname simulate_search_null
#' @param x A `"search_null_sim"` sample.
#' @param ... Samples of class `"search_null_sim"` for `c()`; ignored by
#'   `print()`.
#' @export
print.search_null_sim <- function(x, ...) {
  cat(sprintf(paste("Null trajectories of the forward search: %s searches of m = %d..%d",
                    "(n = %d, p = %d), %s start from %s elemental subsets\n"),
              format(nrow(x), big.mark = ",", scientific = FALSE), attr(x, "p") + 1L,
              attr(x, "n") - 1L, attr(x, "n"), attr(x, "p"), toupper(attr(x, "init")),
              format(attr(x, "nsamp"), big.mark = ",", scientific = FALSE)))
  invisible(x)
}

#' @rdname simulate_search_null
#' @export
c.search_null_sim <- function(...) {
  samples <- list(...)
  call <- sys.call()
  if (!all(vapply(samples, inherits, NA, "search_null_sim"))) {
    stop_tarvenix("argument", paste("only samples made by simulate_search_null() can be",
                                    "joined with c()."), call)
  }
  for (setting in c("fingerprint", "init", "nsamp")) {
    values <- unique(lapply(samples, function(s) as.character(attr(s, setting))))
    if (length(values) > 1L) {
      stop_tarvenix("argument", sprintf(paste(
        "the samples were simulated %s; only samples of the same design, init",
        "and nsamp can be joined."),
        if (setting == "fingerprint") "for different designs" else
          paste("with different", setting)), call)
    }
  }
  first <- attributes(samples[[1L]])
  values <- do.call(rbind, lapply(samples, trajectories_of))
  threads <- unique(vapply(samples, attr, 0L, "threads"))
  chunk_size <- unique(vapply(samples, function(s) as.numeric(attr(s, "chunk_size")), 0))
  structure(values, n = first$n, p = first$p, nsim = as.numeric(nrow(values)),
            init = first$init, nsamp = first$nsamp,
            threads = if (length(threads) == 1L) threads else NA_integer_,
            chunk_size = if (length(chunk_size) == 1L) chunk_size else NA_real_,
            fingerprint = first$fingerprint, class = "search_null_sim")
}

# The signal rule (see the help): pointwise standardisation of log r_min on
# the monitored steps, the largest standardised value as the statistic, the
# bound c from the null statistics so that the decision is p <= alpha.
search_rule <- function(r_min, null, n, p, alpha) {
  calibration <- search_calibration(null, n, p, alpha)
  decision <- search_decision(r_min, calibration)
  envelopes <- apply(calibration$null, 2L, stats::quantile,
                     probs = c(0.01, 0.5, 0.99, 0.999), names = FALSE, type = 7)
  c(calibration[c("m", "monitored", "bound", "curve", "gamma", "nsim")],
    decision, list(envelopes = envelopes))
}

# What the rule takes from the null trajectories (rows of `null`; those with
# NaN, from a replicate without a nonsingular elemental subset, are left out).
search_calibration <- function(null, n, p, alpha) {
  m <- seq.int(p + 1L, n - 1L)
  monitored <- m >= (n + p + 1L) %/% 2L
  usable <- stats::complete.cases(null)
  if (!all(usable)) {
    warning(sprintf(paste("%d of %d null searches found no nonsingular elemental",
                          "subset and were left out; increase nsamp."),
                    sum(!usable), nrow(null)), call. = FALSE)
    null <- null[usable, , drop = FALSE]
  }
  nsim <- nrow(null)
  logs <- log(null[, monitored, drop = FALSE])
  center <- colMeans(logs)
  spread <- sqrt(colSums(sweep(logs, 2L, center)^2) / (nsim - 1))
  spread[!(spread > 0)] <- NA
  calibration <- list(m = m, monitored = monitored, center = center, spread = spread,
                      null = null, nsim = nsim)
  null_statistic <- search_statistics(logs, calibration)
  k <- floor(alpha * (nsim + 1)) - 1
  bound <- sort(null_statistic, decreasing = TRUE)[k + 1]
  curve <- rep(NA_real_, length(m))
  curve[monitored] <- exp(center + bound * spread)
  gamma <- mean(colMeans(sweep(null[, monitored, drop = FALSE], 2L, curve[monitored], ">")))
  c(calibration, list(null_statistic = null_statistic, bound = bound, curve = curve,
                      gamma = gamma))
}

# The largest standardised log r_min of each row of `logs` (monitored steps).
search_statistics <- function(logs, calibration) {
  z <- sweep(sweep(logs, 2L, calibration$center), 2L, calibration$spread, "/")
  apply(z, 1L, max_defined)
}

# The statistic, p-value and signal of one trajectory.
search_decision <- function(r_min, calibration) {
  z <- drop(sweep(sweep(matrix(log(r_min[calibration$monitored]), 1L), 2L,
                        calibration$center), 2L, calibration$spread, "/"))
  statistic <- max_defined(z)
  p_value <- mc_p_value(sum(calibration$null_statistic >= statistic), calibration$nsim)
  first <- which(z > calibration$bound)[1L]
  # p <= alpha exactly when the statistic is above the bound (see the help).
  signal <- if (statistic > calibration$bound) {
    calibration$m[calibration$monitored][first]
  } else {
    NA_integer_
  }
  list(z_monitored = z, statistic = statistic, p.value = p_value, signal = signal)
}

# NaN-free maximum; -Inf when nothing is defined.
max_defined <- function(values) {
  values <- values[!is.na(values)]
  if (length(values) == 0L) -Inf else max(values)
}

# Rows declared outliers (see the help's Outliers section), as row numbers of
# the design: the rows joining at the first clean size n' whose final step is
# extreme for a clean sample of n' rows on that design.
refine_outliers <- function(X, observed, rule, runner, alpha) {
  n <- nrow(X)
  p <- ncol(X)
  outside <- function(size) which(observed$members[, size - p + 1L] == 0L)
  for (clean in seq.int(rule$signal + 1L, length.out = max(0L, n - 1L - rule$signal))) {
    rows <- which(observed$members[, clean - p + 1L] == 1L)
    null <- simulate_search(X[rows, , drop = FALSE], runner)
    final <- null[, ncol(null)]
    limit <- stats::quantile(final[!is.na(final)], 1 - alpha, names = FALSE, type = 7)
    if (observed$r_min[clean - p - 1L] > limit) return(outside(clean - 1L))
  }
  outside(n - 1L)
}

search_result <- function(data, observed, rule, rows, runner, alpha, data_name) {
  X <- data$X
  n <- nrow(X)
  p <- ncol(X)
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
  z <- rep(NA_real_, length(rule$m))
  z[rule$monitored] <- rule$z_monitored
  structure(class = "tarvenix_outlier_search", list(
    outliers = outliers,
    signal = as.integer(rule$signal),
    p.value = rule$p.value,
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
                  positions = data$positions, z = z, statistic = rule$statistic,
                  critical = rule$bound, gamma = rule$gamma,
                  usable_nsim = rule$nsim, threads = runner$threads,
                  chunk_size = runner$chunk_size))
}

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
    last <- last[order(last$m), ]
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
  cat("Minimum deletion residual and envelopes, near the signal and at the end:\n")
  print(x$steps, digits = max(3L, digits - 3L), row.names = FALSE)
  cat("\nLast rows to join the subset:\n")
  print(x$last_entered, row.names = FALSE)
  invisible(x)
}
