# Which rows a signalling search declares (see ?outlier_search, Outliers): a
# descending closed sequence of local tests on the rows ordered by their
# deletion residuals at the deciding m.

#' The deciding m of a forward search and the rows in deciding order
#'
#' Internal. From a search result, or from its pieces (the design `x`, the
#' response `y`, the subsets `members`, one column per m = p, ..., n, and
#' `z`, the standardised exceedances z(m) for m = p + 1, ..., n - 1, NA where
#' not monitored or not counted): the deciding m, where z(m) is largest, and
#' every row ordered by its |deletion residual| from the least-squares fit on
#' the subset of that size, largest first.
#' @return A list: `m` (the deciding m, `NA` when no step counts), `rows`
#'   (row numbers of the design, in that order) and `deletion` (their
#'   |deletion residuals|); for a result also `index` (the rows' positions in
#'   `residuals(fit)`, named by their observations).
#' @keywords internal
#' @noRd
search_deciding_order <- function(x, y = NULL, members = NULL, z = NULL) {
  if (inherits(x, "tarvenix_outlier_search")) {
    order <- attr(x, "search")$deciding_order
    info <- attr(x, "search")
    order$index <- stats::setNames(info$positions[order$rows], info$names[order$rows])
    return(order)
  }
  p <- ncol(x)
  steps <- seq.int(p + 1L, nrow(x) - 1L)
  if (all(is.na(z))) return(list(m = NA_integer_, rows = integer(), deletion = numeric()))
  m <- steps[which.max(z)]
  deletion <- deletion_residuals(x, y, members[, m - p + 1L] == 1L)
  rows <- order(-deletion, seq_along(deletion))
  list(m = m, rows = rows, deletion = deletion[rows])
}

# |Deletion residual| of every row with respect to the least-squares fit on
# the rows `inside`: for a row outside, |e_i| / (s sqrt(1 + h_i)); for a row
# inside, the same with the row left out of the fit, |e_i| / (s_(i)
# sqrt(1 - h_i)). Both are the prediction error of the row from a fit
# without it, scaled by its standard error.
deletion_residuals <- function(X, y, inside) {
  fit <- subset_fit(X, y, inside)
  e <- fit$residuals
  h <- fit$h
  variance <- fit$variance * (1 + h)
  without <- pmax(fit$df * fit$variance - e[inside]^2 / (1 - h[inside]), 0) /
    max(fit$df - 1, 1)
  variance[inside] <- without * (1 - h[inside])
  abs(e) / sqrt(variance)
}

# Least squares on the rows `inside` (a logical vector), evaluated at every
# row: the residuals, h_i = x_i'(X_S'X_S)^-1 x_i (a row's leverage in the
# subset; for a row outside, what would be added to the variance of its
# prediction), and the subset's residual degrees of freedom and variance.
subset_fit <- function(X, y, inside) {
  fit <- qr(X[inside, , drop = FALSE])
  beta <- qr.coef(fit, y[inside])
  beta[is.na(beta)] <- 0
  e <- drop(y - X %*% beta)
  rank <- fit$rank
  columns <- fit$pivot[seq_len(rank)]
  solved <- backsolve(qr.R(fit)[seq_len(rank), seq_len(rank), drop = FALSE],
                      t(X[, columns, drop = FALSE]), transpose = TRUE)
  df <- sum(inside) - rank
  list(residuals = e, h = colSums(solved^2), df = df, variance = sum(e[inside]^2) / df)
}

# The declared rows (row numbers of the design, in order) and the local tests that
# declared them. P_0 is the search's own p-value; P_i, for i = 1, 2, ..., is
# the p-value of the same global test on the rows left after removing the
# first i rows of the deciding order, with `runner$nsim` null searches
# simulated on that reduced design. The first k rows are declared, k the
# first i with P_i > alpha. The candidates are the `candidates` rows outside
# the subset at the deciding m: when P_0, ..., P_{candidates - 1} are all at
# most alpha they are all declared, without testing the rows that were inside
# there (a search with rows left that the normal model fits poorly, as with
# coarsely rounded responses, would otherwise go on declaring them). A
# reduced design of fewer than 2p + 2 rows, or a singular one, cannot be
# searched: the sequence stops there and its rows up to that point are
# declared.
refine_outliers <- function(X, y, order, p_value, nsim, runner, alpha, candidates) {
  p <- ncol(X)
  tests <- data.frame(removed = 0L, rows = nrow(X), p.value = p_value, nsim = nsim)
  stopped <- "accepted"
  removed <- 0L
  # P_0, ..., P_removed are known; while all are at most alpha, the next
  # row is declared, and P_{removed + 1} says whether the one after it is.
  while (tests$p.value[nrow(tests)] <= alpha) {
    if (removed + 1L >= candidates) {
      stopped <- "candidates"
      break
    }
    removed <- removed + 1L
    kept <- sort(order[-seq_len(removed)])
    if (length(kept) < smallest_search_rows(p)) {
      stopped <- "size"
      break
    }
    reduced <- X[kept, , drop = FALSE]
    if (qr(reduced)$rank < p) {
      stopped <- "singular"
      break
    }
    local <- local_search_test(reduced, y[kept], runner, alpha)
    tests[nrow(tests) + 1L, ] <- list(removed, length(kept), local$p.value, local$nsim)
  }
  declared <- first_rejections(tests$p.value, alpha)
  list(rows = sort(order[seq_len(declared)]), tests = tests, stopped = stopped)
}

# The number of p-values, from the first, that are all at most alpha.
first_rejections <- function(p_values, alpha) {
  above <- which(p_values > alpha)
  if (length(above) == 0L) length(p_values) else above[1L] - 1L
}

# The search's global test on the rows of a reduced design: the search on
# those rows of the data (its own robust start) against `runner$nsim` null
# searches simulated on that design.
local_search_test <- function(X, y, runner, alpha) {
  observed <- search_data(X, y, runner)
  null <- usable_searches(simulate_search(X, runner)$values, alpha, runner$call,
                          size = nrow(X), name = "nsim_local")
  steps <- search_steps(nrow(X), ncol(X))
  monitored <- steps$monitored
  r_min <- observed$r_min[monitored]
  r_min[observed$tied[monitored]] <- NA
  global <- search_global_statistic(null[, monitored, drop = FALSE], r_min)
  list(p.value = global$p.value, nsim = nrow(null))
}
