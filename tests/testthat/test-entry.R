# The registered routine and the conversion of its three arguments.

test_that("the three-argument routine, the runtime's and the engine's entries are the only ones registered", {
  routines <- getDLLRegisteredRoutines("tarvenix")
  # Beside the simulation routine, one without arguments reports the OpenMP
  # runtime's view (limits and the calling thread's default team size) to the
  # R layer and one the team a request gets; the engine's entries take one
  # uniform per thread from R (the statistic, the scan's trajectories, the
  # forward search, the scan and the search on the same responses); one tells the package's loader whether the build fused
  # multiply-adds.
  expect_setequal(names(routines$.Call),
                  c("_tarvenix_tarvenix_cpp", "_tarvenix_tarvenix_openmp_state",
                    "_tarvenix_engine_team", "_tarvenix_engine_statistic",
                    "_tarvenix_engine_scan", "_tarvenix_engine_search_null",
                    "_tarvenix_engine_search_data", "_tarvenix_engine_joint_null",
                    "_tarvenix_tarvenix_fuses_multiply_add"))
  expect_false(.Call("_tarvenix_tarvenix_fuses_multiply_add", PACKAGE = "tarvenix"))
  expect_identical(routines$.Call[["_tarvenix_tarvenix_cpp"]]$numParameters, 3L)
  expect_identical(routines$.Call[["_tarvenix_tarvenix_openmp_state"]]$numParameters, 0L)
  state <- .Call("_tarvenix_tarvenix_openmp_state", PACKAGE = "tarvenix")
  expect_identical(names(state), c("openmp", "thread_limit", "max_active_levels",
                                   "active_level", "dynamic", "max_threads", "fresh_master"))
  expect_type(state, "integer")
  expect_length(routines$.C, 0L)
  expect_length(routines$.Fortran, 0L)
  expect_length(routines$.External, 0L)
  expect_false(unclass(getLoadedDLLs()[["tarvenix"]])$dynamicLookup)

  # The namespace's symbol carries the registration record; without it R
  # would not know the argument count and would not check it.
  routine <- tarvenix:::`_tarvenix_tarvenix_cpp`
  expect_identical(routine$numParameters, 3L)
  expect_error(.Call(routine, tx_design, 3),
               "Incorrect number of arguments (2), expecting 3", fixed = TRUE)
  expect_error(.Call(routine, tx_design, 3, 1L, 1L),
               "Incorrect number of arguments (4), expecting 3", fixed = TRUE)

  # Symbols are not forced: the registered name works as a string too, and it
  # is the same routine as the package's wrapper.
  set.seed(5)
  by_name <- .Call("_tarvenix_tarvenix_cpp", tx_design, 4, 1L, PACKAGE = "tarvenix")
  set.seed(5)
  expect_identical(by_name, tx_sim(tx_design, 4, 1L))
})

test_that("an exported but unregistered symbol cannot be reached by name", {
  expect_false(is.loaded("R_init_tarvenix", PACKAGE = "tarvenix"))
  expect_error(getNativeSymbolInfo("R_init_tarvenix", "tarvenix"))
  # If dynamic lookup were on, this .Call would run the init entry without a
  # DllInfo record and could crash, hence the child process.
  child <- tx_run_child(c(
    'loadNamespace("tarvenix")',
    'e <- tryCatch(.Call("R_init_tarvenix", PACKAGE = "tarvenix"), error = conditionMessage)',
    'cat("MESSAGE", e, "\\n")'
  ))
  expect_identical(child$status, 0L)
  expect_match(tx_child_value(child, "MESSAGE"),
               '"R_init_tarvenix" not available for .Call() for package "tarvenix"',
               fixed = TRUE)
})

test_that("logical, integer, raw and complex matrices act as their double values", {
  # No intercept: a FALSE other than 0 would change the fitted space, and the
  # bit-for-bit match with the double 0/1 matrix ties TRUE to 1.0.
  flags <- cbind(rep(c(TRUE, FALSE), 6), rep(c(TRUE, TRUE, FALSE), 4),
                 c(TRUE, FALSE, FALSE, TRUE, TRUE, FALSE,
                   TRUE, FALSE, TRUE, TRUE, FALSE, FALSE))
  whole <- tx_design
  storage.mode(whole) <- "integer"
  cases <- list(
    list(X = flags, reference = flags + 0),
    list(X = whole, reference = tx_design),
    list(X = matrix(as.raw(tx_design), 10), reference = tx_design),
    list(X = tx_design + 0i, reference = tx_design)
  )
  for (case in cases) {
    expect_identical(typeof(case$reference), "double")
    set.seed(21)
    expected <- tx_sim(case$reference, 6, 2L)
    set.seed(21)
    expect_identical(tx_sim(case$X, 6, 2L), expected, label = typeof(case$X))
  }

  # Imaginary parts are dropped with R's own warning.
  set.seed(21)
  expected <- tx_sim(tx_design, 6, 2L)
  set.seed(21)
  expect_warning(got <- tx_sim(tx_design + 1i, 6, 2L),
                 "imaginary parts discarded in coercion", fixed = TRUE)
  expect_identical(got, expected)
})

test_that("a non-numeric first argument fails on its type before any dimension test", {
  cases <- list(
    list(X = matrix(as.character(tx_design), 10), type = "character"),
    list(X = c("1", "2"), type = "character"),
    list(X = array("a", c(2, 2, 2)), type = "character"),
    list(X = as.data.frame(tx_design), type = "list"),
    list(X = list(1), type = "list"),
    list(X = matrix(list(1, 2, 3, 4), 2), type = "list"),
    list(X = NULL, type = "NULL"),
    list(X = mean, type = "closure")
  )
  for (case in cases) {
    expect_error(tx_sim(case$X, 3, 1L),
                 sprintf("Not compatible with requested type: [type=%s; target=double].",
                         case$type),
                 fixed = TRUE, class = "Rcpp::not_compatible")
  }
})

test_that("numeric data without a two-entry dimension is not a matrix", {
  cases <- list(as.numeric(1:10), 1:10, c(TRUE, FALSE), array(1, 5),
                array(1, c(2, 2, 2)), array(1L, c(3, 1, 1)))
  for (X in cases) {
    expect_error(tx_sim(X, 3, 1L), "Not a matrix.", fixed = TRUE,
                 class = "Rcpp::not_a_matrix")
  }
})

test_that("a double matrix is read in place and never modified", {
  X <- tx_design + 0
  before <- X
  invisible(tx_sim(X, 5, 2L))
  expect_identical(X, before)

  skip_if_not(capabilities("profmem"), "R built without memory profiling")
  address <- gsub("[<>]", "", tracemem(X))
  on.exit(untracemem(X))
  expect_identical(capture.output(invisible(tx_sim(X, 5, 2L))), character(0))
  # The tracer is live: a copy at R level is reported.
  expect_match(capture.output({ Y <- X; Y[1] <- 0 }),
               paste0("tracemem[", address, " -> "), fixed = TRUE)
})

test_that("converting a double matrix costs no copy while coercion costs one", {
  skip_on_os(c("windows", "mac", "solaris"))
  # Peak resident memory of a call that converts X and then fails on nsim, in
  # units of one copy of X: the double matrix must not be copied, the integer
  # one is coerced to a new double matrix, which shows the measure sees a copy.
  # A fixed mmap threshold maps and unmaps each large block on its own, so
  # reused heap memory cannot hide a copy.
  child <- tx_run_child(c(
    'loadNamespace("tarvenix")',
    'n <- 250000L; p <- 4L',
    'status_kb <- function(field) {',
    '  line <- grep(field, readLines("/proc/self/status"), value = TRUE)',
    '  as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", line))',
    '}',
    'peak_copies <- function(X) {',
    '  invisible(gc())',
    '  writeLines("5", "/proc/self/clear_refs")',
    '  before <- status_kb("^VmRSS")',
    '  try(tarvenix:::tarvenix_cpp(X, c(1, 2), 1L), silent = TRUE)',
    '  (status_kb("^VmHWM") - before) * 1024 / (8 * n * p)',
    '}',
    'ok <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)',
    'if (!ok) { cat("DOUBLE NA\\nINTEGER NA\\n"); quit(save = "no") }',
    'Xi <- sample.int(1000L, n * p, replace = TRUE); dim(Xi) <- c(n, p)',
    'Xd <- as.double(Xi); dim(Xd) <- c(n, p)',
    '# The first call sets up the binding services; keep that out of the measure.',
    'invisible(peak_copies(Xd[1:10, ]))',
    'cat("DOUBLE", peak_copies(Xd), "\\n")',
    'cat("INTEGER", peak_copies(Xi), "\\n")'
  ), env = "MALLOC_MMAP_THRESHOLD_=65536")
  expect_identical(child$status, 0L)
  double_path <- as.numeric(tx_child_value(child, "DOUBLE"))
  integer_path <- as.numeric(tx_child_value(child, "INTEGER"))
  skip_if(is.na(double_path), "peak RSS cannot be reset here")
  expect_lt(double_path, 0.25, label = paste("peak of the double path:", double_path))
  expect_gt(integer_path, 0.75, label = paste("peak of the integer path:", integer_path))
})

test_that("nsim keeps the low 32 bits of its truncation", {
  cases <- list(
    list(nsim = 10.7, length = 10L), list(nsim = 10L, length = 10L),
    list(nsim = -0.5, length = 0L), list(nsim = NA, length = 0L),
    list(nsim = NA_integer_, length = 0L), list(nsim = NA_real_, length = 0L),
    list(nsim = NaN, length = 0L), list(nsim = Inf, length = 0L),
    list(nsim = -Inf, length = 0L), list(nsim = 1e19, length = 0L),
    list(nsim = -1e19, length = 0L), list(nsim = 2^63, length = 0L),
    list(nsim = 2^32, length = 0L), list(nsim = 2^32 + 5, length = 5L),
    list(nsim = -2^32 + 3, length = 3L), list(nsim = TRUE, length = 1L),
    list(nsim = as.raw(3), length = 3L), list(nsim = 3 + 0i, length = 3L)
  )
  for (case in cases) {
    label <- deparse(case$nsim)
    set.seed(8)
    got <- tx_sim(tx_design, case$nsim, 2L)
    set.seed(8)
    expect_identical(got, tx_sim(tx_design, case$length, 2L), label = label)
    expect_length(got, case$length)
  }
})

test_that("nsim = -1 wraps to a length beyond what R may allocate", {
  # 2^32 - 1 doubles; the capped allocation is refused before any memory is
  # touched, while 2^32 wraps to 0.
  old_limit <- mem.maxVSize()
  on.exit(mem.maxVSize(old_limit))
  mem.maxVSize(2048)
  for (nsim in list(-1, 2^32 - 1, -1L)) {
    expect_error(tx_sim(tx_design, nsim, 1L), "vector memory exhausted", fixed = TRUE)
  }
  expect_identical(tx_sim(tx_design, 2^32, 1L), numeric(0))
})

test_that("a refused allocation releases the matrix argument", {
  # An integer design is copied to double for the call; a refusal that jumped
  # over the routine's cleanup would keep every copy alive.
  old_limit <- mem.maxVSize()
  on.exit(mem.maxVSize(old_limit))
  mem.maxVSize(1024)
  design <- matrix(seq_len(2e5), 2e4, 10)
  heap_mb <- function() gc()[2, 2]
  before <- heap_mb()
  for (i in 1:10) {
    expect_error(tx_sim(design, 2^31, 1L), "vector memory exhausted", fixed = TRUE)
  }
  expect_lt(heap_mb() - before, 1)
})

test_that("nsim and n_threads must be single values of a numeric kind", {
  not_single <- function(extent) sprintf("Expecting a single value: [extent=%d].", extent)
  not_double <- function(type) sprintf("Not compatible with requested type: [type=%s; target=double].", type)
  not_integer <- function(type) sprintf("Not compatible with requested type: [type=%s; target=integer].", type)
  cases <- list(
    list(nsim = "10", n_threads = 1L, message = not_double("character")),
    list(nsim = list(3), n_threads = 1L, message = not_double("list")),
    list(nsim = numeric(0), n_threads = 1L, message = not_single(0)),
    list(nsim = NULL, n_threads = 1L, message = not_single(0)),
    list(nsim = c(1, 2), n_threads = 1L, message = not_single(2)),
    # The length is tested before the type.
    list(nsim = c("1", "2"), n_threads = 1L, message = not_single(2)),
    list(nsim = 3, n_threads = "1", message = not_integer("character")),
    list(nsim = 3, n_threads = list(1L), message = not_integer("list")),
    list(nsim = 3, n_threads = integer(0), message = not_single(0)),
    list(nsim = 3, n_threads = c(1L, 2L), message = not_single(2)),
    list(nsim = 3, n_threads = c("1", "2"), message = not_single(2))
  )
  for (case in cases) {
    expect_error(tx_sim(tx_design, case$nsim, case$n_threads), case$message,
                 fixed = TRUE, class = "Rcpp::not_compatible")
  }
})

test_that("n_threads is converted like as.integer()", {
  run <- function(n_threads) {
    set.seed(13)
    out <- tx_sim(tx_design, 7, n_threads)
    list(out = out, seed = get(".Random.seed", envir = globalenv()))
  }
  # Output and generator state both match; the state shows how many threads
  # were asked for even when the runtime grants fewer.
  expect_identical(run(2.9), run(2L))
  expect_identical(run(TRUE), run(1L))
  expect_identical(run(as.raw(2)), run(2L))
  expect_identical(run(2 + 0i), run(2L))

  lowest <- "tarvenix_cpp: n_threads must be a whole number from 1 to 1024, not -2147483648."
  for (n_threads in list(NA, NA_integer_, NA_real_, NaN)) {
    expect_error(tx_sim(tx_design, 3, n_threads), lowest, fixed = TRUE,
                 class = "std::length_error")
  }
  for (n_threads in list(3e9, -Inf)) {
    expect_warning(
      expect_error(tx_sim(tx_design, 3, n_threads), lowest, fixed = TRUE),
      "NAs introduced by coercion to integer range", fixed = TRUE
    )
  }
})

test_that("the first failing argument in the order X, nsim, n_threads decides", {
  cases <- list(
    list(X = "a", nsim = "b", n_threads = "c",
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(X = 1:10, nsim = c(1, 2), n_threads = NULL, message = "Not a matrix."),
    list(X = tx_design, nsim = "b", n_threads = "c",
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(X = tx_design, nsim = NULL, n_threads = "c",
         message = "Expecting a single value: [extent=0]."),
    # Argument conversion comes before any look at the design.
    list(X = matrix(0, 0, 3), nsim = 3, n_threads = c(1L, 2L),
         message = "Expecting a single value: [extent=2].")
  )
  for (case in cases) {
    expect_error(tx_sim(case$X, case$nsim, case$n_threads), case$message, fixed = TRUE)
  }
})

test_that("every failure reaches R as a classed error condition", {
  thread_message <- function(k) {
    sprintf("tarvenix_cpp: n_threads must be a whole number from 1 to 1024, not %d.", k)
  }
  cases <- list(
    list(call = quote(tx_sim("a", 3, 1L)), type = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(call = quote(tx_sim(1:4, 3, 1L)), type = "Rcpp::not_a_matrix",
         message = "Not a matrix."),
    list(call = quote(tx_sim(matrix(0, 0, 2), 3, 1L)), type = "std::logic_error",
         message = "Mat::min(): object has no elements"),
    list(call = quote(tx_sim(matrix(0, 4, 1), 3, 1L)), type = "Rcpp::exception",
         message = "tarvenix_cpp: X is rank-deficient."),
    list(call = quote(tx_sim(tx_design, 3, -1L)), type = "std::length_error",
         message = thread_message(-1)),
    list(call = quote(tx_sim(tx_design, 3, 0L)), type = "Rcpp::exception",
         message = thread_message(0)),
    list(call = quote(tx_sim(tx_design, 3, 1025L)), type = "Rcpp::exception",
         message = thread_message(1025))
  )
  for (case in cases) {
    condition <- tx_condition(eval(case$call))
    label <- deparse(case$call)
    expect_identical(class(condition),
                     c(case$type, "C++Error", "error", "condition"), label = label)
    expect_identical(names(unclass(condition)), c("message", "call", "cppstack"),
                     label = label)
    expect_identical(conditionMessage(condition), case$message, label = label)
    # Handlers for the generic and the native error class both see it.
    expect_identical(tryCatch(eval(case$call), error = function(e) "error"), "error")
    expect_identical(tryCatch(eval(case$call), `C++Error` = function(e) "native"), "native")
    expect_s3_class(try(eval(case$call), silent = TRUE), "try-error")
  }
})

test_that("error conditions carry no native stack trace", {
  calls <- list(
    quote(tx_sim("a", 3, 1L)),
    quote(tx_sim(matrix(0, 0, 2), 3, 1L)),
    quote(tx_sim(tx_design, 3, -1L)),
    quote(tx_sim(matrix(0, 4, 1), 3, 1L)),
    quote(tx_sim(cbind(1, c(0, 0, 2, 0)), 3, 1L)),
    quote(tx_sim(tx_design, 3, 0L))
  )
  for (call in calls) {
    condition <- tx_condition(eval(call))
    expect_s3_class(condition, "C++Error")
    expect_null(condition$cppstack, label = deparse(call))
  }
})
