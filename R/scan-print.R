# The outlier scan's print and summary methods.

#' @rdname outlier_scan
#' @param x An `"tarvenix_outlier_scan"` result.
#' @param digits Number of significant digits to print.
#' @param ... For `outlier_scan()`, nothing: a misspelt or unknown argument
#'   is an error. Ignored by `print()`; passed to [graphics::plot()] by
#'   `plot()` for the steps and to [graphics::hist()] for one step's law.
#' @export
print.tarvenix_outlier_scan <- function(x, digits = getOption("digits"), ...) {
  print_method_and_data(x)
  found <- length(x$outliers)
  cat(sprintf("%s at level %s, looking for at most %d%s\n",
              if (found == 0L) "no outliers" else
                sprintf("%d %s", found, if (found == 1L) "outlier" else "outliers"),
              format(x$alpha), x$max_outliers,
              if (found == 0L) "" else paste(":", paste(printable_name(names(x$outliers)), collapse = ", "))))
  cat("\n")
  print(format_steps(x$steps, found, x$nsim, digits, x$alpha), row.names = FALSE,
        right = TRUE)
  cat("summary() adds each step's n, df.residual, Bonferroni bound and p.bonferroni.\n")
  cat("\n", paste(strwrap(describe_calibration(x)), collapse = "\n"), "\n", sep = "")
  if (isTRUE(x$truncated)) {
    cat("The last step was significant: raise max_outliers to look further.\n")
  }
  cat("\n")
  invisible(x)
}

# How the steps were decided, in words, under the table.
describe_calibration <- function(x) {
  replicates <- format_count(x$nsim, "replicate")
  if (identical(x$calibration, "step")) {
    return(sprintf(paste(
      "* outlier: the observations deleted up to the last step whose p-value is at",
      "most %s. Each step is calibrated on its own reduced design (%s per step);",
      "the chance of declaring an outlier under the null can exceed %s."),
      format(x$alpha), replicates, format(x$alpha)))
  }
  if (identical(x$calibration, "closed")) {
    return(sprintf(paste(
      "* outlier: the observations deleted up to the last step whose p-value is at",
      "most %s. Closed test: step j's p.local tests \"at most j - 1 outliers\" by",
      "the smallest Bonferroni-t p-value of steps j onwards against %s of the remaining",
      "scan simulated on the design left by the first j - 1 deletions, and",
      "p.value is the largest p.local up to step j; with no outliers the chance",
      "of declaring any is at most %s."),
      format(x$alpha), replicates, format(x$alpha)))
  }
  sprintf(paste(
    "* outlier: the observations deleted up to the last step whose p-value is at",
    "most %s. p.value is adjusted for the whole scan from %s of the scan under",
    "the null, so that the chance of declaring any outlier when there is none is",
    "%s: a step counts when its own p-value (p.local) is at most the common",
    "level %s, its critical value being the statistic at that level. With",
    "outliers present this rule also declares clean observations (swamping).%s"),
    format(x$alpha), replicates, format(x$alpha), format(signif(x$level, 3L)),
    if (x$level > 0) "" else paste(
      " The level is 0 because each step's largest simulated statistic lies in a",
      "trajectory of its own, above the data's: no step of these data can count."))
}

# The p-values to the precision their Monte-Carlo standard errors support,
# as in the table of outlier_test(). Headed by the names of the fields, within
# 80 columns: what the step's fit had left (n, df.residual) is in summary().
format_steps <- function(steps, found, nsim, digits, alpha) {
  shown <- max(1L, digits - 3L)
  format_column <- function(p) {
    vapply(p, format_decided_p, character(1), nsim = nsim, alpha = alpha)
  }
  data.frame(
    step = steps$step,
    observation = steps$observation,
    index = steps$index,
    statistic = format(steps$statistic, digits = shown),
    critical.value = format(steps$critical.value, digits = shown),
    p.value = format_column(steps$p.value),
    p.local = format_column(steps$p.local),
    " " = ifelse(steps$step <= found, "*", ""),
    check.names = FALSE, stringsAsFactors = FALSE)
}

# The simulated law of one step, as a sample of the single statistic: the
# trajectories' column of the step (whole-scan calibration), the first step
# of the step's local test, simulated on the design the step was taken on
# (closed test), or the step's own reduced design's sample.
step_sample <- function(x, step) {
  if (identical(x$calibration, "step")) return(x$null.distributions[[step]])
  closed <- identical(x$calibration, "closed")
  sim <- if (closed) x$null.distributions[[step]] else x$null.distribution
  row <- x$steps[step, ]
  structure(as.vector(sim[, if (closed) 1L else step]), n = row$n,
            p = row$n - row$df.residual, nsim = x$nsim, threads = attr(sim, "threads"),
            chunk_size = attr(sim, "chunk_size"), workers = 0L,
            class = "max_rstudent_sim")
}

# The level each step's own p-value is held to, as the print states it: the
# whole scan's common level (0 when no step of the data can count), or alpha
# for the per-step rule.
held_level <- function(x) {
  if (identical(x$calibration, "scan")) x$level else x$alpha
}

# The level at which a plot marks each step's critical value: alpha where the
# held level marks nothing.
step_level <- function(x) {
  level <- held_level(x)
  if (level > 0 && level < 1) level else x$alpha
}

#' @rdname tarvenix-tables
#' @export
summary.tarvenix_outlier_scan <- function(object, ...) {
  steps <- as.data.frame(object)
  # At the level each step is held to, as the critical values.
  bound <- bonferroni_bound(held_level(object), steps$n, steps$n - steps$df.residual)
  # Beside the critical values it bounds.
  after <- match("critical.value", names(steps), nomatch = ncol(steps))
  steps <- data.frame(steps[seq_len(after)], bonferroni = bound,
                      steps[-seq_len(after)], check.names = FALSE)
  structure(class = "summary.tarvenix_outlier_scan", list(
    steps = steps, outliers = object$outliers, alpha = object$alpha,
    level = held_level(object), truncated = isTRUE(object$truncated),
    calibration = if (is.null(object$calibration)) "step" else object$calibration,
    max_outliers = object$max_outliers, nsim = object$nsim, n = object$n,
    p = object$p, method = object$method, data.name = object$data.name))
}

#' @rdname tarvenix-tables
#' @export
print.summary.tarvenix_outlier_scan <- function(x, digits = max(3L, getOption("digits") - 3L),
                                                ...) {
  found <- length(x$outliers)
  cat(x$method, " for ", x$data.name, "\n", sep = "")
  whole <- identical(x$calibration, "scan")
  gamma <- format(x$level, digits = 3L)
  cat(strwrap(sprintf("n = %d, p = %d; %s; level %s%s, at most %d outliers",
              x$n, x$p, if (whole) {
                paste(format_count(x$nsim, "simulated trajectory"), "of the whole scan")
              } else if (identical(x$calibration, "closed")) {
                paste(format_count(x$nsim, "simulated trajectory"), "per local test")
              } else {
                paste(format_count(x$nsim, "replicate"), "per step")
              }, format(x$alpha),
              if (whole) sprintf(" (each step at the common level gamma = %s)", gamma) else "",
              x$max_outliers)), sep = "\n")
  cat(if (found == 0L) "no outliers" else
        sprintf("%s: %s", format_count(found, "outlier"),
                paste(names(x$outliers), collapse = ", ")), "\n\n", sep = "")
  print(x$steps, digits = digits, row.names = FALSE)
  cat("\n", paste(strwrap(sprintf("bonferroni: the Bonferroni bound of each step at %s.",
                                  if (whole) paste("the common level gamma =", gamma) else
                                    paste("level alpha =", format(x$alpha)))),
                  collapse = "\n"), "\n", sep = "")
  cat(paste(strwrap(scan_rule(x, whole, gamma)), collapse = "\n"), "\n", sep = "")
  if (x$truncated) {
    cat("The last step was significant: raise max_outliers to look further.\n")
  }
  invisible(x)
}

# The rule that declared the outliers, in words, under the summary's table.
scan_rule <- function(x, whole, gamma) {
  if (whole) {
    return(sprintf(paste(
      "Whole-scan rule: a step counts when its own p-value (p.local) is at",
      "most gamma = %s, equivalently when its adjusted p-value (p.value) is at",
      "most alpha = %s; gamma is chosen from the simulated trajectories so that",
      "the chance of declaring any outlier in a sample without outliers is alpha.",
      "With outliers present it also declares clean observations (swamping).",
      "The outliers are the observations deleted up to the last step that counts."),
      gamma, format(x$alpha)))
  }
  if (identical(x$calibration, "closed")) {
    return(sprintf(paste(
      "Closed test, step by step down: step j's local test (p.local), at the full",
      "alpha = %s, tests \"at most j - 1 outliers\" by the smallest Bonferroni-t",
      "p-value (p.bonferroni) of steps j onwards, against the remaining scan",
      "simulated on the design left after the first j - 1 deletions; p.value is",
      "the largest p.local up to step j, and the outliers are the observations",
      "deleted up to the last step whose p.value is at most alpha. With no",
      "outliers the chance of declaring any is at most alpha; with outliers, each",
      "local test assumes the earlier deletions were outliers."),
      format(x$alpha)))
  }
  sprintf(paste(
    "Step rule: each step is calibrated on its own reduced design and counts",
    "when its p-value is at most alpha = %s; the outliers are the observations",
    "deleted up to the last step that counts. The chance of declaring an outlier",
    "in a sample without outliers can exceed alpha."), format(x$alpha))
}
