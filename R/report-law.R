# The law of the outlier report (see ?outlier_report): the local tests of its
# closed sequence, each the smaller of the scan's and the search's p-values
# ranked among the data and the joint null responses of one design, and the
# order the sequence follows.

# Log of each step's Bonferroni-t p-value, f_j(t) = min(1, 2 (n - j + 1)
# P(T_{n - p - j} > t)) for the statistic of step j (column j of
# `statistics`), with the nominal rows and degrees of freedom of step j
# whatever the reductions a scan made, so that it is a fixed function of the
# trajectory. An undefined step has f = 1.
log_step_bonferroni <- function(statistics, n, p) {
  step <- col(statistics)
  logs <- log(2 * (n - step + 1)) +
    suppressWarnings(stats::pt(statistics, n - p - step, lower.tail = FALSE, log.p = TRUE))
  logs[is.na(logs)] <- 0
  pmin(logs, 0)
}

# The scan's local statistic of each trajectory (rows): its smallest
# Bonferroni-t p-value over the steps, as a log; smaller is more extreme.
scan_local_logs <- function(trajectories, n, p) {
  logs <- log_step_bonferroni(trajectories, n, p)
  do.call(pmin, lapply(seq_len(ncol(logs)), function(j) logs[, j]))
}

# The search's global statistic of each trajectory (rows of r_min, m = p +
# 1, ..., n - 1): the largest of log r_min(m) standardised at each monitored
# m by the median and MAD of all the trajectories given (the data's
# included, so that none of them is set apart). NaN (a null search without
# a nonsingular elemental subset, or a tied step of the data) takes no part;
# a trajectory with nothing defined gets -Inf. Also the standardised values.
search_pooled_statistics <- function(r_min, n, p) {
  monitored <- seq.int(p + 1L, n - 1L) >= (n + p + 1L) %/% 2L
  logs <- log(r_min[, monitored, drop = FALSE])
  center <- apply(logs, 2L, stats::median, na.rm = TRUE)
  spread <- apply(logs, 2L, stats::mad, na.rm = TRUE)
  spread[!(spread > 0)] <- NA
  z <- sweep(sweep(logs, 2L, center), 2L, spread, "/")
  list(statistic = apply(z, 1L, max_defined), z = z, monitored = monitored)
}

# Each statistic's Monte-Carlo p-value among all of them (larger is more
# extreme): the share at least as large, itself included. With the data
# first and N null replicates, the data's is (1 + #{null >= data}) / (N + 1).
pooled_p_values <- function(statistics) {
  sorted <- sort(statistics)
  (length(statistics) - findInterval(statistics, sorted, left.open = TRUE)) /
    length(statistics)
}

# One local test of the closed sequence on the rows of `data` (as
# checked_fit() gives them, or reduced_data()): the scan and the search on
# the data, `runner$nsim` joint null responses for its design, and P, the
# share of the N + 1 responses whose smaller p-value is at most the data's.
# The scan runs `max_outliers` steps.
report_local_test <- function(data, max_outliers, runner) {
  X <- data$X
  n <- nrow(X)
  p <- ncol(X)
  observed <- search_data(X, data$response, runner)
  steps <- scan_steps(data, max_outliers)
  null <- joint_trajectories(X, max_outliers, runner)
  statistics <- rep(NA_real_, max_outliers)
  statistics[seq_len(nrow(steps))] <- ifelse(is.finite(steps$statistic), steps$statistic,
                                             NA_real_)
  scan_p <- pooled_p_values(-scan_local_logs(rbind(statistics, null$scan), n, p))
  r_min <- observed$r_min
  r_min[observed$tied] <- NA
  search <- search_pooled_statistics(rbind(r_min, null$search), n, p)
  search_p <- pooled_p_values(search$statistic)
  smaller <- pmin(scan_p, search_p)
  list(p.value = mean(smaller <= smaller[1L]), p.scan = scan_p[1L],
       p.search = search_p[1L], nsim = nrow(null$scan), n = n, observed = observed,
       steps = steps, null = null, z = search$z[1L, ], monitored = search$monitored)
}

# The order of the closed sequence: the rows by descending absolute deletion
# residual from the fit on the search's subset at its deciding m, the
# monitored m of the largest standardised log r_min (the last m when none is
# defined). A row outside the subset has e_i / (s sqrt(1 + h_i)), one inside
# e_i / (s sqrt(1 - h_i)).
deciding_order <- function(data, local) {
  X <- data$X
  p <- ncol(X)
  sizes <- seq.int(p + 1L, nrow(X) - 1L)[local$monitored]
  m <- if (all(is.na(local$z))) nrow(X) - 1L else sizes[which.max(local$z)]
  inside <- local$observed$members[, m - p + 1L] == 1L
  fit <- subset_fit(X, data$response, inside)
  deletion <- abs(fit$residuals) / (fit$scale * sqrt(ifelse(inside, 1 - fit$h, 1 + fit$h)))
  list(m = m, order = order(-deletion, seq_along(deletion)), deletion = deletion)
}

# Least squares on the rows `inside` (a logical vector), evaluated at every
# row: the residuals, the subset's residual scale and h_i = x_i'(X_S'X_S)^-1
# x_i (the leverage of a row in the subset; for a row outside, what would
# be added to the variance of its prediction).
subset_fit <- function(X, y, inside) {
  decomposition <- qr(X[inside, , drop = FALSE])
  kept <- decomposition$pivot[seq_len(decomposition$rank)]
  R <- qr.R(decomposition)[seq_len(decomposition$rank), seq_len(decomposition$rank),
                           drop = FALSE]
  beta <- qr.coef(decomposition, y[inside])[kept]
  residuals <- drop(y - X[, kept, drop = FALSE] %*% beta)
  W <- t(backsolve(R, t(X[, kept, drop = FALSE]), transpose = TRUE))
  list(residuals = residuals,
       scale = sqrt(sum(residuals[inside]^2) / (sum(inside) - decomposition$rank)),
       h = rowSums(W^2))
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
  decision <- deciding_order(data, first)
  tests <- list(first)
  rows <- integer()
  repeat {
    if (tests[[length(tests)]]$p.value > alpha) break
    rows <- decision$order[seq_along(tests)]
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

# The trimmed size of the search's robust start, which it is monitored from.
search_half <- function(n, p) (n + p + 1L) %/% 2L

# The observations' names of checked pieces, their positions when the
# residuals have none.
observation_names <- function(data) {
  if (is.null(data$names)) as.character(data$positions) else data$names
}
