test_that("the package loads and a sweep returns a 1 x p matrix", {
  set.seed(1)
  x <- rcpptno(diag(2), c(0, 0), c(0, 0), c(1, 1), c(1, 1), c(-Inf, -Inf), c(Inf, Inf))
  expect_identical(dim(x), c(1L, 2L))
})
