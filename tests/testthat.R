library(testthat)
library(tarvenix)

# CI runs the suite once, here, under R CMD check; TARVENIX_TEST_SUMMARY names
# a file that then receives the lines tools/run-tests.R prints, counting
# test_that() blocks: "r: N passed, N failed" and "r: N skipped".
summary_file <- Sys.getenv("TARVENIX_TEST_SUMMARY")
if (nzchar(summary_file)) {
  outcome <- as.data.frame(test_check("tarvenix", stop_on_failure = FALSE))
  failed <- outcome$failed > 0 | outcome$error
  skipped <- outcome$skipped & !failed
  writeLines(c(sprintf("r: %d passed, %d failed", sum(!failed & !skipped), sum(failed)),
               sprintf("r: %d skipped", sum(skipped))), summary_file)
  if (any(failed)) stop("Test failures", call. = FALSE)
} else {
  test_check("tarvenix")
}
