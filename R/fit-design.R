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
#
# A fit is checked once per call: a procedure's lm or glm method accepts it
# (check_least_squares_fit()), the procedure checks its own arguments, and
# checked_fit() then checks the fit's parts and returns its pieces, which the
# procedure works on without looking at the fit again (checked_fit_design()
# accepts and checks a fit whose design alone is needed).

# The checked pieces of a least-squares fit, for a procedure that tests its
# residuals: a list of
#   X          the weighted design (fit_design()), checked for the engine;
#   response   the weighted response, offsets removed (fit_response());
#   rstudent   the studentized residuals (fit_rstudent());
#   positions  each row's position in residuals(fit);
#   names      each row's observation name (NULL when the residuals have none),
#   data_rows  the names of every row of the data the fit knows of
#              (fit_data_rows());
#   in_data    each row's position among them,
#   excluded   the positions among them of the rows dropped under na.exclude,
#              which residuals(fit) pads with NA (none under na.omit),
# all but data_rows on the same rows, for a fit accept_fit() accepted. Refuses
# fits whose parts disagree and fits whose residuals are only rounding errors.
checked_fit <- function(fit, call = sys.call(-1L), arg = "fit") {
  pieces <- fit_pieces(fit, call, arg)
  if (is_perfect_fit(fit)) {
    stop_tarvenix("fit", sprintf(paste(
      "%s is an essentially perfect fit: its residuals are rounding errors, so",
      "its studentized residuals mean nothing."), arg), call)
  }
  positions <- fit_rows(fit)
  t <- fit_rstudent(fit, positions, pieces$weighted_residuals, call, arg)
  data_rows <- fit_data_rows(fit)
  list(X = pieces$X, response = unname(pieces$response), rstudent = unname(t),
       positions = unname(positions), names = names(positions),
       data_rows = data_rows$names, in_data = data_rows$at[fit_kept_rows(fit)],
       excluded = if (inherits(fit$na.action, "exclude")) as.integer(fit$na.action)
                  else integer())
}

# The checked weighted design of a least-squares fit, for the simulation.
checked_fit_design <- function(fit, call = sys.call(-1L), arg = "fit") {
  check_least_squares_fit(fit, call, arg)
  fit_pieces(fit, call, arg)$X
}

# The parts of an accepted fit checked against each other, and the design,
# response and weighted residuals those checks needed.
fit_pieces <- function(fit, call, arg) {
  check_fit_components(fit, call, arg)
  X <- fit_design(fit, call, arg)
  response <- fit_response(fit)
  e <- weighted_residuals(fit)
  check_fit_agreement(fit, X, response, e, call, arg)
  list(X = check_design(X, call, paste("the model matrix of", arg)),
       response = response, weighted_residuals = e)
}

# ---------------------------------------------------------------------------
# Which fits are accepted.

# Whether S3 dispatch takes `fit` for a glm rather than an lm: "glm" comes
# before "lm" in its classes.
is_glm_fit <- function(fit) {
  at <- inherits(fit, c("glm", "lm"), which = TRUE)
  at[1L] > 0L && (at[2L] == 0L || at[1L] < at[2L])
}

# Stops unless `fit` is an ordinary or weighted least-squares fit with a single
# response: an lm() or aov() fit, or a glm() with the Gaussian family and
# identity link (its prior weights are the weights). Subclasses of lm fitted
# otherwise (robust, penalised, generalised fits) are refused by name, since
# their residuals do not follow the least-squares law; a glm, subclasses
# included, is refused by its family first.
check_least_squares_fit <- function(fit, call = sys.call(-1L), arg = "fit") {
  if (is_glm_fit(fit) && is.list(fit)) check_gaussian_identity(fit, call, arg)
  if (!inherits(fit, "lm")) refuse_non_fit(fit, call, arg)
  if (!is.list(fit)) {
    stop_tarvenix("fit", sprintf(paste(
      "%s has class %s but is %s, not a fitted model; the test is for fits made",
      "by lm(), aov() or glm(family = gaussian), and a design matrix goes to",
      "simulate_max_rstudent() without a class."), arg, format_class(fit, full = TRUE),
      if (is.matrix(fit)) "a matrix" else describe_value(unclass(fit))), call)
  }
  if (inherits(fit, "mlm")) {
    stop_tarvenix("fit", sprintf(paste("%s must be a fit with a single response; fit each",
                                       "response of the mlm separately."), arg), call)
  }
  if (identical(class(fit), c("glm", "lm"))) return(invisible(fit))
  if (identical(class(fit), c("aov", "lm")) && is.null(fit[["call"]])) {
    refuse_stratum(call, arg, "a stratum of an aov() fit with an Error() term")
  }
  if (!(identical(class(fit), "lm") || identical(class(fit), c("aov", "lm")))) {
    accepted_first <- class(fit)[1L] %in% c("lm", "aov", "glm")
    stop_tarvenix("fit", sprintf(paste(
      "%s is an object of class %s, which is not an ordinary or weighted",
      "least-squares fit; the test is for linear models with normal errors",
      "fitted by lm(), aov() or glm(family = gaussian)."),
      arg, format_class(fit, full = accepted_first)), call)
  }
  invisible(fit)
}

refuse_non_fit <- function(fit, call, arg) {
  if (inherits(fit, "aovlist")) {
    refuse_stratum(call, arg, "a multistratum aov() fit (one with an Error() term)")
  }
  what <- if (is.matrix(fit) && is.numeric(fit)) {
    "a matrix; for a design matrix use simulate_max_rstudent()"
  } else {
    describe_object(fit)
  }
  stop_tarvenix("fit", sprintf("%s must be a linear model fitted by lm(), not %s.", arg, what),
                call)
}

# The residuals of an Error() stratum are coordinates in a rotated basis of
# that stratum, not residuals of observations.
refuse_stratum <- function(call, arg, what) {
  stop_tarvenix("fit", sprintf(paste(
    "%s is %s: its residuals are projections onto an error stratum, not the",
    "residuals of observations, so no observation can be tested. Fit the blocks",
    "as fixed effects instead, e.g. lm(y ~ treatment + block) for",
    "aov(y ~ treatment + Error(block)), and test that fit."), arg, what), call)
}

check_gaussian_identity <- function(fit, call, arg) {
  family <- if (is.list(fit)) fit[["family"]]
  if (!inherits(family, "family") || !is.character(family$family) ||
      !is.character(family$link)) {
    stop_tarvenix("fit", sprintf(paste(
      "%s is a glm without a usable family component (%s), so its error law is",
      "unknown; the test takes a glm() with the gaussian family and identity",
      "link: refit it with glm(..., family = gaussian)."),
      arg, if (is.null(family)) "it is missing" else "it is not a family object"), call)
  }
  if (!identical(family$family, "gaussian") || !identical(family$link, "identity")) {
    stop_tarvenix("fit", sprintf(paste(
      "%s is a glm with the %s family and %s link; the test is for linear",
      "models with normal errors: an lm() fit, or a glm() with the gaussian",
      "family and identity link."), arg, family$family[1L], family$link[1L]), call)
  }
  invisible(fit)
}

# ---------------------------------------------------------------------------
# The parts of a fit, present and in agreement. A fit altered after fitting
# (its rank, QR decomposition, residuals or weights changed by hand) would
# otherwise give a design and a statistic that belong to different models.

check_fit_components <- function(fit, call, arg) {
  refuse <- function(what) {
    stop_tarvenix("fit", sprintf(paste(
      "%s %s; the test needs the parts every lm() or glm() fit has. Refit the",
      "model rather than building or altering the fit by hand."), arg, what), call)
  }
  if (is.null(fit[["qr"]])) {
    stop_tarvenix("fit", sprintf(paste(
      "%s has no QR decomposition, as a fit made with lm(..., qr = FALSE);",
      "the test needs it: refit with qr = TRUE (the default)."), arg), call)
  }
  qr <- fit[["qr"]]
  if (!is.list(qr) || !is.matrix(qr$qr) || !is.numeric(qr$qr) ||
      !is_whole_number(qr$rank, 0, ncol(qr$qr)) || length(qr$pivot) != ncol(qr$qr) ||
      length(qr$qraux) != ncol(qr$qr)) {
    refuse("has a qr component that is not a QR decomposition")
  }
  for (part in c("residuals", "fitted.values", "coefficients")) {
    value <- fit[[part]]
    if (is.null(value)) refuse(sprintf("has no %s component", part))
    if (!is.numeric(value) || is.matrix(value)) {
      refuse(sprintf("has a %s component that is not a numeric vector", part))
    }
  }
  if (!is_whole_number(fit[["rank"]], 0, Inf)) refuse("has no valid rank")
  if (!is_whole_number(fit[["df.residual"]], 0, Inf)) refuse("has no valid df.residual")
  n <- length(fit$residuals)
  if (n == 0L) refuse("has no residuals")
  if (length(fit$fitted.values) != n) {
    disagree(call, arg, sprintf("it has %d residuals but %d fitted values",
                                n, length(fit$fitted.values)))
  }
  w <- fit_weights(fit)
  if (!is.null(w) && (length(w) != n || !is.numeric(w) || anyNA(w) || any(w < 0) ||
                      !all(is.finite(w)))) {
    disagree(call, arg, sprintf("its weights are not %d finite values at least 0", n))
  }
  if (!is.null(fit[["model"]]) && nrow(fit$model) != n) {
    disagree(call, arg, sprintf("its model frame has %d rows but it has %d residuals",
                                nrow(fit$model), n))
  }
  if (is.null(fit[["model"]]) && is.null(fit[["effects"]])) {
    refuse("holds neither its model frame nor its effects")
  }
  kept <- sum(fit_kept_rows(fit))
  rank <- fit$rank
  checks <- c(
    sprintf("its QR decomposition has %d rows but %d observations take part in the fit",
            nrow(qr$qr), kept),
    sprintf("its QR decomposition has %d columns but it has %d coefficients",
            ncol(qr$qr), length(fit$coefficients)),
    sprintf("its rank is %d but its QR decomposition has rank %d", rank, qr$rank),
    sprintf("its rank is %d but it has %d estimated coefficients", rank,
            sum(!is.na(fit$coefficients))),
    sprintf("it has %.0f residual degrees of freedom but %d observations and rank %d",
            fit$df.residual, kept, rank))
  failed <- c(nrow(qr$qr) != kept, ncol(qr$qr) != length(fit$coefficients),
              rank != qr$rank, rank != sum(!is.na(fit$coefficients)),
              fit$df.residual != kept - rank)
  if (any(failed)) disagree(call, arg, checks[which(failed)[1L]])
  invisible(fit)
}

# The numbers agree too: the QR decomposition projects the weighted response
# onto the weighted residuals, and the design times the coefficients gives the
# fitted values. Both are a few passes over the data, and the tolerance is far
# above rounding error while any change by hand is far beyond it.
check_fit_agreement <- function(fit, X, response, e, call, arg) {
  scale <- max(abs(response), abs(e))
  if (!is.finite(scale)) {
    disagree(call, arg, "its response or residuals are not finite")
  }
  projected <- qr.resid(fit$qr, response)
  if (any(abs(projected - e) > agreement_tolerance * scale)) {
    disagree(call, arg, paste("its residuals are not those of its QR decomposition",
                              "and weights"))
  }
  if (is.null(fit[["model"]]) && is.null(fit[["x"]])) return(invisible(fit))
  b <- fit$coefficients[!is.na(fit$coefficients)]
  if (length(b) != ncol(X)) return(invisible(fit))
  fitted_part <- response - e
  size <- abs(X) %*% abs(b) + abs(fitted_part)
  if (any(abs(X %*% b - fitted_part) > agreement_tolerance * size)) {
    disagree(call, arg, paste("its model matrix times its coefficients does not give",
                              "its fitted values"))
  }
  invisible(fit)
}

agreement_tolerance <- 1e-6

disagree <- function(call, arg, what) {
  stop_tarvenix("fit", sprintf(paste(
    "the parts of %s do not agree: %s. Was the fit altered after fitting?",
    "Refit the model and test the new fit."), arg, what), call)
}

# ---------------------------------------------------------------------------
# The pieces of an accepted fit.

# The prior weights of the model-frame rows (NULL for an unweighted fit). Not
# weights(fit): under na.exclude it is padded with NA to the data's length.
fit_weights <- function(fit) {
  if (inherits(fit, "glm")) {
    w <- fit[["prior.weights"]]
    if (is.null(w) || all(w == 1)) NULL else unname(w)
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

# Every row of the data the fit knows of: the model frame's rows and those
# dropped for missing values (under na.omit as under na.exclude), in the
# data's order. A list of their `names` and `at`, each model-frame row's
# position among them. Rows outside a `subset` are unknown to the fit.
fit_data_rows <- function(fit) {
  model_names <- names(fit$residuals)
  if (is.null(model_names)) model_names <- as.character(seq_along(fit$residuals))
  dropped <- fit$na.action
  if (length(dropped) == 0L) {
    return(list(names = model_names, at = seq_along(model_names)))
  }
  all_names <- character(length(model_names) + length(dropped))
  all_names[dropped] <- if (is.null(names(dropped))) as.character(dropped) else names(dropped)
  all_names[-dropped] <- model_names
  list(names = all_names, at = seq_along(all_names)[-dropped])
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
  if (is.null(fit[["model"]]) && is.null(fit[["x"]])) {
    X <- qr.X(fit$qr)
  } else {
    X <- stats::model.matrix(fit)
    kept <- fit_kept_rows(fit)
    if (nrow(X) != length(kept)) {
      stop_tarvenix("fit", sprintf(paste(
        "the model matrix of %s has %d rows but the fit has %d; was the data",
        "changed after fitting?"), arg, nrow(X), length(kept)), call)
    }
    w <- fit_weights(fit)
    if (!is.null(w)) X <- X[kept, , drop = FALSE] * sqrt(w[kept])
  }
  if (fit$rank < ncol(X)) {
    X <- X[, sort(fit$qr$pivot[seq_len(fit$rank)]), drop = FALSE]
  }
  X
}

# The weighted response of the fit, sqrt(w) * (y - offset), on the rows of
# fit_rows(): what fit_design() is regressed on. Without a model frame it is
# rebuilt from the fit's QR and effects, as the design is.
fit_response <- function(fit) {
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

# The externally studentized residuals of the fit on the rows `positions`
# (fit_rows()), named as they are. They are those of stats::rstudent() where
# it gives a number and the residuals' squares neither overflow nor
# underflow. Otherwise they are recomputed from the weighted residuals `e`
# rescaled by a power of two (the statistic does not depend on the
# response's scale), so that responses around 1e300 or 1e-300 give the
# statistic of the unscaled response; an observation that the other observations fit
# exactly gets an infinite value. An observation with leverage 1 has no
# studentized residual: that is an error, as it is for the simulation.
fit_rstudent <- function(fit, positions, e, call, arg) {
  unpadded <- without_padding(fit)
  t <- stats::rstudent(unpadded)
  if (length(t) != length(positions) ||
      (!is.null(names(t)) && !identical(names(t), names(positions)))) {
    stop_tarvenix("fit", sprintf("the studentized residuals of %s do not match its design.",
                                 arg), call)
  }
  # Beyond 2^±500 the squares in rstudent()'s sums overflow or underflow,
  # and it returns 0 or NaN for every observation.
  largest <- max(abs(e))
  extreme <- largest > 2^500 || (largest > 0 && largest < 2^-500)
  if (extreme || !all(is.finite(t))) {
    hat <- stats::lm.influence(unpadded, do.coef = FALSE)$hat
    if (any(1 - hat < 1e-10)) stop_leverage_one(call)
    bad <- extreme | !is.finite(t)
    t[bad] <- rescaled_rstudent(e, hat, fit$df.residual)[bad]
    if (anyNA(t)) {
      stop_tarvenix("fit", sprintf(paste(
        "%s fits its data exactly (its residuals are all 0), so its studentized",
        "residuals are undefined."), arg), call)
    }
  }
  stats::setNames(as.vector(t), names(positions))
}

# The fit as if its missing values had been omitted rather than excluded:
# lm.influence() (and so rstudent()) pads its values to the data's length
# under na.exclude, and fails doing so when zero-weight rows were dropped as
# well. The helpers place values by fit_rows() themselves.
without_padding <- function(fit) {
  if (inherits(fit$na.action, "exclude")) {
    class(fit$na.action) <- "omit"
  }
  fit
}

weighted_residuals <- function(fit) {
  e <- fit$residuals
  w <- fit_weights(fit)
  if (is.null(w)) unname(e) else unname((e * sqrt(w))[w > 0])
}

# The criterion of summary.lm(), which warns of the same case.
is_perfect_fit <- function(fit) {
  fitted <- fit$fitted.values
  is_exact_fit(fitted[!is.na(fitted)], weighted_residuals(fit), fit$df.residual)
}

# ---------------------------------------------------------------------------
# Designs given as matrices, and the checks of a design for the engine.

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

# The fewest rows a forward search runs on for p columns: the robust start
# fits about half of them and the search must still have rows to add.
smallest_search_rows <- function(p) 2L * p + 2L

check_search_design <- function(X, call) {
  n <- nrow(X)
  p <- ncol(X)
  if (n < smallest_search_rows(p)) {
    stop_tarvenix("design", sprintf(paste(
      "the forward search needs at least 2p + 2 = %d observations for a fit",
      "with p = %d coefficients, not %d: the robust start fits half the data",
      "and the search must still have observations to add. Use outlier_test()",
      "or outlier_scan()."), 2L * p + 2L, p, n), call)
  }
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

# ---------------------------------------------------------------------------
# Studentized residuals, leverages and exact fits of a design, for a fit and
# for the refits of the scan.

# t_i = e_i / (s_(i) sqrt(1 - h_i)) with the leave-one-out variance
# s_(i)^2 = (RSS - e_i^2 / (1 - h_i)) / (df - 1), on residuals scaled so that
# the largest is between 1 and 2. A leave-one-out sum of squares that is zero
# up to rounding means the other observations fit exactly: t_i is infinite.
rescaled_rstudent <- function(e, hat, df) {
  e <- scaled_to_unit(e)
  if (all(e == 0) || !all(is.finite(e))) return(rep(NaN, length(e)))
  rss <- sum(e^2)
  left_out <- rss - e^2 / (1 - hat)
  exact <- left_out <= rss * length(e) * .Machine$double.eps
  t <- e / sqrt(pmax(left_out, 0) / (df - 1) * (1 - hat))
  t[exact] <- ifelse(e[exact] == 0, NaN, sign(e[exact]) * Inf)
  t
}

# `values` times the power of two that brings the largest absolute value into
# [1, 2), `also` (if given) times the same power. Applied in two factors, as
# 2^1074 (for values around the smallest subnormal) overflows.
scaled_to_unit <- function(values, also = NULL) {
  largest <- if (is.null(also)) max(abs(values)) else max(abs(values), abs(also))
  if (!is.finite(largest) || largest == 0) {
    return(if (is.null(also)) values else list(values, also))
  }
  shift <- -floor(log2(largest))
  half <- trunc(shift / 2)
  scale <- function(x) x * 2^half * 2^(shift - half)
  if (is.null(also)) scale(values) else list(scale(values), scale(also))
}

# Residuals that are rounding errors beside the fitted values. Both are
# scaled by the same power of two first: the criterion is homogeneous, and
# squares of numbers below 1e-154 would underflow.
is_exact_fit <- function(fitted, e, df) {
  scaled <- scaled_to_unit(fitted, e)
  fitted <- scaled[[1L]]
  e <- scaled[[2L]]
  variance <- sum(e^2) / df
  is.finite(variance) && variance < (mean(fitted)^2 + stats::var(fitted)) * 1e-30
}

# Externally studentized residuals of the least-squares fit of y on X, which
# has full column rank, as for the fit itself: an observation that the
# others fit exactly gets an infinite value.
studentized <- function(X, y) {
  decomposition <- qr(X)
  e <- qr.resid(decomposition, y)
  if (is_exact_fit(y - e, e, nrow(X) - ncol(X))) return(rep(NaN, length(e)))
  h <- rowSums(qr.Q(decomposition)^2)
  rescaled_rstudent(e, h, nrow(X) - ncol(X))
}

# The leverage of each row of a design of full column rank: the diagonal of
# the hat matrix.
leverages <- function(X) rowSums(qr.Q(qr(X))^2)

stop_leverage_one <- function(call) {
  stop_tarvenix("design", leverage_one_hint, call)
}

leverage_one_hint <- paste(
  "an observation of the design has leverage 1 (for instance a column",
  "that is nonzero in one row only): its residual is always 0 and its",
  "studentized residual is undefined. Drop that row or column.")
