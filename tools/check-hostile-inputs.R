# Throws a few thousand hostile argument combinations at the registered
# routine (tarvenix:::tarvenix_cpp) and checks that R survives every one.
#
#   Rscript tools/check-hostile-inputs.R        (package installed in
#                                                $TARVENIX_LIB, default .lib)
#
# The calls run in child Rscript processes, a batch of cases per child, each
# call wrapped in tryCatch and each child under a timeout. A child marks each
# call on stderr before making it, so a crash, a hang or a sanitizer report is
# pinned on one case; that case is then run alone, and the rest of its batch
# goes on in a fresh process. Every undefined-behaviour location (reported
# once per process) is therefore seen for every input that reaches it.
#
# Per call: the result is a plain double vector of the length the replicate
# count converts to, holding only values a maximum of absolute values can
# take (>= 0, or -Inf when every residual is NaN); or the call signals a clean
# R error whose message fits the first argument that cannot be converted. A
# failing call leaves .Random.seed as it was, a successful one advances it by
# exactly n_threads draws, and an atomic X is never modified.
#
# Then hostile fits and arguments go through the exported functions, in one
# child: altered fits, fits the package cannot test, awkward numbers. A call
# that fails must raise a classed error (c("tarvenix_<kind>_error",
# "tarvenix_error", "error", "condition"), of the kind expected) with a
# message, and leave R's random state as it found it, absent included; a call
# that succeeds must give the answer of the equivalent plain fit.
#
# Replicate counts converting to huge lengths are kept: the children cap R's
# vector heap (mem.maxVSize), so such a call must fail with R's allocation
# error before anything else runs. Counts in between are refused when the
# case list is built, so no call allocates more than a few MB.
#
# Environment: TARVENIX_HOSTILE_BATCH (cases per child, default 1000: each
# child's start costs more than its cases under the sanitizers),
# TARVENIX_HOSTILE_TIMEOUT (seconds per child, default 300),
# TARVENIX_HOSTILE_RANDOM (random triples on top of the systematic ones,
# default 1200). Exit status 0 only when nothing failed.

heap_cap_mb <- 256            # mem.maxVSize() of every child
small_length <- 2^20          # counts up to this run (cheap designs only)
huge_length <- 2^27           # counts from this up must hit the heap cap

# ---------------------------------------------------------------------------
# Case generator: deterministic, so parent and children build the same list.

hostile_cases <- function() {
  set.seed(20240611)
  if (!methods::isClass("HostileMatrix")) {
    methods::setClass("HostileMatrix", contains = "matrix",
                      where = globalenv())
    methods::setClass("HostileThing", representation(x = "numeric"),
                      where = globalenv())
  }
  good <- cbind(1, 1:6)
  design10 <- cbind(1, 1:10, c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3))
  with_value <- function(v, i = 5L) { x <- design10; x[i, 2] <- v; x }
  # sort() returns an ALTREP wrapper, which keeps that form when dims are set
  altrep_wrapper <- sort(c(3, 1, 2, 5, 4, 6, 9, 8, 7, 12, 11, 10))
  dim(altrep_wrapper) <- c(6L, 2L)
  env_one <- new.env(); assign("a", 3, envir = env_one)
  s4_matrix <- methods::new("HostileMatrix", design10)
  s4_thing <- methods::new("HostileThing", x = 3)

  # Design candidates: every storage type, lengths 0-3, 0/1/3-d arrays,
  # attributes, non-finite and extreme values, degenerate designs.
  X <- list(
    good = good,
    design10 = design10,
    integer_matrix = matrix(c(rep(1L, 6), 1:6), 6),
    logical_matrix = cbind(TRUE, c(TRUE, FALSE, TRUE, FALSE, FALSE, TRUE),
                           c(FALSE, FALSE, TRUE, TRUE, FALSE, TRUE)),
    complex_matrix = matrix(complex(real = design10), 10),
    complex_imaginary = matrix(complex(real = design10, imaginary = 1), 10),
    raw_matrix = matrix(as.raw(design10), 10),
    character_matrix = matrix(as.character(design10), 10),
    list_matrix = matrix(as.list(design10), 10),
    altrep_wrapper = altrep_wrapper,
    with_dimnames = structure(design10, dimnames = list(letters[1:10], c("a", "b", "c"))),
    with_class = structure(design10, class = "foo"),
    with_attributes = structure(design10, units = "cm", comment = "x"),
    ts_matrix = stats::ts(design10),
    s4_matrix = s4_matrix,
    factor_matrix = structure(factor(c("a", "b", "a", "c", "b", "c")),
                              dim = c(3L, 2L)),
    data_frame = data.frame(a = 1, b = 1:6),
    list = list(1, 2, 3),
    null = NULL,
    one_d_array = array(1:3, 3),
    three_d_array = array(as.numeric(1:24), c(4, 3, 2)),
    three_d_singleton = array(as.numeric(1:12), c(6, 2, 1)),
    rows0 = matrix(numeric(0), 0, 2),
    cols0 = matrix(numeric(0), 3, 0),
    empty = matrix(numeric(0), 0, 0),
    one_by_one = matrix(1),
    zero_one_by_one = matrix(0),
    square = diag(3),
    wide = matrix(rnorm(6), 2, 3),
    n_is_p_plus_1 = cbind(1, c(0, 1, 3)),
    zero_column = cbind(1, 0, 1:5),
    all_zero = matrix(0, 5, 2),
    duplicate_columns = cbind(1:5, 1:5),
    single_point = cbind(1, c(0, 0, 0, 1, 0)),
    nearly_collinear = cbind(1, 1 + 1e-15 * (1:6)),
    one_na = with_value(NA),
    one_nan = with_value(NaN),
    one_inf = with_value(Inf),
    one_minus_inf = with_value(-Inf),
    na_intercept = { x <- design10; x[1, 1] <- NA; x },
    na_integer = { x <- matrix(c(rep(1L, 6), 1:6), 6); x[2, 2] <- NA; x },
    na_logical = { x <- cbind(TRUE, c(TRUE, FALSE, TRUE, FALSE, NA, TRUE)); x },
    column_nan = cbind(1, rep(NaN, 6)),
    all_nan = matrix(NaN, 6, 2),
    all_inf = matrix(Inf, 6, 2),
    inf_and_minus_inf = cbind(1, c(Inf, -Inf, 1, 2, 3, 4)),
    huge_values = cbind(1, c(1e308, -1e308, 1, 2, 3, 4)),
    max_double = cbind(.Machine$double.xmax, c(1, 2, 3, 4, 5, 6)),
    tiny_values = cbind(1e-308, 1:6 * 1e-308),
    denormals = cbind(5e-324, c(0, 1, 0, 2, 0, 3) * 5e-324),
    mixed_scales = cbind(1e300, 1e-300 * (1:6)),
    huge_negative = cbind(-1e300, (1:6) * -1e300),
    large_design = cbind(1, matrix(rnorm(600), 200, 3)),
    character = "1",
    function_ = function(x) x,
    builtin = sum,
    environment = env_one,
    empty_environment = emptyenv(),
    symbol = as.name("x"),
    language = quote(a + b),
    s4_thing = s4_thing,
    external_pointer = methods::new("externalptr")
  )
  for (type in c("logical", "integer", "double", "complex", "character",
                 "raw", "list")) {
    for (len in 0:3) {
      v <- vector(type, len)
      if (len > 0 && type != "list") v[] <- switch(type, logical = TRUE,
        integer = 1:len, double = 1:len + 0.5, complex = 1:len + 1i,
        character = "a", raw = as.raw(1:len))
      X[[sprintf("%s_len%d", type, len)]] <- v
      if (len > 0) X[[sprintf("%s_len%d_column", type, len)]] <- matrix(v, len)
    }
  }

  # Replicate counts: every row of the conversion table plus types and shapes
  # the conversion must refuse, and values that wrap to huge lengths.
  nsim <- list(
    3, 0, 1L, 2.9, 10.7, -0.5, -1, -3L, 2^32, 2^32 + 5, -(2^32) + 2, NA,
    NA_integer_, NA_real_, NaN, Inf, -Inf, 1e19, -1e19, 2^63, -2^63,
    2^53 + 2, 9.2e18, .Machine$integer.max, -.Machine$integer.max, 2^31,
    TRUE, FALSE, NA, as.raw(3), as.raw(0), 3 + 0i, 3 + 2i, NA_complex_,
    factor("z"), as.Date("2001-01-01"), structure(3, class = "foo"),
    matrix(2), c(a = 3), "3", NA_character_, NULL, numeric(0), c(1, 2),
    list(3), function() 3, env_one, emptyenv(), s4_thing, as.name("n"),
    quote(f(x)), 1e-300, 5e-324, .Machine$double.xmax, 4294967295.9
  )
  # Thread counts: the accepted range, its edges, and everything that must be
  # refused before or after integer coercion.
  threads <- list(
    1L, 2, 3L, 8, 1024, 1025, 0, -1, -2147483647, NA, NA_integer_, NaN, Inf,
    -Inf, 2.9, 0.5, -0.5, 1e10, -1e10, 2^31, TRUE, FALSE, as.raw(2),
    as.raw(0), 2 + 0i, 2 + 3i, factor("a"), structure(2L, class = "bar"),
    "2", NA_character_, NULL, integer(0), c(1, 2), list(2), function() 2,
    env_one, s4_thing, as.name("t"), 1.999999999
  )

  cases <- list()
  add <- function(xl, n, t) {
    cases[[length(cases) + 1L]] <<- list(X = X[[xl]], x_label = xl, nsim = n,
                                         n_threads = t)
  }
  # every design with small counts, 1 and 2 threads
  for (xl in names(X)) for (n in list(3, 0)) for (t in list(1L, 2)) add(xl, n, t)
  # every count and every thread count with a good and a bad design
  for (n in nsim) for (xl in c("good", "rows0", "character_matrix")) add(xl, n, 2L)
  for (t in threads) for (xl in c("good", "duplicate_columns", "list")) add(xl, 3, t)
  # every (count, thread count) pair on the good design
  for (n in nsim) for (t in threads) add("good", n, t)
  # random triples
  n_random <- as.integer(Sys.getenv("TARVENIX_HOSTILE_RANDOM", "1200"))
  for (i in seq_len(n_random)) {
    add(sample(names(X), 1), nsim[[sample(length(nsim), 1)]],
        threads[[sample(length(threads), 1)]])
  }
  cases
}

# What the conversion rules make of a replicate count or a thread count: the
# value, or NULL when the argument must be refused.
as_plain <- function(x) {
  if (!(typeof(x) %in% c("logical", "integer", "double", "complex", "raw"))) return(NULL)
  if (length(x) != 1L) return(NULL)
  attributes(x) <- NULL
  x
}
converted_nsim <- function(x) {
  v <- as_plain(x)
  if (is.null(v)) return(NULL)
  d <- suppressWarnings(as.double(v))
  if (is.na(d) || !(d > -2^63 && d < 2^63)) return(0)
  t <- trunc(d)
  t - floor(t / 2^32) * 2^32   # exact: dividing by a power of two
}
converted_threads <- function(x) {
  v <- as_plain(x)
  if (is.null(v)) return(NULL)
  if (is.raw(v)) v <- as.integer(v)
  if (is.complex(v)) v <- Re(v)
  if (is.double(v) && !is.na(v) && abs(v) >= 2^31) return(NA_integer_)
  suppressWarnings(as.integer(v))
}
x_convertible <- function(x) {
  typeof(x) %in% c("logical", "integer", "double", "complex", "raw") &&
    is.integer(attr(x, "dim", exact = TRUE)) && length(attr(x, "dim", exact = TRUE)) == 2L
}

# Refuses cases whose count would allocate a sizeable but permitted vector.
check_case_sizes <- function(cases) {
  for (case in cases) {
    len <- converted_nsim(case$nsim)
    if (!is.null(len) && len > small_length && len < huge_length) {
      stop("case list holds a replicate count of ", len,
           ", between the cheap and the refused sizes")
    }
  }
  invisible(cases)
}

# ---------------------------------------------------------------------------
# Child: runs cases [from, to] and appends one tab-separated line per case to
# `out`: index, outcome (value, error, bad), detail.

run_cases <- function(from, to, out) {
  cases <- hostile_cases()
  f <- getFromNamespace("tarvenix_cpp", "tarvenix")
  mem.maxVSize(heap_cap_mb)
  con <- file(out, open = "a")
  on.exit(close(con))
  emit <- function(i, outcome, detail) {
    detail <- gsub("[\t\r\n]+", " ", detail)
    writeLines(paste(i, outcome, detail, sep = "\t"), con)
    flush(con)
  }
  for (i in seq.int(from, to)) {
    case <- cases[[i]]
    problems <- character()
    len <- converted_nsim(case$nsim)
    nt <- converted_threads(case$n_threads)
    x_ok <- x_convertible(case$X)
    set.seed(i)
    if (!is.null(nt) && !is.na(nt) && nt >= 1L && nt <= 1024L) runif(nt)
    seed_after_success <- .Random.seed
    set.seed(i)
    seed_before <- .Random.seed
    x_before <- if (is.atomic(case$X)) unserialize(serialize(case$X, NULL))
    cat("hostile-case ", i, "\n", sep = "", file = stderr())
    warnings_seen <- 0L
    result <- withCallingHandlers(
      tryCatch(f(case$X, case$nsim, case$n_threads),
               error = function(e) e),
      warning = function(w) {
        warnings_seen <<- warnings_seen + 1L
        invokeRestart("muffleWarning")
      })
    if (is.atomic(case$X) && !identical(case$X, x_before)) {
      problems <- c(problems, "X modified")
    }
    if (inherits(result, "error")) {
      msg <- conditionMessage(result)
      if (!is.character(msg) || length(msg) != 1L || is.na(msg) || !nzchar(msg)) {
        problems <- c(problems, "error without a message")
        msg <- "<none>"
      }
      if (!identical(.Random.seed, seed_before)) {
        problems <- c(problems, "failed call changed .Random.seed")
      }
      expected <- if (!x_ok) "^(Not compatible with requested type|Not a matrix)"
        else if (is.null(len) || is.null(nt)) "^(Expecting a single value|Not compatible with requested type)"
        else if (len >= huge_length) "vector memory|cannot allocate"
      if (!is.null(expected) && !grepl(expected, msg)) {
        problems <- c(problems, sprintf("unexpected message (wanted /%s/)", expected))
      }
      outcome <- "error"
      detail <- msg
    } else {
      outcome <- "value"
      detail <- sprintf("length %.0f", length(result))
      if (!x_ok || is.null(len) || is.null(nt)) {
        problems <- c(problems, "an argument that cannot be converted was accepted")
      } else if (is.na(nt) || nt < 1L || nt > 1024L) {
        problems <- c(problems, "a thread count out of range was accepted")
      }
      if (!is.double(result) || !is.null(attributes(result))) {
        problems <- c(problems, "result is not a plain double vector")
      } else {
        if (is.null(len) || length(result) != len) {
          problems <- c(problems, sprintf("length %.0f, expected %s", length(result),
                                          format(len)))
        }
        if (any(is.na(result) | (result < 0 & result != -Inf))) {
          problems <- c(problems, "value outside [0, Inf] and -Inf")
        }
      }
      if (!identical(.Random.seed, seed_after_success)) {
        problems <- c(problems, ".Random.seed not advanced by n_threads draws")
      }
    }
    if (length(problems)) {
      outcome <- "bad"
      detail <- paste0(paste(problems, collapse = "; "), " | ", detail)
    }
    emit(i, outcome, paste0(detail, if (warnings_seen) sprintf(" [%d warning(s)]", warnings_seen)))
  }
}

# ---------------------------------------------------------------------------
# Child: hostile fits through the exported functions. Each case is an
# expression and either the kind of error it must raise or a function that
# says whether its value is right (NULL when it is).

hostile_fit_cases <- function() {
  set.seed(20261216)
  d <- data.frame(x = stats::rnorm(20), z = stats::rnorm(20))
  d$y <- 1 + d$x + stats::rnorm(20)
  d$g <- factor(c(rep("a", 10), rep("b", 9), "c"))
  fit <- lm(y ~ x + z, d)
  altered <- function(change, base = fit) change(base)
  w <- data.frame(x = 1:10, y = c(2.1, 3.9, 6.2, 7.8, 10.1, 12.2, 13.8, 25, 18.1, NA),
                  w = c(1, 0, rep(1, 8)))
  blocks <- data.frame(g = gl(3, 1, 24), blk = gl(8, 3), y = stats::rnorm(24))
  strata <- aov(y ~ g + Error(blk), blocks)
  same_statistic <- function(reference) {
    force(reference)
    function(test) {
      if (isTRUE(all.equal(unname(test$statistic), reference, tolerance = 1e-9))) NULL
      else sprintf("statistic %s, expected %s", format(test$statistic), format(reference))
    }
  }
  no_family <- glm(y ~ x, gaussian, d)
  no_family$family <- NULL
  no_fitted <- fit
  no_fitted$fitted.values <- NULL
  swapped <- fit
  class(swapped) <- c("lm", "glm")
  # The expressions are evaluated here, where the fits above are defined.
  structure(env = environment(), list(
    list(quote(outlier_test(lm(y ~ x, w, weights = w, na.action = na.exclude), nsim = 20)),
         same_statistic(max(abs(stats::rstudent(lm(y ~ x, w, weights = w)))))),
    list(quote(outlier_test(glm(y ~ x, gaussian, w, weights = w, na.action = na.exclude),
                            nsim = 20)),
         same_statistic(max(abs(stats::rstudent(lm(y ~ x, w, weights = w)))))),
    list(quote(outlier_test(lm(I(y * 1e-309) ~ x + z, d), nsim = 20)),
         same_statistic(max(abs(stats::rstudent(fit))))),
    list(quote(outlier_test(strata, nsim = 20)), "fit"),
    list(quote(outlier_test(strata[["Within"]], nsim = 20)), "fit"),
    list(quote(simulate_max_rstudent(strata[["blk"]], nsim = 20)), "fit"),
    list(quote(outlier_test(altered(function(f) { f$rank <- 1L; f }), nsim = 20)), "fit"),
    list(quote(outlier_test(altered(function(f) { f$qr <- lm(y ~ x, d)$qr; f }), nsim = 20)),
         "fit"),
    list(quote(outlier_test(altered(function(f) { f$residuals[3] <- 9; f }), nsim = 20)), "fit"),
    list(quote(outlier_test(altered(function(f) { f$weights <- 1:20; f }), nsim = 20)), "fit"),
    list(quote(simulate_max_rstudent(altered(function(f) { f$rank <- 2L; f }), 20)), "fit"),
    list(quote(outlier_test(lm(y ~ x, d, qr = FALSE), nsim = 20)), "fit"),
    list(quote(outlier_test(no_family, nsim = 20)), "fit"),
    list(quote(outlier_test(structure(cbind(1, 1:10), class = "lm"), nsim = 20)), "fit"),
    list(quote(outlier_test(no_fitted, nsim = 20)), "fit"),
    list(quote(outlier_scan(swapped, nsim = 20)), "fit"),
    list(quote(simulate_max_rstudent(cbind(1, 1:10, 2 * (1:10)), 100)), "design"),
    list(quote(simulate_max_rstudent(lm(y ~ g, d), 100)), "design"),
    list(quote(outlier_test(lm(y ~ g, d), nsim = 100)), "design"),
    list(quote(outlier_scan(lm(y ~ g, d), nsim = 100)), "design"),
    list(quote(outlier_test(fit, nsim = -1)), "argument"),
    list(quote(outlier_test(fit, nsim = 20, cutoff = 0)), "argument"),
    list(quote(outlier_test(fit, nsim = 20, nsmi = 5)), "argument"),
    list(quote(outlier_scan(fit, alpha = 2)), "argument"),
    list(quote(outlier_scan(fit, nsim = 20, max_outliers = 40)), "argument"),
    list(quote(simulate_max_rstudent(fit, 20, threads = 0)), "argument"),
    list(quote(simulate_max_rstudent(fit, 20, cluster = "x")), "argument"),
    list(quote(simulate_max_rstudent(d, 20)), "argument"),
    list(quote(outlier_search(fit, nsim = 20, null = 1:3)), "argument"),
    list(quote(outlier_search(fit, nsim = 20, null = simulate_search_null(
      lm(y ~ x, d), 20, nsamp = 20, threads = 1))), "argument"),
    list(quote(simulate_search_null(d, 20)), "fit"),
    list(quote(simulate_search_null(fit, 20, nsamp = NA)), "argument"),
    list(quote(simulate_search_null(cbind(1, NA, 1:20), 20)), "design")
  ))
}

run_fit_cases <- function(out) {
  suppressPackageStartupMessages(library(tarvenix))
  cases <- hostile_fit_cases()
  con <- file(out, open = "a")
  on.exit(close(con))
  env <- globalenv()
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    problems <- character()
    cat("hostile-fit-case ", i, "\n", sep = "", file = stderr())
    for (with_seed in c(FALSE, TRUE)) {
      if (with_seed) set.seed(i) else if (exists(".Random.seed", env)) rm(".Random.seed", envir = env)
      before <- if (with_seed) .Random.seed
      result <- tryCatch(suppressWarnings(eval(case[[1]], attr(cases, "env"))),
                         error = identity)
      if (is.character(case[[2]])) {
        wanted <- c(paste0("tarvenix_", case[[2]], "_error"), "tarvenix_error", "error",
                    "condition")
        if (!inherits(result, "error")) {
          problems <- c(problems, "accepted")
          next
        }
        if (!identical(class(result), wanted)) {
          problems <- c(problems, sprintf("classes %s, wanted %s",
                                          paste(class(result), collapse = ","),
                                          paste(wanted, collapse = ",")))
        } else if (!nzchar(conditionMessage(result))) {
          problems <- c(problems, "error without a message")
        }
        kept <- if (with_seed) identical(.Random.seed, before) else !exists(".Random.seed", env)
        if (!kept) problems <- c(problems, "failed call changed R's random state")
      } else if (inherits(result, "error")) {
        problems <- c(problems, paste("refused:", conditionMessage(result)))
      } else {
        problems <- c(problems, case[[2]](result))
      }
    }
    detail <- gsub("[\t\r\n]+", " ", paste(deparse(case[[1]], width.cutoff = 500L), collapse = " "))
    writeLines(paste(i, if (length(problems)) "bad" else "ok",
                     paste0(detail, if (length(problems)) " | ",
                            paste(unique(problems), collapse = "; ")), sep = "\t"), con)
    flush(con)
  }
}

# Runs the fit cases in one child; returns the failures as lines.
check_fit_cases <- function(script, lib, timeout) {
  out <- tempfile("hostile-fits-", fileext = ".tsv")
  log <- tempfile("hostile-fits-", fileext = ".log")
  status <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script), "--fits", shQuote(out)),
    stdout = log, stderr = log, timeout = timeout, env = paste0("TARVENIX_LIB=", shQuote(lib))))
  lines <- if (file.exists(out)) readLines(out) else character()
  log_lines <- if (file.exists(log)) readLines(log, warn = FALSE) else character()
  unlink(c(out, log))
  parts <- strsplit(lines, "\t", fixed = TRUE)
  failures <- vapply(Filter(function(p) p[2] != "ok", parts),
                     function(p) sprintf("fit case %s: %s", p[1], p[3]), "")
  expected <- length(hostile_fit_cases())
  if (!identical(status, 0L) || length(lines) != expected) {
    failures <- c(failures, sprintf("fit cases: child ended with status %s after %d of %d cases: %s",
                                    format(status), length(lines), expected,
                                    paste(utils::tail(log_lines, 3), collapse = " / ")))
  }
  attr(failures, "count") <- length(lines)
  failures
}

# ---------------------------------------------------------------------------
# Child: the engine's entries (engine_statistic, engine_scan,
# engine_search_null, engine_search_data, engine_joint_null), one hostile argument at a time
# around a good call (one uniform, the first replicate, the count and the
# threads). Each call must give a value of the documented shape, a
# failure returned as data (a "tarvenix_engine_failure" of a documented kind,
# with its detail), or a clean R error with a message (an argument R's
# conversion refuses); never touch R's random state (R's layer draws their
# uniforms) nor modify X.

routine_cases <- function() {
  X <- cbind(1, 1:12, sin(1:12))
  y <- c(2.1, 3.9, 6.2, 7.8, 10.1, 12.2, 13.8, 25, 18.1, 20.3, 21.7, 24.4)
  with_value <- function(m, v, i = 5L) { m[i, 2] <- v; m }
  designs <- list(
    nan = with_value(X, NaN), na = with_value(X, NA), inf = with_value(X, Inf),
    minus_inf = with_value(X, -Inf), all_nan = matrix(NaN, 12, 3),
    huge = with_value(X, 1e308), denormal = X * 5e-324, all_zero = matrix(0, 12, 3),
    duplicate_columns = cbind(X, X[, 2]), rank_one = matrix(1, 12, 3),
    cols0 = matrix(numeric(0), 12, 0), rows0 = matrix(numeric(0), 0, 3),
    too_few_rows = X[1:7, ], one_by_one = matrix(1), integer = matrix(1:36, 12),
    character = matrix(as.character(X), 12), list = as.list(X), vector = X[, 2],
    null = NULL)
  responses <- list(
    nan = replace(y, 3, NaN), na = replace(y, 3, NA), inf = replace(y, 3, Inf),
    all_nan = rep(NaN, 12), all_inf = rep(Inf, 12), mixed_inf = replace(y, 1:2, c(Inf, -Inf)),
    huge = y * 1e307, constant = rep(1, 12), exact_fit = drop(X %*% c(1, 2, 3)),
    short = y[-1], long = c(y, 1), empty = numeric(0), character = as.character(y),
    null = NULL)
  counts <- list(zero = 0, na = NA, nan = NaN, inf = Inf, negative = -1, fraction = 2.5,
                 wraps_negative = -(2^32) + 3, above_int = 2^31, above_uint = 2^32 + 3,
                 huge = 1e19, two = c(3, 4), empty = numeric(0), string = "3",
                 list = list(3))
  uniforms <- list(na = NA_real_, nan = NaN, negative = -0.25, one = 1, above = 2^32,
                   inf = Inf, empty = numeric(0), too_many = rep(0.5, 1025), string = "0.5",
                   with_na = c(0.5, NA), logical = TRUE, list = list(0.5), integer = 0L,
                   tiny = 5e-324, below_one = 1 - 2^-53)
  nsamps <- list(zero = 0, negative = -1, na = NA_real_, nan = NaN, inf = Inf,
                 fraction = 0.5, above = 2^32, absurd_small_design = 4294967295,
                 two = c(10, 20), empty = numeric(0), string = "10")
  inits <- list(negative = -1L, two = 2L, na = NA_integer_, big = 2^31, fraction = 1.5,
                string = "lts", two_values = c(0L, 1L), empty = integer(0))
  starts <- list(zero = c(0L, 1L, 2L), na = c(NA, 1L, 2L), above = c(13L, 1L, 2L),
                 duplicate = c(1L, 1L, 2L), short = 1:2, long = 1:4, double = c(1.5, 2, 3),
                 string = c("1", "2", "3"))
  max_outliers <- list(zero = 0L, negative = -1L, na = NA_integer_, top = 8L, above = 9L,
                       huge = 2^31, fraction = 1.5, empty = integer(0), string = "2")
  cases <- list()
  add <- function(routine, label, args) {
    cases[[length(cases) + 1L]] <<- list(routine = routine, label = label, args = args)
  }
  firsts <- list(negative = -1, fraction = 0.5, na = NA_real_, nan = NaN, inf = Inf,
                 last = 4294967292, past_last = 4294967293, huge = 1e19, string = "0",
                 empty = numeric(0), two = c(0, 1), logical = TRUE)
  thread_counts <- list(zero = 0L, negative = -1L, na = NA_integer_, above = 1025L,
                        huge = 2^31, fraction = 1.5, string = "2", empty = integer(0),
                        two = c(1L, 2L))
  null_call <- list(X = X, uniform = 0.1, first = 0, nsim = 3, threads = 2L, nsamp = 50,
                    init = 0L)
  data_call <- list(X = X, y = y, uniform = 0.7, nsamp = 50, init = 0L, start = integer())
  scan_call <- list(X = X, uniform = 0.1, first = 0, nsim = 3, threads = 2L,
                    max_outliers = 2L)
  statistic_call <- list(X = X, uniform = 0.1, first = 0, nsim = 3, threads = 2L)
  joint_call <- c(scan_call, list(nsamp = 50, init = 0L))
  vary <- function(routine, call, argument, values) {
    for (name in names(values)) {
      args <- call
      args[argument] <- list(values[[name]])
      add(routine, sprintf("%s=%s", argument, name), args)
    }
  }
  routines <- c("engine_statistic", "engine_search_null", "engine_search_data", "engine_scan",
                "engine_joint_null")
  for (routine in routines) {
    call <- switch(routine, engine_statistic = statistic_call, engine_search_null = null_call,
                   engine_search_data = data_call, engine_scan = scan_call,
                   engine_joint_null = joint_call)
    add(routine, "good", call)
    vary(routine, call, "X", designs)
    if (routine != "engine_search_data") {
      vary(routine, call, "nsim", counts)
      vary(routine, call, "uniform", c(uniforms, list(two = c(0.1, 0.2))))
      vary(routine, call, "first", firsts)
      vary(routine, call, "threads", thread_counts)
    }
    if (routine %in% c("engine_search_null", "engine_search_data", "engine_joint_null")) {
      vary(routine, call, "nsamp", nsamps)
      vary(routine, call, "init", inits)
    }
  }
  vary("engine_search_data", data_call, "y", responses)
  vary("engine_search_data", data_call, "uniform", c(uniforms, list(two = c(0.1, 0.2))))
  vary("engine_search_data", data_call, "start", starts)
  vary("engine_scan", scan_call, "max_outliers", max_outliers)
  vary("engine_joint_null", joint_call, "max_outliers", max_outliers)
  # NaN and Inf in y with a given start, and the scan's largest count per call.
  vary("engine_search_data", modifyList(data_call, list(start = 1:3)), "y",
       responses[c("nan", "inf", "all_nan", "mixed_inf")])
  # Distinct start rows that are singular: rows 1 and 2 of X alike.
  add("engine_search_data", "start=singular_rows",
      modifyList(data_call, list(X = rbind(X[1, ], X[-2, ]), start = 1:3)))
  add("engine_scan", "nsim=huge_matrix", modifyList(scan_call, list(nsim = 2^31 - 1)))
  add("engine_search_null", "nsim=huge_matrix", modifyList(null_call, list(nsim = 2^31 - 1)))
  # The search on fewer rows than R allows (2p + 2) but one step: the engine
  # runs it.
  add("engine_search_null", "X=one_step", modifyList(null_call, list(X = X[1:5, ])))
  add("engine_search_data", "X=one_step", modifyList(data_call, list(X = X[1:5, ], y = y[1:5])))
  cases
}

failure_kinds <- c("rank_deficient", "leverage_one", "singular_start", "team_refused",
                   "buffers_refused", "output_memory", "condition", "invalid", "other")

# Whether a returned failure is one the entries document; NULL when it is.
failure_problem <- function(value) {
  fields <- c("kind", "team", "bytes", "reason", "detail")
  if (!identical(names(value)[seq_along(fields)], fields) ||
      !is.character(value$kind) || length(value$kind) != 1L ||
      !value$kind %in% failure_kinds || !is.character(value$detail) ||
      length(value$detail) != 1L || !nzchar(value$detail)) {
    return("a failure without a documented kind and detail")
  }
  NULL
}

# Whether a routine's value has the documented shape; NULL when it has.
routine_value_problem <- function(case, value) {
  X <- case$args$X
  n <- nrow(X)
  p <- ncol(X)
  values_ok <- function(v) all(is.nan(v) | v >= 0 | v == -Inf)
  if (inherits(value, "tarvenix_engine_failure")) return(failure_problem(value))
  team_ok <- function(v) is.integer(attr(v, "team")) && length(attr(v, "team")) == 1L &&
    attr(v, "team") >= 1L
  switch(case$routine,
    engine_statistic = if (!is.double(value) || !is.null(dim(value)) || !team_ok(value) ||
                           !values_ok(value)) {
      "not a vector of nsim statistics with the team"
    },
    engine_search_null = if (!is.matrix(value) || !is.double(value) || !team_ok(value) ||
                             ncol(value) != n - p - 1L || !values_ok(value)) {
      "not an nsim x (n - p - 1) matrix of r_min with the team"
    },
    engine_search_data = if (!is.list(value) || length(value$r_min) != n - p - 1L ||
                             length(value$start) != p || !values_ok(value$r_min)) {
      "not a search of n - p - 1 steps from p start rows"
    },
    engine_scan = if (!is.matrix(value) || !is.double(value) || !team_ok(value) ||
                      ncol(value) != as.integer(case$args$max_outliers) ||
                      !values_ok(value)) {
      "not an nsim x max_outliers matrix with the team"
    },
    engine_joint_null = if (!is.matrix(value) || !is.double(value) || !team_ok(value) ||
                            ncol(value) != as.integer(case$args$max_outliers) + n - p - 1L ||
                            !values_ok(value)) {
      "not an nsim x (max_outliers + n - p - 1) matrix with the team"
    })
}

run_routine_cases <- function(from, out) {
  suppressPackageStartupMessages(loadNamespace("tarvenix"))
  mem.maxVSize(heap_cap_mb)
  cases <- routine_cases()
  con <- file(out, open = "a")
  on.exit(close(con))
  for (i in seq.int(from, length(cases))) {
    case <- cases[[i]]
    routine <- getFromNamespace(case$routine, "tarvenix")
    cat("hostile-routine-case ", i, "\n", sep = "", file = stderr())
    set.seed(i)
    before <- .Random.seed
    x_before <- unserialize(serialize(case$args$X, NULL))
    result <- tryCatch(suppressWarnings(do.call(routine, case$args)), error = identity)
    problems <- character()
    if (inherits(result, "error")) {
      message <- conditionMessage(result)
      if (!is.character(message) || length(message) != 1L || !nzchar(message)) {
        problems <- c(problems, "error without a message")
      }
      detail <- message
    } else {
      problems <- c(problems, routine_value_problem(case, result))
      detail <- if (inherits(result, "tarvenix_engine_failure")) {
        paste("failure", result$kind, result$detail, sep = ": ")
      } else {
        "value"
      }
    }
    if (!identical(.Random.seed, before)) problems <- c(problems, "changed .Random.seed")
    if (!identical(case$args$X, x_before)) problems <- c(problems, "modified X")
    writeLines(paste(i, if (length(problems)) "bad" else "ok",
                     gsub("[\t\r\n]+", " ", paste0(
                       detail, if (length(problems)) " | ",
                       paste(problems, collapse = "; "))), sep = "\t"), con)
    flush(con)
  }
}

# Runs the routine cases in children; a child that dies is replaced after the
# case it was running, which is reported. Returns the failures as lines.
check_routine_cases <- function(script, lib, timeout) {
  cases <- routine_cases()
  label <- function(i) sprintf("routine case %d (%s, %s)", i, cases[[i]]$routine,
                               cases[[i]]$label)
  failures <- character()
  done <- integer()
  pos <- 1L
  while (pos <= length(cases)) {
    out <- tempfile("hostile-routines-", fileext = ".tsv")
    log <- tempfile("hostile-routines-", fileext = ".log")
    status <- suppressWarnings(system2(
      file.path(R.home("bin"), "Rscript"),
      c("--vanilla", shQuote(script), "--routines", pos, shQuote(out)),
      stdout = log, stderr = log, timeout = timeout, env = paste0("TARVENIX_LIB=", shQuote(lib))))
    lines <- if (file.exists(out)) readLines(out) else character()
    log_lines <- if (file.exists(log)) readLines(log, warn = FALSE) else character()
    unlink(c(out, log))
    parts <- strsplit(lines, "\t", fixed = TRUE)
    for (part in parts) {
      i <- as.integer(part[1])
      done <- c(done, i)
      if (part[2] != "ok") failures <- c(failures, sprintf("%s: %s", label(i), part[3]))
    }
    reports <- grep(sanitizer_pattern, log_lines, value = TRUE)
    if (length(reports)) failures <- c(failures, paste("routine cases: sanitizer report:", reports[1]))
    if (identical(status, 0L)) break
    culprit <- if (length(parts)) max(as.integer(vapply(parts, `[`, "", 1L))) + 1L else pos
    failures <- c(failures, sprintf("%s: %s (status %s): %s", label(culprit),
                                    if (identical(status, 124L)) "hang" else "crash",
                                    format(status),
                                    paste(utils::tail(log_lines, 2), collapse = " / ")))
    pos <- culprit + 1L
  }
  attr(failures, "count") <- length(unique(done))
  failures
}

# ---------------------------------------------------------------------------
# Parent.

sanitizer_pattern <- "runtime error:|AddressSanitizer|LeakSanitizer|ThreadSanitizer"

describe_case <- function(case) {
  short <- function(x) {
    s <- tryCatch(paste(deparse(x, nlines = 1L, width.cutoff = 60L), collapse = ""),
                  error = function(e) typeof(x))
    if (nchar(s) > 60) paste0(substr(s, 1, 57), "...") else s
  }
  sprintf("X=%s nsim=%s n_threads=%s", case$x_label, short(case$nsim),
          short(case$n_threads))
}

# Runs cases [from, to] in one child. Reports are attributed to the case whose
# marker (written to stderr before each call) precedes them.
run_child <- function(script, lib, from, to, timeout) {
  out <- tempfile("hostile-", fileext = ".tsv")
  log <- tempfile("hostile-", fileext = ".log")
  status <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"),
    c("--vanilla", shQuote(script), "--child", from, to, shQuote(out)),
    stdout = log, stderr = log, timeout = timeout,
    env = paste0("TARVENIX_LIB=", shQuote(lib))))
  lines <- if (file.exists(out)) readLines(out) else character()
  log_lines <- if (file.exists(log)) readLines(log, warn = FALSE) else character()
  unlink(c(out, log))
  parts <- strsplit(lines, "\t", fixed = TRUE)
  report_at <- grep(sanitizer_pattern, log_lines)
  report_case <- NA_integer_
  if (length(report_at)) {
    markers <- grep("^hostile-case [0-9]+$", log_lines[seq_len(report_at[1])], value = TRUE)
    report_case <- if (length(markers)) as.integer(sub("^hostile-case ", "", markers[length(markers)])) else 0L
  }
  list(status = status,
       index = as.integer(vapply(parts, `[`, "", 1L)),
       outcome = vapply(parts, `[`, "", 2L),
       detail = vapply(parts, function(p) paste(p[-(1:2)], collapse = "\t"), ""),
       log = log_lines,
       report_case = report_case,
       report = if (length(report_at)) log_lines[report_at] else character())
}

main <- function() {
  args <- commandArgs(trailingOnly = TRUE)
  lib <- normalizePath(Sys.getenv("TARVENIX_LIB", ".lib"), mustWork = FALSE)
  .libPaths(c(lib, .libPaths()))
  if (length(args) && args[[1]] == "--routines") {
    run_routine_cases(as.integer(args[[2]]), args[[3]])
    return(invisible())
  }
  if (length(args) && args[[1]] == "--fits") {
    run_fit_cases(args[[2]])
    return(invisible())
  }
  if (length(args) && args[[1]] == "--child") {
    suppressPackageStartupMessages(loadNamespace("tarvenix"))
    run_cases(as.integer(args[[2]]), as.integer(args[[3]]), args[[4]])
    return(invisible())
  }
  if (!requireNamespace("tarvenix", quietly = TRUE)) {
    stop("tarvenix is not installed in ", lib,
         "; run sh tools/install-package.sh ", lib, " first")
  }
  script <- normalizePath(sub("^--file=", "",
                              grep("^--file=", commandArgs(), value = TRUE)[1]))
  batch <- as.integer(Sys.getenv("TARVENIX_HOSTILE_BATCH", "1000"))
  timeout <- as.numeric(Sys.getenv("TARVENIX_HOSTILE_TIMEOUT", "300"))
  cases <- check_case_sizes(hostile_cases())
  n <- length(cases)
  started <- Sys.time()
  cat(sprintf("hostile: %d cases in batches of %d (OMP_THREAD_LIMIT=%s)\n", n, batch,
              Sys.getenv("OMP_THREAD_LIMIT", "unset")))

  outcome <- rep(NA_character_, n)
  detail <- rep("", n)
  crashes <- hangs <- reports <- children <- 0L
  failures <- character()
  fault <- function(i, what, extra = "") {
    where <- if (i >= 1L) sprintf("case %d (%s)", i, describe_case(cases[[i]])) else "start-up"
    failures <<- c(failures, sprintf("%s: %s%s", where, what, extra))
  }
  startup_reported <- FALSE
  for (from in seq(1L, n, by = batch)) {
    to <- min(from + batch - 1L, n)
    pos <- from
    # A fault ends the child; the batch resumes after the faulty case in a
    # fresh process, so later cases are still run and still reported.
    while (pos <= to) {
      res <- run_child(script, lib, pos, to, timeout)
      children <- children + 1L
      outcome[res$index] <- res$outcome
      detail[res$index] <- res$detail
      missing <- setdiff(seq.int(pos, to), res$index)
      culprit <- if (length(missing)) min(missing) else NA_integer_
      if (!is.na(res$report_case) && (is.na(culprit) || res$report_case < culprit)) {
        culprit <- res$report_case
      }
      if (is.na(culprit)) {
        if (!identical(res$status, 0L)) {
          crashes <- crashes + 1L
          fault(pos, sprintf("child ended with status %s after its last call",
                             format(res$status)))
        }
        break
      }
      if (culprit == 0L) {   # a report before the first call
        if (!startup_reported) {
          reports <- reports + 1L
          fault(0L, "sanitizer report", paste0(": ", res$report[1]))
          startup_reported <- TRUE
        }
        break
      }
      if (identical(res$report_case, culprit)) {
        reports <- reports + 1L
        fault(culprit, "sanitizer report", paste0(": ", res$report[1]))
        if (reports <= 5L) cat(paste("hostile: report:", utils::head(res$report, 10L)), sep = "\n")
      }
      if (!culprit %in% res$index) {
        # Confirm the crash or hang with the case alone.
        alone <- run_child(script, lib, culprit, culprit, min(timeout, 120))
        children <- children + 1L
        hang <- identical(res$status, 124L)
        if (hang) hangs <- hangs + 1L else crashes <- crashes + 1L
        outcome[culprit] <- "lost"
        fault(culprit, if (hang) "hang" else sprintf("crash (status %s)", format(res$status)),
              sprintf("; alone: status %s, %s", format(alone$status),
                      if (length(alone$report)) alone$report[1]
                      else paste(utils::tail(alone$log, 3), collapse = " / ")))
      }
      pos <- culprit + 1L
    }
  }
  bad <- which(outcome %in% "bad")
  for (i in bad) fault(i, detail[i])
  fit_failures <- check_fit_cases(script, lib, timeout)
  failures <- c(failures, fit_failures)
  cat(sprintf("hostile: %d fit cases through the exported functions, %d failed\n",
              attr(fit_failures, "count"), length(fit_failures)))
  routine_failures <- check_routine_cases(script, lib, timeout)
  failures <- c(failures, routine_failures)
  cat(sprintf("hostile: %d calls of the engine's entries, %d failed\n",
              attr(routine_failures, "count"), length(routine_failures)))
  if (length(failures)) cat(paste("hostile: FAIL", failures), sep = "\n")
  cat(sprintf(paste("hostile: %d inputs tried in %d child processes: %d returned a vector,",
                    "%d clean errors, %d wrong results, %d crashes, %d hangs,",
                    "%d sanitizer reports (%.0f s)\n"),
              n, children, sum(outcome %in% "value"), sum(outcome %in% "error"),
              length(bad), crashes, hangs, reports,
              as.numeric(difftime(Sys.time(), started, units = "secs"))))
  if (length(failures) || anyNA(outcome)) quit(status = 1)
}

main()
