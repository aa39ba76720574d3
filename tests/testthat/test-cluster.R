# Runs on a local two-worker PSOCK cluster. The workers are started without
# this session's library paths: simulate_max_rstudent() must pass them on.

design <- cbind(1, 1:40, cos(1:40))
cluster <- parallel::makePSOCKcluster(2)
on_workers <- function(expr) parallel::clusterCall(cluster, eval, substitute(expr), globalenv())

test_that("a cluster run equals the local block run and leaves every random state as it was", {
  on_workers(set.seed(99))
  kind <- RNGkind()
  set.seed(10)
  first <- simulate_max_rstudent(design, nsim = 3001, threads = 1, block_size = 700,
                                 cluster = cluster)
  after_first <- stats::runif(1)
  set.seed(10)
  local <- simulate_max_rstudent(design, nsim = 3001, threads = 1, block_size = 700)
  expect_identical(as.numeric(first), as.numeric(local))
  expect_identical(attributes(first)[c("nsim", "threads", "chunk_size", "workers", "block_size",
                                       "blocks", "run_nsim")],
                   list(nsim = 3001, threads = 1L, chunk_size = NA_real_, workers = 2L,
                        block_size = 700, blocks = as.numeric(1:5), run_nsim = 3001))
  # This session: one uniform draw, kind of generator unchanged.
  expect_identical(RNGkind(), kind)
  set.seed(10)
  expect_identical(after_first, stats::runif(2)[2])
  # Workers: random state and kind untouched, library paths in front.
  set.seed(99)
  expect_identical(unlist(on_workers(stats::runif(1))), rep(stats::runif(1), 2))
  expect_identical(on_workers(RNGkind()), list(kind, kind))
  # First the library this session loaded tarvenix from, then this session's
  # (under R CMD check --as-cran the two differ).
  here <- normalizePath(dirname(getNamespaceInfo("tarvenix", "path")))
  for (paths in on_workers(.libPaths())) {
    expect_identical(normalizePath(paths[1]), here)
    expect_true(all(.libPaths() %in% paths))
  }

  # No two blocks share values, and another thread count gives the same
  # sample.
  expect_false(identical(as.numeric(first)[1:700], as.numeric(first)[701:1400]))
  set.seed(10)
  other_threads <- simulate_max_rstudent(design, nsim = 3001, threads = 2, block_size = 700)
  expect_identical(as.numeric(other_threads), as.numeric(first))
})

test_that("a cluster run has the same law as a local run", {
  skip_if_measurement_in_flavour()
  set.seed(11)
  local <- simulate_max_rstudent(design, nsim = 4000, threads = 2)
  set.seed(12)
  remote <- simulate_max_rstudent(design, nsim = 4000, threads = 1, block_size = 500,
                                  cluster = cluster)
  expect_gt(suppressWarnings(stats::ks.test(as.numeric(local), as.numeric(remote))$p.value),
            0.001)
  probs <- c(0.5, 0.9, 0.95)
  expect_equal(quantile(remote, probs), quantile(local, probs), tolerance = 0.03)
})

test_that("outlier_test() runs on the cluster", {
  fit <- lm(dist ~ speed, cars)
  set.seed(13)
  result <- outlier_test(fit, nsim = 2000, threads = 1, cluster = cluster)
  expect_identical(attr(result$null.distribution, "workers"), 2L)
  expect_identical(result$observation, "49")
  # The Bonferroni p-value of observation 49 is 0.129.
  expect_gt(result$p.value, 0.05)
  expect_lt(result$p.value, 0.129 + 3 * result$std.error)
})

test_that("bad designs are caught here and thread limits on the workers", {
  set.seed(14)
  before <- get(".Random.seed", envir = globalenv())
  expect_error(simulate_max_rstudent(cbind(design, 2 * design[, 2]), nsim = 100,
                                     cluster = cluster),
               class = "tarvenix_design_error")
  expect_identical(get(".Random.seed", envir = globalenv()), before)

  skip_if_not(tx_runs_teams(), "calls run without OpenMP teams")
  # The OpenMP runtime reads the limit when the worker starts, which inherits
  # this session's environment then.
  limit <- Sys.getenv("OMP_THREAD_LIMIT", unset = NA)
  Sys.setenv(OMP_THREAD_LIMIT = "1")
  limited <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(limited), add = TRUE)
  if (is.na(limit)) Sys.unsetenv("OMP_THREAD_LIMIT") else Sys.setenv(OMP_THREAD_LIMIT = limit)
  # Refused before R's generator is drawn from, also through the scan.
  set.seed(16)
  before <- get(".Random.seed", envir = globalenv())
  expect_error(simulate_max_rstudent(design, nsim = 100, threads = 2, cluster = limited),
               "threads = 2 is above OMP_THREAD_LIMIT = 1 on cluster worker", fixed = TRUE)
  expect_identical(get(".Random.seed", envir = globalenv()), before)
  expect_error(outlier_scan(lm(dist ~ speed, cars), nsim = 100, threads = 2, cluster = limited,
                            calibration = "step"),
               "threads = 2 is above OMP_THREAD_LIMIT = 1 on cluster worker", fixed = TRUE)
  expect_identical(get(".Random.seed", envir = globalenv()), before)
  # The cluster is still in step after a worker's error.
  set.seed(15)
  expect_length(simulate_max_rstudent(design, nsim = 100, threads = 1, cluster = limited), 100L)
})

test_that("workers load tarvenix from the library this session loaded it from", {
  # library(tarvenix, lib.loc = ...) with a library that is not on .libPaths():
  # the workers must be sent that library, not only .libPaths().
  # The child keeps this session's other libraries, where the dependencies
  # are (under R CMD check --as-cran, a library of the declared ones only).
  library <- normalizePath(dirname(getNamespaceInfo("tarvenix", "path")))
  others <- setdiff(.libPaths(), c(library, .Library, .Library.site))
  skip_if(library %in% c(.Library, .Library.site) ||
            !any(file.exists(file.path(c(others, .Library.site, .Library), "Rcpp"))),
          "tarvenix shares its library with its dependencies")
  run <- run_tarvenix_child(c(
    ".libPaths(inputs$others)",
    "library(tarvenix, lib.loc = inputs$library)",
    "stopifnot(!inputs$library %in% normalizePath(.libPaths()))",
    "cluster <- parallel::makePSOCKcluster(1)",
    "set.seed(1)",
    "sim <- tryCatch(simulate_max_rstudent(cbind(1, 1:20), 100, threads = 1,",
    "                                      cluster = cluster),",
    "                error = conditionMessage)",
    "worker <- parallel::clusterCall(cluster, function() {",
    "  if (isNamespaceLoaded('tarvenix')) normalizePath(getNamespaceInfo('tarvenix', 'path'))",
    "})[[1]]",
    "parallel::stopCluster(cluster)",
    "save_result(list(sim = sim, worker = worker,",
    "                 here = normalizePath(getNamespaceInfo('tarvenix', 'path'))))"
  ), inputs = list(library = library, others = others),
     timeout = 120)
  expect_identical(run$status, 0L, info = run$log)
  expect_length(run$result$sim, 100L)
  expect_identical(run$result$worker, run$result$here)
})

test_that("a cluster whose worker died is refused in a few words", {
  doomed <- parallel::makePSOCKcluster(2)
  on.exit(close_cluster(doomed), add = TRUE)
  pids <- unlist(parallel::clusterCall(doomed, Sys.getpid))
  tools::pskill(pids[2])
  Sys.sleep(0.5)
  kind <- RNGkind()
  set.seed(17)
  before <- get(".Random.seed", envir = globalenv())
  error <- tryCatch(simulate_max_rstudent(design, 100, threads = 1, cluster = doomed),
                    error = function(e) e)
  expect_identical(get(".Random.seed", envir = globalenv()), before)
  expect_s3_class(error, "error")
  expect_match(conditionMessage(error), "stop the cluster with parallel::stopCluster",
               fixed = TRUE)
  expect_lt(nchar(conditionMessage(error)), 400L)
  # The workers' streams are made with the session's generator saved and
  # restored; a failed exchange must not leave it switched.
  expect_identical(RNGkind(), kind)
})

test_that("a future plan whose worker died: one retry, then the missing blocks are named", {
  skip_on_cran()
  skip_if_not_installed("future")
  doomed <- parallel::makePSOCKcluster(1)
  on.exit(close_cluster(doomed), add = TRUE)
  previous <- future::plan(future::cluster, workers = doomed)
  on.exit(future::plan(previous), add = TRUE, after = FALSE)
  tools::pskill(parallel::clusterCall(doomed, Sys.getpid)[[1L]], tools::SIGKILL)
  Sys.sleep(0.5)
  fit <- lm(dist ~ speed, cars)
  cases <- list(
    list(quote(simulate_max_rstudent(design, 300, threads = 1, block_size = 100,
                                     cluster = "future")),
         1:3, "blocks = 1:3 and join them with c()"),
    list(quote(outlier_scan(fit, max_outliers = 2, nsim = 300, threads = 1, block_size = 100,
                            cluster = "future", progress = FALSE)),
         1:3, "The scan needs every block"),
    list(quote(outlier_search(fit, nsim = 40, nsamp = 20, threads = 1, block_size = 20,
                              cluster = "future", progress = FALSE)),
         1:2, "The search needs every block"),
    list(quote(simulate_search_null(fit, nsim = 40, nsamp = 20, threads = 1, block_size = 20,
                                    cluster = "future", progress = FALSE)),
         1:2, "The search needs every block")
  )
  set.seed(18)
  for (case in cases) {
    info <- deparse(case[[1]])
    before <- .Random.seed
    error <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(error, "tarvenix_missing_blocks_error")
    expect_identical(error$missing, as.numeric(case[[2]]), info = info)
    expect_match(conditionMessage(error), sprintf(
      "a future failed twice (%s", "ClusterFuture"), fixed = TRUE, info = info)
    expect_match(conditionMessage(error), sprintf(
      "block(s) %s of the run were not computed", deparse(case[[2]])), fixed = TRUE, info = info)
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE, info = info)
    expect_identical(.Random.seed, before, info = info)
  }
})

test_that("a cluster left out of step by an interrupt of this session only is refused briefly", {
  # Sends a child SIGINT: not on CRAN's machines.
  skip_on_cran()
  # An IDE's interrupt reaches this R process, not the workers: they finish
  # the interrupted work and their replies wait unread. An interactive child
  # interrupts itself (SIGINT) while its workers simulate: half a second into
  # a run that takes each worker about two seconds on an idle machine (a
  # run shorter than the delay ends before the signal, and the test skips).
  run <- run_tarvenix_child(c(
    "library(tarvenix)",
    "design <- cbind(1, 1:400, cos(1:400))",
    "# A signal can come too early or be taken up late; a few tries suffice.",
    "for (attempt in 1:3) {",
    "  cluster <- parallel::makePSOCKcluster(2)",
    "  invisible(simulate_max_rstudent(design, 100, threads = 1, cluster = cluster))",
    "  system(sprintf('(sleep 0.5; kill -INT %d)', Sys.getpid()), wait = FALSE)",
    "  first <- tryCatch({",
    "    simulate_max_rstudent(design, 1.2e6, threads = 1, cluster = cluster); 'finished'",
    "  }, interrupt = function(e) 'interrupted')",
    "  later <- lapply(1:2, function(i) tryCatch({",
    "    length(simulate_max_rstudent(design, 1000, threads = 1, cluster = cluster))",
    "  }, error = conditionMessage))",
    "  parallel::stopCluster(cluster)",
    "  if (first == 'interrupted') break",
    "}",
    "save_result(list(first = first, later = later))"
  ), interactive = TRUE, timeout = 240)
  expect_identical(run$status, 0L, info = run$log)
  if (!identical(run$result$first, "interrupted")) skip("the run ended before the interrupt")
  for (reply in run$result$later) {
    # Either the cluster works or it is refused in a few words; never are
    # stale values taken for this call's.
    if (is.numeric(reply)) {
      expect_identical(reply, 1000L)
    } else {
      expect_lt(nchar(reply), 300L)
      expect_match(reply, "out of step|stop the cluster with parallel::stopCluster")
    }
  }
})

parallel::stopCluster(cluster)
