# ggplot2 versions of the base plots, for the autoplot() generic of ggplot2.
# They are registered when ggplot2 is loaded (S3method(ggplot2::autoplot, ...)
# in NAMESPACE), so ggplot2 stays a suggested package; the base plot()
# methods draw the same things without it.

#' ggplot2 plots of samples, tests and scans
#'
#' Methods for the [ggplot2::autoplot()] generic, available once
#' \pkg{ggplot2} is loaded. They draw what the `plot()` methods draw, as
#' ggplot objects that can be themed and added to:
#'
#' * a simulated sample ([simulate_max_rstudent()]): its histogram and
#'   density, with the simulated critical value and the Bonferroni bound at
#'   level `alpha`;
#' * an outlier test ([outlier_test()]): the same, with the observed
#'   statistic; a statistic far beyond the law (or infinite) is drawn as an
#'   arrow at the right edge, labelled with its value; or with
#'   `type = "index"`, every observation's studentized residual against its
#'   position, the critical value and the Bonferroni bound as lines;
#' * a scan ([outlier_scan()]): each step's statistic against its critical
#'   value and the Bonferroni bound, the outliers' steps filled, an infinite
#'   statistic as an arrow; with `step`, the simulated law of that step as
#'   for a test (closed test: as the first step of its local test, on the
#'   design it was taken on), its critical value at the level the step is
#'   held to; or
#'   with `type = "index"`, the index plot of the fit's studentized
#'   residuals, the outliers labelled with the step that deleted them;
#' * a forward search ([outlier_search()]): the minimum deletion residual
#'   along the search with its envelopes, the calibrated bound and the
#'   signal; or with `type = "residuals"`, the forward plot of the scaled
#'   residuals, the outliers highlighted.
#'
#' @param object A `"max_rstudent_sim"` sample, or a
#'   `"tarvenix_outlier_test"`, `"tarvenix_outlier_scan"` or
#'   `"tarvenix_outlier_search"` result.
#' @param alpha Level of the critical value and the Bonferroni bound marked,
#'   a number strictly between 0 and 1 (for a test, by default 0.05 for the
#'   law and its `cutoff` for the index plot). For a scan, its own level.
#' @param bins Number of histogram bins.
#' @param step For a scan: `NULL` for the steps, or the number of one step
#'   whose simulated law is drawn.
#' @param ... Ignored.
#' @return A ggplot object.
#' @seealso [plot.max_rstudent_sim()], [plot.tarvenix_outlier_test()] and
#'   [plot.tarvenix_outlier_scan()] for the base graphics versions.
#' @name autoplot.tarvenix
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   library(ggplot2)
#'   set.seed(1)
#'   sim <- simulate_max_rstudent(cbind(1, 1:20), nsim = 2000)
#'   autoplot(sim, alpha = 0.01)
#'   test <- outlier_test(lm(dist ~ speed, cars), nsim = 2000)
#'   autoplot(test) + theme_minimal()
#' }
NULL

#' @rdname autoplot.tarvenix
#' @exportS3Method ggplot2::autoplot
autoplot.max_rstudent_sim <- function(object, alpha = 0.05, bins = 50, ...) {
  null_law_ggplot(object, alpha, bins = bins, title = "Simulated null distribution")
}

#' @rdname autoplot.tarvenix
#' @exportS3Method ggplot2::autoplot
autoplot.tarvenix_outlier_test <- function(object, alpha = NULL, bins = 50,
                                           type = c("law", "index"), ...) {
  if (match.arg(type) == "index") return(index_ggplot(object, alpha))
  if (is.null(alpha)) alpha <- 0.05
  null_law_ggplot(object$null.distribution, alpha, observed = unname(object$statistic),
                  bins = bins,
                  title = sprintf("Outlier test: observation %s", object$observation),
                  subtitle = sprintf("max|t| = %s\nMonte-Carlo p-value %s, Bonferroni p-value %s",
                                     format(object$statistic, digits = 4L),
                                     format_mc_p(object$p.value, object$std.error, object$nsim),
                                     format_p(object$p.bonferroni, 5L)))
}

#' @rdname autoplot.tarvenix
#' @exportS3Method ggplot2::autoplot
autoplot.tarvenix_outlier_scan <- function(object, step = NULL, bins = 50,
                                           type = c("steps", "index"), ...) {
  if (match.arg(type) == "index") return(index_ggplot(object))
  steps <- object$steps
  if (!is.null(step)) {
    check_whole_number(step, "step", 1, nrow(steps), call = NULL)
    row <- steps[step, ]
    return(null_law_ggplot(
      step_sample(object, step), step_level(object), observed = row$statistic,
      bins = bins,
      title = sprintf("Outlier scan, step %d: observation %s", step, row$observation),
      subtitle = sprintf("n = %d, residual df = %d; max|t| = %s\np-value %s",
                         row$n, row$df.residual, format(row$statistic, digits = 4L),
                         if (is.na(row$p.value)) "not computed (infinite statistic)" else
                           format_mc_p(row$p.value, nsim = object$nsim))))
  }
  scan_steps_ggplot(object)
}

#' @rdname autoplot.tarvenix
#' @param type For a test, `"law"` or `"index"`; for a scan, `"steps"` or
#'   `"index"`: the index plot of every observation's studentized residual
#'   against its position in `residuals(fit)`, with the critical value and
#'   the Bonferroni bound as lines and the declared observations labelled,
#'   as [plot.tarvenix_outlier_test()] and [plot.tarvenix_outlier_scan()]
#'   draw it. For a search: `"envelope"` for the minimum deletion residual
#'   against the subset size with its simulated envelopes and calibrated
#'   bound, `"residuals"` for every row's scaled residual along the search.
#' @exportS3Method ggplot2::autoplot
autoplot.tarvenix_outlier_search <- function(object, type = c("envelope", "residuals"), ...) {
  type <- match.arg(type)
  if (type == "residuals") search_residuals_ggplot(object) else search_envelope_ggplot(object)
}

# Column names used inside aes(), which R CMD check cannot see as such.
utils::globalVariables(c("value", "density", "at", "label", "kind", "end",
                         "outlier", "observation", "m", "r_min", "row", "step",
                         "leverage", "robust.residual"))

# The histogram of a sample with its density and the marks of
# null_law_marks(), as draw_null_law() draws them with base graphics.
null_law_ggplot <- function(sim, alpha, observed = NULL, bins = 50, title = NULL,
                            subtitle = NULL) {
  law_at <- null_law_at_level(sim, alpha)
  values <- law_at$values
  bound <- law_at$bound
  critical <- law_at$critical
  law <- range(values, bound, critical)
  off_scale <- is_off_scale(observed, law)
  marks <- null_law_marks(alpha, critical, bound, observed, off_scale, values)
  line_types <- stats::setNames(c("solid", "dashed", "dotted")[marks$type], marks$label)
  colours <- stats::setNames(marks$colour, marks$label)
  plot <- ggplot2::ggplot(data.frame(value = values), ggplot2::aes(x = value)) +
    ggplot2::geom_histogram(ggplot2::aes(y = ggplot2::after_stat(density)), bins = bins,
                            fill = "grey90", colour = "grey60") +
    ggplot2::geom_density(linewidth = 0.8) +
    ggplot2::geom_vline(data = marks[is.finite(marks$at), , drop = FALSE],
                        ggplot2::aes(xintercept = at, colour = label, linetype = label),
                        linewidth = 0.9, key_glyph = "path") +
    # Limits keep an off-scale observation in the legend, though its line is
    # replaced by the arrow.
    ggplot2::scale_colour_manual(NULL, values = colours, limits = marks$label) +
    ggplot2::scale_linetype_manual(NULL, values = line_types, limits = marks$label) +
    ggplot2::labs(x = "largest absolute studentized residual", y = "density",
                  title = title, subtitle = subtitle) +
    ggplot2::theme(legend.position = "bottom", legend.direction = "vertical")
  if (off_scale) {
    y <- 0.5 * max(stats::density(values)$y)
    end <- law[2L] + 0.12 * diff(law)
    colour <- marks$colour[!is.finite(marks$at)]
    plot <- plot +
      ggplot2::annotate("segment", x = law[2L], xend = end, y = y, yend = y,
                        colour = colour, linewidth = 1.2,
                        arrow = ggplot2::arrow(length = ggplot2::unit(0.12, "inches"))) +
      ggplot2::annotate("text", x = (law[2L] + end) / 2, y = y, vjust = -0.6,
                        label = format(observed, digits = 4L), colour = colour)
  }
  plot
}

# Each step's statistic against its critical value and the Bonferroni
# bound, as draw_scan_steps() draws them.
scan_steps_ggplot <- function(x) {
  steps <- x$steps
  steps$outlier <- factor(ifelse(steps$step <= length(x$outliers), "outlier", "not declared"),
                          levels = c("outlier", "not declared"))
  steps$observation <- as.character(steps$observation)
  level <- step_level(x)
  bound <- bonferroni_bound(level, steps$n, steps$n - steps$df.residual)
  shown <- c(steps$statistic, steps$critical.value, bound)
  top <- max(shown[is.finite(shown)], 0)
  # An infinite statistic (the rows left fitted exactly) is drawn as an arrow
  # above the others.
  infinite <- is.infinite(steps$statistic)
  steps$at <- ifelse(infinite, 1.15 * top, steps$statistic)
  steps$label <- ifelse(infinite, paste(steps$observation, "(Inf)"), steps$observation)
  levels <- scan_line_labels(x)
  bounds <- data.frame(step = rep(steps$step, 2L),
                       value = c(steps$critical.value, bound),
                       kind = factor(rep(levels, each = nrow(steps)), levels = levels))
  bounds <- bounds[is.finite(bounds$value), , drop = FALSE]
  plot <- ggplot2::ggplot(steps, ggplot2::aes(x = step)) +
    ggplot2::geom_line(data = bounds,
                       ggplot2::aes(y = value, colour = kind, linetype = kind),
                       linewidth = 0.9) +
    ggplot2::geom_point(data = steps[!infinite, , drop = FALSE],
                        ggplot2::aes(y = at, shape = outlier), colour = "#B2182B", size = 3) +
    ggplot2::geom_text(ggplot2::aes(y = at, label = label), vjust = -1, size = 3.2) +
    ggplot2::scale_colour_manual(NULL, values = stats::setNames(c("#1F78B4", "#E66101"),
                                                                levels)) +
    ggplot2::scale_linetype_manual(NULL, values = stats::setNames(c("dashed", "dotted"),
                                                                  levels)) +
    ggplot2::scale_shape_manual(NULL, values = c(outlier = 19, `not declared` = 1),
                                drop = FALSE) +
    ggplot2::scale_x_continuous(breaks = steps$step) +
    ggplot2::expand_limits(y = 0) +
    # Room above the highest point for its label.
    ggplot2::scale_y_continuous(expand = ggplot2::expansion(mult = c(0.02, 0.12))) +
    ggplot2::labs(x = "step", y = "largest absolute studentized residual",
                  title = "Outlier scan", subtitle = scan_rule_line(x)) +
    ggplot2::theme(legend.position = "bottom", legend.direction = "vertical")
  if (any(infinite)) {
    plot <- plot + ggplot2::annotate(
      "segment", x = steps$step[infinite], xend = steps$step[infinite], y = top,
      yend = 1.15 * top, colour = "#B2182B", linewidth = 1,
      arrow = ggplot2::arrow(length = ggplot2::unit(0.1, "inches")))
  }
  plot
}

# The minimum deletion residual with its envelopes, as draw_search_envelope()
# draws it: the same steps, curves and legend.
search_envelope_ggplot <- function(x) {
  view <- search_envelope_view(x)
  shown <- view$shown
  tied <- view$tied
  levels <- view$labels[1:3]
  curves <- rbind(
    data.frame(m = shown$m, value = ifelse(tied, NA, shown$r_min), kind = levels[1L],
               row = "r_min"),
    data.frame(m = rep(shown$m, 4L), value = c(shown$q01, shown$q50, shown$q99, shown$q999),
               kind = levels[2L], row = rep(c("q01", "q50", "q99", "q999"),
                                            each = nrow(shown))),
    data.frame(m = shown$m, value = shown$bound, kind = levels[3L], row = "bound"))
  curves$kind <- factor(curves$kind, levels = levels)
  curves <- curves[is.finite(curves$value), , drop = FALSE]
  plot <- ggplot2::ggplot(curves, ggplot2::aes(x = m, y = value, group = row)) +
    ggplot2::geom_line(ggplot2::aes(colour = kind, linetype = kind, linewidth = kind)) +
    ggplot2::scale_colour_manual(NULL, values = stats::setNames(
      c("#1F78B4", "grey50", "#E66101"), levels)) +
    ggplot2::scale_linetype_manual(NULL, values = stats::setNames(
      c("solid", "dotted", "solid"), levels)) +
    ggplot2::scale_linewidth_manual(NULL, values = stats::setNames(c(0.9, 0.5, 0.9), levels)) +
    ggplot2::coord_cartesian(ylim = c(0, view$top)) +
    ggplot2::labs(x = "subset size m", y = "minimum deletion residual",
                  title = "Forward search",
                  subtitle = search_signal_text(x)) +
    ggplot2::theme(legend.position = "bottom", legend.direction = "vertical")
  # The signal and the tied steps (which do not count; their r_min, often
  # infinite, marked above the curves, at most there) are points of the legend.
  present <- c(!is.na(x$signal), any(tied))
  if (!is.na(x$signal)) {
    signal <- x$trajectory[x$trajectory$m == x$signal, , drop = FALSE]
    signal$kind <- view$labels[4L]
    plot <- search_mark_lines(plot, x) +
      ggplot2::geom_point(data = signal, ggplot2::aes(x = m, y = r_min, shape = kind),
                          inherit.aes = FALSE, colour = "#B2182B", size = 3)
  }
  if (any(tied)) {
    marks <- data.frame(m = shown$m[tied], r_min = pmin(shown$r_min[tied], view$mark_at),
                        kind = view$labels[5L])
    plot <- plot + ggplot2::geom_point(data = marks, ggplot2::aes(x = m, y = r_min, shape = kind),
                                       inherit.aes = FALSE, colour = "#1F78B4")
  }
  if (any(present)) {
    # Each layer draws every key of the legend: the keys' colours are the points'.
    keys <- view$labels[4:5][present]
    plot <- plot + ggplot2::scale_shape_manual(
      NULL, values = stats::setNames(c(19, 2)[present], keys), breaks = keys,
      guide = ggplot2::guide_legend(override.aes = list(
        colour = c("#B2182B", "#1F78B4")[present])))
  }
  plot
}

# Every row's residual along the search, as draw_forward_residuals() draws
# it: the same lines, and the outliers' labels spread apart at the right.
search_residuals_ggplot <- function(x) {
  view <- forward_residuals_view(x)
  scaled <- view$scaled
  m <- view$m
  is_outlier <- view$is_outlier
  paths <- data.frame(m = rep(m, each = nrow(scaled)), value = as.vector(scaled),
                      row = rep(seq_len(nrow(scaled)), times = ncol(scaled)),
                      outlier = factor(rep(ifelse(is_outlier, "outlier", "not declared"),
                                           times = ncol(scaled)),
                                       levels = c("outlier", "not declared")))
  # Outliers drawn last, over the others.
  paths <- paths[order(paths$outlier == "outlier"), , drop = FALSE]
  labels <- view$labels
  # Text of size 2.5 on a panel about 4 inches high: about 1/30 of the y range.
  labels$at <- spread_apart(labels$end, diff(range(scaled, na.rm = TRUE)) / 30)
  right <- max(m) + 2 * diff(range(m)) / 90
  plot <- ggplot2::ggplot(paths, ggplot2::aes(x = m, y = value, group = row)) +
    ggplot2::geom_line(ggplot2::aes(colour = outlier, linewidth = outlier)) +
    ggplot2::scale_colour_manual(NULL, values = c(outlier = "#B2182B",
                                                  `not declared` = "grey60"),
                                 drop = FALSE) +
    ggplot2::scale_linewidth_manual(NULL, values = c(outlier = 0.8, `not declared` = 0.4),
                                    drop = FALSE) +
    ggplot2::geom_segment(data = labels, ggplot2::aes(x = max(m), xend = right, y = end,
                                                      yend = at),
                          inherit.aes = FALSE, colour = "#B2182B", linewidth = 0.3) +
    ggplot2::geom_text(data = labels, ggplot2::aes(x = right, y = at, label = label),
                       inherit.aes = FALSE, hjust = -0.15, size = 2.5, colour = "#B2182B") +
    ggplot2::scale_x_continuous(limits = c(min(m), max(m) + label_room(m, nchar(labels$label))),
                                expand = ggplot2::expansion(mult = c(0.04, 0))) +
    ggplot2::labs(x = "subset size m", y = "scaled residual",
                  title = "Forward plot of scaled residuals") +
    ggplot2::theme(legend.position = "bottom")
  search_mark_lines(plot, x)
}

# The boundary of the declared rows (dashed) and the first crossing when it
# is elsewhere (dotted), as draw_search_marks() draws them: one layer.
search_mark_lines <- function(plot, x) {
  marks <- search_marks(x)
  lines <- data.frame(m = c(marks$boundary, marks$crossing), kind = c("dashed", "dotted"))
  lines <- lines[!is.na(lines$m), , drop = FALSE]
  if (nrow(lines) == 0L) return(plot)
  plot + ggplot2::geom_vline(data = lines, ggplot2::aes(xintercept = m),
                             linetype = lines$kind, colour = "#B2182B")
}

#' @rdname plot.tarvenix_outlier_report
#' @exportS3Method ggplot2::autoplot
autoplot.tarvenix_outlier_report <- function(object, ...) {
  rows <- object$rows
  rows$class <- factor(rows$class, levels = names(report_class_colours))
  ggplot2::ggplot(rows, ggplot2::aes(x = leverage, y = robust.residual, colour = class,
                                     shape = outlier)) +
    ggplot2::geom_hline(yintercept = c(-2.5, 2.5), linetype = "dotted", colour = "grey60") +
    ggplot2::geom_vline(xintercept = object$leverage.cutoff, linetype = "dashed",
                        colour = "grey40") +
    ggplot2::geom_point() +
    ggplot2::geom_text(data = rows[rows$outlier, , drop = FALSE],
                       ggplot2::aes(label = observation), hjust = -0.3, size = 3,
                       show.legend = FALSE) +
    ggplot2::scale_colour_manual(values = report_class_colours, drop = TRUE) +
    ggplot2::scale_shape_manual(values = c(`FALSE` = 1, `TRUE` = 19),
                                labels = c(`FALSE` = "not declared", `TRUE` = "declared")) +
    ggplot2::labs(x = report_axis_labels[["leverage"]], y = report_axis_labels[["residual"]],
                  colour = NULL, shape = NULL, title = "Outlier report")
}
