# A cluster whose workers' threads outnumber their machine's cores says so,
# once per run, with the figures; one that fits says nothing.

test_that("workers x threads above the cores available give one message with the figures", {
  skip_if_not(tx_runs_teams(), "calls run without OpenMP teams")
  cores <- tarvenix:::cores_available()
  skip_if(cores + 1L > tarvenix:::openmp_runtime()$thread_limit,
          "the OpenMP thread limit is below the cores")
  one <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(one))
  host <- parallel::clusterCall(one, function() Sys.info()[["nodename"]])[[1L]]
  cases <- list(
    list(threads = cores + 1L, said = TRUE),
    list(threads = 1L, said = FALSE))
  for (case in cases) {
    seen <- list()
    set.seed(4)
    sample <- withCallingHandlers(
      simulate_max_rstudent(cbind(1, 1:20), nsim = 200, threads = case$threads,
                            cluster = one, block_size = 50, progress = FALSE),
      message = function(m) {
        seen[[length(seen) + 1L]] <<- m
        invokeRestart("muffleMessage")
      })
    expect_length(sample, 200L)
    expect_length(seen, if (case$said) 1L else 0L)
    if (case$said) {
      said <- seen[[1L]]
      expect_s3_class(said, "tarvenix_oversubscription_message")
      expect_identical(list(said$workers, said$threads, said$cores, said$hosts),
                       list(1L, case$threads, cores, host))
      expect_match(conditionMessage(said), sprintf(
        "1 worker x %d threads each on %s, which has %d %s available", case$threads, host,
        cores, if (cores == 1L) "core" else "cores"), fixed = TRUE)
    }
  }
})

test_that("the message adds up the workers of each machine", {
  expect_message(tarvenix:::say_oversubscription(c("a", "b", "a"), c(2L, 8L, 2L), 2L),
                 "^tarvenix: 2 workers x 2 threads each on a, which has 2 cores available: ")
  expect_silent(tarvenix:::say_oversubscription(c("a", "b"), c(2L, 2L), 2L))
})
