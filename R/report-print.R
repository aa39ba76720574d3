# The outlier report's print and summary.

#' @rdname outlier_report
#' @param x A `"tarvenix_outlier_report"` result, or its summary.
#' @param digits Number of significant digits to print.
#' @export
print.tarvenix_outlier_report <- function(x, digits = getOption("digits"), ...) {
  print_method_and_data(x)
  cat(strwrap(sprintf(paste(
    "n = %d, p = %d, alpha = %s; %s joint null responses for H_0, %s for each later",
    "local test. Closed sequence along the order from the search's subset at its",
    "deciding m = %d:"),
    x$n, x$p, format(x$alpha), format(x$nsim, big.mark = ",", scientific = FALSE),
    format(x$nsim_local, big.mark = ",", scientific = FALSE), x$deciding_m)), sep = "\n")
  print(format_sequence(x$sequence, digits), row.names = FALSE)
  cat(report_decision_line(x), "\n", sep = "")
  flagged <- x$rows[!is.na(x$rows$reason), , drop = FALSE]
  if (nrow(flagged) > 0L) {
    cat("\n", paste(strwrap(sprintf(paste(
      "Rows any procedure flags, with each procedure's own verdict (not adjusted",
      "for the choice among procedures); residual: e / s of the fit on the clean",
      "subset S; leverage on one scale, cutoff 2p/|S| = %s:"),
      format(x$leverage.cutoff, digits = 3))), collapse = "\n"), "\n", sep = "")
    print(format_rows(flagged, digits), row.names = FALSE)
    cat("\n")
    print_reasons(flagged)
  }
  invisible(x)
}

# Each reason once, after the rows it explains.
print_reasons <- function(flagged) {
  for (reason in unique(flagged$reason)) {
    rows <- printable_name(flagged$observation[flagged$reason == reason])
    cat(strwrap(sprintf("%s: %s", paste(rows, collapse = ", "), reason), exdent = 2),
        sep = "\n")
  }
}

# What the sequence declared, in one sentence.
report_decision_line <- function(x) {
  k <- length(x$outliers)
  rule <- sprintf("the first k rows of the order whose local tests P_0 ... P_(k-1) are all <= %s",
                  format(x$alpha))
  line <- if (k == 0L) {
    sprintf("No row declared: P_0 %s > alpha.", format_p(x$sequence$p.value[1L], 6))
  } else {
    sprintf("Declared %s (%s): %s.", format_count(k, "row"),
            paste(printable_name(names(x$outliers)), collapse = ", "), rule)
  }
  if (isTRUE(x$truncated)) {
    line <- paste(line, "The sequence stopped with every local test at most alpha: more",
                  "rows may be outliers.")
  }
  paste(strwrap(line), collapse = "\n")
}

format_sequence <- function(sequence, digits) {
  shown <- function(p) format.pval(p, digits = max(1L, digits - 4L))
  data.frame(H = sequence$hypothesis,
             removed = ifelse(is.na(sequence$removed), "-", sequence$removed),
             rows = sequence$n, P = shown(sequence$p.value),
             `scan p` = shown(sequence$p.scan), `search p` = shown(sequence$p.search),
             nsim = sequence$nsim, check.names = FALSE)
}

format_rows <- function(rows, digits) {
  mark <- function(flag) ifelse(flag, "yes", "-")
  data.frame(observation = rows$observation,
             residual = format(rows$robust.residual, digits = max(1L, digits - 4L)),
             leverage = format(rows$leverage, digits = max(1L, digits - 5L)),
             class = rows$class, report = mark(rows$outlier), test = mark(rows$test),
             scan = mark(rows$scan), search = mark(rows$search), check.names = FALSE)
}

#' @rdname outlier_report
#' @param object A `"tarvenix_outlier_report"` result.
#' @return `summary()`: an object of class `"summary.tarvenix_outlier_report"`,
#'   the report with every row's table printed, not only the flagged rows.
#' @export
summary.tarvenix_outlier_report <- function(object, ...) {
  structure(unclass(object), class = "summary.tarvenix_outlier_report")
}

#' @rdname outlier_report
#' @export
print.summary.tarvenix_outlier_report <- function(x, digits = getOption("digits"), ...) {
  print(structure(x, class = "tarvenix_outlier_report"), digits = digits)
  cat(sprintf("\nEvery row (%s):\n", format_counts_of_classes(x$rows$class)))
  print(format_rows(x$rows, digits), row.names = FALSE)
  invisible(x)
}

format_counts_of_classes <- function(classes) {
  kinds <- c("regular", "vertical outlier", "good leverage point", "bad leverage point")
  counts <- table(factor(classes, levels = kinds))
  paste(sprintf("%d %s", as.integer(counts), names(counts)), collapse = ", ")
}
