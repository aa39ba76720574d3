# Fits and arguments as a hostile user gives them: altered fits, fits the
# package cannot test, awkward numbers, and the errors every refusal raises.

hostile_data <- function(seed = 1, n = 20) {
  set.seed(seed)
  data <- data.frame(x = stats::rnorm(n), z = stats::rnorm(n))
  data$y <- 1 + data$x + stats::rnorm(n)
  data
}

# The condition `expr` signals (NULL when it succeeds).
condition_of <- function(expr) tryCatch({ expr; NULL }, error = identity)

tarvenix_classes <- function(kind) {
  c(paste0("tarvenix_", kind, "_error"), "tarvenix_error", "error", "condition")
}

test_that("every refusal is a classed tarvenix error with the user's call", {
  data <- hostile_data()
  fit <- lm(y ~ x, data)
  sim <- structure(stats::rexp(30) + 2, n = 20L, p = 2L, class = "max_rstudent_sim")
  cases <- list(
    list(quote(outlier_test(fit, nsim = -1)), "argument", "nsim must be a single whole number"),
    list(quote(outlier_test(fit, nsim = 10, cutoff = 2)), "argument",
         "cutoff must be a single number above 0 and at most 1, not 2."),
    list(quote(outlier_test(fit, nsmi = 10)), "argument", "unused arguments: \"nsmi\""),
    list(quote(outlier_scan(fit, alpha = 2)), "argument",
         "alpha must be a single number strictly between 0 and 1, not 2."),
    list(quote(simulate_max_rstudent(cbind(1, 1:10), 10, threads = 0)), "argument",
         "threads must be a single whole number from 1 to 1024, not 0."),
    list(quote(simulate_max_rstudent(cbind(1, 1:10), 10, cluster = "x")), "argument",
         "cluster must be NULL, a cluster made by the parallel package"),
    list(quote(simulate_max_rstudent(data, 10)), "argument", "not a data frame"),
    list(quote(outlier_test(MASS::rlm(stack.loss ~ ., stackloss))), "fit",
         "is an object of class \"rlm\""),
    list(quote(outlier_test(list(1))), "fit", "fit must be a linear model fitted by lm()"),
    list(quote(simulate_max_rstudent(cbind(1, 1:10, 2 * (1:10)), 10)), "design",
         "not of full column rank"),
    list(quote(simulate_max_rstudent(cbind(1, 1:3), 10)), "design", "at least p + 2 = 4 rows")
  )
  for (case in cases) {
    error <- condition_of(eval(case[[1]]))
    label <- deparse(case[[1]])
    expect_identical(class(error), tarvenix_classes(case[[2]]), info = label)
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE, info = label)
    # The call shown is the one the user wrote, not a method's.
    expect_identical(conditionCall(error), case[[1]], info = label)
  }
  # Errors of the methods, which have no call of their own to show.
  for (case in list(list(quote(summary(sim, alpha = 1)), "alpha must be numbers"),
                    list(quote(plot(sim, alpha = 1)), "alpha must be a single number"))) {
    error <- condition_of(eval(case[[1]]))
    expect_identical(class(error), tarvenix_classes("argument"))
    expect_match(conditionMessage(error), case[[2]], fixed = TRUE)
  }
})

test_that("one rule, one wording: the same rule reads the same wherever it is checked", {
  data <- hostile_data()
  fit <- lm(y ~ x, data)
  sim <- structure(stats::rexp(30) + 2, n = 20L, p = 2L, class = "max_rstudent_sim")
  message_of <- function(expr) conditionMessage(condition_of(expr))
  strictly <- "strictly between 0 and 1, not 2."
  expect_identical(message_of(outlier_scan(fit, alpha = 2)),
                   paste("alpha must be a single number", strictly))
  expect_identical(message_of(plot(sim, alpha = 2)), paste("alpha must be a single number", strictly))
  expect_identical(message_of(summary(sim, alpha = 2)), paste("alpha must be numbers", strictly))
  # The thread count as an argument and as an option.
  old <- options(tarvenix.threads = 0)
  on.exit(options(old))
  expect_identical(message_of(tarvenix_threads()),
                   "option tarvenix.threads must be a single whole number from 1 to 1024, not 0.")
})

test_that("the accepted fits are S3 methods; the default refuses, naming what is accepted", {
  for (method in list(c("outlier_test", "lm"), c("outlier_test", "glm"),
                      c("outlier_test", "default"), c("simulate_max_rstudent", "lm"),
                      c("simulate_max_rstudent", "default"))) {
    expect_true(is.function(utils::getS3method(method[1], method[2], optional = TRUE)),
                info = paste(method, collapse = "."))
  }
  expect_error(outlier_test(1:10), "fit must be a linear model fitted by lm(), not an integer",
               fixed = TRUE, class = "tarvenix_fit_error")
  # A glm of another family is refused by its family, whatever its class.
  set.seed(2)
  counts <- data.frame(x = 1:40, y = stats::rnbinom(40, mu = 5, size = 2))
  negbin <- MASS::glm.nb(y ~ x, counts)
  expect_error(outlier_test(negbin, nsim = 10), "Negative Binomial", fixed = TRUE,
               class = "tarvenix_fit_error")
})

test_that("a fit is checked once per call, and its pieces are passed on", {
  data <- hostile_data(3)
  fit <- lm(y ~ x + z, data)
  counts <- new.env()
  counting <- function(name) {
    counts[[name]] <- 0L
    suppressMessages(trace(name, bquote(assign(.(name), get(.(name), .(counts)) + 1L, .(counts))),
                           print = FALSE, where = asNamespace("tarvenix")))
  }
  for (name in c("fit_pieces", "check_least_squares_fit", "fit_design", "fit_response")) {
    counting(name)
  }
  # The names of the arguments check_whole_number() is asked about.
  checked <- new.env()
  checked$names <- character()
  suppressMessages(trace("check_whole_number",
                         bquote(assign("names", c(get("names", .(checked)), name), .(checked))),
                         print = FALSE, where = asNamespace("tarvenix")))
  on.exit(for (name in c(ls(counts), "check_whole_number")) {
    suppressMessages(untrace(name, where = asNamespace("tarvenix")))
  })
  set.seed(4)
  outlier_test(fit, nsim = 20, threads = 1)
  expect_identical(mget(ls(counts), counts), list(check_least_squares_fit = 1L,
                                                 fit_design = 1L, fit_pieces = 1L,
                                                 fit_response = 1L))
  # Each argument checked once.
  expect_true(all(c("nsim", "threads", "chunk_size") %in% checked$names))
  expect_false(anyDuplicated(checked$names) > 0L, info = paste(checked$names, collapse = " "))
  for (name in ls(counts)) counts[[name]] <- 0L
  outlier_scan(fit, max_outliers = 2, nsim = 40, threads = 1)
  expect_identical(counts$fit_pieces, 1L)
  expect_identical(counts$check_least_squares_fit, 1L)
})

test_that("zero weights with na.exclude: the statistic of the same fit under na.omit", {
  data <- data.frame(x = 1:10, y = c(2.1, 3.9, 6.2, 7.8, 10.1, 12.2, 13.8, 25, 18.1, NA),
                     w = c(1, 0, rep(1, 8)))
  omitted <- lm(y ~ x, data, weights = w, na.action = na.omit)
  reference <- stats::rstudent(omitted)
  fits <- list(lm = lm(y ~ x, data, weights = w, na.action = na.exclude),
               glm = glm(y ~ x, gaussian, data, weights = w, na.action = na.exclude))
  for (name in names(fits)) {
    fit <- fits[[name]]
    set.seed(5)
    test <- outlier_test(fit, nsim = 50, threads = 1, cutoff = 1, n_max = 20)
    expect_equal(unname(test$statistic), max(abs(reference)), tolerance = 1e-12, info = name)
    expect_identical(test$observation, "8", info = name)
    table <- test$observations
    expect_identical(sort(table$observation), sort(names(reference)), info = name)
    expect_identical(names(stats::residuals(fit))[table$index], table$observation, info = name)
    set.seed(5)
    scan <- outlier_scan(fit, max_outliers = 2, nsim = 50, threads = 1)
    expect_equal(scan$steps$statistic[1], max(abs(reference)), tolerance = 1e-12, info = name)
    expect_identical(scan$steps$index[1], 8L, info = name)
  }
})

test_that("strata of an aov() fit with an Error() term are refused, naming what to fit", {
  set.seed(6)
  data <- data.frame(g = gl(3, 1, 24), blk = gl(8, 3))
  data$y <- stats::rnorm(24)
  data$y[2] <- data$y[2] + 8
  multistratum <- aov(y ~ g + Error(blk), data)
  for (stratum in list(multistratum, multistratum[["Within"]], multistratum[["blk"]])) {
    for (run in list(function(x) outlier_test(x, nsim = 10),
                     function(x) simulate_max_rstudent(x, nsim = 10),
                     function(x) outlier_scan(x, nsim = 10))) {
      error <- condition_of(run(stratum))
      expect_s3_class(error, "tarvenix_fit_error")
      expect_match(conditionMessage(error), "Error() term", fixed = TRUE)
      expect_match(conditionMessage(error), "lm(y ~ treatment + block)", fixed = TRUE)
    }
  }
  # What the message advises finds the planted outlier.
  set.seed(7)
  expect_identical(outlier_test(lm(y ~ g + blk, data), nsim = 200, threads = 1)$index, 2L)
  # A plain aov() fit is still accepted.
  expect_s3_class(outlier_test(aov(y ~ g + blk, data), nsim = 20, threads = 1),
                  "tarvenix_outlier_test")
})

test_that("a fit whose parts disagree is refused; an intact one passes", {
  data <- hostile_data(8)
  fit <- lm(y ~ x + z, data)
  tamper <- function(change, base = fit) { base <- change(base); base }
  weighted <- lm(y ~ x + z, data, weights = rep(1:4, 5))
  bare <- lm(y ~ x + z, data, model = FALSE)
  cases <- list(
    rank = list(tamper(function(f) { f$rank <- 1L; f }), "its rank is 1 but its QR"),
    qr_rank = list(tamper(function(f) { f$qr$rank <- 2L; f }), "QR decomposition has rank 2"),
    other_qr = list(tamper(function(f) { f$qr <- lm(y ~ x, data)$qr; f }),
                    "QR decomposition has 2 columns"),
    other_qr_same_size = list(tamper(function(f) { f$qr <- lm(y ~ x + I(x^2), data)$qr; f }),
                              "residuals are not those of its QR"),
    short_residuals = list(tamper(function(f) { f$residuals <- f$residuals[-1]; f }),
                           "19 residuals but 20 fitted values"),
    changed_residuals = list(tamper(function(f) { f$residuals[3] <- 5; f }),
                             "residuals are not those of its QR"),
    new_weights = list(tamper(function(f) { f$weights <- rep(1:4, 5); f }),
                       "residuals are not those of its QR"),
    dropped_weights = list(tamper(function(f) { f$weights <- NULL; f }, weighted),
                           "residuals are not those of its QR"),
    negative_weights = list(tamper(function(f) { f$weights[2] <- -1; f }, weighted),
                            "weights are not 20 finite values at least 0"),
    coefficients = list(tamper(function(f) { f$coefficients[2] <- 3; f }),
                        "model matrix times its coefficients"),
    model_frame = list(tamper(function(f) { f$model$x <- rev(f$model$x); f }),
                       "model matrix times its coefficients"),
    df_residual = list(tamper(function(f) { f$df.residual <- 5L; f }),
                       "5 residual degrees of freedom"),
    effects = list(tamper(function(f) { f$effects[5] <- 10; f }, bare),
                   "residuals are not those of its QR")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    set.seed(9)
    before <- .Random.seed
    for (run in list(function(x) outlier_test(x, nsim = 10),
                     function(x) simulate_max_rstudent(x, nsim = 10))) {
      error <- condition_of(run(case[[1]]))
      expect_s3_class(error, "tarvenix_fit_error")
      expect_match(conditionMessage(error), "do not agree", fixed = TRUE, info = name)
      expect_match(conditionMessage(error), case[[2]], fixed = TRUE, info = name)
      expect_identical(.Random.seed, before, info = name)
    }
  }
  # Intact fits, and a change that alters nothing the law depends on (the same
  # weight everywhere), pass.
  intact <- list(fit, weighted, bare, tamper(function(f) { f$weights <- rep(2, 20); f }),
                 glm(y ~ x + z, gaussian, data, weights = rep(1:4, 5)))
  for (good in intact) {
    expect_s3_class(outlier_test(good, nsim = 10, threads = 1), "tarvenix_outlier_test")
  }
})

test_that("responses of any scale give the statistic of the unscaled response", {
  data <- hostile_data(10)
  set.seed(11)
  reference <- outlier_test(lm(y ~ x, data), nsim = 100, threads = 1)
  # Subnormal responses keep fewer digits the smaller they are: 1e-312 keeps
  # about 38 bits.
  # Around 1e300 the squares of the residuals overflow (rstudent() gives 0).
  for (scale in c(1e-309, 1e-312, 1e-300, 1e300, 1e307)) {
    set.seed(11)
    scaled <- outlier_test(lm(I(y * scale) ~ x, data), nsim = 100, threads = 1)
    expect_equal(scaled$statistic, reference$statistic, tolerance = 1e-9, info = scale)
    expect_identical(scaled$p.value, reference$p.value, info = scale)
    expect_identical(scaled$index, reference$index, info = scale)
  }
  set.seed(11)
  scan <- outlier_scan(lm(y ~ x, data), max_outliers = 2, nsim = 50, threads = 1)
  set.seed(11)
  tiny <- outlier_scan(lm(I(y * 1e-309) ~ x, data), max_outliers = 2, nsim = 50, threads = 1)
  expect_equal(tiny$steps$statistic, scan$steps$statistic, tolerance = 1e-9)
  expect_identical(tiny$steps$index, scan$steps$index)
})

test_that("fits the package cannot use get one message naming what is wrong and what is accepted", {
  data <- hostile_data(12)
  no_family <- glm(y ~ x, gaussian, data)
  no_family$family <- NULL
  bad_family <- glm(y ~ x, gaussian, data)
  bad_family$family <- "gaussian"
  no_fitted <- lm(y ~ x, data)
  no_fitted$fitted.values <- NULL
  swapped <- lm(y ~ x, data)
  class(swapped) <- c("lm", "glm")
  cases <- list(
    list(lm(y ~ x, data, qr = FALSE), "as a fit made with lm(..., qr = FALSE)"),
    list(no_family, "a glm without a usable family component (it is missing)"),
    list(bad_family, "it is not a family object"),
    list(structure(cbind(1, 1:10), class = "lm"), "has class \"lm\" but is a matrix"),
    list(no_fitted, "has no fitted.values component"),
    list(swapped, "an object of class c(\"lm\", \"glm\")")
  )
  for (case in cases) {
    for (call in list(quote(outlier_test(case[[1]], nsim = 10)),
                      quote(simulate_max_rstudent(case[[1]], nsim = 10)),
                      quote(outlier_scan(case[[1]], nsim = 10)))) {
      error <- condition_of(eval(call))
      expect_identical(class(error), tarvenix_classes("fit"), info = case[[2]])
      expect_match(conditionMessage(error), case[[2]], fixed = TRUE, info = case[[2]])
      # It names what is accepted, or what to do.
      expect_match(conditionMessage(error), "lm\\(|glm\\(|refit|Refit", info = case[[2]])
      expect_identical(conditionCall(error)[[1]], call[[1]], info = case[[2]])
    }
  }
})

test_that("observation names with control characters are escaped in the header lines", {
  data <- hostile_data(13)
  fit <- lm(y ~ x, data)
  largest <- which.max(abs(stats::rstudent(fit)))
  rownames(data)[largest] <- "bad\tname\nnext"
  set.seed(14)
  test <- outlier_test(lm(y ~ x, data), nsim = 20, threads = 1)
  expect_identical(test$observation, "bad\tname\nnext")
  output <- utils::capture.output(print(test))
  expect_true(any(grepl("most extreme observation: bad\\tname\\nnext (index", output,
                        fixed = TRUE)))
  expect_false(any(startsWith(output, "next (index")))
  expect_false(any(grepl("\t", output[-2], fixed = TRUE)))
  # The scan's header names its outliers the same way.
  data$y[largest] <- data$y[largest] + 20
  set.seed(14)
  scan <- outlier_scan(lm(y ~ x, data), max_outliers = 1, nsim = 50, threads = 1)
  expect_identical(names(scan$outliers), "bad\tname\nnext")
  output <- utils::capture.output(print(scan))
  expect_true(any(grepl("1 outlier at level 0.05, looking for at most 1: bad\\tname\\nnext",
                        output, fixed = TRUE)))
})

test_that("a failing call leaves R's random state exactly as found, absent included", {
  data <- hostile_data(15)
  data$g <- factor(c(rep("a", 10), rep("b", 9), "c"))
  failing <- list(
    quote(simulate_max_rstudent(cbind(1, 1:10, 2 * (1:10)), 100)),
    quote(simulate_max_rstudent(lm(y ~ g, data), 100)),
    quote(simulate_max_rstudent(cbind(1, 1:10), 100, threads = 1025)),
    quote(outlier_test(lm(y ~ g, data), nsim = 100)),
    quote(outlier_test(lm(y ~ x, data), nsim = 10, cutoff = -1)),
    quote(outlier_scan(lm(y ~ g, data), nsim = 100)),
    quote(outlier_scan(lm(y ~ x, data), nsim = 100, max_outliers = 50))
  )
  global <- globalenv()
  saved <- get(".Random.seed", envir = global)
  on.exit(assign(".Random.seed", saved, envir = global))
  for (call in failing) {
    rm(".Random.seed", envir = global)
    expect_error(eval(call), class = "tarvenix_error", info = deparse(call))
    expect_false(exists(".Random.seed", envir = global, inherits = FALSE),
                 info = deparse(call))
    set.seed(16, kind = "Mersenne-Twister")
    before <- .Random.seed
    expect_error(eval(call), class = "tarvenix_error", info = deparse(call))
    expect_identical(.Random.seed, before, info = deparse(call))
  }
  # Another kind of generator is kept too, and a call that succeeds draws.
  set.seed(17, kind = "L'Ecuyer-CMRG")
  before <- .Random.seed
  expect_error(eval(failing[[1]]), class = "tarvenix_design_error")
  expect_identical(.Random.seed, before)
  simulate_max_rstudent(cbind(1, 1:10), 5, threads = 1)
  expect_false(identical(.Random.seed, before))
  RNGkind("Mersenne-Twister")
})
