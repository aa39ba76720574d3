# Argument checks of the exported functions, one wording per rule, and the
# one constructor of the package's errors. The checks run before the engine
# is called, so a bad argument never consumes random numbers and never
# reaches the engine's own conversions (which would wrap -1 to 4294967295).

max_count <- 4294967295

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

# Enough null searches for the search's p-value to reach alpha.
# The search's p-value must be able to reach alpha. When null searches were
# left out (`drawn` of them were run; see usable_searches()), the count is
# that of the usable ones, and the user may raise nsamp as well as nsim;
# `size` names the subset whose design a refinement simulated for.
check_search_nsim <- function(nsim, alpha, call, drawn = nsim, size = NULL) {
  if (floor(alpha * (nsim + 1)) >= 1) return(invisible())
  needed <- format(ceiling(1 / alpha - 1), scientific = FALSE)
  if (drawn == nsim) {
    stop_tarvenix("argument", sprintf(paste(
      "nsim = %s is too small for alpha = %s: the search's Monte-Carlo p-value",
      "is at least 1/(nsim + 1), so it could never be at most alpha. Use nsim",
      ">= %s."), format(nsim, scientific = FALSE), format(alpha), needed), call)
  }
  stop_tarvenix("argument", sprintf(paste(
    "only %s of the %s null searches%s found a nonsingular elemental subset,",
    "too few for alpha = %s: the search's Monte-Carlo p-value is at least",
    "1/(usable + 1), so it could never be at most alpha. At least %s usable",
    "null searches are needed: increase nsamp, so that the robust start finds",
    "nonsingular subsets more often, or nsim."),
    format(nsim, scientific = FALSE), format(drawn, scientific = FALSE),
    if (is.null(size)) "" else sprintf(" on the subset of %d rows", size),
    format(alpha), needed), call, usable = nsim, nsim = drawn)
}

# ---------------------------------------------------------------------------
# Samples handed in, made elsewhere or earlier.

# A sample made elsewhere and handed in as the null distribution of a fit's
# test: of the right kind, simulated for the fit's design `X` (as
# design_matrix() gives it) and not empty. Returns the sample.
check_null_sample <- function(sample, X, call, arg = "null",
                              class = "max_rstudent_sim",
                              maker = "simulate_max_rstudent()") {
  if (!inherits(sample, class)) {
    stop_tarvenix("argument", sprintf("%s must be a sample made by %s, not %s.", arg, maker,
                                      describe_object(sample)), call)
  }
  if (!identical(attr(sample, "fingerprint"), design_fingerprint(X))) {
    stop_tarvenix("argument", sprintf(paste(
      "%s was simulated for another design (n = %d, p = %d) than the fit's",
      "(n = %d, p = %d, as the test sees it, weights included); simulate it",
      "from the fit itself, e.g. %s."), arg, attr(sample, "n"), attr(sample, "p"),
      nrow(X), ncol(X), sub("()", "(fit, ...)", maker, fixed = TRUE)), call)
  }
  if (NROW(sample) < 1L) stop_tarvenix("argument", sprintf("%s holds no replicate.", arg), call)
  sample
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
                            maker = "simulate_search_null()")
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
