# Argument checks of the exported functions, one wording per rule, and the
# one constructor of the package's errors. The checks run before the engine
# is called, so a bad argument never consumes random numbers and never
# reaches the engine's own conversions (which would wrap -1 to 4294967295).

max_count <- 4294967295

# The most rows of an R matrix: the trajectories of a scan or a search are
# the rows of one.
max_rows <- .Machine$integer.max

is_whole_number <- function(x, lower, upper) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == trunc(x) && x >= lower && x <= upper
}

# How a rejected value is named in an error message.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (length(x) != 1L) {
    return(sprintf("%s vector of length %d", with_article(typeof(x)), length(x)))
  }
  if (is.atomic(x) && is.na(x) && !is.character(x)) return("NA")
  if (is.character(x)) return(sprintf("the string \"%s\"", x))
  if (!is.numeric(x)) return(sprintf("%s value", with_article(typeof(x))))
  format(x, digits = 15)
}

# How a rejected argument is named, by its class when it is an object.
describe_object <- function(x) {
  if (is.object(x)) paste("an object of class", class(x)[1L]) else describe_value(x)
}

# A class as R writes it: "rlm", or c("lm", "glm") where the first class alone
# would pass for one the package accepts.
format_class <- function(x, full = FALSE) {
  classes <- class(x)
  if (!full || length(classes) == 1L) return(paste0("\"", classes[1L], "\""))
  paste0("c(", paste0("\"", classes, "\"", collapse = ", "), ")")
}

with_article <- function(word) {
  paste(if (grepl("^[aeiou]", word)) "an" else "a", word)
}

# Every error the package raises, with classes
# c("tarvenix_<kind>_error", "tarvenix_error", "error", "condition"), so that
# a caller can catch one kind or all of them. Kinds: "argument" (a bad
# argument value), "fit" (a model fit the package does not accept), "design"
# (a design matrix whose law cannot be simulated), "thread", "memory",
# "engine", "cluster" and "missing_blocks" (a run that failed), and "build"
# (a build that cannot give the package's values). Fields in `...` are kept
# in the condition.
tarvenix_error <- function(kind, message, call = NULL, ...) {
  structure(class = c(paste0("tarvenix_", kind, "_error"), "tarvenix_error", "error",
                      "condition"),
            list(message = message, call = call, ...))
}

stop_tarvenix <- function(kind, message, call = NULL, ...) {
  stop(tarvenix_error(kind, message, call, ...))
}

check_whole_number <- function(x, name, lower, upper, call = sys.call(-1L)) {
  if (!is_whole_number(x, lower, upper)) {
    stop_tarvenix("argument", sprintf(
      "%s must be a single whole number from %s to %s, not %s.", name,
      format(lower, scientific = FALSE), format(upper, scientific = FALSE),
      describe_value(x)), call)
  }
  invisible(as.numeric(x))
}

check_flag <- function(x, name, call = sys.call(-1L)) {
  if (!(is.logical(x) && length(x) == 1L && !is.na(x))) {
    stop_tarvenix("argument", sprintf("%s must be TRUE or FALSE, not %s.", name,
                                      describe_value(x)), call)
  }
  invisible(x)
}

# One rule for levels and probabilities, worded once: numbers strictly
# between 0 and 1 (or up to 1 where 1 makes sense, as for a cutoff of
# p-values), one or several.
check_probability <- function(x, name, call = sys.call(-1L), several = FALSE,
                              one_allowed = FALSE) {
  ok <- is.numeric(x) && length(x) >= 1L && (several || length(x) == 1L) &&
    !anyNA(x) && all(x > 0 & (x < 1 | (one_allowed & x == 1)))
  if (!ok) {
    stop_tarvenix("argument", sprintf(
      "%s must be %s %s, not %s.", name,
      if (several) "numbers" else "a single number",
      if (one_allowed) "above 0 and at most 1" else "strictly between 0 and 1",
      describe_value(x)), call)
  }
  invisible(x)
}

# One of a few strings; the default vector of choices means its first.
check_choice <- function(x, name, choices, call = sys.call(-1L)) {
  if (identical(x, choices)) return(choices[1L])
  if (!(is.character(x) && length(x) == 1L && !is.na(x) && x %in% choices)) {
    stop_tarvenix("argument", sprintf("%s must be %s, not %s.", name,
                                      paste0("\"", choices, "\"", collapse = " or "),
                                      describe_value(x)), call)
  }
  x
}

# Methods take their arguments by name after the fit; anything else in `...`
# is a misspelt or unknown argument, refused rather than ignored.
check_no_extra_arguments <- function(..., call = sys.call(-1L)) {
  extra <- ...names()
  if (...length() > 0L) {
    shown <- if (is.null(extra) || !any(nzchar(extra))) {
      sprintf("%d unnamed", ...length())
    } else {
      paste(encodeString(extra[nzchar(extra)], quote = "\""), collapse = ", ")
    }
    stop_tarvenix("argument", sprintf("unused arguments: %s; see the help page for the arguments.",
                                      shown), call)
  }
  invisible(NULL)
}

# The call of the generic, as the user wrote it, for a method's errors (a
# method's own sys.call() names the method).
generic_call <- function(generic) {
  call <- sys.call(-1L)
  call[[1L]] <- as.name(generic)
  call
}

# An argument's expression on one line, for a result's data.name.
deparse_name <- function(expr) paste(deparse(expr, width.cutoff = 500L), collapse = " ")

# ---------------------------------------------------------------------------
# The arguments of runs and procedures.

# Which backend `cluster` names, refusing anything else before the run
# starts.
block_backend <- function(cluster, call) {
  if (is.null(cluster)) return("local")
  if (identical(cluster, "future")) {
    if (!requireNamespace("future", quietly = TRUE)) {
      stop_tarvenix("argument", paste("cluster = \"future\" needs the future package; install",
                                      "it, or give a cluster made by the parallel package."),
                    call)
    }
    return("future")
  }
  if (inherits(cluster, c("FutureStrategy", "future", "Future"))) {
    stop_tarvenix("argument", paste(
      "cluster is a future plan or future, which is not a cluster: set the plan",
      "with future::plan(...) and give cluster = \"future\" to run the blocks",
      "through it."), call)
  }
  if (!inherits(cluster, "cluster")) {
    stop_tarvenix("argument", sprintf(paste(
      "cluster must be NULL, a cluster made by the parallel package or the",
      "string \"future\", not %s."), describe_object(cluster)), call)
  }
  if (length(cluster) < 1L) stop_tarvenix("argument", "cluster has no workers.", call)
  "cluster"
}

# The replicates per block of a run in blocks; a default for a cluster run.
check_block_size <- function(block_size, call) {
  if (is.null(block_size)) return(default_block_size)
  check_whole_number(block_size, "block_size", 1, max_count, call)
}

# The blocks to compute: all of them by default, or distinct block numbers of
# the run, put in increasing order.
check_blocks <- function(blocks, nsim, block_size, call) {
  total <- block_count(nsim, block_size)
  if (is.null(blocks)) return(as.numeric(seq_len(total)))
  ok <- is.numeric(blocks) && length(blocks) >= 1L && !anyNA(blocks) &&
    all(blocks == trunc(blocks)) && all(blocks >= 1 & blocks <= total) &&
    !anyDuplicated(blocks)
  if (!ok) {
    stop_tarvenix("argument", sprintf(paste(
      "blocks must be distinct whole numbers from 1 to %.0f (nsim = %.0f in",
      "blocks of %.0f replicates), not %s."), total, nsim, block_size,
      if (length(blocks) == 1L) describe_value(blocks)
      else strtrim(paste(deparse(blocks), collapse = ""), 60L)), call)
  }
  sort(as.numeric(blocks))
}

# The scan's number of steps: its last refit needs a degree of freedom left.
check_max_outliers <- function(max_outliers, most, call) {
  check_whole_number(max_outliers, "max_outliers", 1, max_count, call)
  if (max_outliers > most) {
    stop_tarvenix("argument", sprintf(paste(
      "max_outliers must be at most n - p - 1 = %d for this fit, not %s:",
      "the last step refits the model without max_outliers - 1 observations,",
      "and its studentized residuals need at least one degree of freedom."),
      as.integer(most), describe_value(max_outliers)), call)
  }
  invisible(max_outliers)
}

# The search's p-value must be able to reach alpha. When null searches were
# left out (`drawn` of them were run; see usable_searches()), the count is
# that of the usable ones, and the user may raise nsamp as well as nsim;
# `size` names the subset whose design a local test simulated for, `name`
# the argument that sets the number (nsim, or nsim_local for local tests).
check_search_nsim <- function(nsim, alpha, call, drawn = nsim, size = NULL, name = "nsim") {
  if (floor(alpha * (nsim + 1)) >= 1) return(invisible())
  needed <- format(least_nsim_for(alpha, 1), scientific = FALSE)
  if (drawn == nsim) {
    stop_tarvenix("argument", sprintf(paste(
      "%s = %s is too small for alpha = %s: the search's Monte-Carlo p-value",
      "is at least 1/(%s + 1), so it could never be at most alpha. Use %s",
      ">= %s."), name, format(nsim, scientific = FALSE), format(alpha), name, name, needed),
      call)
  }
  stop_tarvenix("argument", sprintf(paste(
    "only %s of the %s null searches%s found a nonsingular elemental subset,",
    "too few for alpha = %s: the search's Monte-Carlo p-value is at least",
    "1/(usable + 1), so it could never be at most alpha. At least %s usable",
    "null searches are needed: increase nsamp, so that the robust start finds",
    "nonsingular subsets more often, or %s."),
    format(nsim, scientific = FALSE), format(drawn, scientific = FALSE),
    if (is.null(size)) "" else sprintf(" on the subset of %d rows", size),
    format(alpha), needed, name), call, usable = nsim, nsim = drawn)
}

# The smallest nsim with rank / (nsim + 1) <= alpha, compared as the
# p-values are: the fewest replicates with which a p-value of
# rank / (nsim + 1) reaches alpha.
least_nsim_for <- function(alpha, rank) {
  nsim <- ceiling(rank / alpha) - 1
  # Beyond 2^52 a count no longer moves by 1; no run is that long.
  if (nsim > 2^52) return(nsim)
  while (rank / (nsim + 1) > alpha) nsim <- nsim + 1
  while (nsim > 0 && rank / nsim <= alpha) nsim <- nsim - 1
  nsim
}

# The largest p-value, times nsim + 1, that a scan's calibration can give a
# step whose statistic no simulated one reaches. The whole-scan rule ranks
# every trajectory by its smallest p-value over the steps: the largest
# simulated statistic of each of the other max_outliers - 1 steps can lie in
# a trajectory of its own, each ranking before the data's. The closed test's
# first local test and the per-step rule need a p-value of 1/(nsim + 1) to
# reach alpha.
unreached_step_rank <- function(calibration, max_outliers) {
  if (identical(calibration, "scan")) max_outliers else 1
}

# Enough trajectories for the scan to be able to declare anything, checked
# before anything is simulated, as the forward search asks for enough
# searches. `nsim` is the number simulated or handed in as `null`
# (given_null TRUE).
check_scan_nsim <- function(nsim, alpha, max_outliers, calibration, call,
                            given_null = FALSE) {
  rank <- unreached_step_rank(calibration, max_outliers)
  least <- least_nsim_for(alpha, rank)
  if (nsim >= least) return(invisible(nsim))
  whole <- identical(calibration, "scan")
  why <- switch(calibration,
    scan = sprintf(paste(
      "the whole-scan calibration adjusts each step's p-value for the",
      "max_outliers steps, and a step that no simulated statistic reaches can",
      "still get an adjusted p-value of max_outliers/(nsim + 1) (the largest",
      "simulated statistic of each other step can lie in a trajectory of its",
      "own), so it counts whatever the data only when %d/(nsim + 1) <= alpha"),
      as.integer(rank)),
    closed = paste("the closed test's first local test has a Monte-Carlo p-value of at",
                   "least 1/(nsim + 1), so no outlier could ever be declared"),
    step = paste("with calibration = \"step\" each step's Monte-Carlo p-value is at least",
                 "1/(nsim + 1), so it could never be at most alpha"))
  largest <- if (identical(calibration, "step")) max_count else .Machine$integer.max
  remedy <- if (least > largest) {
    sprintf("No nsim the scan takes (at most %s) is enough: use alpha >= %s%s.",
            format(largest, scientific = FALSE), format(round_up(rank / (largest + 1), 3L)),
            if (rank > 1) " or a smaller max_outliers" else "")
  } else if (given_null) {
    sprintf("Hand in at least %s trajectories.", format(least, scientific = FALSE))
  } else {
    sprintf("Use nsim >= %s.", format(least, scientific = FALSE))
  }
  stop_tarvenix("argument", sprintf(
    "%s too %s for alpha = %s%s: %s. %s",
    if (given_null) sprintf("null's %s trajectories are", format(nsim, scientific = FALSE))
    else sprintf("nsim = %s is", format(nsim, scientific = FALSE)),
    if (given_null) "few" else "small", format(alpha),
    if (whole) sprintf(" and max_outliers = %d", as.integer(max_outliers)) else "",
    why, remedy), call, least_nsim = least)
}

# x rounded up to `digits` significant digits, so that it still passes the
# bound it was computed from.
round_up <- function(x, digits) {
  unit <- 10^(floor(log10(x)) - digits + 1)
  ceiling(x / unit) * unit
}

# ---------------------------------------------------------------------------
# Samples handed in, made elsewhere or earlier.

# A sample made elsewhere and handed in as the null distribution of a fit's
# test: of the right kind and shape, simulated for the fit's design `X` (as
# design_matrix() gives it), not empty, and holding only values that a
# simulation gives. `width` is the number of columns a matrix sample must
# have (NULL: any). Returns the sample.
check_null_sample <- function(sample, X, call, arg = "null",
                              class = "max_rstudent_sim",
                              maker = "simulate_max_rstudent()", width = NULL) {
  if (!inherits(sample, class)) {
    stop_tarvenix("argument", sprintf("%s must be a sample made by %s, not %s.", arg, maker,
                                      describe_object(sample)), call)
  }
  check_sample_shape(sample, class, arg, maker, NULL, call)
  if (!identical(attr(sample, "fingerprint"), design_fingerprint(X))) {
    stop_tarvenix("argument", sprintf(paste(
      "%s was simulated for another design (n = %d, p = %d) than the fit's",
      "(n = %d, p = %d, as the test sees it, weights included); simulate it",
      "from the fit itself, e.g. %s."), arg, attr(sample, "n"), attr(sample, "p"),
      nrow(X), ncol(X), sub("()", "(fit, ...)", maker, fixed = TRUE)), call)
  }
  # The design's width, once the design is known to be the fit's.
  if (!is.null(width)) check_sample_shape(sample, class, arg, maker, width, call)
  if (NROW(sample) < 1L) stop_tarvenix("argument", sprintf("%s holds no replicate.", arg), call)
  check_sample_values(sample, class, arg, call)
  sample
}

# What each kind of sample holds. A sample of the test's statistic is a
# vector of finite values of at least 0. The scan's trajectories are a
# matrix, one column per step: step 1 is defined in every trajectory, and a
# later step is NaN from the first step whose studentized residuals are all
# undefined on (the engine stops refitting there). The search's null
# trajectories are a matrix of r_min(m), NaN throughout in a search that
# found no nonsingular elemental subset.
sample_layouts <- list(
  max_rstudent_sim = list(
    matrix = FALSE, steps = FALSE, whole_rows = FALSE,
    holds = paste("a simulated sample of the largest absolute studentized residual holds",
                  "finite numbers of at least 0")),
  scan_trajectory_sim = list(
    matrix = TRUE, steps = TRUE, whole_rows = FALSE,
    holds = paste("simulated trajectories of the scan hold finite numbers of at least 0,",
                  "with NaN only from a step whose studentized residuals are undefined on",
                  "(never at step 1)")),
  search_null_sim = list(
    matrix = TRUE, steps = FALSE, whole_rows = TRUE,
    holds = paste("simulated null searches hold finite numbers of at least 0, or NaN",
                  "throughout the row of a search without a nonsingular elemental subset")))

# A sample's storage and shape: a double vector, or a double matrix with at
# least one column (`width` of them when given).
check_sample_shape <- function(sample, class, arg, maker, width, call) {
  dims <- dim(sample)
  matrix <- sample_layouts[[class]]$matrix
  ok <- is.double(sample) && if (matrix) {
    length(dims) == 2L && dims[2L] >= 1L && (is.null(width) || dims[2L] == width)
  } else {
    is.null(dims)
  }
  if (ok) return(invisible(sample))
  wanted <- if (!matrix) {
    "a double vector"
  } else if (identical(class, "scan_trajectory_sim")) {
    "a double matrix with one column per step"
  } else if (is.null(width)) {
    "a double matrix with one column per subset size m"
  } else {
    sprintf("a double matrix of %d columns, one per subset size m", as.integer(width))
  }
  stop_tarvenix("argument", sprintf("%s is not shaped as %s makes it (%s): it is %s.", arg,
                                    maker, wanted, describe_shape(sample)), call)
}

# "a character matrix of 200 x 5", "a double vector of length 1000".
describe_shape <- function(x) {
  dims <- dim(x)
  if (is.null(dims)) {
    return(sprintf("%s vector of length %.0f", with_article(typeof(x)), length(x)))
  }
  if (length(dims) == 2L) {
    return(sprintf("%s matrix of %.0f x %.0f", with_article(typeof(x)), dims[1L], dims[2L]))
  }
  sprintf("%s array of %d dimensions", with_article(typeof(x)), length(dims))
}

# Values that no simulation gives (missing, infinite or negative values, and
# undefined steps where the engine never leaves one) are refused, counted by
# kind. Checked a block of rows at a time, so that a sample near the memory
# R may use needs no second copy of itself.
check_sample_values <- function(sample, class, arg, call, block = 2^16) {
  layout <- sample_layouts[[class]]
  counts <- c(missing = 0, infinite = 0, negative = 0, first_step = 0, defined_again = 0,
              part_rows = 0)
  rows <- NROW(sample)
  if (rows == 0) return(invisible(sample))
  for (start in seq(0, rows - 1, by = block)) {
    taken <- (start + 1):min(rows, start + block)
    x <- if (layout$matrix) sample[taken, , drop = FALSE] else as.vector(sample[taken])
    counts <- counts + sample_problems(x, layout)
  }
  if (all(counts == 0)) return(invisible(sample))
  found <- names(counts)[counts > 0]
  described <- vapply(found, function(kind) {
    count <- counts[[kind]]
    switch(kind,
           missing = format_count(count, "NA or NaN value"),
           infinite = format_count(count, "infinite value"),
           negative = format_count(count, "negative value"),
           first_step = paste(format_count(count, "trajectory"), "undefined at step 1"),
           defined_again = paste(format_count(count, "trajectory"),
                                 "defined again after an undefined step"),
           part_rows = paste(format_count(count, "row"), "NaN in part only"))
  }, "")
  stop_tarvenix("argument", sprintf(
    "%s holds values that no simulation gives: %s; %s.", arg,
    paste(described, collapse = ", "),
    layout$holds), call, problems = counts[found])
}

# The problems of a block of values (a vector, or rows of a matrix), counted.
sample_problems <- function(x, layout) {
  missing <- is.na(x)
  counts <- c(missing = 0, infinite = sum(is.infinite(x)),
              negative = sum(x < 0, na.rm = TRUE), first_step = 0, defined_again = 0,
              part_rows = 0)
  if (layout$steps) {
    counts[["first_step"]] <- sum(missing[, 1L])
    steps <- ncol(x)
    if (steps > 1L) {
      counts[["defined_again"]] <- sum(rowSums(missing[, -steps, drop = FALSE] &
                                                 !missing[, -1L, drop = FALSE]) > 0)
    }
  } else if (layout$whole_rows) {
    undefined <- rowSums(missing)
    counts[["part_rows"]] <- sum(undefined > 0 & undefined < ncol(x))
  } else {
    counts[["missing"]] <- sum(missing)
  }
  counts
}

# Trajectories made elsewhere (the null.distribution of another scan of the
# same design, with at least max_outliers steps): their first max_outliers
# steps are the trajectories of this scan.
check_scan_null <- function(null, X, max_outliers, call) {
  null <- check_null_sample(null, X, call, class = "scan_trajectory_sim",
                            maker = "outlier_scan()$null.distribution")
  if (ncol(null) < max_outliers) {
    stop_tarvenix("argument", sprintf(paste(
      "null holds trajectories of %d steps, fewer than max_outliers = %d; simulate",
      "them with max_outliers of at least %d."), ncol(null), as.integer(max_outliers),
      as.integer(max_outliers)), call)
  }
  if (ncol(null) == max_outliers) return(null)
  kept <- attributes(null)
  kept <- kept[setdiff(names(kept), c("dim", "dimnames"))]
  kept$steps <- as.integer(max_outliers)
  do.call(structure, c(list(null[, seq_len(max_outliers), drop = FALSE]), kept))
}

# A sample handed to a search: of the fit's design and of the search's init
# and nsamp.
check_search_null <- function(null, X, runner, call) {
  null <- check_null_sample(null, X, call, class = "search_null_sim",
                            maker = "simulate_search_null()",
                            width = nrow(X) - ncol(X) - 1)
  for (setting in c("init", "nsamp")) {
    made <- attr(null, setting)
    same <- if (setting == "init") identical(made, runner$init) else
      isTRUE(as.numeric(made) == as.numeric(runner$nsamp))
    if (!same) {
      stop_tarvenix("argument", sprintf(paste(
        "null was simulated with %s = %s, but the search uses %s = %s; the null",
        "law depends on it: give %s = %s, or simulate null with the search's %s."),
        setting, format(made, scientific = FALSE), setting,
        format(runner[[setting]], scientific = FALSE), setting,
        format(made, scientific = FALSE), setting), call)
    }
  }
  null
}
