# How calls meet the OpenMP runtime: thread pools inherited through fork, the
# system refusing threads, teams smaller than asked for. Each case runs in a
# child process, since the failure modes are hangs and exits, and the
# runtime reads its settings once, when the process starts.

runtime_design <- cbind(1, 1:7, cos(1:7))

test_that("a child forked after another package used OpenMP runs its team and matches the parent", {
  skip_if_not_installed("data.table")
  skip_if_not(tx_runs_teams(), "calls run without OpenMP teams")
  # data.table fills the OpenMP thread pool of R's thread before tarvenix is
  # loaded, so no handler of tarvenix sees the fork; a child that reuses the
  # pool waits forever for threads that were not copied.
  run <- run_tarvenix_child(c(
    "library(data.table)",
    "setDTthreads(2)",
    "dt <- data.table(x = runif(5e6))",
    "setkey(dt, x)",
    "stopifnot(!'tarvenix' %in% loadedNamespaces())",
    "# One forked child at a time, so that at most two threads run at once.",
    "children <- lapply(1:2, function(i) parallel::mccollect(parallel::mcparallel({",
    "  set.seed(1)",
    "  values <- tarvenix:::engine_statistic(inputs$X, runif(1), 0, 5000, 2L)",
    "  list(values = as.numeric(values), team = attr(values, 'team'),",
    "       state = tarvenix:::tarvenix_openmp_state())",
    "}))[[1]])",
    "set.seed(1)",
    "parent <- as.numeric(tarvenix:::engine_statistic(inputs$X, runif(1), 0, 5000, 2L))",
    "save_result(list(parent = parent, children = children))"
  ), inputs = list(X = runtime_design), timeout = 90)
  expect_identical(run$status, 0L, info = run$log)
  expect_length(run$result$children, 2L)
  for (child in run$result$children) {
    expect_identical(child$values, run$result$parent)
    expect_identical(child$team, tx_granted_team(2L))
    expect_identical(child$state[["fresh_master"]], 1L)
  }
})

test_that("threads the system refuses are an R error before the team starts, and R goes on", {
  # Caps the address space and asks for a team of 64: not on CRAN's machines.
  skip_on_cran()
  skip_if_not(tx_runs_teams(), "calls run without OpenMP teams")
  skip_if_not(file.exists("/proc/self/status"), "needs /proc to size the limit")
  # AddressSanitizer reserves its shadow memory in the address space; a limit
  # on the address space then says nothing about threads.
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE),
          "AddressSanitizer preloaded")
  # The limit leaves room for R, the package and a few threads but not for
  # 63 more thread stacks, whatever the default stack size. The design is large
  # enough for a run of 10000 replicates to need its team; a run of 10 does
  # its little work on R's thread and needs no new thread.
  set.seed(8)
  X <- cbind(1, matrix(rnorm(2000 * 9), 2000))
  baseline <- run_tarvenix_child(c(
    "invisible(tarvenix:::tarvenix_cpp(inputs$X, 1000, 2))",
    "status <- readLines('/proc/self/status')",
    "save_result(as.numeric(gsub('[^0-9]', '', grep('^VmPeak', status, value = TRUE))))"
  ), inputs = list(X = X), unset = "OMP_THREAD_LIMIT")
  expect_identical(baseline$status, 0L, info = baseline$log)
  run <- run_tarvenix_child(c(
    "set.seed(3)",
    "before <- .Random.seed",
    "error <- tryCatch({",
    "  tarvenix::simulate_max_rstudent(inputs$X, 10000, threads = 64); NULL",
    "}, error = identity)",
    "save_result(list(class = class(error), message = conditionMessage(error),",
    "                 engine_message = error$engine_message,",
    "                 rng_kept = identical(before, .Random.seed),",
    "                 small = length(tarvenix::simulate_max_rstudent(inputs$X, 10,",
    "                                                                threads = 64)),",
    "                 after = length(tarvenix::simulate_max_rstudent(inputs$X, 1000,",
    "                                                                threads = 1))))"
  ), inputs = list(X = X), unset = "OMP_THREAD_LIMIT",
     address_space_kb = baseline$result + 40000)
  expect_identical(run$status, 0L, info = run$log)
  expect_identical(run$result$class,
                   c("tarvenix_thread_error", "tarvenix_error", "error", "condition"))
  expect_match(run$result$message,
               "^cannot run 64 threads: the system refused to create more threads \\(.+\\)\\.")
  expect_no_match(run$result$message, "tarvenix_cpp", fixed = TRUE)
  expect_match(run$result$engine_message,
               "^tarvenix_cpp: cannot start a team of 64 threads: the system refused")
  expect_true(run$result$rng_kept)
  expect_identical(run$result$small, 10L)
  expect_identical(run$result$after, 1000L)
})

test_that("the recorded thread count is the team that ran, with a warning when it is capped", {
  skip_if_not(tx_runs_teams(), "calls run without OpenMP teams")
  # The OpenMP runtime reads these settings when the process starts; each
  # makes a request for 2 (or more) threads run a smaller team.
  cases <- list(
    list(env = "OMP_THREAD_LIMIT=1", threads = 2L, team = 1L,
         warning = "threads = 2 is above OMP_THREAD_LIMIT = 1; using 1 thread."),
    list(env = "OMP_THREAD_LIMIT=+1", threads = 2L, team = 1L,
         warning = "threads = 2 is above OMP_THREAD_LIMIT = 1; using 1 thread."),
    list(env = "OMP_MAX_ACTIVE_LEVELS=0", threads = 2L, team = 1L,
         warning = paste("threads = 2 cannot run in parallel: the OpenMP runtime allows",
                         "no active parallel region (OMP_MAX_ACTIVE_LEVELS = 0); using 1 thread.")),
    # More threads than processors (the child sees one): the dynamic
    # adjustment always trims, which changes no value and needs no warning.
    list(env = "OMP_DYNAMIC=true", threads = 2L, team = NA, one_cpu = TRUE)
  )
  for (case in cases) {
    run <- run_tarvenix_child(c(
      "set.seed(9)",
      "warnings <- character()",
      "sim <- withCallingHandlers(",
      "  tarvenix::simulate_max_rstudent(inputs$X, 12, threads = inputs$threads),",
      "  warning = function(w) {",
      "    warnings <<- c(warnings, conditionMessage(w))",
      "    invokeRestart('muffleWarning')",
      "  })",
      "set.seed(9)",
      "single <- tarvenix::simulate_max_rstudent(inputs$X, 12, threads = 1)",
      "save_result(list(sim = sim, single = single, warnings = warnings))"
    ), inputs = list(X = runtime_design, threads = case$threads),
       env = case$env, unset = "OMP_THREAD_LIMIT", one_cpu = isTRUE(case$one_cpu))
    expect_identical(run$status, 0L, info = run$log)
    sim <- run$result$sim
    recorded <- attr(sim, "threads")
    expect_length(run$result$warnings, if (is.null(case$warning)) 0L else 1L)
    if (!is.null(case$warning)) {
      expect_match(run$result$warnings, case$warning, fixed = TRUE, info = case$env)
    }
    expect_identical(recorded, if (is.na(case$team)) recorded else case$team, info = case$env)
    expect_lte(recorded, case$threads)
    expect_identical(as.numeric(sim), as.numeric(run$result$single), info = case$env)
  }
})

test_that("a call from inside another package's parallel region records one thread", {
  skip_if_not(tx_runs_teams(), "calls run without OpenMP teams")
  # A small C routine calls back into R from member 0 of a two-thread region,
  # as OpenMP code that evaluates R callbacks would.
  run <- run_tarvenix_child(c(tx_openmp_probe_lines(c(
    "SEXP in_region(SEXP call, SEXP env) {",
    "  SEXP result = R_NilValue; int team = 0, failed = 0;",
    "#pragma omp parallel num_threads(2)",
    "  { if (omp_get_thread_num() == 0) {",
    "      team = omp_get_num_threads();",
    "      result = R_tryEval(call, env, &failed); } }",
    "  if (failed) Rf_error(\"callback failed\");",
    "  PROTECT(result);",
    "  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));",
    "  SET_VECTOR_ELT(out, 0, result);",
    "  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(team));",
    "  UNPROTECT(2); return out; }")),
    "simulate_here <- function() {",
    "  warnings <- character()",
    "  set.seed(4)",
    "  sim <- withCallingHandlers(",
    "    tarvenix::simulate_max_rstudent(inputs$X, 12, threads = 2),",
    "    warning = function(w) {",
    "      warnings <<- c(warnings, conditionMessage(w))",
    "      invokeRestart('muffleWarning')",
    "    })",
    "  list(sim = sim, warnings = warnings)",
    "}",
    "inside <- .Call('in_region', quote(simulate_here()), globalenv())",
    "set.seed(4)",
    "single <- tarvenix::simulate_max_rstudent(inputs$X, 12, threads = 1)",
    "save_result(list(inside = inside, single = single))"
  ), inputs = list(X = runtime_design), env = "OMP_MAX_ACTIVE_LEVELS=1",
     unset = c("OMP_THREAD_LIMIT", "OMP_NESTED"), timeout = 120)
  expect_identical(run$status, 0L, info = run$log)
  if (identical(run$result, "no compiler")) skip("cannot build the OpenMP probe")
  expect_identical(run$result$inside[[2]], 2L)  # the outer region is active
  inside <- run$result$inside[[1]]
  expect_identical(inside$warnings, paste(
    "threads = 2 cannot run in parallel inside an active OpenMP parallel region",
    "(the OpenMP runtime allows 1 active level); using 1 thread."))
  expect_identical(attr(inside$sim, "threads"), 1L)
  expect_identical(as.numeric(inside$sim), as.numeric(run$result$single))
})

test_that("the help on long runs says which runs can repeat each other", {
  old <- options(useFancyQuotes = FALSE)
  on.exit(options(old))
  help <- tools::Rd_db("tarvenix")[["simulate_max_rstudent.Rd"]]
  text <- paste(capture.output(tools::Rd2txt(help, options = list(underline_titles = FALSE))),
                collapse = " ")
  text <- gsub("[[:space:]]+", " ", text)
  for (phrase in c("32-bit number", "the stream blocks of one run never share a stream",
                   "repeat each other's sample")) {
    expect_match(text, phrase, fixed = TRUE)
  }
})
