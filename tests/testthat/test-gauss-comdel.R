# Column sums termd1 = sum_i (D_i C) v_i and termd2 = sum_i (D_i C) D_i.

ex_v <- cbind(c(1, 1), c(2, 0))
ex_d <- cbind(c(1, 2), c(0, 1))
ex_c <- matrix(c(1, 3, 2, 4), 2)

test_that("the worked example gives termd1 = (3, 20) and termd2 rows (1, 4), (6, 20)", {
  want <- list(termd1 = matrix(c(3, 20), 2, 1), termd2 = rbind(c(1, 4), c(6, 20)))
  expect_identical(rcppcomdel(ex_v, ex_d, ex_c), want)
  expect_identical(.Call("QUORB_rcppcomdel", ex_v, ex_d, ex_c, PACKAGE = "QUORB"), want)
  expect_identical(ref_comdel(ex_v, ex_d, ex_c), want)
  # Integer storage is converted to double first.
  int <- function(x) { storage.mode(x) <- "integer"; x }
  expect_identical(rcppcomdel(int(ex_v), int(ex_d), int(ex_c)), want)
})

test_that("the list has termd1 (q x 1) and termd2 (q x q), in that order", {
  set.seed(21)
  for (q in c(0L, 1L, 4L)) {
    r <- rcppcomdel(matrix(rnorm(q * 2), q, 2), matrix(rnorm(q * 3), q, 3),
                    matrix(rnorm(q * q), q, q))
    expect_type(r, "list")
    expect_identical(names(r), c("termd1", "termd2"))
    expect_identical(attributes(r), list(names = c("termd1", "termd2")))
    expect_identical(attributes(r$termd1), list(dim = c(q, 1L)), label = paste("q =", q))
    expect_identical(attributes(r$termd2), list(dim = c(q, q)), label = paste("q =", q))
    expect_type(r$termd1, "double")
    expect_type(r$termd2, "double")
  }
})

test_that("random finite inputs match the dense reference", {
  set.seed(17)
  for (q in c(1, 2, 3, 5, 8, 20)) {
    for (n in c(1, 2, 7)) {
      m <- n + sample(0:2, 1)
      v <- matrix(rnorm(q * n), q)
      d <- matrix(rnorm(q * m), q)
      d[sample(length(d), length(d) %/% 4)] <- 0
      C <- matrix(rnorm(q * q, sd = 3), q)
      got <- rcppcomdel(v, d, C)
      want <- ref_comdel(v, d, C)
      label <- sprintf("q = %d, n = %d", q, n)
      expect_equal(got, want, tolerance = 1e-12, label = label)
    }
  }
  # Magnitudes near the end of the range, short of overflow.
  d <- matrix(c(1e150, -3e150, 2e-300, 1), 2)
  C <- matrix(c(1e150, -1e-10, 5e157, 7), 2)
  v <- matrix(c(1e-300, 2, 3, 1e300), 2)
  expect_equal(rcppcomdel(v, d, C), ref_comdel(v, d, C), tolerance = 1e-12)
})

test_that("zero entries are +0, as the dense products give them", {
  # d[r] * C[r, c] * d[c] is -0 here for several entries.
  v <- matrix(c(0, 1, 1, 0), 2)
  d <- matrix(c(1, 0, 0, -1), 2)
  C <- matrix(c(-1, 2, -3, 4), 2)
  for (n in 1:2) {
    got <- rcppcomdel(v[, 1:n, drop = FALSE], d, C)
    want <- ref_comdel(v[, 1:n, drop = FALSE], d, C)
    expect_identical(1 / got$termd1, 1 / want$termd1, label = paste("termd1, n =", n))
    expect_identical(1 / got$termd2, 1 / want$termd2, label = paste("termd2, n =", n))
  }
})

test_that("q = 0 gives a 0 x 1 and a 0 x 0 matrix, silently", {
  out <- capture.output(r <- rcppcomdel(matrix(0, 0, 2), matrix(0, 0, 3), matrix(0, 0, 0)))
  expect_identical(out, character(0))
  expect_identical(r, list(termd1 = matrix(0, 0, 1), termd2 = matrix(0, 0, 0)))
})

test_that("q = 1 sums the scalars d_i * C * v_i and d_i * C * d_i in column order", {
  v <- c(0.5, -2, 3)
  d <- c(2, 0.25, -1)
  C <- 1.5
  t1 <- d[1] * C * v[1]
  t2 <- d[1] * C * d[1]
  for (i in 2:3) {
    t1 <- d[i] * C * v[i] + t1
    t2 <- d[i] * C * d[i] + t2
  }
  r <- rcppcomdel(matrix(v, 1), matrix(c(d, 9), 1), matrix(C))
  expect_identical(r, list(termd1 = matrix(t1), termd2 = matrix(t2)))
})

test_that("columns of dcols beyond those of vcols are never read", {
  set.seed(4)
  q <- 4
  for (n in c(1, 3)) {
    v <- matrix(rnorm(q * n), q)
    d <- matrix(rnorm(q * n), q)
    C <- matrix(rnorm(q * q), q)
    want <- rcppcomdel(v, d, C)
    for (extra in list(rnorm(q * 2), rep(NaN, q), rep(Inf, q * 3), rep(1e300, q))) {
      expect_identical(rcppcomdel(v, cbind(d, matrix(extra, q)), C), want)
    }
  }
})

test_that("non-finite values spread as in the dense products", {
  set.seed(8)
  q <- 3
  base <- list(v = matrix(rnorm(q * 3), q), d = matrix(c(1, 0, 2, 0, 1, 0, 3, -1, 0.5), q),
               C = matrix(rnorm(q * q), q))
  put <- function(x, k, value) { x[k] <- value; x }
  cases <- list(
    list("Inf in cmat", C = put(base$C, 4, Inf)),
    list("-Inf in cmat, zero d in its row", C = put(base$C, 2, -Inf)),
    list("NaN in cmat", C = put(base$C, 9, NaN)),
    list("Inf in dcols, column 1", d = put(base$d, 1, Inf)),
    list("-Inf in dcols, column 3", d = put(base$d, 8, -Inf)),
    list("NaN in dcols", d = put(base$d, 5, NaN)),
    list("Inf in vcols against a zero of D", v = put(base$v, 2, Inf)),
    list("NaN in vcols", v = put(base$v, 7, NaN)),
    list("Inf and -Inf in cmat", C = put(put(base$C, 1, Inf), 3, -Inf)),
    list("d * C overflows with finite inputs", d = put(base$d, 3, 1e200),
         C = put(base$C, 3, -1e200)),
    list("max |d| * max |C| overflows, no single product does", d = put(base$d, 3, 1e200),
         C = put(base$C, 1, 1e200)),
    list("d * C * d overflows", d = put(base$d, 7, 1e160), C = put(base$C, 1, 1e10))
  )
  for (case in cases) {
    args <- modifyList(base, case[-1])
    got <- rcppcomdel(args$v, args$d, args$C)
    want <- ref_comdel(args$v, args$d, args$C)
    expect_same_values(got$termd1, want$termd1, paste(case[[1]], "termd1"))
    expect_same_values(got$termd2, want$termd2, paste(case[[1]], "termd2"))
  }
  # 0 * Inf in D_0 C makes column 0 of E_0 NaN, and the zeros of D_0 carry
  # it into every entry; scaling rows and columns would give termd2[2, 2] = 1.
  C <- matrix(c(Inf, 0, 0, 1), 2)
  r <- rcppcomdel(matrix(1, 2, 1), matrix(c(0, 1), 2, 1), C)
  expect_true(all(is.nan(r$termd1)))
  expect_true(all(is.nan(r$termd2)))
})

test_that("failures are reported in the order of the steps", {
  logic <- c("std::logic_error", "C++Error", "error", "condition")
  col <- "Mat::col(): index out of bounds"
  mm <- function(a, b) {
    sprintf("matrix multiplication: incompatible matrix dimensions: %s and %s", a, b)
  }
  z <- function(r, c) matrix(0, r, c)
  cases <- list(
    list("vcols is not a matrix, dcols neither", 1:3, 1:3, z(2, 2),
         c("Rcpp::not_a_matrix", "C++Error", "error", "condition"), "not a matrix"),
    list("vcols a character matrix, dcols not a matrix", matrix("a"), 1:3, z(2, 2),
         c("Rcpp::not_compatible", "C++Error", "error", "condition"),
         "not compatible with requested type"),
    list("cmat is not a matrix", z(2, 0), z(3, 0), 1,
         c("Rcpp::not_a_matrix", "C++Error", "error", "condition"), "not a matrix"),
    list("dcols without columns, before any size check", z(7, 0), z(3, 0), z(2, 5), logic, col),
    list("dcols of 65536 rows without columns", z(1, 0), z(65536, 0), z(1, 1), logic, col),
    list("dcols of 65536 rows", z(1, 0), z(65536, 1), z(1, 1), logic,
         "Mat::init(): requested size is too large"),
    list("cmat rows, before the vcols column check", z(3, 0), z(3, 1), z(2, 2), logic,
         mm("3x3", "2x2")),
    list("cmat rows, non-square cmat", z(5, 1), z(3, 2), z(2, 5), logic, mm("3x3", "2x5")),
    list("vcols without columns, before its row check", z(7, 0), z(3, 1), z(3, 2), logic, col),
    list("vcols rows, before the cmat column check", z(4, 1), z(3, 1), z(3, 2), logic,
         mm("3x2", "4x1")),
    list("cmat columns", z(2, 1), z(3, 1), z(3, 2), logic, mm("3x2", "3x3")),
    list("dcols with fewer columns than vcols", z(3, 4), z(3, 2), z(3, 3), logic, col),
    list("dcols with one column, vcols with two", z(1, 2), z(1, 1), z(1, 1), logic, col)
  )
  for (case in cases) {
    label <- case[[1]]
    set.seed(12)
    f <- catch_failure(rcppcomdel(case[[2]], case[[3]], case[[4]]))
    expect_identical(class(f$cond), case[[5]], label = label)
    expect_identical(conditionMessage(f$cond), case[[6]], label = label)
    echo <- if (identical(case[[5]], logic)) echo_of(case[[6]]) else ""
    expect_identical(f$output, echo, label = paste(label, "echo"))
    expect_identical(.Random.seed, seed_after(12, NULL), label = paste(label, "random state"))
  }
})

test_that("a call draws no random numbers", {
  set.seed(31)
  v <- matrix(rnorm(12), 3)
  d <- matrix(rnorm(15), 3)
  C <- matrix(rnorm(9), 3)
  set.seed(32)
  before <- .Random.seed
  rcppcomdel(v, d, C)
  expect_identical(.Random.seed, before)
  expect_identical(runif(1), { set.seed(32); runif(1) })
})
