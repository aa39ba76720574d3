#' tarvenix: Monte-Carlo null distribution of the largest studentized residual
#'
#' Is the largest studentized residual of a linear model an outlier, or just
#' what chance gives? For a design matrix, tarvenix simulates the largest
#' absolute externally studentized residual of a least-squares fit under
#' independent normal errors, in parallel OpenMP threads, and turns the sample
#' into exact-level Monte-Carlo outlier tests.
#'
#' @section Functions:
#' * [outlier_report()]: which observations are outliers and of what kind
#'   (vertical outliers, good and bad leverage points), one decision
#'   calibrated as a whole from the scan and the forward search on the same
#'   simulated responses, with the three procedures' own verdicts beside it.
#' * [outlier_test()]: the test of the largest absolute studentized residual
#'   of an [lm()] fit, its Monte-Carlo p-value beside the Bonferroni one
#'   (Grubbs' two-sided test for `lm(y ~ 1)`).
#' * [outlier_scan()]: several outliers that may mask each other, by
#'   deleting the most extreme observation and refitting, step by step (the
#'   generalized ESD procedure of Rosner, 1983, for regression).
#' * [outlier_search()]: a forward search from a robust start, for clusters
#'   of outliers at high-leverage points that deleting one observation at a
#'   time cannot uncover (Atkinson and Riani, 2000), calibrated by
#'   simulating the whole search for the design;
#'   [simulate_search_null()] makes its null searches elsewhere, to hand in.
#' * [simulate_max_rstudent()]: the simulated null distribution for a design
#'   matrix or a fit, with `print()`, `summary()`, `quantile()`, `plot()`
#'   and `as.data.frame()` methods.
#' * [tarvenix_threads()]: the default number of threads.
#' * [outliers()]: which observations a test, a scan, a search or a report
#'   declared, a logical vector aligned with the rows of the fit's data.
#'
#' Results have `print()`, `summary()`, `plot()` and `as.data.frame()`
#' methods ([tarvenix-tables]), `tidy()`, `glance()` and `augment()` methods
#' for \pkg{broom} ([outlier_test-tidiers], [augment.tarvenix_outlier_test()],
#' [augment.tarvenix_outlier_scan()]), and `autoplot()` methods for
#' \pkg{ggplot2} ([autoplot.tarvenix]). The names of their fields and
#' columns are listed in [tarvenix-vocabulary].
#'
#' @section Assumptions:
#' The null law is that of a correct linear mean model with independent
#' normal errors of constant variance. A small p-value says that the largest
#' residual is larger than that model gives; a wrong mean model, a variance
#' that changes with the mean or heavy-tailed errors also give large
#' studentized residuals, so check the model (residual plots, a
#' transformation of the response) before calling an observation an
#' outlier. The family-wise error control of the tests holds when there are
#' no outliers; see [outlier_scan()] for masking and swamping.
#'
#' @section Reproducibility:
#' A run draws one number from R's generator, which seeds a stream per block
#' of replicates, so [set.seed()] makes a run give the same values with any
#' number of threads, chunk size, cluster or machine. The rules are under
#' Reproducibility in [simulate_max_rstudent()].
#'
#' @section Guide:
#' The vignette, `vignette("tarvenix", package = "tarvenix")`, walks
#' through a whole analysis. (Naming the package finds it also when tarvenix
#' was loaded with `library(tarvenix, lib.loc = ...)` from a library outside
#' [.libPaths()]; the vignette is built when the package is installed from
#' its source tarball, made by `R CMD build`.)
#'
#' @keywords internal
#' @useDynLib tarvenix, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
