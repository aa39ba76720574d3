# Checks of the design matrix made once per call, before any replicate.

empty_message <- "Mat::min(): object has no elements"
rank_message <- "tarvenix_cpp: X is rank-deficient."
leverage_message <- paste("tarvenix_cpp: leverage of at least one observation is ~1;",
                          "studentized residuals are undefined.")

bad_designs <- list(
  list(name = "zero rows", X = matrix(0, 0, 3), message = empty_message),
  list(name = "zero columns", X = matrix(0, 5, 0), message = empty_message),
  list(name = "no rows or columns", X = matrix(0, 0, 0), message = empty_message),
  # R_00 = 0 = tol: equality counts as rank-deficient.
  list(name = "one all-zero column", X = matrix(0, 4, 1), message = rank_message),
  list(name = "duplicated column", X = cbind(tx_design, tx_design[, 2]),
       message = rank_message),
  list(name = "zero column beside others", X = cbind(tx_design, 0), message = rank_message),
  # An infinite |R_00| makes the tolerance infinite.
  list(name = "infinite entry", X = replace(tx_design, 1, Inf), message = rank_message),
  list(name = "n = p", X = matrix(c(2, 1, 1, 3), 2), message = leverage_message),
  list(name = "n = p = 1", X = matrix(3, 1, 1), message = leverage_message),
  list(name = "n < p", X = rbind(c(1, 2, 3), c(4, 5, 7)), message = leverage_message),
  # With n < p the rank test still sees the n diagonal entries of R.
  list(name = "n < p, zero first column", X = rbind(c(0, 1, 0), c(0, 0, 1)),
       message = rank_message),
  list(name = "column nonzero for one observation", X = cbind(1, c(0, 0, 3, 0, 0)),
       message = leverage_message)
)

test_that("bad designs fail with the message of the first failing check", {
  for (case in bad_designs) {
    expect_error(tx_sim(case$X, 3, 1L), case$message, fixed = TRUE, label = case$name)
  }
})

test_that("the design is checked even when nothing is to be simulated", {
  for (case in bad_designs) {
    expect_error(tx_sim(case$X, 0, 1L), case$message, fixed = TRUE, label = case$name)
  }
  expect_identical(tx_sim(tx_design, 0, 1L), numeric(0))
})

test_that("design checks come before the thread count check", {
  for (n_threads in list(-1L, 0L, 2000L, NA)) {
    for (case in bad_designs[c(1, 4, 8)]) {
      expect_error(tx_sim(case$X, 3, n_threads), case$message, fixed = TRUE,
                   label = paste(case$name, "with n_threads", n_threads))
    }
  }
})

test_that("the output vector is allocated before the design is examined", {
  # A refused allocation wins over a design that would fail.
  old_limit <- mem.maxVSize()
  on.exit(mem.maxVSize(old_limit))
  mem.maxVSize(2048)
  expect_error(tx_sim(matrix(0, 4, 1), -1, 1L), "vector memory exhausted", fixed = TRUE)
  expect_error(tx_sim(matrix(0, 0, 3), -1, 1L), "vector memory exhausted", fixed = TRUE)
})

test_that("a good design gives finite positive statistics", {
  for (nsim in c(1, 5, 12)) {
    out <- tx_sim(tx_design, nsim, 2L)
    expect_type(out, "double")
    expect_length(out, nsim)
    expect_true(all(is.finite(out) & out > 0))
  }
  # Not a zero-filled or constant vector: each replicate draws anew.
  out <- tx_sim(tx_design, 12, 2L)
  expect_identical(length(unique(out)), 12L)

  # n = p + 2: one residual degree of freedom left.
  out <- tx_sim(cbind(1, 1:5, c(2, 7, 1, 8, 2)), 6, 1L)
  expect_true(all(is.finite(out) & out > 0))
})

test_that("n = p + 1 passes the checks and every replicate is -Inf", {
  X <- cbind(1, 1:4, (1:4)^2)
  expect_true(all(hat(X, intercept = FALSE) < 1 - 1e-6))
  expect_identical(tx_sim(X, 5, 2L), rep(-Inf, 5))
})

test_that("NaN entries of R's diagonal never enter the rank test", {
  # Every |R_jj| is NaN: nothing is below the tolerance, and the leverages are
  # NaN too, so the design passes and every statistic is -Inf.
  expect_identical(tx_sim(matrix(NaN, 6, 2), 4, 1L), rep(-Inf, 4))
})

test_that("the rank tolerance scales with the row count of X", {
  # Exactly orthogonal +-1 columns, the last scaled by delta, so the smallest
  # |R_jj| / largest is delta. With n = 32, p = 3 the tolerance ratio is 32
  # eps; scaled by the p rows of R instead it would be 3 eps.
  eps <- .Machine$double.eps
  design <- function(delta) {
    cbind(1, rep(c(1, -1), 16), delta * rep(c(1, 1, -1, -1), 8))
  }
  ratio <- function(X) {
    d <- abs(diag(qr.R(qr(X))))
    min(d) / max(d) / eps
  }
  inside <- design(2^-48)   # 16 eps: between p eps and n eps
  outside <- design(2^-46)  # 64 eps: above n eps
  expect_equal(ratio(inside), 16, tolerance = 1e-6)
  expect_equal(ratio(outside), 64, tolerance = 1e-6)
  expect_true(all(hat(inside, intercept = FALSE) < 0.5))

  expect_error(tx_sim(inside, 3, 1L), rank_message, fixed = TRUE)
  out <- tx_sim(outside, 3, 1L)
  expect_length(out, 3L)
  expect_true(all(is.finite(out)))
})
