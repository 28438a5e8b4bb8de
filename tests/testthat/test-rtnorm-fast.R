# The fast univariate method (draw = "fast", the default of rtnorm() and
# tmvn_chain()): its draws against the plain-R transcription in
# helper-fast.R, its distribution against the exact CDF, its bounds and its
# errors.

# Standardised intervals that take every method, each side of each threshold
# (the method each takes, after mirroring, in the name).
fast_branches <- list(
  whole = c(-Inf, Inf),
  `half, holding the mean` = c(-1, Inf), `half, near 0` = c(-0.01, Inf),
  `half, mirrored` = c(-Inf, 0.5), `half, a = 0` = c(0, Inf), `half, a below 0.68` = c(0.67, Inf),
  `half, far inside` = c(-30, Inf),
  `normal, just wide enough` = c(-1.2, 1.31), `normal, mirrored` = c(-2, 1.5),
  `uniform, around` = c(-0.01, 0.01), `uniform, just narrow enough` = c(-1, 1.49),
  `uniform, 1e-300 wide` = c(-5e-301, 5e-301), `uniform, a = 0` = c(0, 1.5),
  `uniform, expo band` = c(1, 1.7), `uniform, far` = c(3, 3.3),
  `uniform, 1e-15 wide` = c(1, 1 + 1e-15), `uniform, mirrored` = c(-1, -0.5),
  `folded, finite` = c(0, 1.6), `folded, wide` = c(0.2, 3),
  `expo, from 0.68` = c(0.69, Inf), `expo, near 2` = c(1.99, Inf), `expo, finite` = c(1, 2.5),
  `expo, mirrored` = c(-Inf, -1.5), `expo, far` = c(5, Inf), `expo, far mirrored` = c(-Inf, -2.5),
  `expo, refusing above b` = c(5, 10), `expo, refusing mirrored` = c(-10, -5),
  `expo, finite far` = c(2.5, 3.5), `expo, narrow far` = c(4, 4.5),
  point = c(1, 1))

test_that("every method draws what the plain-R transcription draws, with the same random state", {
  for (nm in names(fast_branches)) {
    iv <- fast_branches[[nm]]
    # The table takes the branch its name says (after mirroring).
    cn <- if (iv[2] <= 0 || (iv[1] < 0 && -iv[1] > iv[2])) -rev(iv) else iv
    expect_identical(fast_method(cn[1], cn[2]), sub(",.*", "", nm))
    for (ms in list(c(0, 1), c(-1.5, 2.5))) {
      args <- list(25, ms[1], ms[2], ms[1] + ms[2] * iv[1], ms[1] + ms[2] * iv[2])
      got <- with_seed_state(21, function() do.call(rtnorm, args))
      want <- with_seed_state(21, function() do.call(ref_rtnorm_fast, args))
      expect_identical(got, want, label = paste(nm, toString(args)))
    }
  }
  # Enough normals to reach the ziggurat's wedges (0.7% of draws) and its
  # tail beyond r (0.026%, about 3 of these 12000 draws).
  for (iv in list(c(-Inf, Inf), c(0, Inf), c(-0.3, Inf))) {
    got <- with_seed_state(5, function() rtnorm(12000, 0, 1, iv[1], iv[2]))
    want <- with_seed_state(5, function() ref_rtnorm_fast(12000, 0, 1, iv[1], iv[2]))
    expect_identical(got, want, label = toString(iv))
  }
  # Parameters recycled draw by draw: each draw planned anew.
  args <- list(30, mean = c(0, 1, -1), sd = c(1, 2), lower = c(-Inf, 0, 0.5, -3, 2.5, -Inf, -4),
               upper = c(Inf, Inf, 1, 5, 2.5, -0.5, -3.9))
  expect_identical(with_seed_state(8, function() do.call(rtnorm, args)),
                   with_seed_state(8, function() do.call(ref_rtnorm_fast, args)))
  # sd = 0 (and -0) with the mean inside: the mean, without a draw.
  expect_identical(with_seed_state(8, function() rtnorm(3, 2, c(0, -0, 0), c(2, 1, -Inf), c(3, 2, 2))),
                   list(value = c(2, 2, 2), seed = seed_after(8, NULL)))
})

test_that("the ziggurat's tables are the layers of equal area they stand for", {
  X <- zig_tables$x
  F <- zig_tables$f
  expect_length(X, 257)
  expect_identical(c(F[1], X[257], F[257]), c(0, 0, 1))
  r <- X[2]
  v <- r * exp(-r^2 / 2) + sqrt(2 * pi) * pnorm(r, lower.tail = FALSE)
  # Every layer i >= 1 is [0, X[i]] x [F[i], F[i + 1]] with F = f(X); the
  # base one, X[1] x f(r), holds the rectangle under f(r) and the tail.
  expect_equal(F[-c(1, 257)], exp(-X[-c(1, 257)]^2 / 2), tolerance = 4e-16)
  areas <- c(X[1] * F[2], X[2:256] * diff(F[2:257]))
  expect_equal(areas, rep(v, 256), tolerance = 1e-12)
  expect_true(all(diff(X) < 0))
})

test_that("the generator's exp and log are those of the C library to 2 units in the last place", {
  set.seed(3)
  y <- c(-runif(400, 0, 40), -10^runif(100, -12, 2.8), 0, -1e-300, -707.9)
  e <- vapply(y, exp_det, 0)
  expect_lt(max(abs(e - exp(y)) / exp(y)), 4.5e-16)
  u <- c(runif(400), 10^-runif(100, 0, 300), 1, 0.5, 2^-1074 * 2^52)
  l <- vapply(u, log_det, 0)
  expect_lt(max(abs(l - log(u)) / pmax(abs(log(u)), 1e-300)), 4.5e-16)
  expect_identical(c(exp_det(-Inf), exp_det(-800), log_det(1)), c(0, 0, 0))
})

test_that("normals of the ziggurat follow N(0, 1), their tail beyond r included", {
  set.seed(41)
  z <- rtnorm(2e5)
  expect_gt(ks.test(z, pnorm)$p.value, 1e-4)
  # The share beyond r = 3.654 comes from the tail method: its count and its
  # distribution (KS against the exact tail) are those of N(0, 1).
  r <- zig_tables$x[2]
  far <- abs(z[abs(z) > r])
  expect_lt(abs(length(far) - 2e5 * 2 * pnorm(-r)), 5 * sqrt(2e5 * 2 * pnorm(-r)))
  expect_gt(ks.test(far, function(q) 1 - pnorm(-q) / pnorm(-r) + 0 * q)$p.value, 1e-4)
  # The sign is independent of the layer: as many negative as positive.
  expect_lt(abs(mean(z < 0) - 0.5), 5 * 0.5 / sqrt(2e5))
})

test_that("far-tail draws are correctly rounded: 1e8 sd out, a + E / lambda rounded once", {
  # The excess E / lambda is exponential with mean 1e-8, and the spacing of
  # doubles at 1e8 is 2^-26: the exact draw rounds down to 1e8 itself with
  # probability 1 - exp(-1e8 * 2^-27) = 0.525 (forming 1e16 + 2E in double,
  # as a Rayleigh proposal does, gives 0.39).
  set.seed(9)
  x <- rtnorm(20000, 0, 1, 1e8, Inf)
  p0 <- 1 - exp(-1e8 * 2^-27)
  expect_lt(abs(mean(x == 1e8) - p0), 5 * sqrt(p0 * (1 - p0) / 20000))
  k <- (x - 1e8) / 2^-26
  expect_identical(k, round(k))
  got <- with_seed_state(2, function() rtnorm(300, 0, 1, 1e8, Inf))
  want <- with_seed_state(2, function() ref_rtnorm_fast(300, 0, 1, 1e8, Inf))
  expect_identical(got, want)
})

test_that("the method's errors are the kernel's", {
  cases <- list(`lower above upper` = list(1, 0, 1, 1, 0), `sd negative` = list(1, 0, -1, 0, 1),
                `sd infinite` = list(1, 0, Inf, 0, 1), `NaN bound` = list(1, 0, 1, NaN, 1),
                `NA mean` = list(1, NA, 1, 0, 1), `both above` = list(1, 0, 1, Inf, Inf),
                `both below` = list(1, 0, 1, -Inf, -Inf), `sd 0, mean outside` = list(1, 5, 0, 0, 1),
                `at draw 3` = list(3, 0, 1, c(0, 1, 2), c(1, 2, 1)))
  for (nm in names(cases)) {
    fast <- tryCatch(do.call(rtnorm, cases[[nm]]), error = identity)
    kernel <- tryCatch(do.call(rtnorm_kernel, cases[[nm]]), error = identity)
    expect_s3_class(fast, "std::domain_error")
    expect_identical(class(fast), class(kernel), label = nm)
    expect_identical(conditionMessage(fast), conditionMessage(kernel), label = nm)
  }
  expect_error(rtnorm(1, draw = "exact"), "`draw` must be \"fast\" or \"kernel\"", fixed = TRUE)
  expect_error(tmvn_chain(method = "gibbs", 2, 0, matrix(1), 0, -1, 1, draw = NA), "`draw` must be", fixed = TRUE)
})

test_that("draws follow the exact truncated normal on every branch (KS against the CDF)", {
  set.seed(20)
  # Every branch above, both sides of each threshold, under several scalings.
  ivs <- c(fast_branches[names(fast_branches) != "point"],
           list(`far, 1e4` = c(1e4, Inf), `far, -1e4 finite` = c(-1e4 - 1e-3, -1e4),
                `narrow far` = c(30, 30 + 1e-9)))
  scalings <- list(c(0, 1), c(3, 0.01), c(-200, 40))
  for (nm in names(ivs)) {
    iv <- ivs[[nm]]
    # Narrow intervals unscaled: scaled, they would hold a few doubles only.
    narrow <- iv[2] - iv[1] < 1e-6
    ms <- if (narrow) c(0, 1) else scalings[[match(nm, names(ivs)) %% 3 + 1]]
    x <- rtnorm(2000, ms[1], ms[2], ms[1] + ms[2] * iv[1], ms[1] + ms[2] * iv[2])
    expect_true(all(x >= ms[1] + ms[2] * iv[1] & x <= ms[1] + ms[2] * iv[2]), label = nm)
    # [1, 1 + 1e-15] holds five doubles: no continuous distribution to test.
    if (iv[2] - iv[1] < 1e-12 * max(1, abs(iv[1]))) next
    z <- (x - ms[1]) / ms[2]
    p <- suppressWarnings(ks.test(z, function(q) ptrunc(q, iv[1], iv[2]))$p.value)
    expect_gt(p, 1e-4, label = paste(nm, "KS p-value"))
  }
})

test_that("far and narrow intervals draw finite values within their bounds", {
  cases <- list(c(1e8, Inf), c(-Inf, -1e8), c(-1e8, -1e8 + 1e-7), c(1e200, Inf),
                c(-1e-300, 1e-300), c(1, 1 + 2.3e-16), c(0, 1e-300), c(1e-300, 2e-300),
                c(-1e300, 1e300), c(7, 7 + 1e-12))
  for (iv in cases) {
    x <- rtnorm(500, 0, 1, iv[1], iv[2])
    expect_true(all(is.finite(x) & x >= iv[1] & x <= iv[2]), label = toString(iv))
  }
  # 1e8 sd out the draws sit within a few rounding steps of the bound (the
  # excess is about 1e-8, as exponential with mean 1 / a).
  x <- rtnorm(2000, 0, 1, 1e8, Inf) - 1e8
  expect_true(mean(x) > 0 && mean(x) < 5e-8)
})

test_that("chains with draw = \"fast\" are the sweeps of the fast method, dense and sparse", {
  fx <- chain_fixture()
  got <- with_seed_state(4, function() {
    tmvn_chain(method = "gibbs", 30, fx$x0, fx$Q, fx$mu, fx$lower, fx$upper, progress = FALSE)
  })
  want <- with_seed_state(4, function() {
    x <- fx$x0
    out <- matrix(NA_real_, 30, 4)
    for (s in 1:30) {
      x <- ref_sweep(fx$Q, x, fx$mu, 1 / diag(fx$Q), 1 / sqrt(diag(fx$Q)), fx$lower, fx$upper,
                     draw1 = ref_fast1)
      out[s, ] <- x
    }
    out
  })
  # The plain-R sums add in another order: values agree to rounding.
  expect_equal(got$value, want$value, tolerance = 1e-12)
  expect_identical(got$seed, want$seed)
  sparse <- with_seed_state(4, function() {
    tmvn_chain(method = "gibbs", 30, fx$x0, Matrix::Matrix(fx$Q, sparse = TRUE), fx$mu, fx$lower, fx$upper,
               progress = FALSE)
  })
  expect_identical(sparse, got)
  # The same chain at p > 8, where the dense sweep is blocked.
  p <- 12
  Q <- diag(2, p); Q[cbind(1:(p - 1), 2:p)] <- Q[cbind(2:p, 1:(p - 1))] <- -0.6
  lo <- rep(c(0, -Inf, -1), 4); up <- rep(c(Inf, 0, 1), 4); x0 <- rep(c(0.5, -0.5, 0), 4)
  dense <- with_seed_state(6, function() tmvn_chain(method = "gibbs", 20, x0, Q, rep(0, p), lo, up, progress = FALSE))
  sp <- with_seed_state(6, function() {
    tmvn_chain(method = "gibbs", 20, x0, Matrix::Matrix(Q, sparse = TRUE), rep(0, p), lo, up, progress = FALSE)
  })
  expect_equal(dense$value, sp$value, tolerance = 1e-12)
  expect_identical(dense$seed, sp$seed)
})

test_that("a chain with draw = \"fast\" samples the distribution the kernel's samples", {
  # A one-coordinate chain is independent draws: KS against the exact CDF.
  set.seed(11)
  x <- tmvn_chain(method = "gibbs", 3000, 1, matrix(4), 0.2, 0.5, Inf, progress = FALSE)
  expect_gt(ks.test(c(x), function(q) ptrunc((q - 0.2) * 2, 0.6, Inf))$p.value, 1e-4)
  # Two correlated coordinates, thinned: the marginals of the two methods
  # agree (two-sample KS) and their correlation too.
  Q <- matrix(c(1, -0.5, -0.5, 1), 2)
  set.seed(12)
  f <- tmvn_chain(method = "gibbs", 3000, c(0.5, 0.5), Q, c(0, 0), c(0, -1), c(Inf, 2), thin = 4, progress = FALSE)
  k <- tmvn_chain(method = "gibbs", 3000, c(0.5, 0.5), Q, c(0, 0), c(0, -1), c(Inf, 2), thin = 4, progress = FALSE,
                  draw = "kernel")
  for (j in 1:2)
    expect_gt(suppressWarnings(ks.test(f[, j], k[, j])$p.value), 1e-4, label = paste("coordinate", j))
  expect_lt(abs(cor(f)[1, 2] - cor(k)[1, 2]), 0.08)
})
