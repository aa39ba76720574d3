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

    plot <- ggplot2::autoplot(x, type = "index")
    if (kind == "scan") {
      # Observations 21 and 22, side by side: their labels at two heights.
      text <- Filter(function(layer) inherits(layer$geom, "GeomText"), plot$layers)[[1L]]
      expect_false(anyDuplicated(text$aes_params$vjust) > 0L)
    }
    built <- ggplot2::ggplot_build(plot)
    texts <- unlist(lapply(built$data, function(layer) layer$label))
    expect_setequal(texts, labels)
    expect_setequal(built$plot$scales$get_scales("colour")$get_labels(), pieces$lines$label)
    lines <- Filter(function(layer) "yintercept" %in% names(layer), built$data)
    expect_setequal(unlist(lapply(lines, `[[`, "yintercept")),
                    c(0, pieces$lines$value, -pieces$lines$value))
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
