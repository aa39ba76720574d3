# The outlier report: the joint null law of the scan and the search, the
# closed sequence, the per-row table and its methods.

joint_runner <- function(nsim, threads = 1L, chunk_size = 100, block_size = NULL,
                         cluster = NULL) {
  tarvenix:::checked_search_runner(nsim, "lts", 60, threads, chunk_size, FALSE, cluster,
                                   NULL, block_size)
}

test_that("the joint law gives the same values on any team, chunks and blocks", {
  X <- cbind(1, c(1:22, 40), cos(1:23))
  runs <- list(one = joint_runner(70), two = joint_runner(70, threads = 2L),
               chunks = joint_runner(70, chunk_size = 5),
               blocks = joint_runner(70, block_size = 13))
  values <- lapply(runs, function(runner) {
    set.seed(8)
    tarvenix:::joint_trajectories(X, 3, runner)
  })
  for (name in names(values)) {
    expect_identical(values[[name]]$scan, values$one$scan, info = name)
    expect_identical(values[[name]]$search, values$one$search, info = name)
  }
  expect_identical(dim(values$one$scan), c(70L, 3L))
  expect_identical(dim(values$one$search), c(70L, 23L - 3L - 1L))
  expect_true(all(is.finite(values$one$scan)) && all(values$one$search > 0))
})
