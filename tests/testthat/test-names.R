# One name per concept: the headers a print shows are the names of the fields
# and tidy columns it shows, and a base plot's legend says what the ggplot2
# version's says, with levels written for people.

names_results <- local({
  set.seed(26)
  fit <- lm(stack.loss ~ ., stackloss)
  list(test = outlier_test(fit, nsim = 1000, threads = 1, cutoff = 0.5),
       scan = outlier_scan(fit, max_outliers = 3, nsim = 1000, threads = 1, progress = FALSE),
       step_scan = outlier_scan(fit, max_outliers = 2, nsim = 300, threads = 1,
                                calibration = "step", progress = FALSE),
       search = outlier_search(fit, nsim = 100, nsamp = 50, threads = 1, progress = FALSE))
})

# The words of the printed line that starts with `first`.
header_of <- function(printed, first) {
  line <- grep(paste0("^ *", first, " "), printed, value = TRUE)
  expect_length(line, 1L)
  strsplit(trimws(line), " +")[[1L]]
}

test_that("printed headers are the names of the fields and tidy columns they show", {
  skip_if_not_installed("generics")
  test <- names_results$test
  scan <- names_results$scan
  search <- names_results$search
  cases <- list(
    list(what = "test", printed = capture.output(print(test)), first = "observation",
         names = names(test$observations), tidy = names(generics::tidy(test))),
    list(what = "test summary, observations", printed = capture.output(print(summary(test))),
         first = "observation", names = names(test$observations),
         tidy = names(generics::tidy(test))),
    list(what = "test summary, critical values",
         printed = capture.output(print(summary(test))), first = "alpha",
         names = names(summary(test)$critical), tidy = names(summary(test)$critical)),
    list(what = "scan", printed = capture.output(print(scan)), first = "step",
         names = names(scan$steps), tidy = names(generics::tidy(scan))),
    list(what = "scan summary", printed = capture.output(print(summary(scan))),
         first = "step", names = names(summary(scan)$steps),
         tidy = c(names(generics::tidy(scan)), "bonferroni")),
    list(what = "search summary", printed = capture.output(print(summary(search))),
         first = "m", names = names(search$trajectory),
         tidy = names(as.data.frame(search))))
  for (case in cases) {
    shown <- header_of(case$printed, case$first)
    expect_true(all(shown %in% case$names), info = paste(case$what, ":",
                                                         paste(shown, collapse = " ")))
    expect_true(all(shown %in% case$tidy), info = case$what)
    # The tables a user reads within 80 columns.
    expect_lte(max(nchar(case$printed)), 80L)
  }
  expect_identical(header_of(capture.output(print(test)), "observation"),
                   names(test$observations))
})

test_that("the scan's base and ggplot2 legends name the same lines, levels in people's terms", {
  skip_if_not_installed("ggplot2")
  for (scan in names_results[c("scan", "step_scan")]) {
    base <- drawn_text(function() plot(scan))
    built <- ggplot2::ggplot_build(ggplot2::autoplot(scan))
    gg <- built$plot$scales$get_scales("colour")$get_labels()
    expect_true(all(gg %in% base), info = paste(gg, collapse = "; "))
    bonferroni <- grep("^Bonferroni bound", base, value = TRUE)
    expect_identical(bonferroni, sprintf("Bonferroni bound (%s%%)",
                                         signif(100 * tarvenix:::step_level(scan), 2L)))
    # Levels on the Monte-Carlo grid, such as 0.999001%, are rounded.
    expect_false(any(grepl("[0-9][.][0-9]{3,}%", c(base, gg))))
  }
})
