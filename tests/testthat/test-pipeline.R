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

# Byte counts near 1e16 beside an indicator, in bytes or in units of 1e16
# bytes: the same fit, whose column in bytes is far from the others' scale.
byte_counts_fit <- function(unit) {
  set.seed(2)
  bytes <- stats::runif(40, 1e16, 3e16)
  flag <- rep(0:1, 20)
  y <- 1 + bytes / 1e16 + flag + stats::rnorm(40)
  y[5] <- y[5] + 6
  bytes <- bytes / unit
  lm(y ~ bytes + flag)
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
  # Each fit beside the same fit with one column rescaled.
  cases <- c(lapply(c(1e-15, 1e6, 1e15, 1e16), function(scale) {
    list(label = sprintf("scale %g", scale), fit = scaled_fit(scale), reference = scaled_fit(1))
  }), list(list(label = "byte counts", fit = byte_counts_fit(1),
                reference = byte_counts_fit(1e16))))
  for (procedure in names(procedures)) {
    for (case in cases) {
      set.seed(1)
      reference <- procedures[[procedure]](case$reference)
      set.seed(1)
      value <- tryCatch(procedures[[procedure]](case$fit), error = identity)
      label <- paste(procedure, "at", case$label)
      expect_false(inherits(value, "error"), label = label)
      expect_equal(value, reference, tolerance = 1e-7, label = label)
    }
  }
})

test_that("progress bars go to the standard error, never into printed results", {
  f <- lm(dist ~ speed, data = cars)
  # Chunks hold whole stream blocks (1824 replicates of the statistic, 228
  # searches here), so each run has several.
  calls <- list(
    chunks = quote(simulate_max_rstudent(f, nsim = 6000, chunk_size = 100, threads = 1,
                                         progress = TRUE)),
    test = quote(outlier_test(f, nsim = 6000, chunk_size = 100, threads = 1,
                              progress = TRUE)),
    scan = quote(outlier_scan(f, max_outliers = 2, nsim = 6000, chunk_size = 100,
                              threads = 1, progress = TRUE)),
    search = quote(simulate_search_null(f, nsim = 500, nsamp = 10, chunk_size = 10,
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

test_that("the scan and the search state their own range of nsim", {
  f <- lm(dist ~ speed, data = cars)
  calls <- list(scan = function(nsim) outlier_scan(f, nsim = nsim),
                search = function(nsim) outlier_search(f, nsim = nsim),
                search_null = function(nsim) simulate_search_null(f, nsim = nsim))
  set.seed(3)
  for (name in names(calls)) {
    for (nsim in c(0, 2^31)) {
      before <- .Random.seed
      error <- tryCatch(calls[[name]](nsim), error = identity)
      label <- paste(name, "with nsim", nsim)
      expect_s3_class(error, "tarvenix_argument_error")
      expect_match(conditionMessage(error), "from 1 to 2147483647", fixed = TRUE, label = label)
      expect_identical(.Random.seed, before, label = label)
    }
  }
})

test_that("the scan and the search say what to lower when their result does not fit", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("ASAN_OPTIONS")) || nzchar(Sys.getenv("LD_PRELOAD")),
          "AddressSanitizer preloaded")
  scan <- "the 100,000,000 trajectories of the result (5 values each) need 3.7 Gb. Lower nsim or max_outliers"
  search <- "the 10,000,000 null searches of the result (47 values each) need 3.5 Gb. Lower nsim,"
  cases <- data.frame(
    call = c("outlier_scan(f, nsim = 1e8, threads = 1)",
             "outlier_scan(f, nsim = 1e8, threads = 1, block_size = 1e7)",
             "simulate_search_null(f, nsim = 1e7, nsamp = 10, threads = 1)",
             "outlier_search(f, nsim = 1e7, nsamp = 10, threads = 1)"),
    expected = c(scan, scan, search, search), stringsAsFactors = FALSE)
  # In a child whose address space is capped, each call in turn; R's
  # generator must be as it was after each refusal.
  run <- run_tarvenix_child(c(
    "library(tarvenix)",
    "f <- lm(dist ~ speed, data = cars)",
    "save_result(lapply(inputs, function(text) {",
    "  set.seed(1); before <- .Random.seed",
    "  e <- tryCatch({ eval(parse(text = text)); NULL }, error = identity)",
    "  list(class = class(e), message = conditionMessage(e),",
    "       seed_kept = identical(.Random.seed, before))",
    "}))"
  ), inputs = cases$call, unset = "OMP_THREAD_LIMIT", address_space_kb = 1500000L,
  timeout = 120)
  expect_identical(run$status, 0L, info = run$log)
  for (i in seq_len(nrow(cases))) {
    outcome <- run$result[[i]]
    expect_identical(outcome$class, c("tarvenix_memory_error", "tarvenix_error", "error",
                                      "condition"), info = cases$call[i])
    expect_match(outcome$message, paste("not enough memory:", cases$expected[i]),
                 fixed = TRUE, info = cases$call[i])
    expect_true(outcome$seed_kept, info = cases$call[i])
  }
})

test_that("no R-level function changes the calling thread's default OpenMP team size", {
  f <- lm(dist ~ speed, data = cars)
  default_team <- function() tarvenix:::tarvenix_openmp_state()[["max_threads"]]
  before <- default_team()
  expect_type(before, "integer")
  calls <- list(
    quote(simulate_max_rstudent(f, nsim = 300, threads = threads, chunk_size = 100)),
    quote(simulate_max_rstudent(f, nsim = 300, threads = threads, block_size = 100)),
    quote(outlier_test(f, nsim = 100, threads = threads)),
    quote(outlier_scan(f, max_outliers = 2, nsim = 100, threads = threads)),
    quote(outlier_scan(f, max_outliers = 2, nsim = 100, threads = threads,
                       calibration = "step")),
    quote(outlier_search(f, nsim = 20, nsamp = 10, threads = threads)),
    quote(simulate_search_null(f, nsim = 10, nsamp = 10, threads = threads)),
    quote(tarvenix_threads())
  )
  for (threads in 1:3) {
    for (call in calls) {
      suppressWarnings(eval(call))
      expect_identical(default_team(), before, info = paste(threads, deparse(call)))
    }
  }
})
