# Conversions and the error protocol, seen through the entry points.

# With an empty `sd` no coordinate is swept, so the result is `state` itself
# after its conversion to a double matrix.
as_matrix_arg <- function(x) {
  e <- matrix(0, 0, 0)
  rcpptnm(e, x, e, 0, numeric(0), e, e)
}

# With a zero precision and lower = upper = mean, every coordinate's interval
# is the single point mean[j], so the result is `v` after its conversion to a
# row vector.
as_row_arg <- function(v, n = length(v)) {
  rcpptno(matrix(0, n, n), numeric(n), v, rep(1, n), rep(1, n), v, v)
}

# For n = 1 with zero deviates the result is b / (a + s1 * s2 * d).
as_scalar_arg <- function(s1, s2 = 1) {
  rcppng(matrix(1), s1, s2, matrix(1), matrix(1), matrix(0))
}

conditions <- function(expr) {
  f <- catch_failure(expr)
  list(class = class(f$cond), message = conditionMessage(f$cond), output = f$output)
}

not_a_matrix <- c("Rcpp::not_a_matrix", "C++Error", "error", "condition")
not_compatible <- c("Rcpp::not_compatible", "C++Error", "error", "condition")

test_that("matrix arguments need a dim of two values and a numeric type", {
  refused <- list(
    "numeric vector" = list(1:4, not_a_matrix, "not a matrix"),
    "NULL" = list(NULL, not_a_matrix, "not a matrix"),
    "data frame" = list(data.frame(a = 1:2, b = 3:4), not_a_matrix, "not a matrix"),
    "1-d array" = list(array(1:3, 3), not_a_matrix, "not a matrix"),
    "3-d array" = list(array(1:8, c(2, 2, 2)), not_a_matrix, "not a matrix"),
    "character vector" = list(c("a", "b"), not_a_matrix, "not a matrix"),
    "character matrix" = list(matrix("a", 2, 2), not_compatible, "not compatible with requested type"),
    "list matrix" = list(matrix(list(1, 2), 1), not_compatible, "not compatible with requested type")
  )
  for (name in names(refused)) {
    case <- refused[[name]]
    got <- conditions(as_matrix_arg(case[[1]]))
    expect_identical(got$class, case[[2]], label = name)
    expect_identical(got$message, case[[3]], label = name)
    expect_identical(got$output, "", label = name)
  }
})

test_that("matrix arguments are coerced to double with R's rules, attributes dropped", {
  expect_identical(as_matrix_arg(matrix(c(1L, NA, 3L, 4L), 2)), matrix(c(1, NA, 3, 4), 2))
  expect_identical(as_matrix_arg(matrix(c(TRUE, NA, FALSE), 1)), matrix(c(1, NA, 0), 1))
  expect_identical(as_matrix_arg(matrix(as.raw(c(0, 255)), 2)), matrix(c(0, 255), 2))
  expect_identical(as_matrix_arg(matrix(c(1 + 0i, NA), 1)), matrix(c(1, NA), 1))
  expect_warning(z <- as_matrix_arg(matrix(2 + 1i)), "imaginary parts discarded")
  expect_identical(z, matrix(2))
  odd <- structure(matrix(c(NaN, -Inf, 1e-300, 5), 2, dimnames = list(c("a", "b"), NULL)),
                   class = "weird", note = "x")
  expect_identical(as_matrix_arg(odd), matrix(c(NaN, -Inf, 1e-300, 5), 2))
  # An empty matrix comes back as a double vector with dim c(0, 0).
  expect_identical(as_matrix_arg(matrix(integer(0), 0, 0)), matrix(numeric(0), 0, 0))
  expect_identical(as_matrix_arg(matrix(0, 3, 0)), matrix(numeric(0), 3, 0))
})

test_that("row-vector arguments take any vector in storage order", {
  expect_identical(as_row_arg(matrix(c(1, 3, 2, 4), 2)), matrix(c(1, 3, 2, 4), 1))
  expect_identical(as_row_arg(2:4), matrix(c(2, 3, 4), 1))
  expect_identical(as_row_arg(c(TRUE, FALSE)), matrix(c(1, 0), 1))
  expect_identical(as_row_arg(c(a = 0.5, b = 7)), matrix(c(0.5, 7), 1))
  for (v in list(NULL, list(1, 2), "a", sum)) {
    got <- conditions(rcpptno(matrix(0), 1, v, 1, 1, 0, 1))
    expect_identical(got$class, not_compatible)
    expect_identical(got$message, "not compatible with requested type")
  }
  # A zero-length numeric vector is an empty row: an empty point is swept.
  expect_identical(rcpptno(matrix(0, 0, 0), numeric(0), numeric(0), numeric(0), numeric(0),
                           numeric(0), numeric(0)), matrix(numeric(0), 1, 0))
})

test_that("scalar arguments need length one", {
  expect_identical(c(as_scalar_arg(3)), 0.25)
  expect_identical(c(as_scalar_arg(matrix(3))), 0.25)
  expect_identical(c(as_scalar_arg(3L)), 0.25)
  expect_identical(c(as_scalar_arg(TRUE, 3)), 0.25)
  for (s in list(NULL, c(1, 2), numeric(0))) {
    got <- conditions(as_scalar_arg(s))
    expect_identical(got$class, not_compatible)
    expect_identical(got$message, "expecting a single value")
  }
  got <- conditions(as_scalar_arg("1"))
  expect_identical(got$message, "not compatible with requested type")
})

test_that("the first argument that cannot be converted is the one reported", {
  got <- conditions(rcpptno(1:4, "x", NULL, 1, 1, 0, 1))
  expect_identical(got$message, "not a matrix")
  got <- conditions(rcpptno(diag(2), c(0, 0), "x", NULL, 1, 0, 1))
  expect_identical(got$message, "not compatible with requested type")
})

test_that("matrix-library failures echo on the console output, then raise", {
  msg <- "subtraction: incompatible matrix dimensions: 1x3 and 1x2"
  f <- function() rcpptno(diag(3), c(0, 0, 0), c(0, 0), 1, 1, 0, 1)
  got <- catch_failure(f())
  cond <- got$cond
  expect_identical(got$output, echo_of(msg))
  expect_identical(class(cond), c("std::logic_error", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cond), msg)
  expect_identical(names(unclass(cond)), c("message", "call", "cppstack"))
  # Nothing goes to the error console.
  err <- capture.output(out <- capture.output(try(f(), silent = TRUE)), type = "message")
  expect_identical(err, character(0))
  expect_identical(out, c("", paste0("error: ", msg), ""))
})

test_that("the failure table of the single-point sweep, in its order", {
  Q <- diag(3)
  ok <- list(Q, c(0.1, 0.2, 0.3), c(0, 0, 0), c(1, 1, 1), c(1, 1, 1), rep(-Inf, 3), rep(Inf, 3))
  logic <- c("std::logic_error", "C++Error", "error", "condition")
  invalid <- c("std::invalid_argument", "C++Error", "error", "condition")
  cases <- list(
    list("mean too short", list(mean = c(0, 0)), logic,
         "subtraction: incompatible matrix dimensions: 1x3 and 1x2", TRUE, 0),
    list("mean mismatch before precision rows", list(mean = c(0, 0), precision = matrix(0, 0, 3)),
         logic, "subtraction: incompatible matrix dimensions: 1x3 and 1x2", TRUE, 0),
    list("precision without rows", list(precision = matrix(0, 0, 3)), logic,
         "Mat::row(): index out of bounds", TRUE, 0),
    list("precision with two rows", list(precision = Q[1:2, ]), logic,
         "Mat::row(): index out of bounds", TRUE, 2),
    list("precision with an extra column", list(precision = cbind(Q, 0)), logic,
         "as_scalar(): incompatible dimensions", TRUE, 0),
    list("multiplier too short", list(multiplier = c(1, 1)), invalid,
         "`multiplier` has length 2, but the sweep needs at least 3 entries (one per coordinate)", FALSE, 0),
    list("sd too short", list(sd = 1), invalid,
         "`sd` has length 1, but the sweep needs at least 3 entries (one per coordinate)", FALSE, 0),
    list("lower too short", list(lower = numeric(0)), invalid,
         "`lower` has length 0, but the sweep needs at least 3 entries (one per coordinate)", FALSE, 0),
    list("upper too short", list(upper = c(Inf, Inf)), invalid,
         "`upper` has length 2, but the sweep needs at least 3 entries (one per coordinate)", FALSE, 0)
  )
  argnames <- c("precision", "state", "mean", "multiplier", "sd", "lower", "upper")
  for (case in cases) {
    args <- setNames(ok, argnames)
    args[names(case[[2]])] <- case[[2]]
    before <- lapply(args, function(a) a + 0)
    set.seed(21)
    got <- conditions(do.call(rcpptno, unname(args)))
    expect_identical(got$class, case[[3]], label = case[[1]])
    expect_identical(got$message, case[[4]], label = case[[1]])
    expect_identical(got$output, if (case[[5]]) echo_of(case[[4]]) else "", label = case[[1]])
    # All bounds are infinite: each coordinate drawn before the failure took one normal.
    expect_identical(.Random.seed, seed_after(21, rnorm(case[[6]])), label = case[[1]])
    expect_identical(args, before, label = paste(case[[1]], "arguments unchanged"))
  }
})

test_that("the entry points are registered with their argument counts", {
  expect_error(.Call("QUORB_rcpptno", 1, 2, PACKAGE = "QUORB"), "expecting 7")
  expect_error(.Call("QUORB_rcppcomdel", 1, PACKAGE = "QUORB"), "expecting 3")
  set.seed(5)
  by_name <- .Call("QUORB_rcpptno", diag(2), c(0, 0), c(0, 0), c(1, 1), c(1, 1),
                   c(-1, -1), c(1, 1), PACKAGE = "QUORB")
  set.seed(5)
  expect_identical(by_name, rcpptno(diag(2), c(0, 0), c(0, 0), c(1, 1), c(1, 1), c(-1, -1), c(1, 1)))
})

test_that("results survive a garbage collection at every allocation", {
  Q <- matrix(c(2, 0.5, 0.5, 1), 2)
  run <- function() {
    set.seed(13)
    list(rcpptno(Q, c(0, 0), c(0, 0), 1 / diag(Q), 1 / sqrt(diag(Q)), c(-1, 0), c(1, Inf)),
         rcppcomdel(matrix(1, 2, 2), matrix(2, 2, 2), Q))
  }
  want <- run()
  gctorture(TRUE)
  got <- run()
  failed <- catch_failure(rcpptno(Q, 1:3, 0, 1, 1, 0, 1))$cond
  gctorture(FALSE)
  expect_identical(got, want)
  expect_s3_class(failed, "std::logic_error")
})

test_that("an R error inside a call reaches R's handlers intact, and the session goes on", {
  # With warn = 2 the coercion's warning about imaginary parts is an R error
  # raised inside the kernel.
  old <- options(warn = 2)
  on.exit(options(old))
  for (i in 1:3) {
    got <- tryCatch(rcppcomdel(matrix(1 + 1i), matrix(1), matrix(1)), error = function(e) e)
    expect_match(conditionMessage(got), "imaginary parts discarded")
    set.seed(1)
    got <- tryCatch(rcpptno(matrix(1), 0, 0, 1, 1, 1 + 1i, 9), error = function(e) "handled")
    expect_identical(got, "handled")
  }
  options(old)
  expect_identical(rcppcomdel(matrix(1), matrix(2), matrix(3))$termd2, matrix(12))
})
