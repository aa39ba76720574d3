# Thread handling of the replicate driver. Every case runs in a child R
# process: a fork, an oversized thread request or a shrunken team could hang
# or crash R, and the thread limit has to be set before the OpenMP runtime
# starts.

small_design <- cbind(1, 1:7, cos(1:7))

test_that("forked children reproduce the parent's two-thread result", {
  run <- run_tarvenix_child(c(
    "set.seed(1)",
    "parent <- tarvenix:::tarvenix_cpp(inputs$X, 50, 2)",
    "# One forked child at a time, so that at most two threads run at once.",
    "children <- lapply(1:2, function(i) parallel::mccollect(parallel::mcparallel({",
    "  set.seed(1)",
    "  tarvenix:::tarvenix_cpp(inputs$X, 50, 2)",
    "}))[[1]])",
    "save_result(list(parent = parent, children = children))"
  ), inputs = list(X = small_design))
  expect_identical(run$status, 0L, info = run$log)
  expect_length(run$result$children, 2)
  for (child in run$result$children) {
    expect_identical(child, run$result$parent)
  }
  expect_true(all(is.finite(run$result$parent) & run$result$parent > 0))
})

test_that("more than 1024 threads is a clean error that leaves R's RNG alone", {
  run <- run_tarvenix_child(c(
    "set.seed(5)",
    "out <- lapply(c(1025, 1e6), function(k) {",
    "  before <- .Random.seed",
    "  message <- tryCatch({ tarvenix:::tarvenix_cpp(inputs$X, 5, k); NULL },",
    "                      error = conditionMessage)",
    "  list(message = message, rng_kept = identical(before, .Random.seed))",
    "})",
    "out$after <- tarvenix:::tarvenix_cpp(inputs$X, 5, 2)",
    "save_result(out)"
  ), inputs = list(X = small_design))
  expect_identical(run$status, 0L, info = run$log)
  for (i in 1:2) {
    k <- c("1025", "1000000")[i]
    expect_identical(
      run$result[[i]]$message,
      paste0("tarvenix_cpp: n_threads must be a whole number from 1 to 1024, not ",
             k, ".")
    )
    expect_true(run$result[[i]]$rng_kept, label = k)
  }
  # The process still works after the failures.
  expect_true(all(is.finite(run$result$after) & run$result$after > 0))
})

test_that("a team cut down by OMP_THREAD_LIMIT uses the first seeds only", {
  # 11 replicates over a granted team of 2: blocks of 6 and 5. A split over
  # the requested count would leave elements unwritten (zero).
  run <- run_tarvenix_child(c(
    "out <- lapply(c(2, 4, 1024), function(k) {",
    "  set.seed(9)",
    "  values <- tarvenix:::tarvenix_cpp(inputs$X, 11, k)",
    "  rng_after_call <- .Random.seed",
    "  set.seed(9)",
    "  runif(k)",
    "  list(values = values, rng_advanced_by_k = identical(rng_after_call, .Random.seed))",
    "})",
    "save_result(out)"
  ), inputs = list(X = small_design), env = "OMP_THREAD_LIMIT=2")
  expect_identical(run$status, 0L, info = run$log)
  two <- run$result[[1]]$values
  expect_true(all(is.finite(two) & two > 0))
  set.seed(9)
  # A build without OpenMP serves every request with one member.
  team <- if (tx_runs_teams()) 2L else 1L
  expect_equal(two, ref_simulate(small_design, 11, 2, team = team), tolerance = 1e-10)
  for (i in 1:3) {
    expect_true(run$result[[i]]$rng_advanced_by_k)
    expect_identical(run$result[[i]]$values, two)
  }
})

test_that("the default team size stays at the last call's n_threads", {
  skip_if_not(tx_runs_teams(), "calls run without OpenMP teams")
  # The OpenMP default is read through a small C probe built in the child.
  run <- run_tarvenix_child(c(tx_openmp_probe_lines(
    "SEXP omp_max(void) { return Rf_ScalarInteger(omp_get_max_threads()); }"),
    "after <- vapply(c(3, 1, 2), function(k) {",
    "  tarvenix:::tarvenix_cpp(inputs$X, 4, k)",
    "  .Call('omp_max')",
    "}, 0L)",
    "save_result(after)"
  ), inputs = list(X = small_design), unset = "OMP_THREAD_LIMIT")
  expect_identical(run$status, 0L, info = run$log)
  if (identical(run$result, "no compiler")) {
    skip("cannot build the OpenMP probe")
  }
  expect_identical(run$result, c(3L, 1L, 2L))
})
