# The law of the forward search: its simulated null searches (also handed in
# as samples of simulate_search_null()), the signal rule and the refinement
# of the outliers (see ?outlier_search).

# nsim null trajectories (rows) of r_min(m), m = p + 1, ..., n - 1 (columns),
# through the replicate pipeline, with the record of the run.
simulate_search <- function(X, runner) {
  prepared <- prepare_design(X)
  procedure <- replicate_procedure(
    search_engine, list(X = prepared$X, nsamp = runner$nsamp, init = init_code(runner$init)),
    width = nrow(X) - ncol(X) - 1L, unit = "null searches", lower = "nsim")
  tryCatch(run_replicates(procedure, runner, runner$call),
           # The search takes no `blocks =`: a missing block means running it again.
           tarvenix_missing_blocks_error = function(e) stop_rerun_whole(e, "search"))
}

# The engine of the search's null: searches first + 1 .. first + n of the
# run seeded by `uniform`.
search_engine <- function(design, uniform, first, n, threads) {
  engine_search_null(design$X, uniform, first, n, threads, design$nsamp, design$init)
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
#'   `n`, `p`, `nsim`, `init`, `nsamp`, `threads`, `chunk_size`, `origin`
#'   (the draw that seeds the run), `stream_block` (the searches per stream
#'   block), `stream_scheme` (how the streams are made; samples of earlier
#'   versions, which lack it, are refused by `c()`) and the design's
#'   `fingerprint`.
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
  check_whole_number(nsim, "nsim", 1, max_rows, call)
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
  record <- simulate_search(X, runner)
  values <- record$values
  attributes(values) <- c(
    list(dim = dim(values), n = nrow(X), p = ncol(X), nsim = runner$nsim,
         init = runner$init, nsamp = as.numeric(runner$nsamp),
         threads = as.integer(record$threads), chunk_size = runner$chunk_size),
    stream_record(record),
    list(fingerprint = design_fingerprint(X), class = "search_null_sim"))
  values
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
  check_pieces(samples, "search_null_sim", "simulate_search_null()", call)
  check_stream_scheme(samples, call)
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
  origins <- unique(lapply(samples, attr, "origin"))
  structure(values, n = first$n, p = first$p, nsim = as.numeric(nrow(values)),
            init = first$init, nsamp = first$nsamp,
            threads = if (length(threads) == 1L) threads else NA_integer_,
            chunk_size = if (length(chunk_size) == 1L) chunk_size else NA_real_,
            origin = if (length(origins) == 1L) origins[[1L]],
            stream_block = first$stream_block, stream_scheme = stream_scheme,
            fingerprint = first$fingerprint, class = "search_null_sim")
}

# The signal rule (see the help): pointwise standardisation of log r_min on
# the monitored steps, the largest standardised value as the statistic, the
# bound c from the null statistics so that the decision is p <= alpha.
search_rule <- function(r_min, null, n, p, alpha, tied = rep(FALSE, length(r_min)),
                        call = NULL) {
  calibration <- search_calibration(null, n, p, alpha, call)
  decision <- search_decision(r_min, calibration, tied)
  envelopes <- apply(calibration$null, 2L, stats::quantile,
                     probs = c(0.01, 0.5, 0.99, 0.999), names = FALSE, type = 7)
  c(calibration[c("m", "monitored", "bound", "curve", "gamma", "nsim")],
    decision, list(envelopes = envelopes))
}

# What the rule takes from the null trajectories (rows of `null`; those with
# NaN, from a replicate without a nonsingular elemental subset, are left out).
search_calibration <- function(null, n, p, alpha, call = NULL) {
  m <- seq.int(p + 1L, n - 1L)
  monitored <- m >= (n + p + 1L) %/% 2L
  drawn <- nrow(null)
  null <- usable_searches(null, alpha, call)
  if (nrow(null) < drawn) {
    warning(sprintf(paste("%d of %d null searches found no nonsingular elemental",
                          "subset and were left out; increase nsamp."),
                    drawn - nrow(null), drawn), call. = FALSE)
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

# The null searches (rows of `null`) that found a nonsingular elemental
# subset, refused when too few remain for a p-value of at most alpha; `size`
# names the subset whose design they were simulated for, if not the whole.
usable_searches <- function(null, alpha, call, size = NULL) {
  usable <- null[stats::complete.cases(null), , drop = FALSE]
  check_search_nsim(nrow(usable), alpha, call, drawn = nrow(null), size = size)
  usable
}

# The statistic, p-value and signal of one trajectory. A step whose subset
# is tied is no evidence of outliers: it has no z.
search_decision <- function(r_min, calibration, tied = rep(FALSE, length(r_min))) {
  z <- drop(sweep(sweep(matrix(log(r_min[calibration$monitored]), 1L), 2L,
                        calibration$center), 2L, calibration$spread, "/"))
  z[tied[calibration$monitored]] <- NA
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
# extreme for a clean sample of n' rows on that design. Only sizes that a
# search can be simulated on are examined (refined_sizes()), and a tied step
# is never extreme.
refine_outliers <- function(X, observed, rule, runner, alpha) {
  n <- nrow(X)
  p <- ncol(X)
  outside <- function(size) which(observed$members[, size - p + 1L] == 0L)
  for (clean in refined_sizes(rule$signal, n, p)) {
    step <- clean - p - 1L
    if (observed$tied[step]) next
    rows <- which(observed$members[, clean - p + 1L] == 1L)
    null <- usable_searches(simulate_search(X[rows, , drop = FALSE], runner)$values, alpha,
                            runner$call, size = clean)
    limit <- stats::quantile(null[, ncol(null)], 1 - alpha, names = FALSE, type = 7)
    if (observed$r_min[step] > limit) return(outside(clean - 1L))
  }
  outside(n - 1L)
}

# The clean sizes n' the refinement of a signal at m* examines: m* + 1 to
# n - 1, from the smallest design a search runs on (smallest_search_rows()).
refined_sizes <- function(signal, n, p) {
  first <- first_refined_size(signal, p)
  seq.int(first, length.out = max(0L, n - first))
}

first_refined_size <- function(signal, p) max(signal + 1L, smallest_search_rows(p))
