library(testthat)
library(gee)

test_check("gee")
