cond_classes <- function(first) c(first, "C++Error", "error", "condition")

# Asserts that `expr` fails with the given first class and message, and that
# the console shows the matrix library's echo of it (or nothing, when `echoed` is FALSE).
expect_ng_failure <- function(expr, first, msg, echoed = TRUE, label = msg) {
  f <- catch_failure(expr)
  if (!inherits(f$cond, "error")) return(fail(paste(label, ": no error")))
  expect_identical(class(f$cond), cond_classes(first), label = label)
  expect_identical(conditionMessage(f$cond), msg, label = label)
  expect_identical(f$output, if (echoed) echo_of(msg) else "", label = paste(label, "echo"))
}

test_that("columns match the plain-R reference for several n and m", {
  set.seed(11)
  for (nm in list(c(1, 1), c(1, 4), c(2, 3), c(3, 1), c(5, 4), c(12, 3), c(40, 2))) {
    args <- ng_problem(nm[1], nm[2])
    kept <- args
    x <- ng_call(args)
    expect_identical(dim(x), as.integer(nm))
    expect_equal(x, do.call(ref_ng, args), tolerance = 1e-10,
                 label = sprintf("n = %d, m = %d", nm[1], nm[2]))
    expect_identical(args, kept)
  }
})

test_that("with zero deviates each column is the mean Sigma_i b_i", {
  set.seed(12)
  for (n in c(1, 3, 7)) {
    args <- ng_problem(n, 3)
    args$zcols[] <- 0
    expect_identical(ng_call(args), do.call(ref_ng_mean, args[-6]), label = paste("n =", n))
  }
})

test_that("only the diagonal and the upper triangle of amat are read", {
  set.seed(13)
  args <- ng_problem(5, 3)
  sym <- args$amat
  skew <- sym
  skew[lower.tri(skew)] <- c(NaN, Inf, -1e300, NA, 7, -3, 0, 1e-300, 2, -Inf)
  args$amat <- skew
  x <- ng_call(args)
  args$amat <- sym
  expect_identical(x, ng_call(args))
  # And a plainly non-symmetric, finite amat against the reference built from
  # its upper triangle.
  up <- sym + upper.tri(sym) * 0.3
  up[lower.tri(up)] <- -5
  args$amat <- up
  expect_equal(ng_call(args), do.call(ref_ng, args), tolerance = 1e-10)
})

test_that("identity precision gives b_i + z_i exactly", {
  set.seed(14)
  for (s in list(c(2, 3), c(-1.5, 4), c(0, 0))) {
    n <- 4
    b <- matrix(rnorm(12), n)
    z <- matrix(rnorm(12), n)
    x <- rcppng(diag(n), s[1], s[2], matrix(0, n, 3), b, z)
    expect_identical(x, b + z, label = paste("s1, s2 =", s[1], s[2]))
  }
})

test_that("n = 1 is sigma * b + sqrt(sigma) * z with sigma = 1 / (a + s * d)", {
  a <- 0.7; s1 <- 1.3; s2 <- -0.4
  d <- c(0, 1, -1, -2.5)
  b <- c(1, -2, 0.5, 3)
  z <- c(0.3, 1, -1.2, 0)
  sigma <- 1 / (a + (s1 * s2) * d)
  x <- rcppng(matrix(a), s1, s2, matrix(d, 1), matrix(b, 1), matrix(z, 1))
  expect_equal(c(x), sigma * b + sqrt(sigma) * z, tolerance = 1e-14)
  expect_identical(dim(x), c(1L, 4L))
})

test_that("columns of bcols and zcols beyond those of dcols are ignored", {
  set.seed(15)
  args <- ng_problem(4, 2, extra = 3)
  x <- ng_call(args)
  cut <- args
  cut$bcols <- cut$bcols[, 1:2]
  cut$zcols <- cut$zcols[, 1:2]
  expect_identical(x, ng_call(cut))
  expect_identical(dim(x), c(4L, 2L))
})

test_that("scalars may be 1 x 1 matrices or integers; other lengths are refused", {
  set.seed(16)
  args <- ng_problem(3, 2)
  args$s1 <- 2; args$s2 <- 3
  want <- ng_call(args)
  alt <- args
  alt$s1 <- matrix(2); alt$s2 <- 3L
  expect_identical(ng_call(alt), want)
  for (bad in list(c(2, 3), NULL, numeric(0), matrix(1, 1, 2))) {
    alt["s1"] <- list(bad)
    expect_ng_failure(ng_call(alt), "Rcpp::not_compatible", "expecting a single value",
                      echoed = FALSE)
  }
  alt$s1 <- 2; alt$s2 <- "3"
  expect_ng_failure(ng_call(alt), "Rcpp::not_compatible", "not compatible with requested type",
                    echoed = FALSE)
})

test_that("arguments are converted in the order amat, dcols, bcols, zcols, s1, s2", {
  A <- diag(2); d <- matrix(1, 2, 2); b <- matrix(0, 2, 2); z <- b
  nm <- "not a matrix"; nc <- "not compatible with requested type"; ev <- "expecting a single value"
  cases <- list(
    list("amat first", list(1:4, 1, 1, "d", b, z), "Rcpp::not_a_matrix", nm),
    list("amat's type first", list(matrix("a"), 1, 1, 1:2, b, z), "Rcpp::not_compatible", nc),
    list("dcols before bcols", list(A, 1, 1, 1:2, matrix("b"), z), "Rcpp::not_a_matrix", nm),
    list("bcols before zcols", list(A, 1, 1, d, matrix("b"), 1:2), "Rcpp::not_compatible", nc),
    list("zcols before s1", list(A, 1:2, 1, d, b, 1:2), "Rcpp::not_a_matrix", nm),
    list("s1 before s2", list(A, 1:2, "s", d, b, z), "Rcpp::not_compatible", ev),
    list("s2 last", list(A, 1, "s", d, b, z), "Rcpp::not_compatible", nc),
    # Conversions come before every shape check.
    list("before the addition check", list(diag(3), 1, 1:2, d, b, z), "Rcpp::not_compatible", ev),
    list("also when m = 0", list(diag(3), 1, 1, matrix(0, 2, 0), b, 1:2), "Rcpp::not_a_matrix", nm)
  )
  for (case in cases) {
    expect_ng_failure(do.call(rcppng, case[[2]]), case[[3]], case[[4]], echoed = FALSE,
                      label = case[[1]])
  }
})

test_that("failures are reported in the order of the steps", {
  A <- matrix(c(2, 1, 1, 2), 2)
  bad_A <- matrix(c(1, 3, 3, 1), 2)          # indefinite once d is added
  d <- matrix(1, 2, 2)
  b <- matrix(1, 2, 2)
  z <- matrix(0.5, 2, 2)
  le <- "std::logic_error"; re <- "std::runtime_error"
  sing <- "inv_sympd(): matrix appears to be singular"
  oob <- "Mat::col(): index out of bounds"
  chol_fail <- "chol(): failed to converge"
  mm <- function(r) sprintf("matrix multiplication: incompatible matrix dimensions: %s and %s", r[1], r[2])
  cases <- list(
    # The size of D_i is checked before amat's shape.
    list("size", list(matrix(1), 1, 1, matrix(0, 65536, 1), b, z),
         le, "Mat::init(): requested size is too large"),
    list("addition", list(A, 1, 1, matrix(1, 3, 2), b, z),
         le, "addition: incompatible matrix dimensions: 2x2 and 3x3"),
    list("addition, non-square amat, before everything else",
         list(matrix(1, 3, 2), 1, 1, matrix(1, 3, 2), matrix(0, 5, 0), matrix(0, 1, 0)),
         le, "addition: incompatible matrix dimensions: 3x2 and 3x3"),
    list("n = 0 with a 1 x 1 amat", list(matrix(1), 1, 1, matrix(0, 0, 2), b, z),
         le, "addition: incompatible matrix dimensions: 1x1 and 0x0"),
    list("singular", list(bad_A, 1, 1, d, b, z), re, sing),
    list("singular before missing columns", list(bad_A, 1, 1, d, matrix(0, 2, 0), matrix(0, 2, 0)),
         re, sing),
    list("singular before a bad bcols row count", list(bad_A, 1, 1, d, matrix(1, 3, 2), z), re, sing),
    list("zero pivot", list(matrix(0, 2, 2), 1, 1, matrix(0, 2, 2), b, z), re, sing),
    list("NaN on the diagonal", list(A, NaN, 1, d, b, z), re, sing),
    list("zcols without column 0", list(A, 1, 1, d, b, matrix(0, 2, 0)), le, oob),
    list("bcols without column 0", list(A, 1, 1, d, matrix(0, 2, 0), z), le, oob),
    list("missing zcols column before bcols rows", list(A, 1, 1, d, matrix(1, 3, 2), matrix(0, 2, 0)),
         le, oob),
    list("missing bcols column before zcols rows", list(A, 1, 1, d, matrix(0, 2, 0), matrix(1, 3, 2)),
         le, oob),
    list("bcols rows", list(A, 1, 1, d, matrix(1, 3, 2), z), le, mm(c("2x2", "3x1"))),
    list("bcols rows before zcols rows", list(A, 1, 1, d, matrix(1, 1, 2), matrix(1, 4, 2)),
         le, mm(c("2x2", "1x1"))),
    list("bcols rows before the factor", list(matrix(Inf), 1, 1, matrix(1, 1, 1), matrix(1, 2, 1), z),
         le, mm(c("1x1", "2x1"))),
    # p = +Inf inverts to 0, which has no Cholesky factor.
    list("p = +Inf", list(matrix(Inf), 1, 1, matrix(1, 1, 1), matrix(1, 1, 1), matrix(1, 1, 1)),
         re, chol_fail),
    list("factor before zcols rows", list(matrix(1), Inf, 1, matrix(1, 1, 1), matrix(1, 1, 1),
                                          matrix(1, 3, 1)), re, chol_fail),
    list("zcols rows", list(A, 1, 1, d, b, matrix(1, 3, 2)), le, mm(c("2x2", "3x1"))),
    list("zcols rows, n = 0", list(matrix(0, 0, 0), 1, 1, matrix(0, 0, 1), matrix(0, 0, 1),
                                   matrix(0, 2, 1)), le, mm(c("0x0", "2x1")))
  )
  for (case in cases) {
    expect_ng_failure(do.call(rcppng, case[[2]]), case[[3]], case[[4]], label = case[[1]])
  }
})

test_that("n = 1: p <= 0 or NaN is singular, p = +Inf fails in the factor", {
  run <- function(a, s1, s2, d) rcppng(matrix(a), s1, s2, matrix(d), matrix(1), matrix(1))
  sing <- "inv_sympd(): matrix appears to be singular"
  chol_fail <- "chol(): failed to converge"
  cases <- list(
    list("p = 0", list(1, 1, 1, -1), sing),
    list("p < 0", list(-2, 1, 1, 0), sing),
    list("p NaN", list(NaN, 1, 1, 1), sing),
    list("s infinite and d = 0", list(1, Inf, 1, 0), sing),
    list("p = +Inf from amat", list(Inf, 1, 1, 1), chol_fail),
    list("p = +Inf from s", list(1, -Inf, 1, -1), chol_fail),
    # s1 * s2 overflows before it meets d; s1 * (s2 * d) would not.
    list("s formed before it scales d", list(1, 1e200, 1e200, 1e-300), chol_fail)
  )
  for (case in cases) {
    expect_ng_failure(do.call(run, case[[2]]), "std::runtime_error", case[[3]], label = case[[1]])
  }
})

test_that("an infinite or NaN s is singular for n >= 2, whatever d is", {
  set.seed(17)
  args <- ng_problem(3, 2)
  for (s in list(c(Inf, 1), c(1, -Inf), c(NaN, 1), c(1e200, 1e200))) {
    for (d in list(args$dcols, matrix(0, 3, 2))) {
      alt <- args
      alt$s1 <- s[1]; alt$s2 <- s[2]; alt$dcols <- d
      expect_ng_failure(ng_call(alt), "std::runtime_error",
                        "inv_sympd(): matrix appears to be singular",
                        label = paste("s1, s2 =", s[1], s[2]))
    }
  }
})

test_that("a failure after earlier columns returns nothing", {
  set.seed(18)
  args <- ng_problem(3, 3)
  late <- list(
    list("singular at column 2", within(args, dcols[, 3] <- -1e4),
         "std::runtime_error", "inv_sympd(): matrix appears to be singular"),
    list("zcols short of column 2", within(args, zcols <- zcols[, 1:2]),
         "std::logic_error", "Mat::col(): index out of bounds"),
    list("bcols short of column 1", within(args, bcols <- bcols[, 1, drop = FALSE]),
         "std::logic_error", "Mat::col(): index out of bounds")
  )
  for (case in late) {
    x <- "untouched"
    expect_ng_failure(x <- ng_call(case[[2]]), case[[3]], case[[4]], label = case[[1]])
    expect_identical(x, "untouched")
  }
})

test_that("m = 0 returns n x 0 without any check; n = 0 returns 0 x m", {
  silent <- function(expr) {
    out <- capture.output(x <- expr)
    expect_identical(out, character(0))
    x
  }
  x <- silent(rcppng(matrix(1, 5, 7), NaN, Inf, matrix(0, 3, 0), matrix(0, 0, 0), matrix(0, 9, 1)))
  expect_identical(x, matrix(numeric(0), 3, 0))
  # No size check either: n alone is not a matrix of n^2 elements.
  x <- silent(rcppng(matrix(1), 1, 1, matrix(0, 65536, 0), matrix(0, 0, 0), matrix(0, 0, 0)))
  expect_identical(dim(x), c(65536L, 0L))
  x <- silent(rcppng(matrix(0, 0, 0), 1, 1, matrix(0, 0, 2), matrix(0, 0, 3), matrix(0, 0, 2)))
  expect_identical(x, matrix(numeric(0), 0, 2))
})

test_that("no random numbers are consumed, on success or failure", {
  set.seed(19)
  args <- ng_problem(4, 3)
  set.seed(20)
  before <- .Random.seed
  ng_call(args)
  expect_identical(.Random.seed, before)
  catch_failure(rcppng(args$amat, Inf, 1, args$dcols, args$bcols, args$zcols))
  expect_identical(.Random.seed, before)
})

test_that("rcppng() and rcppcomdel() create .Random.seed in a fresh session, as documented", {
  # They draw nothing, but run in Rcpp's random-number scope, which loads
  # and saves the state: an existing state stays, a missing one is made.
  got <- run_child(c(
    "r <- rcppng(diag(2), 1, 1, matrix(1, 2, 3), matrix(0, 2, 3), matrix(0.5, 2, 3))",
    "cat('after rcppng:', exists('.Random.seed', globalenv()), '\\n')",
    "rm(.Random.seed, envir = globalenv())",
    "r <- rcppcomdel(matrix(1, 2, 3), matrix(1, 2, 3), diag(2))",
    "cat('after rcppcomdel:', exists('.Random.seed', globalenv()), '\\n')"))
  expect_true(all(c("after rcppng: TRUE ", "after rcppcomdel: TRUE ") %in% got),
              label = paste(got, collapse = "\n"))
})
