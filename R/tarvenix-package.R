#' tarvenix: Monte-Carlo null distribution of the largest studentized residual
#'
#' Is the largest studentized residual of a linear model an outlier, or just
#' what chance gives? For a design matrix, tarvenix simulates the largest
#' absolute externally studentized residual of a least-squares fit under
#' independent normal errors, in parallel OpenMP threads, and turns the sample
#' into an outlier test.
#'
#' * [outlier_test()]: Monte-Carlo and Bonferroni p-values for an [lm()] fit.
#' * [simulate_max_rstudent()]: the simulated null distribution for a design
#'   matrix or a fit, with `print()`, `summary()`, `quantile()` and `plot()`
#'   methods.
#' * [tarvenix_threads()]: the default number of threads.
#'
#' Each thread draws from its own Mersenne-Twister stream seeded from R's
#' generator, so [set.seed()] makes a run reproducible for a given number of
#' threads and chunk size; a run on a \pkg{parallel} cluster is reproducible
#' for a given number of workers as well. The rules are under Reproducibility
#' in [simulate_max_rstudent()].
#'
#' @keywords internal
#' @useDynLib tarvenix, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
