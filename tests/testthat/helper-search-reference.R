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

# Plain-R reference of the LTS start (FAST-LTS) as the engine runs it, from
# the documented rules with qr(): two concentration steps from every
# elemental subset, the ten best concentrated until the criterion stops
# decreasing, the start subset the p closest linearly independent rows. The
# elemental subsets are the rows of `subsets` when given (the engine's
# enumeration), else `nsamp` drawn by sample.int(); drawn subsets for
# n > 600 and p <= 30 run nested (groups of the rows, then their union).
reference_lts_start <- function(X, y, nsamp, subsets = NULL) {
  n <- nrow(X)
  p <- ncol(X)
  h <- (n + p + 1) %/% 2
  closest <- function(beta, rows, size) {
    e2 <- drop(y[rows] - X[rows, , drop = FALSE] %*% beta)^2
    # order() is stable: ties go to the earlier row.
    picked <- order(e2)[seq_len(size)]
    list(rows = rows[picked], criterion = sum(e2[picked]))
  }
  # Concentration steps while they lower the criterion.
  concentrate <- function(beta, rows, size, steps) {
    current <- closest(beta, rows, size)
    settled <- FALSE
    for (step in seq_len(steps)) {
      decomposition <- qr(X[current$rows, , drop = FALSE])
      if (decomposition$rank < p) {
        settled <- TRUE
        break
      }
      candidate <- qr.coef(decomposition, y[current$rows])
      following <- closest(candidate, rows, size)
      if (!(following$criterion < current$criterion)) {
        settled <- TRUE
        break
      }
      beta <- candidate
      current <- following
    }
    list(beta = beta, criterion = current$criterion, settled = settled)
  }
  # The ten smallest criteria; equal ones in the order they came.
  ten_best <- function(fits) {
    fits <- Filter(function(fit) !is.null(fit) && !is.nan(fit$criterion), fits)
    fits[order(vapply(fits, `[[`, 0, "criterion"))][seq_len(min(10L, length(fits)))]
  }
  elemental <- function(rows, block, size) {
    decomposition <- qr(X[rows, , drop = FALSE])
    if (decomposition$rank < p) return(NULL)
    concentrate(qr.coef(decomposition, y[rows]), block, size, 2)
  }
  everything <- seq_len(n)
  nested <- is.null(subsets) && n > 600 && p <= 30
  if (!nested) {
    if (is.null(subsets)) subsets <- t(replicate(nsamp, sample.int(n, p)))
    best <- ten_best(lapply(seq_len(nrow(subsets)), function(s) {
      elemental(subsets[s, ], everything, h)
    }))
    settled_here <- TRUE
  } else {
    groups <- min(5L, n %/% 300L)
    drawn <- if (groups == 5L) 1500L else n
    permutation <- sample.int(n, drawn)
    sizes <- drawn %/% groups + (seq_len(groups) <= drawn %% groups)
    ends <- cumsum(sizes)
    candidates <- list()
    for (g in seq_len(groups)) {
      rows <- sort(permutation[(ends[g] - sizes[g] + 1L):ends[g]])
      draws <- nsamp %/% groups + (g <= nsamp %% groups)
      size <- length(rows) * h %/% n
      candidates <- c(candidates, ten_best(lapply(seq_len(draws), function(d) {
        elemental(rows[sample.int(length(rows), p)], rows, size)
      })))
    }
    merged <- sort(permutation)
    best <- ten_best(lapply(candidates, function(fit) {
      concentrate(fit$beta, merged, drawn * h %/% n, 2)
    }))
    settled_here <- drawn == n
  }
  final <- lapply(best, function(fit) {
    if (settled_here && fit$settled) fit else concentrate(fit$beta, everything, h, 100)
  })
  criteria <- vapply(final, `[[`, 0, "criterion")
  beta <- final[[which.min(criteria)]]$beta
  ranked <- order(drop(y - X %*% beta)^2)
  start <- integer(0)
  for (row in ranked) {
    if (qr(X[c(start, row), , drop = FALSE])$rank == length(start) + 1L) start <- c(start, row)
    if (length(start) == p) break
  }
  list(start = start, criterion = min(criteria), beta = beta)
}
