# The outlier report: the joint null law of the scan and the search, the
# closed sequence, the per-row table and its methods.

joint_runner <- function(nsim, threads = 1L, chunk_size = 100, block_size = NULL,
                         cluster = NULL) {
  tarvenix:::checked_search_runner(nsim, "lts", 60, threads, chunk_size, FALSE, cluster,
                                   NULL, block_size)
}

test_that("the joint law gives the same values on any team, chunks and blocks", {
  X <- cbind(1, c(1:22, 40), cos(1:23))
  runs <- list(one = joint_runner(70), two = joint_runner(70, threads = 2L),
               chunks = joint_runner(70, chunk_size = 5),
               blocks = joint_runner(70, block_size = 13))
  values <- lapply(runs, function(runner) {
    set.seed(8)
    tarvenix:::joint_trajectories(X, 3, runner)
  })
  for (name in names(values)) {
    expect_identical(values[[name]]$scan, values$one$scan, info = name)
    expect_identical(values[[name]]$search, values$one$search, info = name)
  }
  expect_identical(dim(values$one$scan), c(70L, 3L))
  expect_identical(dim(values$one$search), c(70L, 23L - 3L - 1L))
  expect_true(all(is.finite(values$one$scan)) && all(values$one$search > 0))
})

# A vertical outlier (row 5), a bad leverage point (row 29) and a good
# leverage point (row 30) planted in a regression with a factor-like column.
planted_report_data <- function() {
  set.seed(11)
  x <- c(seq(1, 10, length.out = 28), 25, 26)
  z <- rep(c(0, 1), 15)
  y <- 1 + 0.5 * x + z + rnorm(30, sd = 0.5)
  y[5] <- y[5] + 8
  y[29] <- y[29] - 10
  data.frame(x, z, y)
}

quick_report <- function(fit, seed = 1, threads = 1, ...) {
  set.seed(seed)
  outlier_report(fit, nsim = 199, nsim_local = 99, nsamp = 200, threads = threads,
                 progress = FALSE, ...)
}

test_that("planted rows get their class, from the least-squares fit on the clean subset", {
  data <- planted_report_data()
  report <- quick_report(lm(y ~ x + z, data))
  rows <- report$rows
  expect_setequal(unname(report$outliers), c(5L, 29L))
  expect_identical(rows$class[c(5, 29, 30)],
                   c("vertical outlier", "bad leverage point", "good leverage point"))
  expect_true(all(rows$class[-c(5, 29, 30)] == "regular"))
  # The robust residual and the one-scale leverage, by lm() on S and
  # predict()'s standard errors: h* = (se.fit / sigma)^2 outside S.
  clean <- lm(y ~ x + z, data[-c(5, 29), ])
  sigma <- summary(clean)$sigma
  expect_equal(rows$robust.residual, unname((data$y - predict(clean, data)) / sigma))
  outside <- (predict(clean, data[c(5, 29), ], se.fit = TRUE)$se.fit / sigma)^2
  expect_equal(rows$leverage[c(5, 29)], unname(outside / (1 + outside)))
  expect_equal(rows$leverage[-c(5, 29)], unname(hatvalues(clean)))
  expect_equal(report$leverage.cutoff, 2 * 3 / 28)
  expect_equal(rows$rstudent, unname(rstudent(lm(y ~ x + z, data))))
  # Declared rows carry the running maximum of the local tests up to theirs.
  expect_identical(rows$p.value[report$outliers],
                   cummax(report$sequence$p.value)[seq_along(report$outliers)])
  expect_true(all(report$sequence$p.value[1:2] <= 0.05))
  expect_gt(report$sequence$p.value[3], 0.05)
  # The good leverage point is flagged by nobody and has no reason; the
  # declared rows have one each.
  expect_true(is.na(rows$reason[30]) && all(!is.na(rows$reason[c(5, 29)])))
})

test_that("the report is the same on any team, chunks, blocks, cluster and future plan", {
  fit <- lm(y ~ x + z, planted_report_data())
  one <- quick_report(fit)
  workers <- parallel::makePSOCKcluster(2)
  on.exit(close_cluster(workers), add = TRUE)
  others <- list(threads = function() quick_report(fit, threads = 2),
                 chunks = function() quick_report(fit, chunk_size = 7),
                 blocks = function() quick_report(fit, block_size = 40),
                 cluster = function() quick_report(fit, cluster = workers, block_size = 60))
  if (requireNamespace("future", quietly = TRUE)) {
    others$future <- function() {
      future::plan(future::sequential)
      quick_report(fit, cluster = "future")
    }
  }
  for (name in names(others)) {
    other <- others[[name]]()
    expect_identical(other$rows, one$rows, info = name)
    expect_identical(other$sequence, one$sequence, info = name)
    expect_identical(other$verdicts, one$verdicts, info = name)
  }
})

test_that("print, summary, tidiers and outliers() show the report's rows", {
  data <- planted_report_data()
  data$y[12] <- NA
  fit <- lm(y ~ x + z, data, na.action = na.exclude)
  report <- quick_report(fit)
  printed <- paste(capture.output(print(report)), collapse = "\n")
  expect_match(printed, "not\\s+adjusted\\s+for\\s+the\\s+choice\\s+among\\s+procedures")
  expect_match(printed, "Declared 2 rows")
  summarised <- capture.output(print(summary(report)))
  classes <- "26 regular, 1 vertical outlier, 1 good leverage point, 1 bad leverage point"
  expect_true(any(grepl(paste0("Every row (", classes, ")"), summarised, fixed = TRUE)))
  table <- as.data.frame(report)
  expect_identical(nrow(table), 29L)
  expect_identical(table$index, c(1:11, 13:30))
  skip_if_not_installed("generics")
  augmented <- generics::augment(report)
  expect_identical(nrow(augmented), 30L)
  expect_true(is.na(augmented$.class[12]) && is.na(augmented$.outlier[12]))
  expect_identical(augmented$.class[c(5, 29, 30)],
                   c("vertical outlier", "bad leverage point", "good leverage point"))
  expect_identical(augmented$.robust.residual[-12], table$robust.residual)
  by_data <- generics::augment(report, data = data)
  expect_identical(by_data$.outlier, augmented$.outlier)
  expect_identical(which(outliers(report)), c(`5` = 5L, `29` = 29L))
  glanced <- generics::glance(report)
  expect_identical(glanced$n_outliers, 2L)
  expect_identical(glanced$p.value, report$sequence$p.value[1L])
  expect_identical(as.data.frame(generics::tidy(report)), table)
})

test_that("the plots draw every row", {
  report <- quick_report(lm(y ~ x + z, planted_report_data()))
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_identical(plot(report), report)
  grDevices::dev.off()
  unlink(file)
  skip_if_not_installed("ggplot2")
  plot <- ggplot2::autoplot(report)
  built <- ggplot2::ggplot_build(plot)
  geoms <- vapply(plot$layers, function(l) class(l$geom)[1L], "")
  expect_identical(nrow(built$data[[which(geoms == "GeomPoint")]]), 30L)
  labels <- built$data[[which(geoms == "GeomText")]]
  expect_setequal(labels$label, c("5", "29"))
})

test_that("a gaussian glm is an lm; other fits and bad settings are refused before any draw", {
  fit <- lm(y ~ x + z, planted_report_data())
  glm_fit <- glm(y ~ x + z, data = planted_report_data())
  by_glm <- quick_report(glm_fit)
  by_lm <- quick_report(fit)
  expect_identical(by_glm$outliers, by_lm$outliers)
  expect_identical(by_glm$rows$class, by_lm$rows$class)
  expect_equal(by_glm$rows, by_lm$rows)
  data <- planted_report_data()
  binomial_fit <- glm(z ~ x, binomial, data = data)
  set.seed(4)
  before <- .Random.seed
  expect_error(outlier_report(fit, nsim_local = 10), "nsim_local = 10 is too small",
               class = "tarvenix_argument_error")
  expect_error(outlier_report(fit, nsim = 10), class = "tarvenix_argument_error")
  expect_error(outlier_report(fit, max_outliers = 40), class = "tarvenix_argument_error")
  expect_error(outlier_report(fit, nsim = 199, surprise = 1), class = "tarvenix_error")
  expect_error(outlier_report(binomial_fit), class = "tarvenix_error")
  expect_error(outlier_report(data), class = "tarvenix_error")
  expect_identical(.Random.seed, before)
})

test_that("published data: the rows the literature names, and nothing else", {
  skip_if_not_installed("robustbase")
  skip_if_measurement_in_flavour()
  data(list = c("hbk", "starsCYG", "aircraft", "pilot"), package = "robustbase",
       envir = environment())
  # hbk: 1-10 bad leverage points, 11-14 good leverage points (Rousseeuw and
  # Leroy 1987); starsCYG: the giants 11, 20, 30, 34; aircraft: 22; stack
  # loss: among 1, 3, 4, 21; pilot and LifeCycleSavings: none.
  cases <- list(
    hbk = list(lm(Y ~ ., hbk), declared = 1:10, within = 1:10, bad = 1:10, good = 11:14),
    starsCYG = list(lm(log.light ~ log.Te, starsCYG), declared = c(11, 20, 30, 34),
                    within = c(11, 20, 30, 34), bad = c(11, 20, 30, 34)),
    aircraft = list(lm(Y ~ ., aircraft), declared = 22, within = 22),
    stackloss = list(lm(stack.loss ~ ., stackloss), declared = integer(),
                     within = c(1, 3, 4, 21)),
    pilot = list(lm(Y ~ X, pilot), declared = integer(), within = integer()),
    LifeCycleSavings = list(lm(sr ~ ., LifeCycleSavings), declared = integer(),
                            within = integer()))
  for (name in names(cases)) {
    case <- cases[[name]]
    set.seed(1)
    report <- outlier_report(case[[1L]], threads = 2, progress = FALSE)
    declared <- unname(report$outliers)
    expect_true(all(case$declared %in% declared), info = name)
    expect_true(all(declared %in% case$within), info = name)
    rows <- report$rows
    if (!is.null(case$good)) {
      expect_true(all(rows$class[case$good] == "good leverage point"), info = name)
    }
    if (!is.null(case$bad)) {
      expect_true(all(rows$class[case$bad] == "bad leverage point"), info = name)
    }
  }
})
