# The law of the outlier scan: its simulated trajectories and the two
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
       p.unadjusted = mc_p_value(own, N)[seq_along(statistics)],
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
  list(p.value = p, p.unadjusted = p, critical = critical, level = G / (N + 1))
}
