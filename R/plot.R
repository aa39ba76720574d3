# The base-graphics plots of samples and results, and the drawing they share
# (the ggplot2 versions are in autoplot.R).

#' @rdname max_rstudent_sim-methods
#' @export
plot.max_rstudent_sim <- function(x, alpha = 0.05, breaks = 50,
                                  main = "Simulated null distribution",
                                  xlab = "largest absolute studentized residual",
                                  ...) {
  draw_null_law(x, alpha, breaks = breaks, main = main, xlab = xlab, ...)
  invisible(x)
}

#' @rdname outlier_test
#' @param alpha Level of the critical values marked on the plot (by default
#'   0.05 for the null law and `cutoff` for the index plot, so that the
#'   observations beyond the critical value are those listed); levels of the
#'   critical values given by `summary()`.
#' @param main Title of the plot.
#' @param type `"law"` for the simulated null law with the observed statistic,
#'   `"index"` for every observation's studentized residual against its
#'   position in `residuals(fit)`, with the simulated critical value and the
#'   Bonferroni bound as lines at plus and minus their values and the
#'   observations whose adjusted p-value is at most `cutoff` labelled.
#' @export
plot.tarvenix_outlier_test <- function(x, alpha = NULL, main = NULL,
                                       type = c("law", "index"), ...) {
  type <- match.arg(type)
  if (type == "index") {
    draw_index_plot(x, alpha, main, ...)
    return(invisible(x))
  }
  if (is.null(alpha)) alpha <- 0.05
  if (is.null(main)) main <- sprintf("Outlier test: observation %s", printable_name(x$observation))
  note <- sprintf("max|t| = %s; Monte-Carlo p-value %s, Bonferroni p-value %s",
                  format(x$statistic, digits = 4L),
                  format_mc_p(x$p.value, x$std.error, x$nsim),
                  format_p(x$p.bonferroni, 5L))
  draw_null_law(x$null.distribution, alpha, observed = x$statistic,
                main = main, note = note, ...)
  invisible(x)
}

#' @rdname outlier_scan
#' @param step `NULL` to plot every step's statistic against its critical
#'   value, or the number of one step whose simulated null law is drawn.
#' @param main Title of the plot.
#' @param type `"steps"` for the steps (or with `step`, one step's law),
#'   `"index"` for every observation's studentized residual in the fit
#'   against its position in `residuals(fit)`, with step 1's critical value
#'   and Bonferroni bound as lines at plus and minus their values and the
#'   outliers labelled with the step that deleted them.
#' @export
plot.tarvenix_outlier_scan <- function(x, step = NULL, main = NULL,
                                       type = c("steps", "index"), ...) {
  type <- match.arg(type)
  if (type == "index") {
    draw_index_plot(x, main = main, ...)
    return(invisible(x))
  }
  steps <- x$steps
  if (!is.null(step)) {
    check_whole_number(step, "step", 1, nrow(steps), call = NULL)
    row <- steps[step, ]
    if (is.null(main)) {
      main <- sprintf("Outlier scan, step %d: observation %s", step, row$observation)
    }
    draw_null_law(step_sample(x, step), step_level(x), observed = row$statistic,
                  breaks = 50, main = main,
                  xlab = "largest absolute studentized residual", ...)
    graphics::mtext(sprintf("n = %d, residual df = %d; max|t| = %s, p-value %s",
                            row$n, row$df.residual, format(row$statistic, digits = 4L),
                            if (is.na(row$p.value)) "not computed (infinite statistic)" else
                              format_mc_p(row$p.value, nsim = x$nsim)),
                    side = 3, line = 0.4, cex = 0.85)
    return(invisible(x))
  }
  draw_scan_steps(x, if (is.null(main)) "Outlier scan" else main, ...)
  invisible(x)
}

#' @rdname outlier_search
#' @param type `"envelope"` for the minimum deletion residual against m with
#'   its envelopes and the calibrated bound, `"residuals"` for the forward plot
#'   of every row's residual (scaled by the final estimate of the error
#'   standard deviation) against m, outliers highlighted.
#' @param main Title of the plot.
#' @export
plot.tarvenix_outlier_search <- function(x, type = c("envelope", "residuals"),
                                         main = NULL, ...) {
  type <- match.arg(type)
  if (type == "residuals") {
    draw_forward_residuals(x, if (is.null(main)) "Forward plot of scaled residuals" else main, ...)
  } else {
    draw_search_envelope(x, if (is.null(main)) "Forward search" else main, ...)
  }
  invisible(x)
}

# Shared by the plot methods: the histogram of the sample with its density,
# the simulated critical value and the Bonferroni bound; `observed` adds a
# marked statistic and `note` a line under the title. Arguments of hist()
# that the plot sets itself are formals here, so that a caller's `col` or
# `xlab` replaces the default instead of clashing with it.
draw_null_law <- function(x, alpha, observed = NULL, breaks = 50, main = NULL,
                          xlab = "largest absolute studentized residual",
                          ylab = "Density", col = "grey90", border = "grey60",
                          xlim = NULL, ylim = NULL, note = NULL, ...) {
  law_at <- null_law_at_level(x, alpha)
  values <- law_at$values
  bound <- law_at$bound
  critical <- law_at$critical
  histogram <- graphics::hist(values, breaks = breaks, plot = FALSE)
  density <- stats::density(values)
  top <- max(histogram$density, density$y)
  law <- range(histogram$breaks, bound, critical)
  off_scale <- is_off_scale(observed, law)
  if (is.null(xlim)) {
    xlim <- if (is.null(observed)) law else if (off_scale) {
      c(law[1L], law[2L] + 0.12 * diff(law))
    } else {
      range(law, observed)
    }
  }
  marks <- null_law_marks(alpha, critical, bound, observed, off_scale, values)

  graphics::plot.new()
  key <- fit_legend(xlim, marks, ...)
  # The legend takes a band above the highest bar and curve, measured on this
  # device, so it never covers them whatever the device's size.
  if (is.null(ylim)) ylim <- c(0, top / key$below)
  graphics::plot.window(xlim, ylim, "", ...)
  graphics::title(main = main, xlab = xlab, ylab = ylab, ...)
  graphics::axis(1, ...)
  graphics::axis(2, ...)
  graphics::plot(histogram, freq = FALSE, add = TRUE, col = col, border = border, ...)
  graphics::lines(density, lwd = 2)
  on_scale <- is.finite(marks$at)
  graphics::segments(marks$at[on_scale], 0, marks$at[on_scale], top,
                     col = marks$colour[on_scale], lty = marks$type[on_scale],
                     lwd = marks$width[on_scale])
  if (off_scale) {
    draw_off_scale_arrow(law[2L], max(xlim[2L], law[2L]), top, observed, marks[!on_scale, ])
  }
  key <- draw_legend(marks, key$cex)
  if (!is.null(note)) draw_note(note)
  # Where things went, for the checks of the layout.
  invisible(list(top = top, legend = key$rect, usr = graphics::par("usr")))
}

# The values of a sample with the simulated critical value and the
# Bonferroni bound at level alpha, for a base or ggplot2 plot of its law.
null_law_at_level <- function(sim, alpha) {
  check_probability(alpha, "alpha", call = NULL)
  if (length(sim) < 2L) {
    stop_tarvenix("argument", "at least 2 replicates are needed for a plot.")
  }
  values <- as.vector(unclass(sim))
  list(values = values, bound = bonferroni_bound(alpha, attr(sim, "n"), attr(sim, "p")),
       critical = unname(stats::quantile(values, 1 - alpha)))
}

# A statistic so far beyond the law that drawing it to scale would squeeze
# the law into a corner (or an infinite one) is drawn as an arrow at the edge.
is_off_scale <- function(observed, law) {
  !is.null(observed) && (!is.finite(observed) || observed > law[2L] + 0.5 * diff(law))
}

null_law_marks <- function(alpha, critical, bound, observed, off_scale, values) {
  marks <- data.frame(at = c(critical, bound),
                      label = c(sprintf("simulated %s critical value", format_percent(alpha)),
                                sprintf("Bonferroni bound (%s)", format_percent(alpha))),
                      colour = c("#1F78B4", "#E66101"), type = c(2, 3), width = 2,
                      stringsAsFactors = FALSE)
  if (is.null(observed)) return(marks)
  label <- "observed"
  if (off_scale) label <- sprintf("observed = %s, off the axis", format(observed, digits = 4L))
  if (!any(values >= observed)) label <- paste0(label, "; no replicate reached it")
  rbind(marks, data.frame(at = if (off_scale) Inf else unname(observed), label = label,
                          colour = "#B2182B", type = 1, width = 3,
                          stringsAsFactors = FALSE))
}

# The legend's text size and the fraction of the y range (0 to ylim[2])
# left below it. The legend's height is a fixed fraction of the plot region
# whatever the y range, so it is measured on a provisional window; with the
# default 4% extension of the axes, the legend's bottom lies at
# ylim[2] * (1.04 - 0.0108 - 1.08 * fraction), and a gap of 2% of the range
# is kept below it. On a device too small for it, the text shrinks so that
# the legend takes at most 40% of the height.
fit_legend <- function(xlim, marks, ...) {
  graphics::plot.window(xlim, c(0, 1), "", ...)
  fraction <- function(cex) {
    key <- draw_legend(marks, cex, plot = FALSE)
    key$rect$h / diff(graphics::par("usr")[3:4])
  }
  cex <- 0.85
  if (fraction(cex) > 0.4) cex <- cex * 0.4 / fraction(cex)
  list(cex = cex, below = 1.04 - 0.0108 - 1.08 * fraction(cex) - 0.0216)
}

draw_legend <- function(marks, cex, plot = TRUE) {
  graphics::legend("topright", legend = marks$label, col = marks$colour,
                   lty = marks$type, lwd = 2, bty = "n", cex = cex,
                   inset = c(0, 0.01), plot = plot)
}

draw_off_scale_arrow <- function(from, to, top, observed, mark) {
  y <- 0.5 * top
  graphics::arrows(from, y, to, y, col = mark$colour, lwd = mark$width, length = 0.12)
  graphics::text((from + to) / 2, y, format(observed, digits = 4L), pos = 3,
                 col = mark$colour, cex = 0.85, xpd = TRUE)
}

# A line under the title, its text shrunk to the figure's width if need be.
draw_note <- function(note) {
  cex <- 0.8
  width <- graphics::strwidth(note, units = "inches", cex = cex)
  # mtext() centres on the plot region, which the margins may set off centre.
  room <- 0.95 * (graphics::par("pin")[1L] + 2 * min(graphics::par("mai")[c(2L, 4L)]))
  if (width > room) cex <- cex * room / width
  graphics::mtext(note, side = 3, line = 0.3, cex = cex)
}

# Each step's statistic against its critical value and the Bonferroni bound;
# the outliers' steps are filled and named. An infinite statistic is drawn as
# an arrow at the top edge.
draw_scan_steps <- function(x, main, ...) {
  steps <- x$steps
  found <- length(x$outliers)
  bound <- bonferroni_bound(step_level(x), steps$n, steps$n - steps$df.residual)
  shown <- c(steps$statistic, steps$critical.value, bound)
  top <- max(shown[is.finite(shown)], 0)
  infinite <- is.infinite(steps$statistic)
  at <- ifelse(infinite, 1.15 * top, steps$statistic)
  graphics::plot(steps$step, at, type = "n",
                 xlim = c(0.7, nrow(steps) + 0.3), ylim = c(0, 1.25 * top),
                 xaxt = "n", xlab = "step",
                 ylab = "largest absolute studentized residual", main = main, ...)
  graphics::mtext(scan_rule_line(x), side = 3, line = 0.4, cex = 0.85)
  graphics::axis(1, at = steps$step)
  finite_critical <- is.finite(steps$critical.value)
  graphics::lines(steps$step[finite_critical], steps$critical.value[finite_critical],
                  col = "#1F78B4", lty = 2, lwd = 2)
  graphics::lines(steps$step, bound, col = "#E66101", lty = 3, lwd = 2)
  is_outlier <- steps$step <= found
  graphics::points(steps$step[!infinite], at[!infinite],
                   pch = ifelse(is_outlier[!infinite], 19, 1), col = "#B2182B", cex = 1.3)
  if (any(infinite)) {
    graphics::arrows(steps$step[infinite], top, steps$step[infinite], 1.2 * top,
                     col = "#B2182B", lwd = 2, length = 0.1)
  }
  graphics::text(steps$step, ifelse(infinite, 1.2 * top, at),
                 labels = ifelse(infinite, paste(steps$observation, "(Inf)"), steps$observation),
                 pos = 3, cex = 0.8, col = ifelse(is_outlier, "#B2182B", "grey40"),
                 xpd = TRUE)
  graphics::legend("topright", bty = "n", cex = 0.85, horiz = FALSE,
                   legend = c("statistic (filled: outlier)", scan_line_labels(x)),
                   col = c("#B2182B", "#1F78B4", "#E66101"),
                   pch = c(19, NA, NA), lty = c(NA, 2, 3), lwd = c(NA, 2, 2))
}

# The scan's rule in one line, under the title of its steps plots.
scan_rule_line <- function(x) {
  switch(if (is.null(x$calibration)) "step" else x$calibration,
    closed = sprintf("closed test: a step counts when every local test up to it rejects at %s",
                     format_percent(x$alpha)),
    scan = sprintf("whole-scan rule: the steps up to the last whose own p-value is at most %s",
                   format(signif(x$level, 3L))),
    step = sprintf("per-step rule: the steps up to the last whose p-value is at most %s",
                   format_percent(x$alpha)))
}

# The legend's names of the scan's two lines, in the base and ggplot2 plots
# alike: the critical values and the Bonferroni bounds at the level each
# step is held to.
scan_line_labels <- function(x) {
  c(if (identical(x$calibration, "scan")) {
      "critical value (whole scan at level alpha)"
    } else if (identical(x$calibration, "closed")) {
      sprintf("critical value (the step alone rejects its %s local test)",
              format_percent(x$alpha))
    } else {
      sprintf("simulated %s critical value", format_percent(x$alpha))
    },
    sprintf("Bonferroni bound (%s)", format_percent(step_level(x))))
}

# What both envelope plots show: the steps from a quarter of the data on,
# and from the fewest rows a search runs on (before that the subsets are
# tiny, their residual mean square has a few degrees of freedom at most and
# the envelopes, tens of times the curves, would flatten the rest), the top
# of their curves, and the legend's names.
search_envelope_view <- function(x) {
  trajectory <- x$trajectory
  kept <- trajectory$m >= max(x$n %/% 4, smallest_search_rows(x$p))
  shown <- trajectory[kept, ]
  tied <- tied_steps(x)[kept]
  values <- c(shown$q01, shown$q50, shown$q99, shown$q999, shown$bound, shown$r_min[!tied])
  top <- max(values[is.finite(values)])
  # Tied steps do not count; their r_min, often infinite, is marked in a row
  # of its own above the curves, at most there.
  marks <- any(tied)
  list(shown = shown, tied = tied, mark_at = 1.06 * top, top = if (marks) 1.1 * top else top,
       labels = c("r_min(m)", "1%, 50%, 99%, 99.9% envelopes",
                  sprintf("calibrated bound (alpha = %g)", x$alpha),
                  if (is.na(x$signal)) "no signal" else
                    sprintf("bound first crossed, m = %d", x$signal),
                  if (marks) "not counted: ties (top: infinite)"))
}

# The vertical lines of the search's plots: the boundary of the declared rows
# (m = n - k, after which only they are outside the subset), and the first
# crossing of the bound when it is elsewhere; NA for a line not drawn.
search_marks <- function(x) {
  if (is.na(x$signal)) return(list(boundary = NA_integer_, crossing = NA_integer_))
  boundary <- x$n - length(x$outliers)
  list(boundary = boundary, crossing = if (x$signal != boundary) x$signal else NA_integer_)
}

# The plots' subtitle: the p-value, and where the signal is.
search_signal_text <- function(x) {
  where <- if (is.na(x$signal)) "no signal" else
    sprintf("deciding m = %d, k = %d declared (dashed: m = n - k)", x$deciding_m,
            length(x$outliers))
  sprintf("Monte-Carlo p-value %s; %s",
          format_mc_p(x$p.value, search_std_error(x), usable_null_count(x), short = TRUE),
          where)
}

draw_search_marks <- function(x) {
  marks <- search_marks(x)
  if (!is.na(marks$boundary)) graphics::abline(v = marks$boundary, col = "#B2182B", lty = 2)
  if (!is.na(marks$crossing)) graphics::abline(v = marks$crossing, col = "#B2182B", lty = 3)
}

# Which steps of a search's trajectory are tied (see outlier_search()); none
# for a result that does not record them.
tied_steps <- function(x) {
  tied <- attr(x, "search")$tied
  if (is.null(tied)) rep(FALSE, nrow(x$trajectory)) else tied
}

draw_search_envelope <- function(x, main, ...) {
  view <- search_envelope_view(x)
  shown <- view$shown
  key <- envelope_key(view)
  xlim <- range(shown$m)
  graphics::plot.new()
  # The legend takes a band above the curves, measured on this device.
  graphics::plot.window(xlim, c(0, 1), ...)
  band <- envelope_legend(key, plot = FALSE)$rect$h / 1.08 + 0.02
  graphics::plot.window(xlim, c(0, view$top / (1 - band)), ...)
  graphics::box()
  graphics::axis(1, ...)
  graphics::axis(2, ...)
  graphics::title(main = main, xlab = "subset size m", ylab = "minimum deletion residual", ...)
  for (q in c("q01", "q50", "q99", "q999")) {
    graphics::lines(shown$m, shown[[q]], col = "grey50", lty = 3)
  }
  graphics::lines(shown$m, shown$bound, col = "#E66101", lwd = 2)
  tied <- view$tied
  graphics::lines(shown$m, ifelse(tied, NA, shown$r_min), col = "#1F78B4", lwd = 2)
  graphics::points(shown$m[tied], pmin(shown$r_min[tied], view$mark_at), pch = 2,
                   col = "#1F78B4")
  draw_search_marks(x)
  if (!is.na(x$signal)) {
    row <- x$trajectory[x$trajectory$m == x$signal, ]
    graphics::points(row$m, row$r_min, pch = 19, col = "#B2182B", cex = 1.4)
  }
  envelope_legend(key)
  graphics::mtext(search_signal_text(x), side = 3, line = 0.4, cex = 0.85)
}

envelope_key <- function(view) {
  marks <- any(view$tied)
  list(legend = view$labels,
       col = c("#1F78B4", "grey50", "#E66101", "#B2182B", if (marks) "#1F78B4"),
       lty = c(1, 3, 1, 3, if (marks) NA), lwd = c(2, 1, 2, 1, if (marks) NA),
       pch = c(NA, NA, NA, 19, if (marks) 2))
}

# Two columns, each a little wider than its longest label: at the exact
# width the second column's first line would touch the first column's text.
envelope_legend <- function(key, plot = TRUE) {
  width <- 1.12 * max(graphics::strwidth(key$legend, cex = 0.8))
  graphics::legend("topleft", legend = key$legend, col = key$col, lty = key$lty,
                   lwd = key$lwd, pch = key$pch, bty = "n", cex = 0.8, ncol = 2L,
                   text.width = width, inset = c(0, 0.01), plot = plot)
}

# What both forward residual plots show: every row's residual along the
# search scaled by the last estimate of the error standard deviation, and
# the outliers' names with their last residuals, where their labels go at
# the right edge, spread apart (spread_apart()) where they lie close.
forward_residuals_view <- function(x) {
  info <- attr(x, "search")
  scaled <- info$residuals / info$scale[length(info$scale)]
  is_outlier <- info$positions %in% x$outliers
  list(scaled = scaled, m = seq.int(x$p, x$n), is_outlier = is_outlier,
       labels = data.frame(end = scaled[is_outlier, ncol(scaled)],
                           label = printable_name(info$names[is_outlier]),
                           stringsAsFactors = FALSE))
}

# Room to the right of the last step for labels of `characters` characters,
# about 1/90 of the x range per character, and a leader line.
label_room <- function(m, characters) (max(characters, 0) + 3) * diff(range(m)) / 90

draw_forward_residuals <- function(x, main, ...) {
  view <- forward_residuals_view(x)
  m <- view$m
  is_outlier <- view$is_outlier
  labels <- view$labels
  xlim <- c(min(m), max(m) + label_room(m, nchar(labels$label)))
  colours <- ifelse(is_outlier, "#B2182B", "grey60")
  # Outliers drawn last, over the others.
  drawn <- order(is_outlier)
  graphics::matplot(m, t(view$scaled[drawn, , drop = FALSE]), type = "l", lty = 1,
                    col = colours[drawn], lwd = ifelse(is_outlier[drawn], 1.6, 0.8),
                    xlim = xlim, xlab = "subset size m", ylab = "scaled residual",
                    main = main, ...)
  if (nrow(labels) > 0L) {
    at <- spread_apart(labels$end, 1.2 * graphics::strheight("M", cex = 0.7))
    right <- max(m) + 2 * diff(range(m)) / 90
    graphics::segments(max(m), labels$end, right, at, col = "#B2182B", lwd = 0.6)
    graphics::text(right, at, labels$label, pos = 4, offset = 0.2, cex = 0.7,
                   col = "#B2182B")
  }
  draw_search_marks(x)
}

#' Diagnostic plot of an outlier report
#'
#' Every observation's robust residual against its leverage on one scale
#' (see [outlier_report()]), coloured by class, the declared rows filled
#' and labelled; the leverage cutoff \eqn{2p/|S|}{2p/|S|} is the dashed
#' vertical line, and robust residuals of \eqn{\pm 2.5}{+-2.5} are dotted
#' for reference (the decision is the report's, not these lines').
#' `autoplot()` draws the same with \pkg{ggplot2}.
#'
#' @param x,object A `"tarvenix_outlier_report"` result.
#' @param main Title of the plot.
#' @param ... Passed to [graphics::plot()]; ignored by `autoplot()`.
#' @return `x`, invisibly; `autoplot()`: a ggplot object.
#' @examples
#' fit <- lm(stack.loss ~ ., stackloss)
#' set.seed(1)
#' report <- outlier_report(fit, nsim = 199, nsim_local = 99, nsamp = 200, threads = 1)
#' plot(report)
#' if (requireNamespace("ggplot2", quietly = TRUE)) ggplot2::autoplot(report)
#' @export
plot.tarvenix_outlier_report <- function(x, main = "Outlier report", ...) {
  rows <- x$rows
  colours <- report_class_colours[rows$class]
  residual_range <- range(c(rows$robust.residual, -3, 3), finite = TRUE)
  graphics::plot(rows$leverage, rows$robust.residual, type = "n", main = main,
                 xlim = range(c(0, rows$leverage, x$leverage.cutoff), finite = TRUE),
                 ylim = residual_range + c(-0.05, 0.05) * diff(residual_range),
                 xlab = report_axis_labels[["leverage"]],
                 ylab = report_axis_labels[["residual"]], ...)
  graphics::abline(v = x$leverage.cutoff, lty = 2, col = "grey40")
  graphics::abline(h = c(-2.5, 2.5), lty = 3, col = "grey60")
  graphics::points(rows$leverage, rows$robust.residual, col = colours,
                   pch = ifelse(rows$outlier, 19, 1))
  declared <- rows$outlier
  if (any(declared)) {
    graphics::text(rows$leverage[declared], rows$robust.residual[declared],
                   labels = rows$observation[declared], pos = 4, cex = 0.75,
                   col = colours[declared], xpd = TRUE)
  }
  shown <- names(report_class_colours) %in% rows$class
  graphics::legend("topleft", bty = "n", cex = 0.8,
                   legend = names(report_class_colours)[shown],
                   col = report_class_colours[shown], pch = 19)
  invisible(x)
}

# The classes' colours and the axes' names, in the base and ggplot2 plots
# alike.
report_class_colours <- c(`regular` = "grey50", `vertical outlier` = "#1F78B4",
                          `good leverage point` = "#33A02C",
                          `bad leverage point` = "#B2182B")
report_axis_labels <- c(
  leverage = "leverage (h in the clean subset S, h*/(1 + h*) outside)",
  residual = "robust residual (e / s of the fit on S)")
