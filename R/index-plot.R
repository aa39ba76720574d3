# The index plot of a test or a scan: every observation's studentized
# residual against its position, the simulated critical value and the
# Bonferroni bound as lines at plus and minus their values, the declared
# observations labelled. Base graphics and ggplot2 draw the same pieces,
# which index_plot_pieces() computes once.

# What both index plots draw: `points` (index, rstudent, declared, label) for
# every observation of the fit, `lines` (value, label, colour, type) and the
# plot's `title` and `subtitle`. For a test, the critical value is the
# simulated one at `alpha` (by default its cutoff, so that the observations
# beyond it are those declared); for a scan, step 1's, the fit's own
# residuals being step 1's statistics, at the level each step is held to.
index_plot_pieces <- function(x, alpha = NULL) {
  rows <- result_diagnostics(x)
  declared <- outliers(x)[attr(rows, "in.data")]
  if (inherits(x, "tarvenix_outlier_scan")) {
    level <- step_level(x)
    critical <- x$steps$critical.value[[1L]]
    critical_label <- if (identical(x$calibration, "scan")) {
      "critical value of step 1 (whole scan at level alpha)"
    } else if (identical(x$calibration, "closed")) {
      sprintf("critical value of step 1 (alone rejecting the %s test of no outliers)",
              format_percent(level))
    } else {
      sprintf("simulated %s critical value of step 1", format_percent(level))
    }
    title <- "Outlier scan: studentized residuals"
    subtitle <- sprintf("%s declared at level %s; labels: observation (step)",
                        format_count(length(x$outliers), "outlier"), format(x$alpha))
    step <- match(rows$index, x$steps$index)
    labels <- sprintf("%s (%d)", rows$observation, step)
  } else {
    level <- if (is.null(alpha)) x$cutoff else alpha
    check_probability(level, "alpha", call = NULL)
    sim <- x$null.distribution
    critical <- largest_at_rank(as.vector(unclass(sim)), floor(level * (length(sim) + 1)))
    critical_label <- sprintf("simulated %s critical value", format_percent(level))
    title <- "Outlier test: studentized residuals"
    subtitle <- sprintf("%s with adjusted p-value <= %s",
                        format_count(sum(declared), "observation"), format(x$cutoff))
    labels <- rows$observation
  }
  lines <- data.frame(value = c(critical, bonferroni_bound(level, x$n, x$p)),
                      label = c(critical_label,
                                sprintf("Bonferroni bound (%s)", format_percent(level))),
                      colour = c("#1F78B4", "#E66101"), type = c(2, 3),
                      stringsAsFactors = FALSE)
  list(points = data.frame(index = rows$index, rstudent = rows$rstudent,
                           declared = unname(declared), label = printable_name(labels),
                           stringsAsFactors = FALSE),
       lines = lines[is.finite(lines$value), , drop = FALSE],
       title = title, subtitle = subtitle)
}

# How far the y range reaches on both sides of 0: every residual and both
# lines, with a margin.
index_plot_reach <- function(pieces) {
  1.1 * max(abs(c(pieces$points$rstudent, pieces$lines$value)), na.rm = TRUE)
}

# The declared observations' labels (those of `points`, `width` in the
# units of the index), clear of one another and of every point: their rows
# (label_rows()), where each is drawn (`y`, its edge nearest its point), a
# label's height in the units of y, and the reach of y that holds the
# residuals, the lines and the labels. `height` is a label's height as a
# fraction of the y range, whose span `span(reach)` gives; the reach grows
# with the labels and their height with it, so it is found in a few passes.
index_labels <- function(points, width, height, reach, span) {
  shown <- points[points$declared, , drop = FALSE]
  up <- shown$rstudent >= 0
  wanted <- reach
  for (pass in 1:4) {
    tall <- height * span(reach)
    # A label starts half a label away from its point.
    start <- shown$rstudent + ifelse(up, 0.5, -0.5) * tall
    rows <- label_rows(shown$index, width, start, tall, up, points$index, points$rstudent)
    bottom <- label_bottom(start, up, rows, tall)
    reach <- max(wanted, bottom + tall, -bottom)
  }
  list(rows = rows, height = tall, reach = reach, y = ifelse(up, bottom, bottom + tall))
}

draw_index_plot <- function(x, alpha = NULL, main = NULL, ...) {
  pieces <- index_plot_pieces(x, alpha)
  points <- pieces$points
  lines <- pieces$lines
  key <- list(legend = c("declared", "not declared", lines$label),
              col = c("#B2182B", "grey40", lines$colour), pch = c(19, 1, rep(NA, nrow(lines))),
              lty = c(NA, NA, lines$type), lwd = c(NA, NA, rep(2, nrow(lines))))
  xlim <- range(points$index)
  shown <- points[points$declared, , drop = FALSE]
  graphics::plot.new()
  # The legend goes below the lower lines: the y range is stretched by the
  # legend's height, measured on this device, as are the labels.
  graphics::plot.window(xlim, c(0, 1), ...)
  legend_height <- index_legend(key, plot = FALSE)$rect$h / 1.08 + 0.03
  span <- function(reach) 2 * reach / (1 - legend_height)
  labels <- index_labels(points, graphics::strwidth(shown$label, cex = 0.8),
                         1.2 * graphics::strheight("M", cex = 0.8),
                         index_plot_reach(pieces), span)
  reach <- labels$reach
  ylim <- c(reach - span(reach), reach)
  graphics::plot.window(xlim, ylim, ...)
  graphics::box()
  graphics::axis(1, ...)
  graphics::axis(2, ...)
  graphics::title(main = if (is.null(main)) pieces$title else main,
                  xlab = "observation (position in residuals(fit))",
                  ylab = "studentized residual", ...)
  graphics::mtext(pieces$subtitle, side = 3, line = 0.4, cex = 0.85)
  graphics::abline(h = 0, col = "grey70")
  graphics::abline(h = c(lines$value, -lines$value), col = rep(lines$colour, 2L),
                   lty = rep(lines$type, 2L), lwd = 2)
  graphics::segments(points$index, 0, points$index, points$rstudent,
                     col = ifelse(points$declared, "#B2182B", "grey60"))
  graphics::points(points$index, points$rstudent, pch = ifelse(points$declared, 19, 1),
                   col = ifelse(points$declared, "#B2182B", "grey40"), cex = 0.9)
  # Each label's edge nearest its point at labels$y.
  for (up in c(TRUE, FALSE)) {
    side <- (shown$rstudent >= 0) == up
    if (any(side)) graphics::text(shown$index[side], labels$y[side], shown$label[side],
                                  adj = c(0.5, if (up) 0 else 1), cex = 0.8,
                                  col = "#B2182B", xpd = TRUE)
  }
  index_legend(key)
}

index_legend <- function(key, plot = TRUE) {
  graphics::legend("bottomright", legend = key$legend, col = key$col, pch = key$pch,
                   lty = key$lty, lwd = key$lwd, bty = "n", cex = 0.8, inset = c(0, 0.01),
                   plot = plot)
}

# Column names used inside aes(), which R CMD check cannot see as such.
utils::globalVariables(c("index", "rstudent", "label_y"))

index_ggplot <- function(x, alpha = NULL) {
  pieces <- index_plot_pieces(x, alpha)
  points <- pieces$points
  points$kind <- factor(ifelse(points$declared, "declared", "not declared"),
                        levels = c("declared", "not declared"))
  lines <- pieces$lines
  marks <- data.frame(value = c(lines$value, -lines$value),
                      label = factor(rep(lines$label, 2L), levels = lines$label))
  shown <- points[points$declared, , drop = FALSE]
  # Text of size 3 on a plot about 7 inches wide and 5 high: about 1/90 of
  # the x range per character and 1/25 of the y range (5% added on each
  # side) per line.
  labels <- index_labels(points, (nchar(shown$label) + 1) * diff(range(points$index)) / 90,
                         1 / 25, index_plot_reach(pieces), function(reach) 2.2 * reach)
  shown$label_y <- labels$y
  ggplot2::ggplot(points, ggplot2::aes(x = index, y = rstudent)) +
    ggplot2::geom_hline(yintercept = 0, colour = "grey70") +
    ggplot2::geom_hline(data = marks,
                        ggplot2::aes(yintercept = value, colour = label, linetype = label),
                        linewidth = 0.8, key_glyph = "path") +
    ggplot2::geom_segment(ggplot2::aes(xend = index, yend = 0), colour = "grey60",
                          data = points[!points$declared, , drop = FALSE]) +
    ggplot2::geom_segment(ggplot2::aes(xend = index, yend = 0), colour = "#B2182B",
                          data = shown) +
    ggplot2::geom_point(ggplot2::aes(shape = kind), size = 2,
                        colour = ifelse(points$declared, "#B2182B", "grey40")) +
    ggplot2::geom_text(data = shown, ggplot2::aes(y = label_y, label = label),
                       vjust = ifelse(shown$rstudent >= 0, 0, 1), size = 3,
                       colour = "#B2182B") +
    ggplot2::scale_colour_manual(NULL, values = stats::setNames(lines$colour, lines$label)) +
    ggplot2::scale_linetype_manual(NULL, values = stats::setNames(
      c("solid", "dashed", "dotted")[lines$type], lines$label)) +
    ggplot2::scale_shape_manual(NULL, values = c(declared = 19, `not declared` = 1),
                                drop = FALSE) +
    ggplot2::guides(shape = ggplot2::guide_legend(
      override.aes = list(colour = c("#B2182B", "grey40")))) +
    ggplot2::coord_cartesian(ylim = c(-labels$reach, labels$reach)) +
    ggplot2::labs(x = "observation (position in residuals(fit))",
                  y = "studentized residual", title = pieces$title,
                  subtitle = pieces$subtitle) +
    ggplot2::theme(legend.position = "bottom", legend.direction = "vertical")
}
