# The forward search's plots, base and ggplot2: the same steps and elements,
# a legend clear of the curves, the outliers' labels apart and inside.

search_plot_results <- local({
  set.seed(3)
  x <- c(1:30, 60, 61)
  y <- 2 + 0.5 * x + rnorm(32)
  y[31:32] <- y[31:32] - 15
  results <- list()
  set.seed(1)
  results$pair <- outlier_search(lm(y ~ x), nsim = 100, nsamp = 100, threads = 1,
                                 progress = FALSE)
  # Few rows for their columns: the first steps' envelopes are huge.
  set.seed(1)
  results$stackloss <- outlier_search(lm(stack.loss ~ ., stackloss), nsim = 100, nsamp = 100,
                                      threads = 1, progress = FALSE)
  if (requireNamespace("robustbase", quietly = TRUE)) {
    data(hbk, package = "robustbase", envir = environment())
    set.seed(1)
    results$hbk <- outlier_search(lm(Y ~ ., data = hbk), nsim = 100, nsamp = 100,
                                  threads = 1, progress = FALSE)
  }
  results
})

test_that("the envelope plots show the same steps, a legend above the curves and the signal", {
  skip_if_not_installed("ggplot2")
  for (name in names(search_plot_results)) {
    search <- search_plot_results[[name]]
    view <- tarvenix:::search_envelope_view(search)
    expect_identical(min(view$shown$m), max(search$n %/% 4L, 2L * search$p + 2L), info = name)
    # The envelopes do not flatten the curves the decision reads.
    decisive <- unlist(view$shown[c("r_min", "bound")])
    expect_lt(view$top, 3 * max(decisive[is.finite(decisive)]), label = name)
    grDevices::pdf(NULL)
    plot(search)
    usr <- graphics::par("usr")
    expect_equal(usr[1:2], range(view$shown$m) + c(-1, 1) * 0.04 * diff(range(view$shown$m)),
                 info = name)
    # The legend's box lies above the highest curve.
    key <- tarvenix:::envelope_legend(tarvenix:::envelope_key(view), plot = FALSE)
    expect_gte(key$rect$top - key$rect$h, view$top)
    grDevices::dev.off()

    built <- ggplot2::ggplot_build(ggplot2::autoplot(search))
    expect_equal(range(built$data[[1L]]$x), range(view$shown$m), info = name)
    expect_identical(built$layout$panel_params[[1L]]$y.range[2L] >= view$top, TRUE)
    legend <- c(built$plot$scales$get_scales("colour")$get_labels(),
                if (!is.na(search$signal)) built$plot$scales$get_scales("shape")$get_labels())
    expect_setequal(legend, view$labels[if (is.na(search$signal)) 1:3 else 1:4])
  }
})

test_that("the forward residual plots label the outliers apart, inside the plot", {
  skip_if_not_installed("ggplot2")
  for (name in names(search_plot_results)) {
    search <- search_plot_results[[name]]
    expect_gt(length(search$outliers), 0L)
    grDevices::pdf(NULL)
    texts <- drawn_calls(function() plot(search, type = "residuals"), "C_text")
    labels <- texts[[length(texts)]]
    expect_setequal(labels[[2L]], names(search$outliers))
    y <- sort(labels[[1L]]$y)
    expect_true(all(diff(y) >= graphics::strheight("M", cex = 0.7)), info = name)
    right <- labels[[1L]]$x + graphics::strwidth(labels[[2L]], cex = 0.7) +
      graphics::strwidth("M", cex = 0.7)
    expect_true(all(right <= graphics::par("usr")[2L]), info = name)
    grDevices::dev.off()

    built <- ggplot2::ggplot_build(ggplot2::autoplot(search, type = "residuals"))
    text <- Filter(function(layer) "label" %in% names(layer), built$data)[[1L]]
    expect_setequal(text$label, names(search$outliers))
    expect_true(all(diff(sort(text$y)) >= diff(built$layout$panel_params[[1L]]$y.range) / 40))
    expect_lt(max(text$x) + max(nchar(text$label)) * diff(range(built$data[[1L]]$x)) / 90,
              built$layout$panel_params[[1L]]$x.range[2L])
  }
})

test_that("both envelope plots mark the tied steps above the curves, in their legends", {
  skip_if_not_installed("ggplot2")
  x <- rep(0:1, 15)
  y <- rep(0, 30)
  y[c(4, 9, 20, 25)] <- c(3, -2, 4, 5)
  set.seed(1)
  search <- suppressWarnings(outlier_search(lm(y ~ x), nsim = 40, nsamp = 50, threads = 1,
                                            progress = FALSE))
  view <- tarvenix:::search_envelope_view(search)
  expect_true(any(view$tied))
  curves <- unlist(view$shown[!view$tied, c("r_min", "q999", "bound")])
  expect_gt(view$mark_at, max(curves[is.finite(curves)]))
  expect_gt(view$top, view$mark_at)
  key <- tarvenix:::envelope_key(view)
  expect_identical(lengths(key[c("col", "lty", "lwd", "pch")]),
                   rep(length(key$legend), 4L), ignore_attr = TRUE)
  expect_identical(key$pch[key$legend == view$labels[5L]], 2)

  built <- ggplot2::ggplot_build(ggplot2::autoplot(search))
  shapes <- built$plot$scales$get_scales("shape")$get_labels()
  expect_setequal(shapes, view$labels[c(if (!is.na(search$signal)) 4L, 5L)])
  marks <- Filter(function(layer) "shape" %in% names(layer) && any(layer$shape == 2),
                  built$data)[[1L]]
  expect_setequal(marks$x, view$shown$m[view$tied])
  expect_true(all(marks$y <= view$mark_at))
})
