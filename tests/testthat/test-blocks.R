# Runs in blocks: the same values wherever the blocks run, pieces that join
# into the whole, samples handed to the test, and failed blocks rerun. At most
# two R processes compute at once: the 3-worker cluster is pinned to two CPUs.

design <- cbind(1, 1:30, sin(1:30))
nsim <- 2300
block_size <- 400
random_state <- function() get(".Random.seed", envir = globalenv())

# The local block run every backend must reproduce.
block_run <- function(seed, ...) {
  set.seed(seed)
  simulate_max_rstudent(design, nsim, threads = 1, block_size = block_size, ...)
}

test_that("the blocks give the same values here, on 1 to 3 workers and through future plans", {
  local <- block_run(1)
  expect_identical(attr(local, "blocks"), as.numeric(1:6))
  workers <- parallel::makePSOCKcluster(2)
  on.exit(close_cluster(workers), add = TRUE)
  runs <- list(
    "1 worker" = function() block_run(1, cluster = workers[1]),
    "2 workers" = function() block_run(1, cluster = workers),
    "3 workers" = function() {
      three <- parallel::makePSOCKcluster(3)
      on.exit(close_cluster(three))
      # NULL where the 3 workers cannot be kept on two CPUs.
      if (pin_workers_to_two_cpus(three)) block_run(1, cluster = three)
    },
    "plan(sequential)" = function() {
      future::plan(future::sequential)
      block_run(1, cluster = "future")
    },
    "plan(multisession, workers = 2)" = function() {
      future::plan(future::multisession, workers = 2)
      on.exit(future::plan(future::sequential))
      block_run(1, cluster = "future")
    },
    "plan(cluster) on the 2 workers" = function() {
      future::plan(future::cluster, workers = workers)
      on.exit(future::plan(future::sequential))
      block_run(1, cluster = "future")
    })
  # R CMD check --as-cran refuses more than two worker processes.
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) &&
      !identical(Sys.getenv("_R_CHECK_LIMIT_CORES_"), "false")) {
    runs[["3 workers"]] <- NULL
  }
  for (backend in names(runs)) {
    remote <- runs[[backend]]()
    if (is.null(remote)) next
    expect_identical(as.numeric(remote), as.numeric(local), info = backend)
    expect_identical(attributes(remote)[c("blocks", "origin", "fingerprint")],
                     attributes(local)[c("blocks", "origin", "fingerprint")], info = backend)
  }
  # With 2 threads per block (one process computing at a time).
  set.seed(2)
  here <- simulate_max_rstudent(design, nsim, threads = 2, block_size = block_size)
  set.seed(2)
  there <- simulate_max_rstudent(design, nsim, threads = 2, block_size = block_size,
                                 cluster = workers[1])
  expect_identical(as.numeric(there), as.numeric(here))
})

test_that("pieces computed with blocks = join with c() into the whole run, in any order", {
  whole <- block_run(3)
  splits <- list(list(1:2, 3:6), list(6, c(1, 3), c(2, 4, 5)), list(1, 2, 3, 4, 5, 6))
  for (split in splits) {
    pieces <- lapply(rev(split), function(blocks) block_run(3, blocks = blocks))
    expect_identical(do.call(c, pieces), whole, info = deparse(split))
  }
  last <- block_run(3, blocks = 6)
  expect_length(last, nsim - 5 * block_size)
  expect_identical(as.numeric(last), as.numeric(whole)[2001:2300])
})

test_that("c() pools other runs and refuses other designs, settings and repeated blocks", {
  first <- block_run(4, blocks = 1:2)
  pooled <- c(first, block_run(5, blocks = 1:2))
  expect_length(pooled, 1600L)
  expect_null(attr(pooled, "blocks"))
  expect_identical(attr(pooled, "fingerprint"), attr(first, "fingerprint"))
  set.seed(4)
  chunked <- simulate_max_rstudent(design, 500, threads = 1)
  other_run <- function(X = design, threads = 1, block_size = 400, blocks = NULL) {
    set.seed(4)
    simulate_max_rstudent(X, nsim, threads = threads, block_size = block_size, blocks = blocks)
  }
  # The forward search's samples, simulated or kept by a search, follow the
  # same rule.
  searched <- outlier_search(lm(stack.loss ~ ., stackloss), nsim = 40, nsamp = 30,
                             alpha = 0.1, threads = 1, progress = FALSE)$null.distribution
  searches <- simulate_search_null(lm(stack.loss ~ ., stackloss), nsim = 20, nsamp = 30,
                                   threads = 1, progress = FALSE)
  cases <- list(
    list(quote(c(first, first)), "hold block(s) 1:2 of the same run more than once"),
    list(quote(c(first, block_run(4, blocks = c(2, 5)))), "hold block(s) 2 of the same run"),
    list(quote(c(first, other_run(X = design[, 1:2]))),
         "simulated for different designs (n = 30, p = 3; n = 30, p = 2)"),
    list(quote(c(first, other_run(X = design * 2))), "simulated for different designs"),
    # The thread count changes no value: the same seed gives the same blocks.
    list(quote(c(first, other_run(threads = 2))), "hold block(s) 1:2 of the same run"),
    list(quote(c(first, other_run(block_size = 300, blocks = 1))),
         "hold the same replicates of one run (made from the same seed) more than once"),
    list(quote(c(first, chunked)), "hold the same replicates of one run"),
    list(quote(c(first, structure(chunked, stream_scheme = NULL))),
         "sample 2 was made by an earlier version of tarvenix"),
    list(quote(c(searches, structure(searched, stream_scheme = NULL))),
         "sample 2 was made by an earlier version of tarvenix"),
    list(quote(c(structure(searches, stream_scheme = 1L), searched, searches)),
         "sample 1 was made by an earlier version of tarvenix"),
    list(quote(c(first, as.numeric(first))), "only samples made by simulate_max_rstudent()")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("outlier_test() takes a sample made elsewhere for its fit, and only for it", {
  weighted <- lm(dist ~ speed, cars, weights = rep(1:2, 25))
  set.seed(6)
  simulated <- outlier_test(weighted, nsim = 1200, threads = 1, block_size = 500)
  set.seed(6)
  sample <- simulate_max_rstudent(weighted, nsim = 1200, threads = 1, block_size = 500)
  state <- random_state()
  handed_in <- outlier_test(weighted, null = sample)
  expect_identical(random_state(), state)
  expect_identical(handed_in$null.distribution, simulated$null.distribution)
  expect_identical(handed_in[c("p.value", "observations", "nsim")],
                   simulated[c("p.value", "observations", "nsim")])
  older <- outlier_test(weighted, null = structure(sample, stream_scheme = NULL))
  expect_identical(older[c("p.value", "observations", "nsim")],
                   simulated[c("p.value", "observations", "nsim")])
  cases <- list(
    list(lm(dist ~ speed, cars), "null was simulated for another design (n = 50, p = 2)"),
    list(lm(dist ~ speed + I(speed^2), cars, weights = rep(1:2, 25)),
         "than the fit's (n = 50, p = 3")
  )
  for (case in cases) {
    expect_error(outlier_test(case[[1]], null = sample), case[[2]], fixed = TRUE)
  }
  expect_error(outlier_test(weighted, null = as.numeric(sample)),
               "null must be a sample made by simulate_max_rstudent(), not a double vector",
               fixed = TRUE)
})

test_that("blocks and block_size are checked before any draw", {
  cases <- list(
    list(list(block_size = 0), "block_size must be a single whole number from 1"),
    list(list(block_size = 400, blocks = 7),
         paste("blocks must be distinct whole numbers from 1 to 6 (nsim = 2300 in blocks",
               "of 400 replicates), not 7.")),
    list(list(blocks = c(1, 1)), "not c(1, 1)"),
    list(list(blocks = 0.5), "not 0.5"),
    list(list(cluster = "futures"), "not the string \"futures\"."),
    list(list(cluster = future::plan()), "give cluster = \"future\" to run the blocks through it"),
    list(list(cluster = future::future(1, lazy = TRUE)), "set the plan with future::plan(...)")
  )
  set.seed(7)
  for (case in cases) {
    before <- random_state()
    arguments <- c(list(design, nsim, threads = 1), case[[1]])
    expect_error(do.call(simulate_max_rstudent, arguments), case[[2]], fixed = TRUE,
                 info = case[[2]])
    expect_identical(random_state(), before)
  }
})

test_that("a worker killed during a run: its blocks are named, rerun alone and joined", {
  whole <- block_run(8)
  doomed <- parallel::makePSOCKcluster(2)
  on.exit(close_cluster(doomed), add = TRUE)
  # Worker 2 quits while computing its second block, that is block 4.
  quit_at_second_block(doomed[2])
  set.seed(8)
  before <- random_state()
  error <- tryCatch(simulate_max_rstudent(design, nsim, threads = 1, block_size = block_size,
                                          cluster = doomed),
                    error = identity)
  expect_s3_class(error, "tarvenix_missing_blocks_error")
  expect_identical(error$missing, as.numeric(3:6))
  expect_match(conditionMessage(error), "blocks = 3:6", fixed = TRUE)
  expect_identical(random_state(), before)
  expect_identical(attr(error$partial, "blocks"), as.numeric(1:2))
  rerun <- simulate_max_rstudent(design, nsim, threads = 1, block_size = block_size,
                                 blocks = error$missing)
  joined <- c(rerun, error$partial)
  expect_identical(as.numeric(joined), as.numeric(whole))
  expect_identical(attributes(joined)[c("blocks", "origin")],
                   attributes(whole)[c("blocks", "origin")])
})

# A block engine whose call for the block of `size` replicates fails, once
# (marker file absent) or always.
failing_engine <- function(marker, always = FALSE, size = 300) {
  engine <- function(design, uniform, first, n, threads) {
    if (n == size && (always || !file.exists(marker))) {
      file.create(marker)
      stop("lost the node")
    }
    tarvenix:::engine_statistic(design, uniform, first, n, threads)
  }
  environment(engine) <- list2env(list(marker = marker, always = always, size = size),
                                  parent = baseenv())
  engine
}

test_that("a future run retries a failed future once, then names the missing blocks", {
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential), add = TRUE)
  run <- function(engine) {
    set.seed(9)
    tarvenix:::run_blocks(design, nsim, 1L, block_size, as.numeric(1:6), "future", engine,
                          stream_block = 1e6)
  }
  expected <- as.numeric(block_run(9))
  retried <- run(failing_engine(tempfile()))
  expect_identical(as.numeric(retried), expected)
  set.seed(9)
  before <- random_state()
  error <- tryCatch(run(failing_engine(tempfile(), always = TRUE)), error = identity)
  expect_s3_class(error, "tarvenix_missing_blocks_error")
  # Two futures of three blocks each; the second holds block 6, of 300.
  expect_identical(error$missing, as.numeric(4:6))
  expect_match(conditionMessage(error), "lost the node", fixed = TRUE)
  expect_identical(random_state(), before)
  expect_identical(as.numeric(error$partial), expected[1:1200])
})

test_that("progress goes through progressr to the standard error, never to the output", {
  skip_if_not_installed("progressr")
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential), add = TRUE)
  messages <- character(0)
  output <- capture.output(messages <- capture.output(
    invisible(block_run(10, cluster = "future", progress = TRUE)), type = "message"))
  expect_identical(output, character(0))
  expect_true(any(grepl("100%", messages, fixed = TRUE)))
  output <- capture.output(messages <- capture.output(
    invisible(block_run(10, cluster = "future", progress = FALSE)), type = "message"))
  expect_identical(c(output, messages), character(0))
})

test_that("the forward search's null searches run in blocks: block_size here equals a cluster", {
  set.seed(11)
  data <- data.frame(x = 1:20)
  data$y <- data$x + rnorm(20)
  fit <- lm(y ~ x, data)
  null_searches <- function(...) {
    set.seed(5)
    simulate_search_null(fit, nsim = 60, nsamp = 50, threads = 1, progress = FALSE, ...)
  }
  local <- null_searches(block_size = 25)
  workers <- parallel::makePSOCKcluster(2)
  on.exit(close_cluster(workers), add = TRUE)
  remote <- null_searches(block_size = 25, cluster = workers)
  expect_identical(as.numeric(remote), as.numeric(local))
  expect_identical(dim(remote), dim(local))
  # Blocks hold the chunked run's values.
  expect_identical(as.numeric(null_searches()), as.numeric(local))
  # The search draws its own start's seed first, then its null searches.
  set.seed(5)
  search <- outlier_search(fit, nsim = 60, nsamp = 50, threads = 1, block_size = 25,
                           progress = FALSE)
  set.seed(5)
  invisible(stats::runif(1))
  alone <- simulate_search_null(fit, nsim = 60, nsamp = 50, threads = 1, block_size = 25,
                                progress = FALSE)
  expect_identical(as.numeric(search$null.distribution), as.numeric(alone))
  set.seed(9)
  before <- random_state()
  expect_error(simulate_search_null(fit, nsim = 60, nsamp = 50, block_size = 0),
               class = "tarvenix_argument_error")
  expect_identical(random_state(), before)
})
