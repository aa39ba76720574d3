# augment(), autoplot(), summary() and as.data.frame() on each result, and
# the renamed fields and arguments still answering with a deprecation warning.

unname_rows <- function(data) {
  rownames(data) <- NULL
  data
}

conv_fits <- local({
  quiet <- airquality
  weights <- rep(c(1, 2, 0.5), length.out = nrow(cars))
  weights[c(3, 17)] <- 0
  list(
    list(name = "na.omit fit", fit = lm(Ozone ~ Solar.R + Wind + Temp, data = quiet),
         data = quiet),
    list(name = "weighted fit with zero weights",
         fit = lm(dist ~ speed, data = cars, weights = weights), data = cars),
    list(name = "no row names", fit = lm(mpg ~ wt + hp, data = unname_rows(mtcars)),
         data = unname_rows(mtcars))
  )
})

test_that("augment() gives every observation of the fit, as rstudent() and hatvalues() do", {
  skip_if_not_installed("generics")
  for (case in conv_fits) {
    set.seed(11)
    test <- outlier_test(case$fit, nsim = 300, threads = 1, cutoff = 0.5)
    # rstudent() and hatvalues() leave out zero-weight observations, as the test does.
    augmented <- as.data.frame(generics::augment(test))
    expect_identical(nrow(augmented), length(stats::rstudent(case$fit)), info = case$name)
    expect_identical(names(augmented),
                     c(".rownames", ".index", ".rstudent", ".hat", ".p.adjusted", ".outlier"),
                     info = case$name)
    expect_equal(augmented$.rstudent, unname(stats::rstudent(case$fit)),
                 info = case$name)
    expect_equal(augmented$.hat, unname(stats::hatvalues(case$fit)), info = case$name)
    sim <- as.vector(unclass(test$null.distribution))
    counted <- vapply(abs(augmented$.rstudent), function(t) sum(sim >= t), numeric(1))
    expect_equal(augmented$.p.adjusted, (1 + counted) / (300 + 1), info = case$name)
    expect_identical(augmented$.outlier, augmented$.p.adjusted <= 0.5, info = case$name)
    # The listed observations are the rows of the test's table.
    listed <- match(test$observations$observation, augmented$.rownames)
    expect_equal(augmented$.p.adjusted[listed], test$observations$p.adjusted,
                 info = case$name)

    with_data <- as.data.frame(generics::augment(test, data = case$data))
    expect_identical(nrow(with_data), nrow(case$data), info = case$name)
    matched <- match(augmented$.rownames, rownames(case$data))
    expect_equal(with_data$.rstudent[matched], augmented$.rstudent, info = case$name)
    expect_true(all(is.na(with_data$.rstudent[-matched])), info = case$name)
  }
})

test_that("augment() refuses data whose rows are not the fit's", {
  skip_if_not_installed("generics")
  set.seed(1)
  test <- outlier_test(lm(dist ~ speed, cars), nsim = 50, threads = 1)
  expect_error(generics::augment(test, data = head(cars, 10)),
               "data must have a row named after each of the 50 observations")
})

conv_results <- function() {
  set.seed(3)
  x <- c(1:20, 60)
  y <- c(sin(1:20), 90)
  list(
    sample = simulate_max_rstudent(cbind(1, 1:20), nsim = 400, threads = 1, progress = FALSE),
    test = outlier_test(lm(dist ~ speed, cars), nsim = 400, threads = 1),
    off_scale = outlier_test(lm(y ~ x), nsim = 400, threads = 1),
    scan = outlier_scan(lm(stack.loss ~ ., stackloss), max_outliers = 3, nsim = 300,
                        threads = 1, progress = FALSE),
    whole_scan = outlier_scan(lm(stack.loss ~ ., stackloss), max_outliers = 3, nsim = 300,
                              threads = 1, progress = FALSE, calibration = "scan")
  )
}

test_that("autoplot() draws the law, its marks and the observed statistic", {
  skip_if_not_installed("ggplot2")
  results <- conv_results()
  # A layer with its own legend key gets a subclass without a name.
  geoms <- function(plot) vapply(plot$layers, function(l) setdiff(class(l$geom), "")[1L],
                                 character(1))
  scan <- results$whole_scan
  level <- scan$level
  closed <- results$scan
  cases <- list(
    list(name = "sample", object = results$sample, values = results$sample, alpha = 0.05,
         n = 20, p = 2, observed = NULL),
    list(name = "test", object = results$test, values = results$test$null.distribution,
         alpha = 0.05, n = 50, p = 2, observed = unname(results$test$statistic)),
    # The whole-scan calibration holds each step at the common level of the scan.
    list(name = "scan step 2", object = scan, step = 2L,
         values = scan$null.distribution[, 2], alpha = level, n = scan$steps$n[2],
         p = scan$steps$n[2] - scan$steps$df.residual[2],
         observed = scan$steps$statistic[2]),
    # The closed test: step 2's statistic as the first step of its local test.
    list(name = "closed scan step 2", object = closed, step = 2L,
         values = closed$null.distributions[[2]][, 1], alpha = 0.05,
         n = closed$steps$n[2], p = closed$steps$n[2] - closed$steps$df.residual[2],
         observed = closed$steps$statistic[2]))
  for (case in cases) {
    plot <- if (is.null(case$step)) ggplot2::autoplot(case$object, alpha = 0.05) else
      ggplot2::autoplot(case$object, step = case$step)
    built <- ggplot2::ggplot_build(plot)
    expect_identical(geoms(plot)[1:3], c("GeomBar", "GeomDensity", "GeomVline"),
                     info = case$name)
    values <- as.vector(unclass(case$values))
    # The histogram holds every replicate.
    bars <- built$data[[1]]
    expect_equal(sum(bars$count), length(values), info = case$name)
    lines <- sort(built$data[[3]]$xintercept)
    expected <- c(unname(stats::quantile(values, 1 - case$alpha)),
                  stats::qt(1 - case$alpha / (2 * case$n), case$n - case$p - 1), case$observed)
    expect_equal(lines, sort(expected), info = case$name)
  }
})

test_that("autoplot() of a test draws a statistic far off the law as an arrow", {
  skip_if_not_installed("ggplot2")
  test <- conv_results()$off_scale
  values <- as.vector(unclass(test$null.distribution))
  expect_gt(test$statistic, 2 * max(values))
  plot <- ggplot2::autoplot(test)
  built <- ggplot2::ggplot_build(plot)
  layer_of <- function(geom) {
    which(vapply(plot$layers, function(l) inherits(l$geom, geom), logical(1)))
  }
  segment <- built$data[[layer_of("GeomSegment")]]
  expect_equal(segment$x, max(values, stats::qt(1 - 0.05 / (2 * 21), 21 - 2 - 1)))
  expect_gt(segment$xend, segment$x)
  # Only the two reference lines are drawn to scale; the legend keeps the third.
  expect_identical(nrow(built$data[[3]]), 2L)
  expect_match(plot$scales$get_scales("colour")$get_limits()[3],
               "off the axis", fixed = TRUE)
  label <- built$data[[layer_of("GeomText")]]$label
  expect_identical(label, format(unname(test$statistic), digits = 4L))
})

test_that("autoplot() of a scan puts each step's statistic against its bounds", {
  skip_if_not_installed("ggplot2")
  results <- conv_results()
  rules <- c(scan = "closed test: a step counts when every local test up to it rejects at 5%",
             whole_scan = "whole-scan rule: the steps up to the last whose own p-value is at most")
  for (name in names(rules)) {
    scan <- results[[name]]
    plot <- ggplot2::autoplot(scan)
    expect_match(plot$labels$subtitle, rules[[name]], fixed = TRUE)
    built <- ggplot2::ggplot_build(plot)
    lines <- built$data[[1]]
    points <- built$data[[2]]
    steps <- scan$steps
    expect_equal(points$y, steps$statistic)
    expect_equal(sort(lines$y), sort(c(steps$critical.value,
                                       stats::qt(1 - scan$level / (2 * steps$n),
                                                 steps$df.residual - 1))))
    # Filled for the outliers' steps, open for the others.
    expect_identical(points$shape, ifelse(steps$step <= length(scan$outliers), 19, 1))
    expect_identical(built$data[[3]]$label, steps$observation)
    expect_error(ggplot2::autoplot(scan, step = 9), "step must be a single whole number from 1 to 3")
  }
})

test_that("as.data.frame() and summary() give each result's table", {
  results <- conv_results()
  sample <- as.data.frame(results$sample)
  expect_identical(names(sample), c("replicate", "statistic"))
  expect_identical(sample$statistic, as.vector(unclass(results$sample)))

  test <- as.data.frame(results$test)
  expect_s3_class(test, "data.frame")
  expect_identical(test$observation, results$test$observations$observation)

  scan <- results$scan
  steps <- as.data.frame(scan)
  expect_identical(steps$statistic, scan$steps$statistic)
  expect_identical(steps$outlier, seq_len(nrow(steps)) <= length(scan$outliers))

  summarised <- summary(scan)
  expect_s3_class(summarised, "summary.tarvenix_outlier_scan")
  expect_equal(summarised$steps$bonferroni,
               stats::qt(1 - scan$level / (2 * steps$n), steps$df.residual - 1))
  expect_identical(which(names(summarised$steps) == "bonferroni"),
                   which(names(steps) == "critical.value") + 1L)
  printed <- capture.output(print(summarised))
  found <- length(scan$outliers)
  # The line after the wrapped header, before the table.
  expect_identical(printed[grep("^$", printed)[1L] - 1L], if (found == 0L) "no outliers" else
    sprintf("%d %s: %s", found, if (found == 1L) "outlier" else "outliers",
            paste(names(scan$outliers), collapse = ", ")))
})

test_that("renamed fields still answer, with a deprecation warning", {
  set.seed(2)
  test <- outlier_test(lm(dist ~ speed, cars), nsim = 200, threads = 1)
  renamed <- list(
    list(old = "p.value.bonferroni", new = "p.bonferroni"),
    list(old = "mc.se", new = "std.error"),
    list(old = "n.max", new = "n_max"))
  for (object in list(test, summary(test))) {
    for (case in renamed) {
      if (is.null(object[[case$new]])) next
      expect_warning(value <- object[[case$old]], class = "deprecatedWarning")
      expect_identical(value, object[[case$new]], info = case$old)
      expect_warning(value <- eval(call("$", object, case$old)),
                     sprintf("`%s` is deprecated: use `%s`", case$old, case$new), fixed = TRUE)
      expect_identical(value, object[[case$new]], info = case$old)
    }
  }
  # The renamed argument: its value is used, with a warning.
  set.seed(2)
  expect_warning(old <- outlier_test(lm(dist ~ speed, cars), nsim = 200, threads = 1,
                                     cutoff = 1, n.max = 3),
                 "the argument `n.max` is deprecated: use `n_max` instead.", fixed = TRUE)
  set.seed(2)
  new <- outlier_test(lm(dist ~ speed, cars), nsim = 200, threads = 1, cutoff = 1, n_max = 3)
  expect_identical(nrow(old$observations), 3L)
  expect_identical(old$observations, new$observations)
  # Other names behave as for a list, partial matching of `$` included.
  expect_identical(test$p.val, unclass(test)$p.value)
  expect_null(test$no.such.field)
  expect_identical(test[[1]], unclass(test)[[1]])
})

test_that("the package help page names every exported function", {
  page <- tools::Rd_db("tarvenix")[["tarvenix-package.Rd"]]
  text <- paste(utils::capture.output(tools::Rd2txt(page)), collapse = "\n")
  for (name in getNamespaceExports("tarvenix")) {
    expect_match(text, paste0(name, "()"), fixed = TRUE, info = name)
  }
})

test_that("the vignette is found by naming the package, whatever the library", {
  # Installs from the source directory (tools/install-package.sh) do not
  # build vignettes; installs from the tarball, as R CMD check's, do.
  skip_if(!nzchar(system.file("doc", "tarvenix.html", package = "tarvenix")),
          "the vignette was not built in this install")
  found <- utils::vignette("tarvenix", package = "tarvenix")
  expect_s3_class(found, "vignette")
  expect_identical(found$PDF, "tarvenix.html")
})

test_that("autoplot() and as.data.frame() of a forward search show its trajectory", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("robustbase")
  data(hbk, package = "robustbase", envir = environment())
  set.seed(1)
  search <- outlier_search(lm(Y ~ ., data = hbk), nsim = 100, nsamp = 100, threads = 1,
                           progress = FALSE)
  trajectory <- as.data.frame(search)
  expect_identical(trajectory$m, seq.int(search$p + 1L, search$n - 1L))

  plot <- ggplot2::autoplot(search)
  built <- ggplot2::ggplot_build(plot)
  curves <- built$data[[1]]
  # One curve for r_min, four envelopes and the bound, each along m.
  expect_identical(length(unique(curves$group)), 6L)
  # The steps plot() shows too: from a quarter of the data on.
  finite <- is.finite(trajectory$r_min) & trajectory$m >= search$n %/% 4
  expect_equal(sort(curves$y), sort(c(
    trajectory$r_min[finite],
    unlist(trajectory[finite, c("q01", "q50", "q99", "q999")]),
    trajectory$bound[finite & is.finite(trajectory$bound)])), ignore_attr = TRUE)
  if (!is.na(search$signal)) {
    # The boundary of the declared rows, and the first crossing if elsewhere.
    marks <- c(search$n - length(search$outliers),
               if (search$signal != search$n - length(search$outliers)) search$signal)
    expect_equal(built$data[[2]]$xintercept, marks)
  }

  residuals <- ggplot2::ggplot_build(ggplot2::autoplot(search, type = "residuals"))
  paths <- residuals$data[[1]]
  expect_identical(nrow(paths), search$n * (search$n - search$p + 1L))
  labels <- unlist(lapply(residuals$data, `[[`, "label"))
  expect_setequal(labels, names(search$outliers))
})

test_that("tests that CRAN's machines would not tolerate skip on CRAN", {
  # A signal sent to a process, a capped address space, a team of 64
  # threads; CI and tools/test.sh set NOT_CRAN=true, so these still run there.
  intolerable <- "SIGINT|kill -INT|address_space_kb|threads = 64"
  offenders <- character(0)
  for (file in list.files(test_path(), "^test-.*[.]R$", full.names = TRUE)) {
    for (expr in as.list(parse(file, keep.source = FALSE))) {
      if (!is.call(expr) || !identical(expr[[1L]], as.name("test_that"))) next
      body <- paste(deparse(expr[[3L]]), collapse = "\n")
      if (grepl(intolerable, body) && !grepl("skip_on_cran()", body, fixed = TRUE)) {
        offenders <- c(offenders, paste0(basename(file), ": ", expr[[2L]]))
      }
    }
  }
  expect_identical(offenders, character(0))
})
