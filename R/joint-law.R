# The joint null law of the scan and the forward search: each simulated
# response gives both procedures' trajectories (see joint_null.h), so that a
# statistic combining them ranks the data among N + 1 responses of one law.

# `nsim` joint trajectories for the design X, through the replicate
# pipeline (in chunks, or in blocks with `runner`'s cluster or block_size):
# `scan`, an nsim x max_outliers matrix of the scan's steps, and `search`, an
# nsim x (n - p - 1) matrix of the search's r_min(m), m = p + 1, ..., n - 1,
# row r of both from the same response; with the run's record (threads,
# origin, stream_block, ...). `runner` is a checked search runner
# (checked_search_runner()).
joint_trajectories <- function(X, max_outliers, runner) {
  prepared <- prepare_design(X)
  procedure <- replicate_procedure(
    joint_engine,
    list(X = prepared$X, max_outliers = as.integer(max_outliers), nsamp = runner$nsamp,
         init = init_code(runner$init)),
    width = max_outliers + nrow(X) - ncol(X) - 1L, unit = "joint null replicates",
    lower = "nsim")
  record <- tryCatch(run_replicates(procedure, runner, runner$call),
                     tarvenix_missing_blocks_error = function(e) stop_rerun_whole(e, "report"))
  values <- record$values
  steps <- seq_len(max_outliers)
  record$scan <- values[, steps, drop = FALSE]
  record$search <- values[, -steps, drop = FALSE]
  record$values <- NULL
  record
}

# The engine of the joint law: replicates first + 1 .. first + n of the run
# seeded by `uniform`.
joint_engine <- function(design, uniform, first, n, threads) {
  engine_joint_null(design$X, uniform, first, n, threads, design$max_outliers,
                    design$nsamp, design$init)
}
