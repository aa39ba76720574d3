# Runs the testthat suite against the package installed in .lib and prints a
# closing line "r: N passed, N failed" counting tests (test_that blocks).
.libPaths(c(normalizePath(Sys.getenv("TARVENIX_LIB", ".lib")), .libPaths()))
suppressPackageStartupMessages(library(testthat))
results <- test_dir("tests/testthat", package = "tarvenix",
                    load_package = "installed", stop_on_failure = FALSE,
                    reporter = ProgressReporter$new(show_praise = FALSE))
outcome <- as.data.frame(results)
failed <- outcome$failed > 0 | outcome$error
skipped <- outcome$skipped & !failed
cat(sprintf("r: %d passed, %d failed\n", sum(!failed & !skipped), sum(failed)))
if (any(skipped)) cat(sprintf("r: %d skipped\n", sum(skipped)))
