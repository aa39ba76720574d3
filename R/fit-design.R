# What a fitted model contributes to the simulation and the tests: which fits
# are least squares, the design the fit used, its response and its
# studentized residuals, all aligned on the same rows.
#
# A weighted least-squares fit is an ordinary one on the rows scaled by the
# square roots of the weights, without its zero-weight rows (they take no part
# in the fit) and without the rows dropped for missing values. Every helper
# below works on those rows, in the order of the model frame, and
# `fit_rows()` gives their positions in residuals(fit), which are padded with
# NA under na.action = na.exclude.

# Stops unless `fit` is an ordinary or weighted least-squares fit with a single
# response: an lm() or aov() fit, or a glm() with the Gaussian family and
# identity link (its prior weights are the weights). Subclasses of lm fitted
# otherwise (robust, penalised, generalised fits) are refused by name, since
# their residuals do not follow the least-squares law.
check_least_squares_fit <- function(fit, call = sys.call(-1L), arg = "fit") {
  if (!inherits(fit, "lm")) {
    what <- if (is.matrix(fit) && is.numeric(fit)) {
      paste0("a matrix; for a design matrix use simulate_max_rstudent()")
    } else if (is.object(fit)) {
      paste("an object of class", class(fit)[1L])
    } else {
      describe_value(fit)
    }
    signal_error(sprintf("%s must be a linear model fitted by lm(), not %s.", arg, what),
                 call)
  }
  if (inherits(fit, "mlm")) {
    signal_error(sprintf(paste("%s must be a fit with a single response; fit each",
                               "response of the mlm separately."), arg), call)
  }
  if (identical(class(fit), c("glm", "lm"))) {
    family <- fit$family
    if (!identical(family$family, "gaussian") || !identical(family$link, "identity")) {
      signal_error(sprintf(paste(
        "%s is a glm with the %s family and %s link; the test is for linear",
        "models with normal errors: an lm() fit, or a glm() with the gaussian",
        "family and identity link."), arg, family$family, family$link), call)
    }
    return(invisible(fit))
  }
  if (!(identical(class(fit), "lm") || identical(class(fit), c("aov", "lm")))) {
    signal_error(sprintf(paste(
      "%s is an object of class %s, which is not an ordinary or weighted",
      "least-squares fit; the test is for linear models with normal errors",
      "fitted by lm(), aov() or glm(family = gaussian)."),
      arg, paste0("\"", class(fit)[1L], "\"")), call)
  }
  invisible(fit)
}

# The prior weights of the model-frame rows (NULL for an unweighted fit). Not
# weights(fit): under na.exclude it is padded with NA to the data's length.
fit_weights <- function(fit) {
  if (inherits(fit, "glm")) {
    w <- fit[["prior.weights"]]
    if (all(w == 1)) NULL else unname(w)
  } else {
    unname(fit[["weights"]])
  }
}

# Rows of the model frame that take part in the fit (non-zero weight).
fit_kept_rows <- function(fit) {
  w <- fit_weights(fit)
  if (is.null(w)) rep(TRUE, length(fit$residuals)) else w > 0
}

# Positions in residuals(fit) of the rows the helpers return, named by
# observation.
fit_rows <- function(fit) {
  model_rows <- seq_along(fit$residuals)
  padded <- stats::naresid(fit$na.action, model_rows)
  positions <- match(model_rows, padded)[fit_kept_rows(fit)]
  names(positions) <- names(fit$residuals)[fit_kept_rows(fit)]
  positions
}

# The weighted design of the fit: its model matrix without the columns of
# aliased coefficients, on the rows of fit_rows(), each scaled by the square
# root of its weight. A fit that keeps its model frame (or its model matrix,
# x = TRUE) gives it exactly. A fit made with model = FALSE would rebuild it
# from the data as they are now, which may have changed since the fit, so the
# design is reconstructed from the fit's own QR decomposition instead; it
# spans the same column space, and the statistic's law depends on nothing
# else. (Components are taken with [[ ]]: `$` would match fit$xlevels for a
# missing fit$x.)
fit_design <- function(fit, call = sys.call(-1L), arg = "fit") {
  check_least_squares_fit(fit, call, arg)
  if (is.null(fit[["model"]]) && is.null(fit[["x"]])) {
    if (is.null(fit$qr)) {
      signal_error(sprintf(paste("%s holds neither its model frame nor its QR",
                                 "decomposition; refit it with model = TRUE."), arg),
                   call)
    }
    X <- qr.X(fit$qr)
  } else {
    X <- stats::model.matrix(fit)
    kept <- fit_kept_rows(fit)
    if (nrow(X) != length(kept)) {
      signal_error(sprintf(paste("the model matrix of %s has %d rows but the fit has",
                                 "%d; was the data changed after fitting?"),
                           arg, nrow(X), length(kept)), call)
    }
    w <- fit_weights(fit)
    if (!is.null(w)) X <- X[kept, , drop = FALSE] * sqrt(w[kept])
  }
  if (!is.null(fit$qr) && fit$rank < ncol(X)) {
    X <- X[, sort(fit$qr$pivot[seq_len(fit$rank)]), drop = FALSE]
  }
  X
}

# The weighted response of the fit, sqrt(w) * (y - offset), on the rows of
# fit_rows(): what fit_design() is regressed on. Without a model frame it is
# rebuilt from the fit's QR and effects, as the design is.
fit_response <- function(fit, call = sys.call(-1L), arg = "fit") {
  check_least_squares_fit(fit, call, arg)
  kept <- fit_kept_rows(fit)
  if (is.null(fit[["model"]])) {
    y <- qr.qy(fit$qr, fit$effects)
  } else {
    y <- stats::model.response(fit$model, "numeric")
    offset <- stats::model.offset(fit$model)
    if (!is.null(offset)) y <- y - offset
    w <- fit_weights(fit)
    y <- if (is.null(w)) y else (y * sqrt(w))[kept]
  }
  stats::setNames(as.vector(y), names(fit$residuals)[kept])
}

# The externally studentized residuals of the fit on the rows of fit_rows():
# a list with `rstudent` (named by observation) and `index` (positions in
# residuals(fit)). They are those of stats::rstudent() where it gives a
# number. Where it does not, they are recomputed from residuals rescaled by a
# power of two (the statistic does not depend on the response's scale), so
# that responses around 1e300 or 1e-300 neither overflow nor underflow; an
# observation that the other observations fit exactly gets an infinite
# value. An observation with leverage 1 has no studentized residual: that is
# an error, as it is for the simulation.
fit_rstudent <- function(fit, call = sys.call(-1L), arg = "fit") {
  check_least_squares_fit(fit, call, arg)
  index <- fit_rows(fit)
  t <- drop_padding(stats::rstudent(fit), fit, length(index))
  if (length(t) != length(index) ||
      (!is.null(names(t)) && !identical(names(t), names(index)))) {
    signal_error(sprintf("the studentized residuals of %s do not match its design.", arg),
                 call)
  }
  if (!all(is.finite(t))) {
    influence <- stats::lm.influence(fit, do.coef = FALSE)
    hat <- drop_padding(influence$hat, fit, length(index))
    if (any(1 - hat < 1e-10)) stop_leverage_one(call)
    bad <- !is.finite(t)
    t[bad] <- rescaled_rstudent(weighted_residuals(fit), hat, fit$df.residual)[bad]
    if (anyNA(t)) {
      signal_error(sprintf(paste("%s fits its data exactly (its residuals are all 0),",
                                 "so its studentized residuals are undefined."), arg),
                   call)
    }
  }
  list(rstudent = stats::setNames(as.vector(t), names(index)), index = index)
}

# lm.influence() (and so rstudent()) pads its values with NA where na.exclude
# dropped rows; the padding sits at the dropped positions.
drop_padding <- function(values, fit, kept) {
  omitted <- fit$na.action
  if (inherits(omitted, "exclude") && length(values) == kept + length(omitted)) {
    values <- values[-as.integer(omitted)]
  }
  values
}

weighted_residuals <- function(fit) {
  e <- fit$residuals
  w <- fit_weights(fit)
  if (is.null(w)) unname(e) else unname((e * sqrt(w))[w > 0])
}

# t_i = e_i / (s_(i) sqrt(1 - h_i)) with the leave-one-out variance
# s_(i)^2 = (RSS - e_i^2 / (1 - h_i)) / (df - 1), on residuals scaled so that
# the largest is between 1 and 2. A leave-one-out sum of squares that is zero
# up to rounding means the other observations fit exactly: t_i is infinite.
rescaled_rstudent <- function(e, hat, df) {
  largest <- max(abs(e))
  if (!is.finite(largest) || largest == 0) return(rep(NaN, length(e)))
  e <- e * 2^-floor(log2(largest))
  rss <- sum(e^2)
  left_out <- rss - e^2 / (1 - hat)
  exact <- left_out <= rss * length(e) * .Machine$double.eps
  t <- e / sqrt(pmax(left_out, 0) / (df - 1) * (1 - hat))
  t[exact] <- ifelse(e[exact] == 0, NaN, sign(e[exact]) * Inf)
  t
}

stop_leverage_one <- function(call) {
  stop(structure(class = c("tarvenix_design_error", "error", "condition"),
                 list(message = leverage_one_hint, call = call)))
}

leverage_one_hint <- paste(
  "an observation of the design has leverage 1 (for instance a column",
  "that is nonzero in one row only): its residual is always 0 and its",
  "studentized residual is undefined. Drop that row or column.")
