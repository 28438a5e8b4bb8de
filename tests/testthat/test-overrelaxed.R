# tmvn_chain(method = "overrelaxed"): its draws against the plain-R
# transcription (values and random-number state), its stationary
# distribution against exact references, what it reports, its errors.

or_fixture <- function() {
  Q <- matrix(c(2, -0.9, 0, 0.3,
                -0.9, 1.5, -0.5, 0,
                0, -0.5, 1.2, -0.4,
                0.3, 0, -0.4, 1), 4)
  list(Q = Q, S = Matrix::Matrix(Q, sparse = TRUE), mu = c(0.2, -0.1, 0.4, 0),
       lower = c(0, -0.6, -Inf, -1), upper = c(Inf, 0.6, 1, 1), x0 = c(0.5, 0, 0.2, 0.1))
}

test_that("the overrelaxed chain makes the transcription's moves, with the same random state", {
  fx <- or_fixture()
  want <- with_seed_state(12, function()
    ref_overrelaxed(40, fx$x0, fx$Q, fx$mu, fx$lower, fx$upper, thin = 2, burn = 3))
  # Sparse, dense and prepared precisions; cut into calls of few sweeps
  # (progress = TRUE) or not.
  for (P in list(fx$S, fx$Q, tmvn_precision(fx$S))) {
    for (progress in c(FALSE, TRUE)) {
      got <- with_seed_state(12, function() {
        tmvn_chain(40, fx$x0, P, fx$mu, fx$lower, fx$upper, thin = 2, burn = 3,
                   method = "overrelaxed", progress = progress)
      })
      expect_equal(unclass(got$value)[seq_len(160)], c(want$value), tolerance = 1e-13)
      expect_identical(got$seed, want$seed)
      info <- attr(got$value, "quorb")
      expect_identical(info[c("method", "alpha")], list(method = "overrelaxed", alpha = -0.9))
      expect_equal(info$refused, attr(want$value, "refused") / (4 * (3 + 80)))
      expect_equal(info$fresh, attr(want$value, "fresh") / (4 * (3 + 80)))
    }
  }
  # The fixture takes both updates and refuses some moves.
  expect_gt(attr(want$value, "refused"), 0)
  expect_gt(attr(want$value, "fresh"), 0)
  expect_lt(attr(want$value, "fresh"), 4 * 83)
})

test_that("overrelaxed draws follow the exact truncated normal", {
  # One coordinate: a chain on the truncated normal itself; thinned, KS
  # against the exact CDF.
  set.seed(31)
  x <- tmvn_chain(4000, 1, matrix(4), 0.2, 0.5, Inf, thin = 10, method = "overrelaxed",
                  progress = FALSE)
  expect_gt(ks.test(c(x), function(q) ptrunc((q - 0.2) * 2, 0.6, Inf))$p.value, 1e-4)
  # Two strongly correlated coordinates (correlation 0.8), in the positive
  # orthant and in a tight box: means and second moments against the exact
  # ones, by one-dimensional integration (x2 given x1 is normal).
  Q <- solve(matrix(c(1, 0.8, 0.8, 1), 2))
  exact <- function(lo, hi) {
    w <- function(t) dnorm(t) * (pnorm((hi - 0.8 * t) / 0.6) - pnorm((lo - 0.8 * t) / 0.6))
    m <- function(k) integrate(function(t) t^k * w(t), lo, hi, rel.tol = 1e-10)$value
    c(m(1), m(2)) / m(0)
  }
  for (box in list(c(0, Inf), c(-1.5, 1.5))) {
    set.seed(32)
    x <- tmvn_chain(40000, c(0.1, 0.1), Q, 0, box[1], box[2], method = "overrelaxed",
                    progress = FALSE)
    expect_true(all(x >= box[1] & x <= box[2]))
    e <- exact(box[1], box[2])
    for (j in 1:2) {
      expect_lt(abs(mean(x[, j]) - e[1]), 0.02, label = paste(toString(box), "mean", j))
      expect_lt(abs(mean(x[, j]^2) - e[2]), 0.03, label = paste(toString(box), "second moment", j))
    }
  }
})

test_that("the overrelaxed chain refuses what it cannot sample", {
  fx <- or_fixture()
  cases <- list(
    list(args = list(D = diag(4)),
         msg = "linear constraints (`D`) need method = \"hmc\"; the overrelaxed chain takes a box only"),
    list(args = list(precision = matrix(c(1, 2, 2, 1), 2), x0 = c(0, 0), lower = -Inf, upper = Inf),
         msg = "`precision` must be positive definite when a coordinate is unbounded"))
  for (cs in cases) {
    args <- utils::modifyList(list(n = 5, x0 = fx$x0, precision = fx$Q, mean = 0, lower = fx$lower,
                                   upper = fx$upper, method = "overrelaxed"), cs$args)
    expect_silent(err <- tryCatch(do.call(tmvn_chain, args), error = identity))
    expect_s3_class(err, "simpleError")
    expect_true(startsWith(conditionMessage(err), cs$msg), label = cs$msg)
  }
  # Through .Call: an alpha outside (-1, 1) is refused before any sweep.
  prep <- tmvn_precision(fx$S)
  err <- tryCatch(.Call(QUORB:::QUORB_relaxed_chain, prep$sparse, fx$x0, fx$mu, prep$multiplier,
                        prep$sd, fx$lower, fx$upper, 2, 1, 0, -1, 1), error = identity)
  expect_s3_class(err, "std::invalid_argument")
  expect_identical(conditionMessage(err), "`alpha` must lie strictly between -1 and 1")
})

test_that("several overrelaxed chains: chain i is the transcription on stream i", {
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan))
  old_kind <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old_kind)), add = TRUE)
  fx <- or_fixture()
  set.seed(23)
  got <- tmvn_chain(15, fx$x0, fx$S, fx$mu, fx$lower, fx$upper, chains = 2,
                    method = "overrelaxed", progress = FALSE)
  set.seed(23)
  seeds <- future.apply::future_lapply(1:2, function(i) get(".Random.seed", envir = globalenv()),
                                       future.seed = TRUE)
  refused <- 0
  for (i in 1:2) {
    assign(".Random.seed", seeds[[i]], envir = globalenv())
    ref <- ref_overrelaxed(15, fx$x0, fx$Q, fx$mu, fx$lower, fx$upper)
    expect_equal(c(got[, i, ]), c(ref), tolerance = 1e-13)
    refused <- refused + attr(ref, "refused")
  }
  # The counts of both chains are summed.
  expect_equal(attr(got, "quorb")$refused, refused / (2 * 15 * 4))
})
