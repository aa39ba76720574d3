# Plain-R reference of the forward search from a given start subset, written
# from the documented rules with R's own least squares (qr()), for comparison
# with the engine: the subsets, r_min(m) and the residuals of every step.
reference_forward_search <- function(X, y, start) {
  n <- nrow(X)
  p <- ncol(X)
  subset <- start
  r_min <- rep(NA_real_, n - p - 1L)
  members <- matrix(0L, n, n - p + 1L)
  residuals <- matrix(NA_real_, n, n - p + 1L)
  for (m in p:n) {
    members[subset, m - p + 1L] <- 1L
    decomposition <- qr(X[subset, , drop = FALSE])
    e <- drop(y - X %*% qr.coef(decomposition, y[subset]))
    residuals[, m - p + 1L] <- e
    if (m == n) break
    if (m > p) {
      s <- sqrt(sum(e[subset]^2) / (m - p))
      outside <- setdiff(seq_len(n), subset)
      w <- backsolve(qr.R(decomposition), t(X[outside, , drop = FALSE]), transpose = TRUE)
      h <- colSums(w^2)
      r_min[m - p] <- min(abs(e[outside]) / (s * sqrt(1 + h)))
    }
    ranked <- order(e^2, seq_len(n))
    candidate <- ranked[seq_len(m + 1L)]
    if (qr(X[candidate, , drop = FALSE])$rank < p) {
      candidate <- c(subset, ranked[!ranked %in% subset][1L])
    }
    subset <- candidate
  }
  list(r_min = r_min, members = members, residuals = residuals)
}
