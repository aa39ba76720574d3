# The law of the forward search: its simulated null searches (also handed in
# as samples of simulate_search_null()), the global statistic, the signal
# rule and the p-value's standard error (see ?outlier_search). The refinement
# of the outliers is in search-refine.R.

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

# The signal rule (see the help): log r_min on the monitored steps
# standardised by Huber's location and scale of the null trajectories pooled
# with the observed one, the largest standardised value as the statistic, the bound c
# from the null statistics so that the decision is p <= alpha.
search_rule <- function(r_min, null, n, p, alpha, tied = rep(FALSE, length(r_min)),
                        call = NULL) {
  calibration <- search_calibration(null, r_min, tied, n, p, alpha, call)
  envelopes <- apply(calibration$null, 2L, stats::quantile,
                     probs = c(0.01, 0.5, 0.99, 0.999), names = FALSE, type = 7)
  c(calibration, search_decision(calibration), list(envelopes = envelopes))
}

# The steps m = p + 1, ..., n - 1 of a search on n rows, and those monitored
# (from half the data on).
search_steps <- function(n, p) {
  m <- seq.int(p + 1L, n - 1L)
  list(m = m, monitored = m >= search_half(n, p))
}

# The trimmed size of the search's robust start, which it is monitored from.
search_half <- function(n, p) (n + p + 1L) %/% 2L

# What the rule takes from the null trajectories (rows of `null`; those with
# NaN, from a replicate without a nonsingular elemental subset, are left out)
# and the observed one (`r_min`, its tied steps left out of everything).
search_calibration <- function(null, r_min, tied, n, p, alpha, call = NULL) {
  steps <- search_steps(n, p)
  monitored <- steps$monitored
  drawn <- nrow(null)
  null <- usable_searches(null, alpha, call)
  if (nrow(null) < drawn) {
    warning(sprintf(paste("%d of %d null searches found no nonsingular elemental",
                          "subset and were left out; increase nsamp."),
                    drawn - nrow(null), drawn), call. = FALSE)
  }
  nsim <- nrow(null)
  observed <- r_min[monitored]
  observed[tied[monitored]] <- NA
  global <- search_global_statistic(null[, monitored, drop = FALSE], observed)
  bound <- largest_at_rank(global$null, floor(alpha * (nsim + 1)))
  curve <- rep(NA_real_, length(steps$m))
  curve[monitored] <- exp(global$center + bound * global$spread)
  gamma <- mean(colMeans(sweep(null[, monitored, drop = FALSE], 2L, curve[monitored], ">")))
  c(steps, list(null = null, nsim = nsim, center = global$center, spread = global$spread,
                null_statistic = global$null, statistic = global$observed,
                z_monitored = global$z, p.value = global$p.value, bound = bound,
                curve = curve, gamma = gamma))
}

# The search's global statistic: log r_min(m) of the N null trajectories
# (rows of `trajectories`, the monitored steps as columns) and of the observed
# one (`observed`, NA at steps that do not count) standardised at each step by
# Huber's location and scale of the N + 1 values pooled, and the largest
# standardised value of each. The pooled standardisation treats the N + 1
# alike, so under the null their statistics are exchangeable and the p-value,
# the observed statistic's rank among the N + 1 by counts, is exact. Huber's
# estimates are nearly as efficient as a mean and SD where log r_min is close
# to normal, and not thrown by the few null searches that end far out (the
# p-value's spread under each choice is in the help).
# `start` is passed to huber_location_scale().
search_global_statistic <- function(trajectories, observed, start = NULL) {
  pooled <- log(rbind(trajectories, observed))
  huber <- huber_location_scale(pooled, start = start)
  z <- standardised(pooled, huber$center, huber$spread)
  statistics <- row_maxima(z)
  null <- statistics[-length(statistics)]
  statistic <- statistics[length(statistics)]
  list(center = huber$center, spread = huber$spread, null = null, observed = statistic,
       z = z[nrow(z), ], p.value = mc_p_value(sum(null >= statistic), length(null)))
}

standardised <- function(values, center, spread) {
  sweep(sweep(values, 2L, center), 2L, spread, "/")
}

# Huber's location and scale (his "proposal 2", as MASS::hubers() computes
# it) of each column of `values`, NA left out: from the median and MAD, the
# values are clipped to `k` scales about the centre, the centre becomes their
# mean and the scale their standard deviation over the share `beta` of it a
# normal law keeps, until both settle. A column whose MAD is 0 has no scale
# (NA). The estimates are the one solution of Huber's equations, whatever the
# start: `start` (a centre and a scale per column, such as the estimates of
# the whole sample for a bootstrap resample) only saves iterations.
huber_location_scale <- function(values, k = huber_k, tolerance = 1e-10, steps = 100L,
                                 start = NULL) {
  if (is.null(start)) {
    center <- column_medians(values)
    spread <- column_medians(abs(sweep(values, 2L, center))) * mad_consistency
  } else {
    center <- start$center
    spread <- start$spread
  }
  spread[!(spread > 0)] <- NA
  scaled <- !is.na(spread)
  settled <- huber_iterations(values[, scaled, drop = FALSE], center[scaled], spread[scaled],
                              k, tolerance, steps)
  center[scaled] <- settled$center
  spread[scaled] <- settled$spread
  spread[!(spread > 0)] <- NA
  list(center = center, spread = spread)
}

# The iterations of huber_location_scale() from `center` and `spread`, all
# of them positive. The clipped sums come from each column sorted once: the
# values below the lower clip and above the upper one are counted by
# bisection, those between summed from cumulative sums, so that an iteration
# costs a few steps per column and no pass over the matrix (the bootstrap of
# the p-value runs this 200 times). Values are taken about the starting
# centre, which keeps the sums of squares accurate.
huber_iterations <- function(values, center, spread, k, tolerance, steps) {
  rows <- nrow(values)
  count <- colSums(!is.na(values))
  origin <- center
  sorted <- matrix(values[order(col(values), values, method = "radix")], rows) -
    rep(origin, each = rows)
  compared <- sorted
  compared[is.na(compared)] <- Inf
  sorted[is.na(sorted)] <- 0
  sums <- rbind(0, apply(sorted, 2L, cumsum))
  squares <- rbind(0, apply(sorted^2, 2L, cumsum))
  columns <- seq_len(ncol(values))
  inside <- 2 * stats::pnorm(k) - 1
  beta <- inside + k^2 * (1 - inside) - 2 * k * stats::dnorm(k)
  center <- center - origin
  for (step in seq_len(steps)) {
    lower <- center - k * spread
    upper <- center + k * spread
    below <- sorted_count(compared, lower, strict = TRUE)
    up_to <- sorted_count(compared, upper, strict = FALSE)
    between <- cbind(up_to + 1L, columns)
    first <- cbind(below + 1L, columns)
    above <- count - up_to
    total <- below * lower + sums[between] - sums[first] + above * upper
    total_squares <- below * lower^2 + squares[between] - squares[first] + above * upper^2
    moved <- total / count
    rescaled <- sqrt(pmax(total_squares - count * moved^2, 0) / (count - 1) / beta)
    settled <- all(abs(moved - center) < tolerance * spread &
                     abs(rescaled - spread) < tolerance * spread)
    center <- moved
    spread <- rescaled
    if (settled) break
  }
  list(center = center + origin, spread = spread)
}

# How many values of each column of `sorted` (each sorted increasing) are
# below `limits` (one per column), or at most that with strict = FALSE, by
# bisection on all columns at once.
sorted_count <- function(sorted, limits, strict) {
  columns <- seq_len(ncol(sorted))
  low <- integer(length(columns))
  high <- rep(nrow(sorted), length(columns))
  while (any(low < high)) {
    middle <- (low + high + 1L) %/% 2L
    value <- sorted[cbind(pmax(middle, 1L), columns)]
    inside <- if (strict) value < limits else value <= limits
    low[inside] <- middle[inside]
    high[!inside] <- middle[!inside] - 1L
  }
  low
}

# Huber's tuning constant: clipping at 1.5 scales keeps about 95% of the
# efficiency of the mean and SD on normal values.
huber_k <- 1.5

# The MAD's factor that makes it estimate the standard deviation of a normal
# law, as in stats::mad().
mad_consistency <- 1.4826

# Column medians with NA left out. One ordering of the whole matrix, column by
# column, serves every column without NA; columns with NA go through median().
column_medians <- function(values) {
  rows <- nrow(values)
  complete <- colSums(is.na(values)) == 0L
  medians <- numeric(ncol(values))
  if (any(complete)) {
    inside <- values[, complete, drop = FALSE]
    sorted <- matrix(inside[order(col(inside), inside, method = "radix")], rows)
    medians[complete] <- (sorted[(rows + 1L) %/% 2L, ] + sorted[rows %/% 2L + 1L, ]) / 2
  }
  medians[!complete] <- apply(values[, !complete, drop = FALSE], 2L, stats::median,
                              na.rm = TRUE)
  medians
}

# The largest defined value of each row; -Inf where none is.
row_maxima <- function(values) {
  values[is.na(values)] <- -Inf
  if (ncol(values) == 0L) return(rep(-Inf, nrow(values)))
  values[cbind(seq_len(nrow(values)), max.col(values, ties.method = "first"))]
}

# The null searches (rows of `null`) that found a nonsingular elemental
# subset, refused when too few remain for a p-value of at most alpha; `size`
# names the subset whose design they were simulated for, if not the whole,
# and `name` the argument that sets their number.
usable_searches <- function(null, alpha, call, size = NULL, name = "nsim") {
  usable <- null[stats::complete.cases(null), , drop = FALSE]
  check_search_nsim(nrow(usable), alpha, call, drawn = nrow(null), size = size,
                    name = name)
  usable
}

# Where the search signals. The first crossing is the first monitored m at
# which z(m) is above the bound; the deciding m, where z(m) is largest, is
# where the evidence is. Both describe the signal; p <= alpha exactly when the
# statistic is above the bound (see the help).
search_decision <- function(calibration) {
  z <- calibration$z_monitored
  m <- calibration$m[calibration$monitored]
  deciding <- if (any(!is.na(z))) m[which.max(z)] else NA_integer_
  signal <- if (calibration$statistic > calibration$bound) {
    m[which(z > calibration$bound)[1L]]
  } else {
    NA_integer_
  }
  list(signal = signal, deciding = deciding)
}

# The approximate Monte-Carlo standard error of the search's p-value: the
# bound is calibrated pointwise from the same null sample that ranks the
# data, so the p-value carries the sample's error in the standardisation as
# well as the binomial error of the count. A bootstrap of the null
# trajectories (rows of `null`, monitored steps) that re-standardises each
# resample (search_global_statistic(), its iterations started from the whole
# sample's estimates) carries both. The resamples come from
# a generator of their own, so that the error is a property of the sample and
# R's random state is left as it was.
search_p_value_se <- function(null, observed, resamples = search_bootstrap_resamples) {
  rows <- nrow(null)
  whole <- search_global_statistic(null, observed)[c("center", "spread")]
  p_values <- with_saved_seed({
    set.seed(search_bootstrap_seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
             sample.kind = "Rejection")
    vapply(seq_len(resamples), function(b) {
      drawn <- null[sample.int(rows, rows, replace = TRUE), , drop = FALSE]
      search_global_statistic(drawn, observed, start = whole)$p.value
    }, numeric(1))
  })
  stats::sd(p_values)
}

search_bootstrap_resamples <- 200L
search_bootstrap_seed <- 20091L
