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

# The design whose null law is simulated, as a double matrix. A fitted lm
# gives its model matrix; for a weighted fit the rows are scaled by the square
# roots of the weights (the fit is OLS on that design) and zero-weight rows,
# which do not take part in the fit, are dropped. Aliased columns of a
# rank-deficient fit are dropped too, as lm() does.
design_matrix <- function(x, call = sys.call(-1L), arg = "x") {
  if (inherits(x, "lm")) {
    return(check_design(design_from_lm(x, call, arg), call,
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

design_from_lm <- function(fit, call, arg) {
  if (inherits(fit, "glm")) {
    signal_error(sprintf("%s must be a linear model fitted by lm(), not a glm.", arg),
                 call)
  }
  if (inherits(fit, "mlm")) {
    signal_error(sprintf(paste("%s must be a fit with a single response; fit each",
                               "response of the mlm separately."), arg), call)
  }
  X <- stats::model.matrix(fit)
  if (!is.null(fit$qr) && fit$rank < ncol(X)) {
    X <- X[, sort(fit$qr$pivot[seq_len(fit$rank)]), drop = FALSE]
  }
  w <- stats::weights(fit)
  if (!is.null(w)) {
    keep <- w > 0
    X <- X[keep, , drop = FALSE] * sqrt(w[keep])
  }
  X
}

check_cluster <- function(cluster, call = sys.call(-1L)) {
  if (!is.null(cluster) && !inherits(cluster, "cluster")) {
    signal_error(sprintf("cluster must be NULL or a cluster made by the parallel package, not %s.",
                         if (is.object(cluster)) paste0("an object of class ", class(cluster)[1L])
                         else describe_value(cluster)), call)
  }
  if (!is.null(cluster) && length(cluster) < 1L) {
    signal_error("cluster has no workers.", call)
  }
  invisible(cluster)
}
