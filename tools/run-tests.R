# Runs the testthat suite against the package installed in .lib and prints a
# closing line "r: N passed, N failed" counting tests (test_that blocks).
.libPaths(c(normalizePath(Sys.getenv("TARVENIX_LIB", ".lib")), .libPaths()))
suppressPackageStartupMessages(library(testthat))
# Runs here are a developer's or CI's, not CRAN's: the tests that skip on
# CRAN's machines (signals, capped address space, large teams) run, unless
# NOT_CRAN is set otherwise.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
# TARVENIX_TEST_FILTER picks files by a regular expression on their names
# without "test-" and ".R"; a leading "!" picks the others. CI runs a slow
# flavour as two such parts side by side.
filter <- Sys.getenv("TARVENIX_TEST_FILTER")
invert <- startsWith(filter, "!")
filter <- if (nzchar(filter)) sub("^!", "", filter) else NULL
results <- test_dir("tests/testthat", filter = filter, invert = invert, package = "tarvenix",
                    load_package = "installed", stop_on_failure = FALSE,
                    reporter = ProgressReporter$new(show_praise = FALSE))
outcome <- as.data.frame(results)
failed <- outcome$failed > 0 | outcome$error
skipped <- outcome$skipped & !failed
cat(sprintf("r: %d passed, %d failed\n", sum(!failed & !skipped), sum(failed)))
if (any(skipped)) cat(sprintf("r: %d skipped\n", sum(skipped)))
