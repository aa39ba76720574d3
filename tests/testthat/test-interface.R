# simulate_max_rstudent(): argument checks, designs from lm fits, threads,
# chunking and the methods of its result.

design <- cbind(1, 1:25, ((1:25) - 13)^2 / 25)

# Runs code with the thread settings given (NULL = unset) and puts the old
# ones back.
with_thread_settings <- function(option, threads_env, limit_env, code) {
  names <- c("TARVENIX_THREADS", "OMP_THREAD_LIMIT")
  old_env <- Sys.getenv(names, unset = NA, names = TRUE)
  old_option <- options(tarvenix.threads = option)
  on.exit({
    options(old_option)
    for (name in names) {
      if (is.na(old_env[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(old_env[name]))
    }
  })
  for (setting in list(list("TARVENIX_THREADS", threads_env), list("OMP_THREAD_LIMIT", limit_env))) {
    if (is.null(setting[[2]])) {
      Sys.unsetenv(setting[[1]])
    } else {
      do.call(Sys.setenv, stats::setNames(list(setting[[2]]), setting[[1]]))
    }
  }
  force(code)
}

random_state <- function() get(".Random.seed", envir = globalenv())

# The default thread count of this machine when neither the option nor the
# variable asks: its cores, at most 2 under R CMD check.
machine_default_threads <- function() {
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  checked <- nzchar(limit) && !identical(tolower(limit), "false")
  if (checked) min(tx_machine_cores(), 2L) else tx_machine_cores()
}

test_that("invalid arguments are rejected with a clear message before any random draw", {
  sim <- function(...) simulate_max_rstudent(...)
  cases <- list(
    list(quote(sim(design, nsim = -1)), "nsim must be a single whole number from 0 to 4294967295, not -1."),
    list(quote(sim(design, nsim = 2^32)), "nsim must be a single whole number from 0 to 4294967295, not 4294967296."),
    list(quote(sim(design, nsim = 10.5)), "nsim must be a single whole number from 0 to 4294967295, not 10.5."),
    list(quote(sim(design, nsim = NA)), "nsim must be a single whole number from 0 to 4294967295, not NA."),
    list(quote(sim(design, nsim = Inf)), "nsim must be a single whole number from 0 to 4294967295, not Inf."),
    list(quote(sim(design, nsim = c(10, 20))), "not a double vector of length 2."),
    list(quote(sim(design, nsim = "100")), "not the string \"100\"."),
    list(quote(sim(design, nsim = TRUE)), "not a logical value."),
    list(quote(sim(design, nsim = 10, threads = 0)), "threads must be a single whole number from 1 to 1024, not 0."),
    list(quote(sim(design, nsim = 10, threads = 1025)), "threads must be a single whole number from 1 to 1024, not 1025."),
    list(quote(sim(design, nsim = 10, threads = 1.5)), "threads must be a single whole number from 1 to 1024, not 1.5."),
    list(quote(sim(design, nsim = 10, threads = NA_integer_)), "threads must be a single whole number from 1 to 1024, not NA."),
    list(quote(sim(design, nsim = 10, chunk_size = 0)), "chunk_size must be a single whole number from 1 to 4294967295, not 0."),
    list(quote(sim(design, nsim = 10, progress = NA)), "progress must be TRUE or FALSE, not NA."),
    list(quote(sim(design, nsim = 10, progress = "yes")), "progress must be TRUE or FALSE, not the string \"yes\"."),
    list(quote(sim(design, nsim = 10, cluster = 2)), "cluster must be NULL, a cluster made by the parallel package or the string \"future\", not 2."),
    list(quote(sim(as.data.frame(design), nsim = 10)), "x must be a numeric matrix or a fitted lm model, not a data frame; use model.matrix() to build the design."),
    list(quote(sim(as.vector(design), nsim = 10)), "x must be a numeric matrix or a fitted lm model, not a double vector."),
    list(quote(sim(matrix("1", 5, 1), nsim = 10)), "x must be a numeric matrix or a fitted lm model, not a character matrix."),
    list(quote(sim(design + 0i, nsim = 10)), "x must be a numeric matrix or a fitted lm model, not a complex matrix."),
    list(quote(sim(design[, 0], nsim = 10)), "x must have at least one column."),
    list(quote(sim(replace(design, c(3, 30), c(NA, Inf)), nsim = 10)), "x must contain finite values only; it has 2 NA, NaN or infinite values."),
    list(quote(sim(design[1:4, ], nsim = 10)), "x has 4 rows for 3 columns; at least p + 2 = 5 rows are needed"),
    list(quote(sim(glm(am ~ wt, binomial, mtcars), nsim = 10)), "x is a glm with the binomial family and logit link; the test is for linear models with normal errors"),
    list(quote(sim(lm(cbind(mpg, qsec) ~ wt, mtcars), nsim = 10)), "x must be a fit with a single response"),
    list(quote(sim(lm(mpg ~ wt + hp, mtcars[1:4, ]), nsim = 10)), "the model matrix of x has 4 rows for 3 columns")
  )
  set.seed(1)
  for (case in cases) {
    before <- random_state()
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
    expect_identical(random_state(), before)
  }
})

test_that("designs the engine rejects get a hint, keep the engine's message aside and draw nothing", {
  collinear <- cbind(design, design[, 2] - design[, 3])
  single <- cbind(design, replace(numeric(25), 7, 1))
  cases <- list(
    list(collinear, "the design is not of full column rank", "tarvenix_cpp: X is rank-deficient."),
    list(single, "an observation of the design has leverage 1",
         "tarvenix_cpp: leverage of at least one observation is ~1; studentized residuals are undefined.")
  )
  set.seed(2)
  for (case in cases) {
    for (nsim in c(0, 25000)) {
      before <- random_state()
      error <- tryCatch(simulate_max_rstudent(case[[1]], nsim = nsim, threads = 2),
                        error = identity)
      expect_s3_class(error, "tarvenix_design_error")
      expect_match(conditionMessage(error), case[[2]], fixed = TRUE)
      # The engine's internal name stays out of the message shown.
      expect_no_match(conditionMessage(error), "tarvenix_cpp", fixed = TRUE)
      expect_identical(error$engine_message, case[[3]])
      expect_identical(random_state(), before)
    }
  }
})

test_that("an lm fit gives its model matrix, weighted, without zero weights and aliased columns", {
  data <- data.frame(x = c(1:12, NA), z = c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9),
                     w = c(1, 4, 0, 2, 2, 1, 3, 1, 0.5, 2, 1, 1, 1))
  data$y <- with(data, 1 + x + z + sin(1:13))
  data$x2 <- 2 * data$x
  keep <- 1:12
  weighted <- (data$w > 0)[keep]
  X <- cbind(1, data$x, data$z)[keep, ]
  cases <- list(
    list(lm(y ~ x + z, data), X),
    list(lm(y ~ x + x2 + z, data), X),
    list(lm(y ~ x + z, data, weights = w), (X * sqrt(data$w[keep]))[weighted, ]),
    list(lm(y ~ x + z, data, na.action = na.exclude), X)
  )
  for (case in cases) {
    set.seed(3)
    from_fit <- simulate_max_rstudent(case[[1]], nsim = 300, threads = 2)
    set.seed(3)
    from_matrix <- simulate_max_rstudent(case[[2]], nsim = 300, threads = 2)
    expect_identical(from_fit, from_matrix)
    expect_identical(attr(from_fit, "n"), nrow(case[[2]]))
  }
  expect_identical(attr(from_fit, "p"), 3L)
})

test_that("integer and logical designs give the same sample as the double design", {
  integer_design <- cbind(1L, 1:12, c(0L, 1L))
  set.seed(4)
  as_double <- simulate_max_rstudent(integer_design * 1, nsim = 200, threads = 1)
  set.seed(4)
  expect_identical(simulate_max_rstudent(integer_design, nsim = 200, threads = 1), as_double)
  set.seed(4)
  logical_design <- cbind(TRUE, 1:12 > 0 & 1:12 < 7, c(FALSE, TRUE))
  expect_length(simulate_max_rstudent(logical_design, nsim = 200, threads = 1), 200L)
})

test_that("the default thread count follows the option, then the variable, then the cores", {
  # Capped by the team the OpenMP runtime would start here (CI limits it).
  granted <- function(k) tarvenix:::predictable_team(k)$team
  cases <- list(
    list(option = NULL, variable = NULL, expected = machine_default_threads()),
    list(option = 3, variable = "5", expected = 3L),
    list(option = NULL, variable = "5", expected = 5L),
    list(option = NULL, variable = "1024", expected = 1024L),
    list(option = 4L, variable = NULL, expected = 4L)
  )
  for (case in cases) {
    with_thread_settings(case$option, case$variable, NULL,
                         expect_identical(tarvenix_threads(), granted(case$expected),
                                          info = paste(deparse(case), collapse = "")))
  }
  errors <- list(
    list(0, NULL, "option tarvenix.threads must be a single whole number from 1 to 1024, not 0."),
    list("4", NULL, "option tarvenix.threads must be a single whole number from 1 to 1024, not the string \"4\"."),
    list(NULL, "many", "environment variable TARVENIX_THREADS must be a single whole number from 1 to 1024, not the string \"many\"."),
    list(NULL, "2.5", "environment variable TARVENIX_THREADS must be a single whole number from 1 to 1024, not 2.5.")
  )
  for (case in errors) {
    with_thread_settings(case[[1]], case[[2]], NULL,
                         expect_error(tarvenix_threads(), case[[3]], fixed = TRUE))
  }
})

test_that("the default thread count is capped by the thread limit the OpenMP runtime read", {
  skip_if_not(tx_runs_teams(), "calls run without OpenMP teams")
  # The runtime reads OMP_THREAD_LIMIT when the process starts, with its own
  # rules ("+1" is 1, a word is ignored); a later change does nothing.
  # The default is the machine's (the child has its cores and its
  # _R_CHECK_LIMIT_CORES_), then capped by the limit: `cap` is that limit,
  # Inf where the runtime has none.
  machine <- machine_default_threads()
  cases <- list(
    list(limit = "2", asked = c(2L, 2L), cap = 2),
    list(limit = "3", asked = c(3L, 3L), cap = 3),
    list(limit = "1", asked = c(1L, 1L), cap = 1),
    list(limit = "+1", asked = c(1L, 1L), cap = 1),
    list(limit = "junk", asked = c(4L, 8L), cap = Inf)
  )
  for (case in cases) {
    run <- run_tarvenix_child(c(
      "Sys.unsetenv('TARVENIX_THREADS')",
      "by_option <- { options(tarvenix.threads = 4L); tarvenix::tarvenix_threads() }",
      "options(tarvenix.threads = NULL)",
      "by_variable <- { Sys.setenv(TARVENIX_THREADS = '8'); tarvenix::tarvenix_threads() }",
      "Sys.unsetenv('TARVENIX_THREADS')",
      "Sys.setenv(OMP_THREAD_LIMIT = '1')",
      "by_default <- tarvenix::tarvenix_threads()",
      "save_result(c(by_option, by_variable, by_default))"
    ), env = paste0("OMP_THREAD_LIMIT=", case$limit))
    expect_identical(run$status, 0L, info = run$log)
    expected <- c(case$asked, as.integer(min(case$cap, machine)))
    expect_identical(run$result, expected, info = case$limit)
  }
})

test_that("a seed reproduces a run with any thread count; chunks are ranges of one engine run", {
  set.seed(6)
  whole <- tarvenix:::engine_statistic(design, stats::runif(1), 0, 9000, 1L)
  block <- attr(whole, "block_size")
  for (threads in 1:2) {
    set.seed(6)
    quiet <- simulate_max_rstudent(design, nsim = 9000, threads = threads,
                                   chunk_size = 1000, progress = FALSE)
    after_quiet <- stats::runif(1)
    set.seed(6)
    bar <- capture.output(shown <- simulate_max_rstudent(
      design, nsim = 9000, threads = threads, chunk_size = 1, progress = TRUE),
      type = "message")
    expect_identical(as.numeric(shown), as.numeric(quiet))
    expect_match(paste(bar, collapse = ""), "100%", fixed = TRUE)
    expect_identical(as.numeric(quiet), as.numeric(whole))
    expect_identical(attr(quiet, "stream_block"), block)
    # One uniform per run, whatever the chunks.
    set.seed(6)
    expect_identical(after_quiet, stats::runif(2)[2])
  }
  set.seed(6)
  one_chunk <- simulate_max_rstudent(design, nsim = 9000, threads = 2, chunk_size = 1e6)
  expect_identical(as.numeric(one_chunk), as.numeric(whole))
})

test_that("the result records how it was made and behaves like a numeric vector", {
  set.seed(7)
  sim <- simulate_max_rstudent(design, nsim = 1500, threads = 2, chunk_size = 600)
  expect_s3_class(sim, "max_rstudent_sim")
  expect_type(sim, "double")
  expect_identical(attributes(sim)[c("n", "p", "nsim", "threads", "chunk_size", "workers")],
                   list(n = 25L, p = 3L, nsim = 1500, threads = 2L, chunk_size = 600,
                        workers = 0L))
  expect_false(inherits(sim[1:3], "max_rstudent_sim"))
  # Each replicate is a largest |t| of 25 residuals: positive and finite.
  expect_true(all(is.finite(sim) & sim > 0))
  set.seed(7)
  empty <- simulate_max_rstudent(design, nsim = 0, threads = 2)
  expect_length(empty, 0L)
  expect_identical(attr(empty, "nsim"), 0)
  expect_output(print(empty), "0 replicates")
  expect_true(all(is.na(summary(empty)$table$simulated)))
})

test_that("print, summary, quantile and plot describe the sample", {
  set.seed(8)
  sim <- simulate_max_rstudent(design, nsim = 4000, threads = 2, chunk_size = 2500)
  printed <- capture.output(returned <- withVisible(print(sim)))
  expect_false(returned$visible)
  expect_identical(returned$value, sim)
  expect_match(printed, "4,000 replicates", fixed = TRUE, all = FALSE)
  expect_match(printed, sprintf("n = 25, p = 3; stream blocks of %s replicates, run locally",
                                format(attr(sim, "stream_block"), big.mark = ",")),
               fixed = TRUE, all = FALSE)
  # The threads and chunks that scheduled the run are not shown: they change
  # no value.
  set.seed(8)
  expect_identical(capture.output(print(simulate_max_rstudent(design, nsim = 4000,
                                                              threads = 1))), printed)

  values <- as.numeric(sim)
  expect_identical(quantile(sim, c(0.1, 0.9)), stats::quantile(values, c(0.1, 0.9)))
  expect_true(quantile(sim, 0.5, type = 1) %in% values)
  expect_identical(names(quantile(sim)), c("0%", "25%", "50%", "75%", "100%"))

  table <- summary(sim, alpha = c(0.2, 0.05))$table
  expect_identical(table$alpha, c(0.2, 0.05))
  expect_equal(table$bonferroni, stats::qt(1 - c(0.2, 0.05) / 50, 21))
  expect_equal(table$simulated, unname(stats::quantile(values, c(0.8, 0.95))))
  # The Bonferroni bound is an upper bound of the exact critical value.
  expect_true(all(table$simulated < table$bonferroni + 0.05))
  expect_output(print(summary(sim)), "alpha simulated bonferroni", fixed = TRUE)
  expect_error(summary(sim, alpha = 1), "alpha must be numbers strictly between 0 and 1, not 1.",
               fixed = TRUE)

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(withVisible(plot(sim, alpha = 0.01)), list(value = sim, visible = FALSE))
  expect_error(plot(sim, alpha = c(0.1, 0.05)),
               "alpha must be a single number strictly between 0 and 1, not a double vector of length 2.", fixed = TRUE)
  expect_error(plot(structure(values[1], n = 25L, p = 3L, class = "max_rstudent_sim")),
               "at least 2 replicates are needed for a plot.", fixed = TRUE)
})

test_that("Ctrl-C stops a long run between chunks and leaves R usable", {
  # Sends a child SIGINT: not on CRAN's machines.
  skip_on_cran()
  skip_on_os("windows")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  pid_file <- file.path(dir, "pid")
  out_file <- file.path(dir, "out")
  script <- file.path(dir, "run.R")
  # Uninterrupted, the run would take several minutes.
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tarvenix)",
    "X <- cbind(1, 1:2000, sin(1:2000))",
    "result <- tryCatch({",
    sprintf("  writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    "  simulate_max_rstudent(X, nsim = 4e6, threads = 1, chunk_size = 1000, progress = FALSE)",
    "}, interrupt = function(e) 'interrupted')",
    "cat(if (identical(result, 'interrupted')) 'interrupted' else 'finished', '\\n')",
    "cat('after:', length(simulate_max_rstudent(X, nsim = 5, threads = 1)), '\\n')"
  ), script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          stdout = out_file, stderr = out_file, wait = FALSE)
  wait_for <- function(done, seconds) {
    deadline <- Sys.time() + seconds
    while (!done() && Sys.time() < deadline) Sys.sleep(0.1)
    done()
  }
  expect_true(wait_for(function() file.exists(pid_file) && length(readLines(pid_file)) == 1L, 60))
  pid <- as.integer(readLines(pid_file))
  Sys.sleep(1)
  tools::pskill(pid, tools::SIGINT)
  finished <- wait_for(function() any(grepl("after:", readLines(out_file))), 60)
  if (!finished) tools::pskill(pid, tools::SIGKILL)
  output <- readLines(out_file)
  expect_true(finished, info = paste(output, collapse = "\n"))
  # R may print an empty line on stderr when it takes up the interrupt.
  expect_identical(setdiff(trimws(output), ""), c("interrupted", "after: 5"))
})

test_that("a time limit running out inside a run is an error, not an interrupt", {
  # R's interrupt check inside the run raises the time limit; as an
  # interrupt it would end a script that guards the call with tryCatch().
  X <- cbind(1, 1:2000, sin(1:2000))
  for (threads in 1:2) {
    set.seed(8)
    before <- .Random.seed
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    outcome <- tryCatch(
      simulate_max_rstudent(X, nsim = 4e6, threads = threads, chunk_size = 4e6,
                            progress = FALSE),
      error = function(e) e, interrupt = function(e) "interrupted")
    setTimeLimit()
    expect_s3_class(outcome, "error")
    expect_match(conditionMessage(outcome), "time limit", info = paste(threads, "threads"))
    expect_identical(.Random.seed, before)
  }
})
