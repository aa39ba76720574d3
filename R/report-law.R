# The law of the outlier report (see ?outlier_report): the local tests of its
# closed sequence, each the smaller of the scan's and the search's p-values
# ranked among the data and the joint null responses of one design, and the
# order the sequence follows.

# Each statistic's Monte-Carlo p-value among all of them (larger is more
# extreme): the share at least as large, itself included. With the data
# first and N null replicates, the data's is (1 + #{null >= data}) / (N + 1).
pooled_p_values <- function(statistics) {
  sorted <- sort(statistics)
  (length(statistics) - findInterval(statistics, sorted, left.open = TRUE)) /
    length(statistics)
}

# One local test of the closed sequence on the rows of `data` (as
# checked_fit() gives them, or reduced_data()): the scan (`max_outliers`
# steps) and the search on the data, `runner$nsim` joint null responses for
# its design, and P, the share of the N + 1 responses whose smaller p-value
# (the scan's local statistic's, scan_local_statistic(), and the search's
# global statistic's, search_global_statistic(), each ranked among the N + 1)
# is at most the data's.
report_local_test <- function(data, max_outliers, runner) {
  X <- data$X
  n <- nrow(X)
  p <- ncol(X)
  observed <- search_data(X, data$response, runner)
  steps <- scan_steps(data, max_outliers)
  null <- joint_trajectories(X, max_outliers, runner)
  statistics <- rep(NA_real_, max_outliers)
  statistics[seq_len(nrow(steps))] <- steps$statistic
  scan_p <- pooled_p_values(-scan_local_statistic(rbind(statistics, null$scan), 1L, n, n - p))
  monitored <- search_steps(n, p)$monitored
  r_min <- observed$r_min[monitored]
  r_min[observed$tied[monitored]] <- NA
  global <- search_global_statistic(null$search[, monitored, drop = FALSE], r_min)
  search_p <- pooled_p_values(c(global$observed, global$null))
  smaller <- pmin(scan_p, search_p)
  list(p.value = mean(smaller <= smaller[1L]), p.scan = scan_p[1L],
       p.search = search_p[1L], nsim = nrow(null$scan), n = n, observed = observed,
       steps = steps, null = null, z = full_steps(global$z, monitored))
}

# The order of the closed sequence: the search's deciding order (the rows by
# descending |deletion residual| from the fit on its subset at the deciding
# m, see search_deciding_order()); when no monitored step counts, the rows by
# descending |studentized residual|.
report_order <- function(data, local) {
  order <- search_deciding_order(data$X, scaled_to_unit(data$response),
                                 local$observed$members, local$z)
  if (length(order$rows) == 0L) {
    order$rows <- order(-abs(data$rstudent), seq_along(data$rstudent))
  }
  order
}

# The rows `keep` of `data` as a fit of their own would have them: columns
# that carry no information left and rows fitted exactly dropped
# (reduce_step()), with their studentized residuals.
reduced_data <- function(data, keep) {
  reduced <- reduce_step(data$X, data$response, keep)
  list(X = reduced$X, response = reduced$y, rstudent = studentized(reduced$X, reduced$y),
       positions = data$positions[reduced$rows], names = data$names[reduced$rows],
       rows = reduced$rows)
}

# The closed sequence (see ?outlier_report): H_0 on the whole design with
# runner$nsim responses, then H_i, the same test without the first i rows of
# the order, with local_runner$nsim, until a local test exceeds alpha or the
# rows left are too few for a search. Declared: the first k rows, P_0 ...
# P_{k-1} all at most alpha.
closed_sequence <- function(data, max_outliers, alpha, runner, local_runner) {
  n <- nrow(data$X)
  p <- ncol(data$X)
  first <- report_local_test(data, max_outliers, runner)
  decision <- report_order(data, first)
  tests <- list(first)
  rows <- integer()
  repeat {
    if (tests[[length(tests)]]$p.value > alpha) break
    rows <- decision$rows[seq_along(tests)]
    reduced <- reduced_data(data, setdiff(seq_len(n), rows))
    if (nrow(reduced$X) < smallest_search_rows(ncol(reduced$X)) ||
        length(tests) >= n - search_half(n, p)) {
      break
    }
    steps <- min(max_outliers, nrow(reduced$X) - ncol(reduced$X) - 1L)
    tests[[length(tests) + 1L]] <- report_local_test(reduced, steps, local_runner)
  }
  p_values <- vapply(tests, `[[`, 0, "p.value")
  list(first = first, decision = decision, tests = tests, rows = rows,
       truncated = all(p_values <= alpha),
       table = data.frame(
         hypothesis = seq_along(tests) - 1L,
         removed = c(NA, observation_names(data)[rows])[seq_along(tests)],
         n = vapply(tests, `[[`, 0L, "n"),
         p.value = p_values,
         p.scan = vapply(tests, `[[`, 0, "p.scan"),
         p.search = vapply(tests, `[[`, 0, "p.search"),
         nsim = vapply(tests, `[[`, 0L, "nsim"),
         stringsAsFactors = FALSE))
}

# The observations' names of checked pieces, their positions when the
# residuals have none.
observation_names <- function(data) {
  if (is.null(data$names)) as.character(data$positions) else data$names
}
