# The law of the outlier scan: its simulated trajectories and the three
# calibrations of its steps (see ?outlier_scan).

# The scan's null law: `nsim` trajectories of the whole scan on standard
# normal responses for the design X (see scan_trajectory.h), an nsim x
# max_outliers matrix, through the replicate pipeline: in chunks, as
# simulate_max_rstudent() draws its sample, so that its first column is that
# sample for the same seed, or in blocks.
scan_trajectories <- function(X, max_outliers, run, call) {
  prepared <- prepare_design(X)
  procedure <- replicate_procedure(
    scan_engine, list(X = prepared$X, max_outliers = as.integer(max_outliers)),
    width = max_outliers, unit = "trajectories", lower = "nsim or max_outliers")
  record <- tryCatch(run_replicates(procedure, run, call),
                     tarvenix_missing_blocks_error = stop_scan_missing_blocks)
  values <- record$values
  attributes(values) <- c(
    list(dim = dim(values), n = prepared$n, p = prepared$p, nsim = run$nsim,
         steps = as.integer(max_outliers), threads = as.integer(record$threads),
         chunk_size = record$chunk_size, workers = record$workers,
         block_size = record$block_size),
    stream_record(record),
    list(fingerprint = prepared$fingerprint, class = "scan_trajectory_sim"))
  values
}

# The scan takes no `blocks =` and needs every block (see stop_rerun_whole()).
stop_scan_missing_blocks <- function(e) stop_rerun_whole(e, "scan")

# The engine of the scan: trajectories first + 1 .. first + n of the run
# seeded by `uniform`.
scan_engine <- function(design, uniform, first, n, threads) {
  engine_scan(design$X, uniform, first, n, threads, design$max_outliers)
}

# The whole-scan calibration of ?outlier_scan (section "Calibration of the
# whole scan"), by counts: each trajectory of the pool (the observed one
# included) gets its smallest own-step count, and the common level is read
# from their distribution. Counted a block of replicates at a time, without
# copying the trajectories.
scan_law <- function(sim, statistics, alpha, block = 2^16) {
  N <- nrow(sim)
  steps <- ncol(sim)
  # The steps the data did not reach, or reached with an infinite statistic
  # (never declared), take no part in the observed trajectory.
  observed <- rep(-Inf, steps)
  observed[seq_along(statistics)] <- ifelse(is.finite(statistics), statistics, -Inf)
  own <- numeric(steps)
  least <- rep.int(N + 1L, N)
  for (j in seq_len(steps)) {
    sorted <- sort(sim[, j])
    kept <- length(sorted)
    for (start in seq(0, N - 1, by = block)) {
      rows <- (start + 1):min(N, start + block)
      x <- sim[rows, j]
      # Replicates at least x, the replicate itself included, and the data.
      count <- kept - findInterval(x, sorted, left.open = TRUE) + (observed[j] >= x)
      count[is.na(count)] <- N + 1L
      least[rows] <- pmin(least[rows], as.integer(count))
    }
    own[j] <- kept - findInterval(observed[j], sorted, left.open = TRUE)
  }
  # at_most[g] replicates have a smallest count of at most g, for g = 1 .. N + 1.
  at_most <- cumsum(as.numeric(tabulate(least, nbins = N + 1L)))
  rm(least)
  p_adjusted <- mc_p_value(at_most[1 + own], N)
  # The common level: a step counts when 1 + c_j <= G.
  G <- sum(mc_p_value(at_most, N) <= alpha)
  critical <- vapply(seq_len(steps), function(j) largest_at_rank(sim[, j], G), numeric(1))
  list(p.value = p_adjusted[seq_along(statistics)],
       p.local = mc_p_value(own, N)[seq_along(statistics)],
       critical = critical, level = G / (N + 1))
}

# Each step on its own reduced design's law (the per-step calibration): a
# step counts when its own p-value is at most alpha.
step_law <- function(sims, statistics, alpha) {
  N <- length(sims[[1L]])
  counts <- vapply(seq_along(sims), function(j) {
    count_at_least(sims[[j]], if (is.finite(statistics[j])) statistics[j] else Inf)
  }, numeric(1))
  p <- mc_p_value(counts, N)
  G <- sum(seq_len(N + 1) / (N + 1) <= alpha)
  critical <- vapply(sims, function(sim) largest_at_rank(unclass(sim), G), numeric(1))
  list(p.value = p, p.local = p, critical = critical, level = G / (N + 1))
}

# ---------------------------------------------------------------------------
# The closed test of the scan (the default calibration; see ?outlier_scan,
# section "Calibration: a closed test, step by step down"). The hypotheses
# "at most i outliers", i = 0, ..., max_outliers - 1, are nested, so each is
# tested at the full alpha. Local test i simulates the scan's remaining
# max_outliers - i steps on the design D_i the data's step i + 1 was taken on,
# and ranks trajectories by their smallest Bonferroni-t p-value over those
# steps. The three functions below are the whole rule; other procedures (the
# joint report) call them as they are.

# Step `step`'s Bonferroni-t p-value on the log scale and not capped at 1:
# log(2 (n - step + 1) P(T > statistic)), T Student's t on
# df_residual - step degrees of freedom, where n and df_residual are those of
# the full design whatever the deletions of the data, so that it is a fixed
# function of the statistic. The log scale keeps the far tail exact (a
# p-value would round to 0 and tie), and the cap would tie every small
# statistic at 1: uncapped it orders statistics of one step strictly, as
# their values do. A non-finite statistic (undefined, or infinite: the other
# rows fitted exactly) is no evidence of an outlier, Inf. Vectorised over
# `statistic`.
scan_step_log_bonferroni <- function(statistic, n, df_residual, step) {
  value <- log(2 * (n - step + 1)) +
    stats::pt(statistic, df_residual - step, lower.tail = FALSE, log.p = TRUE)
  value[!is.finite(statistic)] <- Inf
  value
}

# Step `step`'s Bonferroni-t p-value f_step(statistic) =
# min(1, 2 (n - step + 1) P(T > statistic)), T on df_residual - step degrees
# of freedom; n and df_residual are the full design's (df_residual = n - p).
# A non-finite statistic gets 1. Vectorised over `statistic`.
scan_step_bonferroni_p <- function(statistic, n, df_residual, step) {
  pmin(1, exp(scan_step_log_bonferroni(statistic, n, df_residual, step)))
}

# The local statistic of each row of `trajectories` (an N x m matrix, m steps
# of a scan from step `first_step` on, simulated on the reduced design or the
# data's own statistics as one row): the smallest Bonferroni-t value over its
# steps, min over l of f_(first_step + l - 1)(trajectories[, l]), on the log
# scale and uncapped (see scan_step_log_bonferroni(); exp(pmin(0, .)) is the
# smallest f itself). As the data's scan stops at a step whose statistic is
# not finite, that step and the later ones of the row count for nothing. A
# row with no finite step gets Inf. n and df_residual are the full design's.
scan_local_statistic <- function(trajectories, first_step, n, df_residual) {
  rows <- nrow(trajectories)
  local <- rep(Inf, rows)
  stopped <- logical(rows)
  for (l in seq_len(ncol(trajectories))) {
    statistic <- trajectories[, l]
    stopped <- stopped | !is.finite(statistic)
    value <- scan_step_log_bonferroni(statistic, n, df_residual, first_step + l - 1L)
    value[stopped] <- Inf
    local <- pmin(local, value)
  }
  local
}

# Whether the local statistic of each row of `trajectories` is at most
# `bound`: scan_local_statistic(trajectories, ...) <= bound, without a
# Student-t tail for every value. A step's Bonferroni value is at most the
# bound exactly when its statistic is at least the t quantile that inverts
# the bound, so comparisons decide each row, and only rows within rounding of
# a quantile have their local statistic computed.
local_statistic_at_most <- function(trajectories, first_step, n, df_residual, bound) {
  rows <- nrow(trajectories)
  if (identical(bound, Inf)) return(rep(TRUE, rows))
  if (!is.finite(bound)) {
    return(scan_local_statistic(trajectories, first_step, n, df_residual) <= bound)
  }
  over <- near <- stopped <- logical(rows)
  for (l in seq_len(ncol(trajectories))) {
    step <- first_step + l - 1L
    statistic <- trajectories[, l]
    stopped <- stopped | !is.finite(statistic)
    live <- !stopped
    quantile <- bonferroni_quantile(bound, n, df_residual, step)
    if (quantile == -Inf) {
      over <- over | live
    } else if (is.finite(quantile)) {
      margin <- 1e-7 * max(1, abs(quantile))
      if (!brackets_bound(quantile, margin, bound, n, df_residual, step)) margin <- Inf
      over <- over | (live & statistic > quantile + margin)
      near <- near | (live & abs(statistic - quantile) <= margin)
    }
  }
  unsure <- which(near & !over)
  over[unsure] <- scan_local_statistic(trajectories[unsure, , drop = FALSE], first_step, n,
                                       df_residual) <= bound
  over
}

# The statistic at which step `step`'s log Bonferroni value equals `bound`:
# -Inf when every statistic is at most the bound (the bound is at least the
# value's cap, 0 on the tail), Inf when none is.
bonferroni_quantile <- function(bound, n, df_residual, step) {
  log_tail <- bound - log(2 * (n - step + 1))
  if (log_tail >= 0) return(-Inf)
  stats::qt(log_tail, df_residual - step, lower.tail = FALSE, log.p = TRUE)
}

# Whether statistics `margin` beyond the quantile fall on the sides of the
# bound the comparisons assume (the quantile function's rounding is far
# smaller than the margin, which this checks rather than trusts).
brackets_bound <- function(quantile, margin, bound, n, df_residual, step) {
  values <- scan_step_log_bonferroni(quantile + c(-1, 1) * margin, n, df_residual, step)
  values[1L] > bound && values[2L] < bound
}

# The k-th smallest local statistic of the rows of `trajectories`. A row's is
# at most its first step's value, so at least k rows have one at most the
# first step's value at its k-th largest statistic: only rows within that
# bound are computed.
kth_local_statistic <- function(trajectories, first_step, n, df_residual, k) {
  first <- trajectories[, 1L]
  finite <- first[is.finite(first)]
  candidates <- if (length(finite) >= k) {
    kth_largest <- -sort(-finite, partial = k)[k]
    local_statistic_at_most(trajectories, first_step, n, df_residual,
                            scan_step_log_bonferroni(kth_largest, n, df_residual, first_step))
  } else {
    rep(TRUE, nrow(trajectories))
  }
  values <- scan_local_statistic(trajectories[candidates, , drop = FALSE], first_step, n,
                                 df_residual)
  sort(values, partial = k)[k]
}

# The local test's Monte-Carlo p-value: the local statistic of the data's
# `statistics` (from step `first_step` on) ranked among those of the N null
# `trajectories` by counts, smaller being more extreme,
# (1 + #{b : null_b <= data's}) / (N + 1).
closed_local_test <- function(trajectories, statistics, first_step, n, df_residual) {
  observed <- scan_local_statistic(matrix(statistics, nrow = 1L), first_step, n, df_residual)
  at_most <- local_statistic_at_most(trajectories, first_step, n, df_residual, observed)
  mc_p_value(sum(at_most), nrow(trajectories))
}

# The closed test's law of the data's steps: local test i for every data
# step i + 1 (one whose statistic is infinite is never declared, but its law
# is simulated for its critical value and plot). Local test 0 runs on the
# whole scan's trajectories of the fit's design
# (`null`, or simulated as the whole-scan calibration simulates them), the
# later ones on the data's reduced designs, each simulated with the same
# settings. Step j's p.value is max(P_0, ..., P_(j - 1)), p.local P_(j - 1),
# and its critical value the statistic beyond which local test j - 1 rejects
# on step j alone, whatever the later steps.
closed_scan_law <- function(steps, alpha, null, max_outliers, n, df_residual, run, call) {
  reached <- nrow(steps)
  local_p <- critical <- rep(NA_real_, reached)
  sims <- vector("list", reached)
  for (i in seq_len(reached) - 1L) {
    sims[[i + 1L]] <- if (i == 0L && !is.null(null)) null else
      scan_trajectories(steps$X[[i + 1L]], max_outliers - i, run, call)
    sim <- sims[[i + 1L]]
    local_p[i + 1L] <- closed_local_test(sim, steps$statistic[(i + 1L):reached], i + 1L, n,
                                         df_residual)
    critical[i + 1L] <- closed_critical_value(sim, alpha, i + 1L, n, df_residual)
  }
  list(p.value = cummax(local_p), p.local = local_p, critical = critical, level = alpha,
       null.distribution = sims[[1L]], null.distributions = sims)
}

# The statistic of step `step` above which its local test rejects on that
# step alone: the local test rejects when at most G null trajectories have a
# local statistic at most the data's ((1 + G) / (N + 1) <= alpha), so when
# the data's is below the (G + 1)-th smallest null one, q; step `step` alone
# gives the data's below q when its log Bonferroni value is, that is when its
# statistic exceeds the t quantile inverting it.
# `trajectories` are the local test's null trajectories, from step `step` on.
closed_critical_value <- function(trajectories, alpha, step, n, df_residual) {
  N <- nrow(trajectories)
  G <- sum(mc_p_value(seq_len(N + 1) - 1, N) <= alpha) - 1
  if (G < 0) return(Inf)
  q <- kth_local_statistic(trajectories, step, n, df_residual, G + 1)
  log_tail <- q - log(2 * (n - step + 1))
  if (!is.finite(q)) return(0)
  if (log_tail >= 0) return(0)
  stats::qt(log_tail, df_residual - step, lower.tail = FALSE, log.p = TRUE)
}
