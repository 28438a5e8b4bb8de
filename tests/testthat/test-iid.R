iid_chain <- function(...) tmvn_chain(..., method = "iid", progress = FALSE)
eq_sigma <- function(p, rho) {
  S <- matrix(rho, p, p)
  diag(S) <- 1
  S
}

test_that("the i.i.d. draws follow the plain R accept-reject loop and leave the same seed", {
  S <- matrix(c( 1.0,  0.6, -0.3,
                 0.6,  1.5,  0.4,
                -0.3,  0.4,  0.8), 3)
  D <- rbind(c(1, -1, 0), c(0, 1, -1), c(0.5, 0, 1))
  cases <- list(
    list(label = "box, one- and two-sided", D = NULL, mu = c(0.5, -0.2, 1),
         lower = c(0, -1, -Inf), upper = c(Inf, 1, 0.5), thin = 1, burn = 0),
    list(label = "far tail, thin and burn", D = NULL, mu = c(0, 0, 0), lower = c(3, 3, 3),
         upper = c(Inf, Inf, Inf), thin = 2, burn = 3),
    list(label = "square D", D = D, mu = c(0.2, 0, -0.1), lower = c(0, 0, -1),
         upper = c(Inf, Inf, 1), thin = 1, burn = 0))
  for (cs in cases) {
    Sy <- if (is.null(cs$D)) S else cs$D %*% S %*% t(cs$D)
    centre <- if (is.null(cs$D)) cs$mu else drop(cs$D %*% cs$mu)
    tl <- QUORB:::tilting_of((Sy + t(Sy)) / 2, cs$lower - centre, cs$upper - centre, 0)
    set.seed(21)
    got <- iid_chain(40, sigma = S, mean = cs$mu, lower = cs$lower, upper = cs$upper,
                     D = cs$D, thin = cs$thin, burn = cs$burn)
    after <- .Random.seed
    set.seed(21)
    want <- iid_loop(40, tl, cs$mu, cs$lower, cs$upper, cs$D, cs$thin, cs$burn)
    expect_equal(unname(unclass(got)[, ]), want, tolerance = 1e-12, label = cs$label)
    expect_identical(after, .Random.seed, label = cs$label)
  }
})

test_that("i.i.d. draws do not depend on how they are cut, and chains on the plan", {
  S <- eq_sigma(4, 0.9)
  set.seed(5)
  whole <- iid_chain(60, sigma = S, lower = 1, burn = 2)
  seed_whole <- .Random.seed
  plan <- QUORB:::iid_plan(solve(S), FALSE, S, NULL, numeric(4), rep(1, 4), rep(Inf, 4), stop)
  chunk <- do.call(QUORB:::iid_chunk, plan$chunk_args)
  set.seed(5)
  cut <- QUORB:::run_chain(chunk, numeric(4), 60, 1, 2, QUORB:::chain_progress(0, FALSE), 7)
  attr(cut, "counts") <- NULL
  expect_identical(cut, unname(unclass(whole)[, ]))
  expect_identical(.Random.seed, seed_whole)
  # The counts are summed over the calls.
  info <- attr(whole, "quorb")
  expect_identical(info$method, "iid")
  expect_true(info$proposals >= 62 && info$acceptance == 62 / info$proposals)
  expect_equal(info$expected_acceptance, plan$acceptance)

  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan))
  run <- function() {
    set.seed(13)
    list(x = iid_chain(30, sigma = S, lower = 0, chains = 2), seed = .Random.seed)
  }
  here <- run()
  expect_identical(dim(here$x), c(30L, 2L, 4L))
  future::plan(future::multisession, workers = 2)
  expect_identical(run(), here)
})

test_that("i.i.d. draws have the moments and distribution of the truncated normal", {
  n <- 1e4
  # Bivariate targets against integrals over x1: a box, an orthant and a
  # far tail of strongly correlated coordinates.
  cases <- list(
    list(label = "box", rho = -0.5, a = c(-0.5, -1), b = c(1, 2)),
    list(label = "orthant", rho = 0.9, a = c(0, 0), b = c(Inf, Inf)),
    list(label = "tail >= 3", rho = 0.99, a = c(3, 3), b = c(Inf, Inf)))
  set.seed(8)
  for (cs in cases) {
    S <- matrix(c(1, cs$rho, cs$rho, 1), 2)
    x <- iid_chain(n, sigma = S, lower = cs$a, upper = cs$b)
    expect_true(all(t(x) >= cs$a & t(x) <= cs$b), label = cs$label)
    ts <- quantile(x[, 1], c(0.2, 0.5, 0.8), names = FALSE)
    ref <- bvn_moments(cs$a, cs$b, cs$rho, ts)
    sd1 <- sd(x[, 1])
    expect_lt(abs(mean(x[, 1]) - ref$mean), 5 * sd1 / sqrt(n), label = cs$label)
    expect_lt(max(abs(c(0.2, 0.5, 0.8) - ref$cdf)), 5 * 0.5 / sqrt(n), label = cs$label)
  }
  # Equicorrelated far tails (every coordinate >= 3, and >= 10), against
  # integrals over the common factor.
  for (cs in list(list(p = 5, rho = 0.9, a = 3), list(p = 3, rho = 0.999, a = 10))) {
    x <- iid_chain(n, sigma = eq_sigma(cs$p, cs$rho), lower = cs$a)
    expect_true(all(is.finite(x) & x >= cs$a))
    ts <- quantile(x[, 2], c(0.25, 0.75), names = FALSE)
    ref <- eq_moments(cs$p, cs$rho, cs$a, ts)
    expect_lt(abs(mean(x[, 2]) - ref$mean), 5 * sd(x[, 2]) / sqrt(n))
    expect_lt(max(abs(c(0.25, 0.75) - ref$cdf)), 2.5 / sqrt(n))
  }
  # A mean, a precision and linear constraints: against rejection sampling
  # from the untruncated normal.
  Q <- matrix(c(2, -0.8, 0.3, -0.8, 1.5, -0.4, 0.3, -0.4, 1), 3)
  mu <- c(0.5, -0.2, 1)
  D <- rbind(c(1, 1, 0), c(0, 1, -1), c(0, 0, 1))
  lo <- c(0, -1, -Inf)
  hi <- c(Inf, 1, 1.5)
  x <- iid_chain(n, precision = Q, mean = mu, lower = lo, upper = hi, D = D)
  y <- x %*% t(D)
  expect_true(all(t(y) >= lo & t(y) <= hi))
  z <- matrix(rnorm(8 * n * 3), ncol = 3) %*% chol(solve(Q)) + rep(mu, each = 8 * n)
  yz <- z %*% t(D)
  z <- z[colSums(t(yz) >= lo & t(yz) <= hi) == 3, ][seq_len(n), ]
  for (j in 1:3) {
    expect_lt(abs(mean(x[, j]) - mean(z[, j])), 5 * sqrt(2) * sd(z[, j]) / sqrt(n))
    expect_lt(suppressWarnings(ks.test(x[, j], z[, j])$statistic), 1.95 * sqrt(2 / n))
  }
})

test_that("the expected acceptance is deterministic and close to the one met", {
  S <- eq_sigma(10, 0.9)
  a <- QUORB:::iid_plan(solve(S), FALSE, S, NULL, numeric(10), rep(2, 10), rep(Inf, 10), stop)
  seed <- .Random.seed
  b <- QUORB:::iid_plan(solve(S), FALSE, S, NULL, numeric(10), rep(2, 10), rep(Inf, 10), stop)
  expect_identical(.Random.seed, seed)
  ea <- QUORB:::iid_efficiency(a)
  expect_identical(ea, QUORB:::iid_efficiency(b))
  expect_named(ea, c("acceptance", "proposals", "draws_per_second"))
  expect_true(ea[["acceptance"]] > 0 && ea[["acceptance"]] <= 1)
  set.seed(3)
  x <- iid_chain(4000, sigma = S, lower = 2)
  expect_lt(abs(attr(x, "quorb")$acceptance - ea[["acceptance"]]), 0.03)
})

test_that("a sparse or prepared precision gives the draws of the dense one", {
  skip_if_not_installed("Matrix")
  Q <- solve(eq_sigma(3, 0.5))
  Q <- (Q + t(Q)) / 2
  set.seed(2); dense <- iid_chain(20, precision = Q, lower = 0)
  set.seed(2); sparse <- iid_chain(20, precision = Matrix::Matrix(Q, sparse = TRUE), lower = 0)
  set.seed(2); prepared <- iid_chain(20, precision = tmvn_precision(Q), lower = 0)
  expect_identical(sparse, dense)
  expect_identical(prepared, dense)
})

test_that("bad input to the i.i.d. sampler is refused with a message that helps", {
  S <- eq_sigma(3, 0.5)
  # A random correlation of 200 coordinates: the tilting accepts far too
  # few proposals in its orthant.
  set.seed(1)
  A <- matrix(rnorm(200 * 200), 200)
  hard <- cov2cor(crossprod(A) + diag(200) * 0.01)
  cases <- list(
    list(call = quote(iid_chain(5, sigma = S, lower = 0, D = matrix(1, 2, 3),
                                upper = c(Inf, Inf))),
         msg = "method = \"iid\" takes linear constraints through a square invertible `D` only (here 3 x 3; then y = D x is a normal truncated to a box); for other `D` use method = \"hmc\""),
    list(call = quote(iid_chain(5, sigma = S, lower = c(0, 0, 0), upper = c(Inf, Inf, Inf),
                                D = rbind(c(1, 1, 0), c(1, 1, 0), c(0, 0, 1)))),
         msg = "`D` must be invertible for method = \"iid\" (its reciprocal condition number is 0); for other `D` use method = \"hmc\""),
    list(call = quote(iid_chain(5, sigma = S, lower = c(0, 1, 0), upper = c(1, 1, 1))),
         msg = "method = \"iid\" needs lower < upper, but coordinate 2 has both 1: leave a fixed coordinate out (condition on it) or use method = \"gibbs\""),
    list(call = quote(iid_chain(5, precision = matrix(c(1, 2, 2, 1), 2), lower = 0, upper = 1)),
         msg = "method = \"iid\" needs a positive definite `precision` (its draws are those of the untruncated normal, accepted or rejected); this one is not"),
    list(call = quote(iid_chain(5, sigma = hard, lower = 0)),
         msg = "of its proposals here (the tilting's estimate), more than 10 000 proposals per draw: use method = \"hmc\" or \"gibbs\""))
  for (cs in cases) {
    err <- NULL
    out <- capture.output(err <- tryCatch(eval(cs$call), error = function(e) e))
    expect_identical(out, character(0))
    expect_s3_class(err, "simpleError")
    expect_match(conditionMessage(err), cs$msg, fixed = TRUE)
  }
})
