library(testthat)
library(QUORB)

test_check("QUORB")
