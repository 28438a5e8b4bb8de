eq_sigma <- function(p, rho) {
  S <- matrix(rho, p, p)
  diag(S) <- 1
  S
}

test_that("tmvn_prob() matches closed forms and one-dimensional integrals, far tails too", {
  S2 <- function(rho) matrix(c(1, rho, rho, 1), 2)
  cases <- list(
    # p = 1: pnorm, down to 1e-300 (exact: the bound is the probability).
    list(label = "p = 1, two-sided", sigma = matrix(4), mean = 1, lower = -1, upper = 2,
         ref = log(pnorm(0.5) - pnorm(-1))),
    list(label = "p = 1, 1e-300", sigma = matrix(1), mean = 0, lower = 37, upper = Inf,
         ref = pnorm(37, lower.tail = FALSE, log.p = TRUE)),
    # p = 2: a bivariate normal integrated over x1.
    list(label = "p = 2, box", sigma = S2(0.7), mean = 0, lower = c(-1, -0.5), upper = c(1, 2),
         ref = bvn_log_prob(c(-1, -0.5), c(1, 2), 0.7)),
    list(label = "p = 2, negative correlation", sigma = S2(-0.8), mean = 0,
         lower = c(0, -Inf), upper = c(Inf, 0.3), ref = bvn_log_prob(c(0, -Inf), c(Inf, 0.3), -0.8)),
    list(label = "p = 2, tail >= 5, rho 0.99", sigma = S2(0.99), mean = 0, lower = c(5, 5),
         upper = c(Inf, Inf), ref = bvn_log_prob(c(5, 5), c(Inf, Inf), 0.99)),
    list(label = "p = 2, scaled and shifted", sigma = S2(0.5) * 9, mean = c(1, -2),
         lower = c(1, -2), upper = c(Inf, Inf), ref = log(1 / 3)),
    # Orthants of equicorrelated normals, to 1e-26 and 1e-100 and beyond.
    list(label = "orthant p = 10, rho 0.5", sigma = eq_sigma(10, 0.5), mean = 0, lower = 0,
         upper = Inf, ref = log(1 / 11)),
    list(label = "tail >= 3, p = 20, rho 0.5", sigma = eq_sigma(20, 0.5), mean = 0, lower = 3,
         upper = Inf, ref = eq_log_orthant(20, 0.5, 3)),
    list(label = "tail >= 10, p = 5, rho 0.9", sigma = eq_sigma(5, 0.9), mean = 0, lower = 10,
         upper = Inf, ref = eq_log_orthant(5, 0.9, 10)),
    list(label = "tail >= 20, p = 8, rho 0.3", sigma = eq_sigma(8, 0.3), mean = 0, lower = 20,
         upper = Inf, ref = eq_log_orthant(8, 0.3, 20)),
    list(label = "tail >= 30, p = 3, rho 0.999", sigma = eq_sigma(3, 0.999), mean = 0,
         lower = 30, upper = Inf, ref = eq_log_orthant(3, 0.999, 30)))
  set.seed(4)
  for (cs in cases) {
    P <- tmvn_prob(cs$lower, cs$upper, cs$mean, sigma = cs$sigma)
    err <- attr(P, "rel_error")
    expect_lt(err, 5e-3, label = cs$label)
    expect_lt(abs(log(P) - cs$ref), 5 * err + 1e-10, label = cs$label)
    expect_gte(attr(P, "log_bound"), log(P) - 5 * err - 1e-10, label = cs$label)
    expect_equal(as.numeric(P), exp(cs$ref), tolerance = 5 * err + 1e-10, label = cs$label)
  }
})

test_that("tmvn_prob() is reproducible, and reads a precision, means and unbounded coordinates", {
  S <- matrix(c(1, 0.5, 0.2, 0.5, 2, -0.3, 0.2, -0.3, 1.5), 3)
  set.seed(9)
  a <- tmvn_prob(c(0, -1, -Inf), c(Inf, 1, 0.5), c(0.2, 0, 0.1), sigma = S, n = 2000)
  after <- .Random.seed
  # Ten shifts of three uniforms each.
  set.seed(9)
  runif(30)
  expect_identical(after, .Random.seed)
  set.seed(9)
  expect_identical(tmvn_prob(c(0, -1, -Inf), c(Inf, 1, 0.5), c(0.2, 0, 0.1), sigma = S, n = 2000),
                   a)
  set.seed(9)
  b <- tmvn_prob(c(0, -1, -Inf), c(Inf, 1, 0.5), c(0.2, 0, 0.1), precision = solve(S), n = 2000)
  expect_equal(log(b), log(a), tolerance = 1e-10)
  # A coordinate bounded on neither side integrates out; one left is exact.
  p1 <- tmvn_prob(c(1, -Inf, -Inf), c(Inf, Inf, Inf), c(0.2, 0, 0), sigma = S)
  expect_identical(attr(p1, "rel_error"), 0)
  expect_equal(log(p1), pnorm(0.8, lower.tail = FALSE, log.p = TRUE), tolerance = 1e-14)
  expect_identical(as.numeric(tmvn_prob(-Inf, Inf, sigma = S)), 1)
  expect_identical(as.numeric(tmvn_prob(c(0, 1, 0), c(1, 1, 1), sigma = S)), 0)
  # More points, a smaller error.
  set.seed(1)
  small <- tmvn_prob(c(0, -1, -Inf), c(Inf, 1, 0.5), sigma = S, n = 200)
  big <- tmvn_prob(c(0, -1, -Inf), c(Inf, 1, 0.5), sigma = S, n = 20000)
  expect_lt(attr(big, "rel_error"), attr(small, "rel_error"))
})

test_that("a probability prints, takes logs and does arithmetic as a number", {
  set.seed(1)
  P <- tmvn_prob(rep(40, 3), Inf, sigma = eq_sigma(3, 0.5))
  expect_identical(as.numeric(P), 0)
  expect_lt(log(P), -1000)
  expect_output(print(P), "P(lower <= X <= upper) = exp(-", fixed = TRUE)
  expect_output(print(P), "relative standard error", fixed = TRUE)
  Q <- tmvn_prob(0, Inf, sigma = eq_sigma(2, 0.5))
  expect_output(print(Q), "P(lower <= X <= upper) = 0.3333 (log -1.09", fixed = TRUE)
  expect_identical(2 * Q, 2 * as.numeric(Q))
  expect_identical(class(Q + 1), "numeric")
  expect_identical(log(Q, 10), log10(as.numeric(Q)))
})

test_that("dtmvn() is the normal density over the probability of the box", {
  S <- matrix(c(1, 0.8, 0.8, 1), 2)
  x <- rbind(c(0.5, 0.5), c(2, 1), c(-1, 1), c(Inf, 1))
  set.seed(3)
  d <- dtmvn(x, mean = c(0, 0.1), sigma = S, lower = 0, log = TRUE)
  lp <- bvn_log_prob(c(0, -0.1), c(Inf, Inf), 0.8)
  dens <- function(v) {
    w <- v - c(0, 0.1)
    -log(2 * pi) - 0.5 * log(det(S)) - 0.5 * sum(w * solve(S, w))
  }
  expect_equal(as.numeric(d[1:2]), c(dens(x[1, ]), dens(x[2, ])) - lp,
               tolerance = 5 * attr(d, "rel_error"))
  expect_identical(as.numeric(d[3:4]), c(-Inf, -Inf))
  set.seed(3)
  expect_equal(as.numeric(dtmvn(x[1, ], c(0, 0.1), S, 0, log = FALSE)), exp(d[[1]]))
  # p = 1: dnorm over a difference of pnorm.
  expect_equal(as.numeric(dtmvn(c(0.3, 2), 0, matrix(1), -1, 1, log = TRUE)),
               c(dnorm(0.3, log = TRUE) - log(pnorm(1) - pnorm(-1)), -Inf), tolerance = 1e-13)
})

test_that("bad input to tmvn_prob() and dtmvn() is refused with a message that helps", {
  S <- eq_sigma(3, 0.5)
  cases <- list(
    list(call = quote(tmvn_prob(0, Inf)),
         msg = "give exactly one of `sigma` (the covariance) and `precision` (the inverse covariance)"),
    list(call = quote(tmvn_prob(0, Inf, sigma = S, precision = S)),
         msg = "give exactly one of `sigma` (the covariance) and `precision` (the inverse covariance), not both"),
    list(call = quote(tmvn_prob(c(0, 0), Inf, sigma = S)),
         msg = "`lower` must have length 3 (one entry per row of the covariance) or 1, not 2"),
    list(call = quote(tmvn_prob(1, 0, sigma = S)),
         msg = "`lower` must not be above `upper` in any coordinate, but coordinate 1 has lower 1 and upper 0"),
    list(call = quote(tmvn_prob(NA_real_, 0, sigma = S)),
         msg = "`lower` must not contain NA or NaN"),
    list(call = quote(tmvn_prob(0, Inf, sigma = matrix(c(1, 2, 2, 1), 2))),
         msg = "`sigma` must be positive definite (its Cholesky factorisation failed)"),
    list(call = quote(tmvn_prob(0, Inf, precision = matrix(c(1, 2, 2, 1), 2))),
         msg = "`precision` must be positive definite (its Cholesky factorisation failed)"),
    list(call = quote(tmvn_prob(0, Inf, sigma = S, n = 10)),
         msg = "`n` must be a whole number of at least 20, not 10"),
    list(call = quote(dtmvn(c(1, 2), sigma = S)),
         msg = "`x` must be a numeric vector of length 3 or a matrix with 3 columns (one per coordinate)"),
    list(call = quote(dtmvn(c(1, 2, NA), sigma = S)),
         msg = "`x` must not contain NA or NaN"),
    list(call = quote(dtmvn(c(1, 1, 1), sigma = S, log = NA)),
         msg = "`log` must be TRUE or FALSE"),
    list(call = quote(dtmvn(c(1, 1, 1), sigma = S, lower = 1, upper = 1)),
         msg = "the box has probability 0 (`lower` equals `upper` in a coordinate): the truncated normal has no density"))
  for (cs in cases) {
    err <- NULL
    out <- capture.output(err <- tryCatch(eval(cs$call), error = function(e) e))
    expect_identical(out, character(0))
    expect_s3_class(err, "simpleError")
    expect_identical(conditionMessage(err), cs$msg)
  }
})
