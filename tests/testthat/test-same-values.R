# A seed fixes every simulated value: the thread count, the chunk size, the
# block size and where the blocks run (this session, 1 to 3 cluster workers,
# future plans) change none. One seeded call of each procedure is made with
# every setting of a table and compared with its call on one thread in one
# chunk. Each run spans several stream blocks, so that chunks, blocks and
# workers start both on and inside them. The cluster is started once; with 3
# workers it is pinned to two CPUs.

same_values_design <- data.frame(x = c(1:17, 30), z = cos(1:18))
same_values_design$y <- with(same_values_design, 1 + x / 4 + z + sin(3 * x))
same_values_fit <- lm(y ~ x + z, same_values_design)
same_values_nsim <- c(statistic = 12000, search = 600)

# Each procedure: a seeded call with the settings given, and its simulated
# values (the p-values the simulation decides, and the sample where one is
# returned).
same_values_procedures <- list(
  simulate = function(...) {
    as.numeric(simulate_max_rstudent(same_values_fit, nsim = same_values_nsim[["statistic"]],
                                     progress = FALSE, ...))
  },
  test = function(...) {
    result <- outlier_test(same_values_fit, nsim = same_values_nsim[["statistic"]],
                           progress = FALSE, ...)
    c(result$p.value, as.numeric(result$null.distribution))
  },
  scan = function(...) {
    result <- outlier_scan(same_values_fit, max_outliers = 3,
                           nsim = same_values_nsim[["statistic"]], progress = FALSE, ...)
    result$p.value
  },
  search = function(...) {
    result <- outlier_search(same_values_fit, nsim = same_values_nsim[["search"]], nsamp = 40,
                             progress = FALSE, ...)
    c(result$p.value, as.numeric(result$null.distribution))
  },
  search_null = function(...) {
    as.numeric(simulate_search_null(same_values_fit, nsim = same_values_nsim[["search"]],
                                    nsamp = 40, progress = FALSE, ...))
  }
)

seeded_values <- function(procedure, settings) {
  set.seed(20261218)
  do.call(procedure, settings)
}

test_that("threads, chunks, blocks, clusters and future plans change no simulated value", {
  # Three stream blocks or more in each run, or chunks and blocks would cut
  # none of them.
  stream_blocks <- c(
    statistic = attr(simulate_max_rstudent(same_values_fit, nsim = 1, threads = 1),
                     "stream_block"),
    search = attr(simulate_search_null(same_values_fit, nsim = 1, nsamp = 40, threads = 1),
                  "stream_block"))
  expect_true(all(same_values_nsim > 2 * stream_blocks), info = toString(stream_blocks))
  # R CMD check --as-cran refuses more than two worker processes.
  limited <- nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) &&
    !identical(Sys.getenv("_R_CHECK_LIMIT_CORES_"), "false")
  workers <- parallel::makePSOCKcluster(if (limited) 2 else 3)
  on.exit(close_cluster(workers), add = TRUE)
  three_workers <- !limited && pin_workers_to_two_cpus(workers)
  settings <- list(
    "threads = 2" = list(threads = 2),
    "threads = 3" = list(threads = 3),
    "threads = 7" = list(threads = 7),
    "chunk_size = 7" = list(threads = 2, chunk_size = 7),
    "chunk_size = 250" = list(threads = 1, chunk_size = 250),
    "chunk_size = 899" = list(threads = 3, chunk_size = 899),
    "chunk_size = 9000" = list(threads = 2, chunk_size = 9000),
    "block_size = 100" = list(threads = 2, block_size = 100),
    "block_size = 333" = list(threads = 1, block_size = 333),
    "1 worker" = list(threads = 1, cluster = workers[1]),
    "2 workers" = list(threads = 1, cluster = workers[1:2], block_size = 250),
    "3 workers" = if (three_workers) list(threads = 1, cluster = workers),
    "plan(sequential)" = list(threads = 2, cluster = "future", block_size = 300),
    "plan(multisession)" = list(threads = 1, cluster = "future")
  )
  settings <- Filter(Negate(is.null), settings)
  for (name in names(same_values_procedures)) {
    procedure <- same_values_procedures[[name]]
    reference <- seeded_values(procedure, list(threads = 1, chunk_size = 1e6))
    for (setting in names(settings)) {
      if (setting == "plan(multisession)") {
        future::plan(future::multisession, workers = 2)
      } else {
        future::plan(future::sequential)
      }
      values <- seeded_values(procedure, settings[[setting]])
      expect_identical(values, reference, info = paste(name, setting))
    }
  }
  future::plan(future::sequential)
})

test_that("a cluster with fewer blocks than workers cuts them so that every worker works", {
  workers <- parallel::makePSOCKcluster(2)
  on.exit(close_cluster(workers), add = TRUE)
  # Each worker counts the pieces it computes.
  parallel::clusterCall(workers, function(library) {
    .libPaths(library)
    requireNamespace("tarvenix")
    assign("tarvenix_blocks_run", 0, envir = globalenv())
    trace("run_one_block", where = asNamespace("tarvenix"), print = FALSE, tracer = quote(
      assign("tarvenix_blocks_run", get("tarvenix_blocks_run", envir = globalenv()) + 1,
             envir = globalenv())))
    NULL
  }, .libPaths())
  # One block of the default 100000 replicates: cut inside a stream block
  # (3001 replicates) or on stream blocks (20000).
  for (nsim in c(3001, 20000)) {
    parallel::clusterCall(workers, function() {
      assign("tarvenix_blocks_run", 0, envir = globalenv())
    })
    set.seed(3)
    sample <- simulate_max_rstudent(same_values_fit, nsim = nsim, threads = 1,
                                    cluster = workers)
    ran <- unlist(parallel::clusterCall(workers, function() {
      get("tarvenix_blocks_run", envir = globalenv())
    }))
    expect_identical(ran, c(1, 1), info = nsim)
    expect_identical(attr(sample, "blocks"), 1)
    set.seed(3)
    expect_identical(as.numeric(sample),
                     as.numeric(simulate_max_rstudent(same_values_fit, nsim = nsim,
                                                      threads = 1)), info = nsim)
  }
})
