# Argument checks shared by the exported functions. They run before the
# engine is called, so a bad argument never consumes random numbers and never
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
# (a design matrix whose law cannot be simulated), "thread",
# "engine", "cluster" and "missing_blocks" (a run that failed). Fields in
# `...` are kept in the condition.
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

# The design whose null law is simulated, as a double matrix, when it is
# given as a matrix (fits go through checked_fit_design()).
design_matrix <- function(x, call, arg = "x") {
  if (inherits(x, "aovlist")) {
    refuse_stratum(call, arg, "a multistratum aov() fit (one with an Error() term)")
  }
  if (is.data.frame(x)) {
    stop_tarvenix("argument", sprintf(paste(
      "%s must be a numeric matrix or a fitted lm model, not a data frame; use",
      "model.matrix() to build the design."), arg), call)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    what <- if (is.matrix(x)) {
      with_article(paste(typeof(x), "matrix"))
    } else if (is.atomic(x) && length(x) > 1L) {
      with_article(paste(typeof(x), "vector"))
    } else if (is.object(x)) {
      paste("an object of class", format_class(x))
    } else {
      describe_value(x)
    }
    stop_tarvenix("argument", sprintf(
      "%s must be a numeric matrix or a fitted lm model, not %s.", arg, what), call)
  }
  check_design(x, call, arg)
}

check_design <- function(X, call, label) {
  n <- nrow(X)
  p <- ncol(X)
  if (p < 1L) stop_tarvenix("design", sprintf("%s must have at least one column.", label), call)
  bad <- sum(!is.finite(X))
  if (bad > 0L) {
    stop_tarvenix("design", sprintf(
      "%s must contain finite values only; it has %d NA, NaN or infinite %s.",
      label, bad, if (bad == 1L) "value" else "values"), call)
  }
  if (n < p + 2) {
    stop_tarvenix("design", sprintf(paste(
      "%s has %d rows for %d columns; at least p + 2 = %d rows are needed:",
      "each studentized residual estimates the error variance from the other",
      "n - 1 observations, which leaves n - p - 1 degrees of freedom, and",
      "these must be at least 1."), label, n, p, p + 2L), call)
  }
  if (as.numeric(n) * p > max_count) {
    stop_tarvenix("design", sprintf("%s has %.0f elements; the engine handles at most %.0f.",
                                    label, as.numeric(n) * p, max_count), call)
  }
  storage.mode(X) <- "double"
  attributes(X) <- list(dim = dim(X))
  X
}

# The engine's rank test compares the diagonal of R with the largest entry,
# so it depends on the scale of the columns, which the statistic does not: a
# column of byte counts around 1e12 beside a 0/1 flag looks rank-deficient.
# Where the column norms are far apart, each column is scaled to a norm near
# 1 by a power of two. That is exact, and the factorisation of a design whose
# columns are scaled by powers of two is the same up to those powers, so the
# replicates do not change; designs whose norms are close are passed as they
# are.
equilibrate_columns <- function(X) {
  exponents <- column_norm_exponents(X)
  usable <- is.finite(exponents)
  if (sum(usable) < 2L || diff(range(exponents[usable])) <= column_exponent_spread) {
    return(X)
  }
  shift <- -ifelse(usable, exponents, 0)
  # Two factors, since 2^1074 (a column of subnormal numbers) overflows.
  half <- trunc(shift / 2)
  X * rep(2^half, each = nrow(X)) * rep(2^(shift - half), each = nrow(X))
}

# Spread of binary exponents of the column norms above which the columns
# are scaled: more than a factor 2^10 (about 1000) between two norms.
column_exponent_spread <- 10

# Binary exponent of each column's Euclidean norm (-Inf for a zero column),
# computed without overflow or underflow.
column_norm_exponents <- function(X) {
  vapply(seq_len(ncol(X)), function(j) {
    column <- X[, j]
    largest <- max(abs(column))
    if (!is.finite(largest) || largest == 0) return(-Inf)
    shift <- floor(log2(largest))
    shift + round(log2(sqrt(sum((column * 2^-shift)^2))))
  }, numeric(1))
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

# Called first thing by an exported function that may draw random numbers:
# if that function then fails (an error or an interrupt), R's random state is
# put back exactly as it was found, including no .Random.seed at all in a
# session that had none. A successful call keeps its draws.
keep_random_state_on_failure <- function(frame = parent.frame()) {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had_seed) get(".Random.seed", envir = env, inherits = FALSE)
  failed <- new.env()  # a sentinel no function returns
  restore <- function(value) {
    if (!identical(value, failed)) return(invisible())
    if (had_seed) {
      assign(".Random.seed", seed, envir = env)
    } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    }
  }
  # returnValue() gives its default when the function exits by an error.
  do.call(on.exit, list(as.call(list(restore, call("returnValue", failed))), add = TRUE),
          envir = frame)
  invisible()
}
