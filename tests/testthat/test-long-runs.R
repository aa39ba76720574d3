# Long runs: an interrupt during a single chunk, and memory that runs out for
# the threads' work buffers or the result. Each case runs in a child R process.

test_that("Ctrl-C stops a single-chunk run, keeps the random state and leaves nothing pending", {
  # Sends the process SIGINT: not on CRAN's machines.
  skip_on_cran()
  skip_on_os("windows")
  # One chunk of 30000 replicates of 1e5 observations takes 13 s or more;
  # the child interrupts itself 2 s in, after the work before the run (0.8 s
  # for outlier_test()'s residuals under the sanitizers). Before, the run went
  # to its end and the interrupt then stopped whatever came next.
  calls <- sprintf(c("simulate_max_rstudent(X, %s, threads = 1)",
                     "simulate_max_rstudent(X, %s, threads = 2)",
                     "outlier_test(fit, %s, threads = 2)"),
                   "30000, chunk_size = 30000")
  for (call in calls) {
    run <- run_tarvenix_child(c(
      "library(tarvenix)",
      "set.seed(1)",
      "n <- 1e5",
      "d <- data.frame(x = rnorm(n)); d$y <- d$x + rnorm(n)",
      "fit <- lm(y ~ x, d)",
      "X <- cbind(1, d$x)",
      "before <- .Random.seed",
      "# In parentheses: system() runs the whole command in the background.",
      "system(sprintf('(sleep 2; kill -INT %d)', Sys.getpid()), wait = FALSE)",
      "first <- tryCatch({",
      sprintf("  %s; 'finished'", call),
      "}, interrupt = function(e) 'interrupted')",
      "rng_kept <- identical(.Random.seed, before)",
      "# A pending interrupt would stop this loop of R code or the next call.",
      "later <- tryCatch({",
      "  for (i in 1:3e5) sqrt(i)",
      "  set.seed(2)",
      "  a <- simulate_max_rstudent(X[1:500, ], 200, threads = 2)",
      "  set.seed(2)",
      "  b <- simulate_max_rstudent(X[1:500, ], 200, threads = 2)",
      "  identical(a, b) && length(a) == 200",
      "}, interrupt = function(e) 'interrupted later')",
      "save_result(list(first = first, rng_kept = rng_kept, later = later))"
    ), interactive = TRUE, timeout = 240)
    expect_identical(run$status, 0L, info = run$log)
    expect_identical(run$result$first, "interrupted", info = call)
    expect_true(run$result$rng_kept, info = call)
    expect_identical(run$result$later, TRUE, info = call)
  }
})

test_that("memory that runs out is one explained error for the buffers and the result", {
  # Caps the address space and asks for a team of 64: not on CRAN's machines.
  skip_on_cran()
  skip_on_os("windows")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE),
          "AddressSanitizer preloaded")
  skip_if_not(tx_runs_teams(), "calls run without OpenMP teams")
  # 64 threads need 73 MiB of work buffers each for 3e5 observations, far
  # beyond a 2 GB address space; the result of 1e9 replicates needs 7.5 GiB.
  run <- run_tarvenix_child(c(
    "library(tarvenix)",
    "set.seed(1)",
    "X <- cbind(1, rnorm(3e5))",
    "caught <- function(expr) tryCatch({ expr; NULL }, error = identity)",
    "buffers <- caught(simulate_max_rstudent(X, 1000, threads = 64))",
    "result <- caught(simulate_max_rstudent(X, 1e9, threads = 1))",
    "chunks <- caught(simulate_max_rstudent(X, 1e9, threads = 1, chunk_size = 10))",
    "after <- length(simulate_max_rstudent(X[1:100, ], 10, threads = 2))",
    "pick <- function(e) list(class = class(e), message = conditionMessage(e))",
    "save_result(list(buffers = pick(buffers), result = pick(result),",
    "                 chunks = pick(chunks), after = after))"
  ), unset = "OMP_THREAD_LIMIT", address_space_kb = 2000000L, timeout = 120)
  expect_identical(run$status, 0L, info = run$log)
  memory_class <- c("tarvenix_memory_error", "tarvenix_error", "error", "condition")
  expect_identical(run$result$buffers$class, memory_class)
  expect_match(run$result$buffers$message, paste0(
    "^not enough memory: the work buffers of 64 threads \\(73.[0-9] Mb each\\) need ",
    "4.[0-9] Gb\\. Ask for fewer threads"))
  for (case in c("result", "chunks")) {
    expect_identical(run$result[[case]]$class, memory_class, info = case)
    expect_identical(run$result[[case]]$message, paste(
      "not enough memory: the 1,000,000,000 replicates of the result need 7.5 Gb.",
      "Lower nsim, or raise the memory R may use."), info = case)
  }
  expect_identical(run$result$after, 10L)
})
