# The index plots of the test and the scan: every studentized residual at its
# position, the lines at the critical value and the Bonferroni bound, the
# declared observations labelled, the same in base graphics and ggplot2.

index_results <- local({
  data <- airquality
  fit <- lm(Ozone ~ Solar.R + Wind + Temp, data = data, na.action = na.exclude)
  set.seed(7)
  x <- c(1:20, 30, 30)
  y <- 1 + 0.5 * x + rnorm(22)
  y[21:22] <- y[21:22] + 12
  set.seed(1)
  list(test = outlier_test(fit, nsim = 1000, threads = 1, cutoff = 0.2),
       scan = outlier_scan(lm(y ~ x), max_outliers = 4, nsim = 1000, threads = 1,
                           progress = FALSE))
})

test_that("the index plot's points, lines and labels are the result's", {
  skip_if_not_installed("ggplot2")
  for (kind in names(index_results)) {
    x <- index_results[[kind]]
    pieces <- tarvenix:::index_plot_pieces(x)
    rows <- x$diagnostics
    expect_identical(pieces$points$index, rows$index, info = kind)
    expect_identical(pieces$points$rstudent, rows$rstudent, info = kind)
    flags <- outliers(x)
    expect_identical(pieces$points$declared, unname(flags[rows$observation]), info = kind)
    level <- if (kind == "test") x$cutoff else x$level
    expect_equal(pieces$lines$value[2L], stats::qt(1 - level / (2 * x$n), x$n - x$p - 1),
                 info = kind)
    if (kind == "test") {
      # The observations beyond the simulated critical value are those declared.
      expect_identical(abs(rows$rstudent) > pieces$lines$value[1L],
                       pieces$points$declared)
    } else {
      expect_identical(pieces$lines$value[1L], x$steps$critical.value[1L])
    }
    labels <- pieces$points$label[pieces$points$declared]
    expect_gt(length(labels), 0L)

    base <- drawn_text(function() plot(x, type = "index"))
    expect_true(all(c(labels, pieces$lines$label) %in% base), info = kind)
    # Only the declared observations are named.
    undeclared <- pieces$points$label[!pieces$points$declared]
    expect_false(any(undeclared %in% base), info = kind)

    built <- ggplot2::ggplot_build(ggplot2::autoplot(x, type = "index"))
    texts <- unlist(lapply(built$data, function(layer) layer$label))
    expect_setequal(texts, labels)
    expect_setequal(built$plot$scales$get_scales("colour")$get_labels(), pieces$lines$label)
    lines <- Filter(function(layer) "yintercept" %in% names(layer), built$data)
    expect_setequal(unlist(lapply(lines, `[[`, "yintercept")),
                    c(0, pieces$lines$value, -pieces$lines$value))
  }
})

# Four declared observations side by side at different heights: labels
# staggered by position alone, each beside its own point, run into each other.
index_crowded <- local({
  set.seed(12)
  x <- 1:30
  y <- 1 + 0.2 * x + rnorm(30)
  y[11:14] <- y[11:14] - c(7, 9, 5.5, 5)
  set.seed(1)
  outlier_scan(lm(y ~ x), max_outliers = 4, nsim = 500, threads = 1, progress = FALSE)
})

# The labels' boxes (left, right, bottom, top) that overlap one another, and
# the points (x, y) that lie inside one: as "label and label" or "label at
# point" strings.
label_clashes <- function(boxes, x, y) {
  apart <- function(i, j) {
    boxes$right[i] <= boxes$left[j] || boxes$right[j] <= boxes$left[i] ||
      boxes$top[i] <= boxes$bottom[j] || boxes$top[j] <= boxes$bottom[i]
  }
  pairs <- if (nrow(boxes) > 1L) utils::combn(nrow(boxes), 2L) else matrix(0L, 2L, 0L)
  overlap <- pairs[, !mapply(apart, pairs[1L, ], pairs[2L, ]), drop = FALSE]
  covered <- which(outer(x, boxes$left, ">") & outer(x, boxes$right, "<") &
                     outer(y, boxes$bottom, ">") & outer(y, boxes$top, "<"), arr.ind = TRUE)
  c(sprintf("%s and %s", boxes$label[overlap[1L, ]], boxes$label[overlap[2L, ]]),
    sprintf("%s at point %d", boxes$label[covered[, 2L]], covered[, 1L]))
}

test_that("the index plots' labels overlap neither one another nor any point", {
  skip_if_not_installed("ggplot2")
  for (kind in c("crowded", names(index_results))) {
    x <- if (kind == "crowded") index_crowded else index_results[[kind]]
    points <- tarvenix:::index_plot_pieces(x)$points
    labels <- points$label[points$declared]
    if (kind == "crowded") {
      expect_identical(sort(labels), sprintf("%d (%d)", 11:14, c(2L, 1L, 3L, 4L)))
    }

    # Base graphics on a 7 x 7 inch device, measured there.
    grDevices::pdf(NULL)
    texts <- Filter(function(args) all(args[[2L]] %in% labels),
                    drawn_calls(function() plot(x, type = "index"), "C_text"))
    boxes <- do.call(rbind, lapply(texts, function(args) {
      width <- graphics::strwidth(args[[2L]], cex = args[[7L]])
      height <- graphics::strheight(args[[2L]], cex = args[[7L]])
      bottom <- args[[1L]]$y - args[[3L]][2L] * height
      data.frame(label = args[[2L]], left = args[[1L]]$x - width / 2,
                 right = args[[1L]]$x + width / 2, bottom = bottom, top = bottom + height)
    }))
    usr <- graphics::par("usr")
    grDevices::dev.off()
    expect_setequal(boxes$label, labels)
    expect_identical(label_clashes(boxes, points$index, points$rstudent), character(),
                     info = kind)
    expect_true(all(boxes$bottom >= usr[3L] & boxes$top <= usr[4L]), info = kind)

    # ggplot2, drawn 7 x 5 inches: text of size 3 (3 mm) is about 1/28 of the
    # panel's height, a character of it about 1/91 of the panel's width.
    built <- ggplot2::ggplot_build(ggplot2::autoplot(x, type = "index"))
    text <- Filter(function(layer) "label" %in% names(layer), built$data)[[1L]]
    ranges <- built$layout$panel_params[[1L]]
    width <- nchar(text$label) * diff(ranges$x.range) / 91
    height <- diff(ranges$y.range) / 28
    bottom <- text$y - text$vjust * height
    boxes <- data.frame(label = text$label, left = text$x - width / 2, right = text$x + width / 2,
                        bottom = bottom, top = bottom + height)
    expect_identical(label_clashes(boxes, points$index, points$rstudent), character(),
                     info = kind)
    expect_true(all(boxes$bottom >= ranges$y.range[1L] & boxes$top <= ranges$y.range[2L]),
                info = kind)
  }
})

test_that("labels side by side are staggered and labels stacked are spread apart", {
  cases <- list(
    list(x = c(21, 22), width = 1.5),
    list(x = c(1, 1.2, 1.4, 5), width = 0.5),
    list(x = c(10, 3, 3.1), width = c(1, 2, 0.5)))
  for (case in cases) {
    rows <- tarvenix:::label_rows(case$x, case$width)
    width <- rep_len(case$width, length(case$x))
    for (row in unique(rows)) {
      at <- which(rows == row)
      left <- case$x[at] - width[at] / 2
      right <- case$x[at] + width[at] / 2
      ordered <- order(left)
      expect_true(all(utils::head(right[ordered], -1L) < utils::tail(left[ordered], -1L)))
    }
    expect_identical(min(rows), 0L)
  }
  spreads <- list(list(y = c(1, 1.1, 1.2, 5, 5.05), gap = 0.5),
                  list(y = c(-3, 2, -2.9, 2.05, 2.1, 8), gap = 0.3),
                  list(y = rep(4, 10), gap = 0.2))
  for (case in spreads) {
    moved <- tarvenix:::spread_apart(case$y, case$gap)
    expect_true(all(diff(sort(moved)) >= case$gap - 1e-9))
    # The order is kept, and each run stays centred where it was.
    expect_identical(order(moved), order(case$y, seq_along(case$y)))
    expect_equal(mean(moved), mean(case$y))
  }
})
