#' tarvenix: Monte-Carlo null distribution of the largest studentized residual
#'
#' For a design matrix, tarvenix simulates the largest absolute externally
#' studentized residual of a least-squares fit under independent standard
#' normal errors, in parallel OpenMP threads. Each thread draws from its own
#' Mersenne-Twister stream seeded from R's generator, so [set.seed()] makes a
#' run reproducible for a given number of threads.
#'
#' @keywords internal
#' @useDynLib tarvenix, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
