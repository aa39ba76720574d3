# The replicate pipeline that every procedure goes through: one design
# preparation, one memory rule, one progress channel.

scaled_fit <- function(scale) {
  set.seed(5)
  n <- 30
  x <- rnorm(n)
  y <- 1 + x + rnorm(n)
  y[3] <- y[3] + 8
  xs <- x * scale
  lm(y ~ xs)
}

procedures <- list(
  test = function(f) outlier_test(f, nsim = 200, threads = 1)$p.value,
  scan = function(f) outlier_scan(f, max_outliers = 2, nsim = 200, threads = 1)$steps$p.value,
  search = function(f) {
    search <- outlier_search(f, nsim = 40, nsamp = 30, threads = 1)
    c(search$p.value, search$trajectory$r_min)
  }
)

test_that("every procedure accepts a design at any column scale, with the same result", {
  for (procedure in names(procedures)) {
    set.seed(1)
    reference <- procedures[[procedure]](scaled_fit(1))
    for (scale in c(1e-15, 1e6, 1e15, 1e16)) {
      set.seed(1)
      value <- tryCatch(procedures[[procedure]](scaled_fit(scale)), error = identity)
      label <- sprintf("%s at scale %g", procedure, scale)
      expect_false(inherits(value, "error"), label = label)
      expect_equal(value, reference, tolerance = 1e-7, label = label)
    }
  }
})

test_that("progress bars go to the standard error, never into printed results", {
  f <- lm(dist ~ speed, data = cars)
  calls <- list(
    chunks = quote(simulate_max_rstudent(f, nsim = 300, chunk_size = 100, threads = 1,
                                         progress = TRUE)),
    test = quote(outlier_test(f, nsim = 300, chunk_size = 100, threads = 1,
                              progress = TRUE)),
    scan = quote(outlier_scan(f, max_outliers = 2, nsim = 300, chunk_size = 100,
                              threads = 1, progress = TRUE)),
    search = quote(simulate_search_null(f, nsim = 30, nsamp = 10, chunk_size = 10,
                                        threads = 1, progress = TRUE))
  )
  for (name in names(calls)) {
    stderr_lines <- character(0)
    stdout_lines <- capture.output(
      stderr_lines <- capture.output(invisible(eval(calls[[name]])), type = "message"))
    expect_identical(stdout_lines, character(0), label = name)
    expect_true(any(grepl("100%", stderr_lines, fixed = TRUE)), label = name)
  }
})

test_that("the whole scan states its own range of nsim", {
  f <- lm(dist ~ speed, data = cars)
  for (nsim in c(0, 2^31)) {
    error <- tryCatch(outlier_scan(f, nsim = nsim), error = identity)
    expect_s3_class(error, "tarvenix_argument_error")
    expect_match(conditionMessage(error), "from 1 to 2147483647", fixed = TRUE)
  }
})

test_that("the scan and the search say what to lower when their result does not fit", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")) || nzchar(Sys.getenv("LD_PRELOAD")),
          "AddressSanitizer preloaded")
  run <- run_tarvenix_child(c(
    "library(tarvenix)",
    "f <- lm(dist ~ speed, data = cars)",
    "caught <- function(expr) tryCatch({ expr; NULL }, error = identity)",
    "pick <- function(e) list(class = class(e), message = conditionMessage(e))",
    "set.seed(1)",
    "cases <- list(",
    "  scan = caught(outlier_scan(f, nsim = 1e8, threads = 1)),",
    "  scan_blocks = caught(outlier_scan(f, nsim = 1e8, threads = 1, block_size = 1e7)),",
    "  search_null = caught(simulate_search_null(f, nsim = 1e7, nsamp = 10, threads = 1)),",
    "  search = caught(outlier_search(f, nsim = 1e7, nsamp = 10, threads = 1)))",
    "seed_kept <- identical(.Random.seed, {set.seed(1); .Random.seed})",
    "save_result(list(cases = lapply(cases, pick), seed_kept = seed_kept))"
  ), unset = "OMP_THREAD_LIMIT", address_space_kb = 1500000L, timeout = 120)
  expect_identical(run$status, 0L, info = run$log)
  memory_class <- c("tarvenix_memory_error", "tarvenix_error", "error", "condition")
  expected <- list(
    scan = "the 100,000,000 trajectories of the result (5 values each) need 3.7 Gb. Lower nsim or max_outliers",
    scan_blocks = "the 100,000,000 trajectories of the result (5 values each) need 3.7 Gb. Lower nsim or max_outliers",
    search_null = "the 10,000,000 null searches of the result (47 values each) need 3.5 Gb. Lower nsim,",
    search = "the 10,000,000 null searches of the result (47 values each) need 3.5 Gb. Lower nsim,")
  for (case in names(expected)) {
    expect_identical(run$result$cases[[case]]$class, memory_class, info = case)
    expect_match(run$result$cases[[case]]$message,
                 paste("not enough memory:", expected[[case]]), fixed = TRUE, info = case)
  }
  expect_true(run$result$seed_kept)
})
