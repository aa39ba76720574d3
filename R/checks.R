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

with_article <- function(word) {
  paste(if (grepl("^[aeiou]", word)) "an" else "a", word)
}

signal_error <- function(message, call) {
  stop(simpleError(message, call))
}

check_whole_number <- function(x, name, lower, upper, call = sys.call(-1L)) {
  if (!is_whole_number(x, lower, upper)) {
    signal_error(sprintf("%s must be a single whole number from %s to %s, not %s.",
                         name, format(lower, scientific = FALSE),
                         format(upper, scientific = FALSE), describe_value(x)),
                 call)
  }
  invisible(as.numeric(x))
}

check_flag <- function(x, name, call = sys.call(-1L)) {
  if (!(is.logical(x) && length(x) == 1L && !is.na(x))) {
    signal_error(sprintf("%s must be TRUE or FALSE, not %s.", name,
                         describe_value(x)), call)
  }
  invisible(x)
}

# The design whose null law is simulated, as a double matrix: a matrix as
# given, or the weighted design of a least-squares fit (see fit_design()).
design_matrix <- function(x, call = sys.call(-1L), arg = "x") {
  if (inherits(x, "lm")) {
    return(check_design(fit_design(x, call, arg), call,
                        paste("the model matrix of", arg)))
  }
  if (is.data.frame(x)) {
    signal_error(sprintf(paste("%s must be a numeric matrix or a fitted lm model,",
                               "not a data frame; use model.matrix() to build the",
                               "design."), arg), call)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    what <- if (is.matrix(x)) {
      with_article(paste(typeof(x), "matrix"))
    } else if (is.atomic(x) && length(x) > 1L) {
      with_article(paste(typeof(x), "vector"))
    } else if (is.object(x)) {
      paste("an object of class", class(x)[1L])
    } else {
      describe_value(x)
    }
    signal_error(sprintf("%s must be a numeric matrix or a fitted lm model, not %s.",
                         arg, what), call)
  }
  check_design(x, call, arg)
}

check_design <- function(X, call, label) {
  n <- nrow(X)
  p <- ncol(X)
  if (p < 1L) signal_error(sprintf("%s must have at least one column.", label), call)
  bad <- sum(!is.finite(X))
  if (bad > 0L) {
    signal_error(sprintf("%s must contain finite values only; it has %d NA, NaN or infinite %s.",
                         label, bad, if (bad == 1L) "value" else "values"), call)
  }
  if (n < p + 2) {
    signal_error(sprintf(paste(
      "%s has %d rows for %d columns; at least p + 2 = %d rows are needed:",
      "each studentized residual estimates the error variance from the other",
      "n - 1 observations, which leaves n - p - 1 degrees of freedom, and",
      "these must be at least 1."), label, n, p, p + 2L), call)
  }
  if (as.numeric(n) * p > max_count) {
    signal_error(sprintf("%s has %.0f elements; the engine handles at most %.0f.",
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
