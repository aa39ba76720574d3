# The engine's internal entries as R's layer meets them: values with the team
# that ran, failures returned as data, uniforms turned into the seeds the
# registered routine draws, OpenMP settings left alone, and R conditions and
# interrupts during a run or the zero-fill of its result.

engine <- function(name) getFromNamespace(name, "tarvenix")

test_that("the entries give one run's values whatever the team and the cut into ranges", {
  X <- cbind(1, 1:40, sin(1:40))
  set.seed(5)
  u <- runif(1)
  set.seed(5)
  registered <- engine("tarvenix_cpp")(X, 301, 1L)
  whole <- engine("engine_statistic")(X, u, 0, 3000, 1L)
  block <- attr(whole, "block_size")
  # Stream block 0 draws from the stream of the registered routine's member 0
  # seeded by the same uniform.
  expect_gt(block, 301)
  expect_lt(block, 3000)
  expect_identical(as.numeric(whole)[1:301], registered)
  cuts <- list(c(0, 3000), c(0, 7, 1000, 2999, 3000), c(0, block, 3000))
  for (threads in 1:3) {
    for (cut in cuts) {
      info <- paste(threads, "threads, cut", paste(cut, collapse = " "))
      pieces <- lapply(seq_len(length(cut) - 1L), function(k) {
        engine("engine_statistic")(X, u, cut[k], cut[k + 1L] - cut[k], threads)
      })
      expect_identical(unlist(lapply(pieces, as.numeric)), as.numeric(whole), info = info)
      expect_identical(attr(pieces[[1L]], "team"), tx_granted_team(threads), info = info)
      expect_identical(attr(pieces[[1L]], "block_size"), block, info = info)
    }
    scan <- engine("engine_scan")(X, u, 1000, 301, threads, 3L)
    expect_identical(dim(scan), c(301L, 3L))
    expect_identical(scan[, 1], as.numeric(whole)[1001:1301])
    expect_identical(attr(scan, "team"), tx_granted_team(threads))
    null <- engine("engine_search_null")(X, u, 0, 4, threads, 50, 0L)
    expect_identical(dim(null), c(4L, 40L - 3L - 1L))
    expect_identical(attr(null, "team"), tx_granted_team(threads))
    expect_identical(rbind(engine("engine_search_null")(X, u, 0, 1, 1L, 50, 0L),
                           engine("engine_search_null")(X, u, 1, 3, threads, 50, 0L)),
                     null[, ], info = paste(threads, "threads"))
    joint <- engine("engine_joint_null")(X, u, 0, 4, threads, 2L, 50, 0L)
    expect_identical(dim(joint), c(4L, 2L + 40L - 3L - 1L))
    expect_identical(attr(joint, "team"), tx_granted_team(threads))
    expect_identical(rbind(engine("engine_joint_null")(X, u, 0, 1, 1L, 2L, 50, 0L),
                           engine("engine_joint_null")(X, u, 1, 3, threads, 2L, 50, 0L)),
                     joint[, ], info = paste(threads, "threads"))
  }
})

test_that("engine failures come back as data of their kind", {
  X <- cbind(1, 1:12, sin(1:12))
  y <- c(2.1, 3.9, 6.2, 7.8, 10.1, 12.2, 13.8, 25, 18.1, 20.3, 21.7, 24.4)
  spike <- cbind(1, c(0, 0, 5, rep(0, 9)))
  # Indicators of rows 1 and 2: every elemental subset of 3 rows drawn from
  # the other 10 is singular.
  rare <- cbind(1, seq_len(12) == 1, seq_len(12) == 2)
  u <- 0.25
  cases <- list(
    rank_deficient = list("engine_statistic", list(cbind(1, 1:12, 2 * (1:12)), u, 0, 5, 2L)),
    leverage_one = list("engine_scan", list(spike, u, 0, 5, 2L, 2L)),
    rank_deficient = list("engine_search_null", list(cbind(1, 1:12, 1:12), u, 0, 5, 2L, 50, 0L)),
    singular_start = list("engine_search_data", list(rare, y, 0.5, 3, 0L, integer())),
    invalid = list("engine_statistic", list(X, c(0.5, 0.2), 0, 5, 1L)),
    invalid = list("engine_statistic", list(X, 1, 0, 5, 1L)),
    invalid = list("engine_statistic", list(X, NA_real_, 0, 5, 1L)),
    invalid = list("engine_statistic", list(X, 1L, 0, 5, 1L)),
    invalid = list("engine_statistic", list(X, u, -1, 5, 1L)),
    invalid = list("engine_statistic", list(X, u, 0.5, 5, 1L)),
    invalid = list("engine_statistic", list(X, u, 4294967290, 6, 1L)),
    invalid = list("engine_statistic", list(X, u, 0, 5, 0L)),
    invalid = list("engine_statistic", list(X, u, 0, 5, 1025L)),
    invalid = list("engine_scan", list(X, u, 0, 5, 1L, 9L)),
    invalid = list("engine_search_null", list(X[1:4, ], u, 0, 5, 1L, 50, 0L)),
    invalid = list("engine_search_null", list(X, u, 0, 5, 1L, 0, 0L)),
    invalid = list("engine_joint_null", list(X, u, 0, 5, 1L, 9L, 50, 0L)),
    invalid = list("engine_joint_null", list(X, u, 0, 5, 1L, 2L, 50, 2L)),
    rank_deficient = list("engine_joint_null", list(cbind(1, 1:12, 1:12), u, 0, 5, 2L, 2L, 50, 0L)),
    invalid = list("engine_search_data", list(X, y, c(0.1, 0.2), 50, 0L, integer())),
    invalid = list("engine_search_data", list(X, replace(y, 3, NaN), 0.1, 50, 0L, integer())),
    invalid = list("engine_search_data", list(X, y, 0.1, 50, 2L, integer())),
    invalid = list("engine_search_data", list(X, y, 0.1, 50, 0L, c(1L, 1L, 2L))),
    other = list("engine_statistic", list(matrix(0, 0, 2), u, 0, 5, 1L))
  )
  set.seed(3)
  before <- .Random.seed
  for (i in seq_along(cases)) {
    kind <- names(cases)[i]
    info <- paste(i, kind, cases[[i]][[1]])
    failure <- do.call(engine(cases[[i]][[1]]), cases[[i]][[2]])
    expect_s3_class(failure, "tarvenix_engine_failure")
    expect_identical(names(failure), c("kind", "team", "bytes", "reason", "detail"), info = info)
    expect_identical(failure$kind, kind, info = info)
    expect_true(is.character(failure$detail) && nzchar(failure$detail), info = info)
    # The engine's own message as the registered routine words it; the glue's
    # invariants without the routine's name.
    expect_identical(startsWith(failure$detail, "tarvenix_cpp: "),
                     kind %in% c("rank_deficient", "leverage_one"), info = info)
  }
  expect_identical(engine("engine_statistic")(cbind(1, 1:12, 2 * (1:12)), u, 0, 5, 1L)$detail,
                   "tarvenix_cpp: X is rank-deficient.")
  expect_identical(.Random.seed, before)
})

test_that("the entries leave the calling thread's OpenMP settings as found", {
  skip_if_not(tx_runs_teams(), "calls run without OpenMP teams")
  X <- cbind(1, 1:400, cos(1:400))
  state <- engine("tarvenix_openmp_state")
  found <- state()[["max_threads"]]
  other <- if (found == 3L) 2L else 3L
  u <- runif(1)
  calls <- list(
    function() engine("engine_statistic")(X, u, 0, 20000, other),
    function() engine("engine_scan")(X, u, 0, 20000, other, 2L),
    function() engine("engine_search_null")(X[1:40, ], u, 0, 20, other, 50, 0L))
  for (i in seq_along(calls)) {
    calls[[i]]()
    expect_identical(state()[["max_threads"]], found, info = i)
  }
  # The registered routine's contract: the default team size it ran with.
  engine("tarvenix_cpp")(X, 2000, other)
  expect_identical(state()[["max_threads"]], other)
})

test_that("the team rule is the engine's: the team of a request and what lowers it", {
  team <- engine("engine_team")
  expect_identical(team(1L), list(team = 1L, limit = NA_character_))
  expect_identical(team(2L)$team, tx_granted_team(2L))
})

test_that("a time limit during a run is R's own condition, caught and not printed", {
  skip_on_cran()
  run <- run_tarvenix_child(c(
    "library(tarvenix)",
    "X <- cbind(1, 1:2000, sin(1:2000))",
    "limited <- function(expr) {",
    "  setTimeLimit(elapsed = 0.5, transient = TRUE)",
    "  on.exit(setTimeLimit())",
    "  tryCatch({ expr; 'finished' }, error = identity)",
    "}",
    "pick <- function(e) list(class = class(e), message = conditionMessage(e))",
    "cat('start\\n')",
    "failures <- list(",
    "  simulate = limited(simulate_max_rstudent(X, 4e6, chunk_size = 4e6, threads = 2)),",
    "  registered = limited(tarvenix:::tarvenix_cpp(X, 4e6, 2)))",
    "cat('end\\n')",
    "save_result(lapply(failures, pick))"
  ), timeout = 120)
  expect_identical(run$status, 0L, info = run$log)
  for (case in c("simulate", "registered")) {
    expect_true("error" %in% run$result[[case]]$class, info = case)
    expect_identical(run$result[[case]]$message, "reached elapsed time limit", info = case)
  }
  # Nothing between the two marks: R printed no error of its own.
  expect_identical(strsplit(run$log, "\n")[[1]], c("start", "end"))
})

test_that("Ctrl-C during the zero-fill of a huge result stops it there", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE),
          "AddressSanitizer preloaded")
  # 2.4 GB of result on a tiny design: writing its zeros takes seconds, and
  # the interrupt comes 0.3 s in. Before, the zeros were all written (the
  # process's peak memory was the whole result) and only the run noticed it.
  nsim <- 3e8
  run <- run_tarvenix_child(c(
    "library(tarvenix)",
    "X <- cbind(1, 1:10)",
    "peak <- function() {",
    "  line <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(gsub('[^0-9]', '', line)) * 1024",
    "}",
    "outcome <- tryCatch({",
    "  # Inside the handler: on a busy machine the signal may come early.",
    "  system(sprintf('(sleep 0.3; kill -INT %d)', Sys.getpid()), wait = FALSE)",
    sprintf("  simulate_max_rstudent(X, %.0f, chunk_size = %.0f, threads = 1)", nsim, nsim),
    "  'finished'",
    "}, interrupt = function(e) 'interrupted')",
    "save_result(list(outcome = outcome, peak = peak()))"
  ), interactive = TRUE, timeout = 300)
  expect_identical(run$status, 0L, info = run$log)
  expect_identical(run$result$outcome, "interrupted")
  expect_lt(run$result$peak, 0.6 * 8 * nsim)
})
