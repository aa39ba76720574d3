library(testthat)
library(tarvenix)

test_check("tarvenix")
