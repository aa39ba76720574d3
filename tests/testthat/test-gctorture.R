# gctorture() collects garbage at every allocation, so an object the routine
# forgot to protect (a coerced copy of an argument, the output vector, the
# pieces of an error condition) is freed as soon as anything else is
# allocated. Such a fault crashes R or changes values, so the calls run in a
# child process, each one tortured on its own: gctorture makes every other
# step of R very slow.

gctorture_child <- c(
  'f <- tarvenix:::tarvenix_cpp',
  'X <- cbind(1, c(2, 7, 1, 8, 2, 8))',
  'cases <- list(',
  '  list(X, 4, 1),',
  '  list(X, 3L, 2),',
  '  list(matrix(c(rep(1L, 5), 2L, 7L, 1L, 8L, 2L), 5), TRUE, 2.9),',
  '  list(X + 0i, 2, TRUE),',
  '  list(X, "3", 1),',
  '  list(1:3, 1, 1),',
  '  list(cbind(1, 1:4, 1:4), 3, 1),',
  '  list(X, 3, -1),',
  '  list(X, 3, 0))',
  'one <- function(args, torture) {',
  '  set.seed(7)',
  '  value <- tryCatch({',
  '    gctorture(torture)',
  '    v <- f(args[[1]], args[[2]], args[[3]])',
  '    gctorture(FALSE)',
  '    v',
  '  }, error = function(e) {',
  '    gctorture(FALSE)',
  '    list(class = class(e), message = conditionMessage(e))',
  '  })',
  '  list(value = value, seed = .Random.seed)',
  '}',
  'plain <- lapply(cases, one, torture = FALSE)',
  'tortured <- lapply(cases, one, torture = TRUE)',
  'saveRDS(list(plain = plain, tortured = tortured), Sys.getenv("GCTORTURE_OUT"))'
)

test_that("calls under gctorture give the values, errors and seeds they give without it", {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)), add = TRUE)
  writeLines(gctorture_child, script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  log <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
    stdout = TRUE, stderr = TRUE, timeout = 300,
    env = c(paste0("R_LIBS=", shQuote(libs)), paste0("GCTORTURE_OUT=", shQuote(out)))))
  expect_null(attr(log, "status"), label = paste(c("child exit status", log), collapse = "\n"))
  expect_true(file.exists(out), label = "the child wrote its results")
  if (!file.exists(out)) return(invisible())
  res <- readRDS(out)

  # The untortured run must itself be meaningful: three vectors, six errors.
  values <- lapply(res$plain, `[[`, "value")
  expected <- list(4L, 3L, 1L, 2L, "Not compatible", "Not a matrix",
                   "rank-deficient", "n_threads must be", "n_threads must be")
  for (i in seq_along(expected)) {
    if (is.integer(expected[[i]])) {
      expect_true(is.double(values[[i]]) && length(values[[i]]) == expected[[i]],
                  label = sprintf("case %d returns %d doubles", i, expected[[i]]))
    } else {
      expect_match(values[[i]]$message, expected[[i]], fixed = TRUE)
    }
  }
  for (i in seq_along(res$plain)) {
    expect_identical(res$tortured[[i]], res$plain[[i]], label = sprintf("tortured case %d", i))
  }
})
