fm <- mvprobit_fixture()
fm_formula <- cbind(a, b, c) ~ x

test_that("the chain gives the draws, final state and random-number state of the plain-R iteration", {
  ch <- QUORB:::mvprobit_chunk
  x0 <- c(0.2, -0.1, 0.3, 0, 0.2, -0.1, 0.3)
  cases <- data.frame(n = c(1, 6, 4, 5, 3), thin = c(1, 1, 3, 1, 2), burn = c(0, 2, 1, 0, 1),
                      expand = c(TRUE, TRUE, FALSE, TRUE, TRUE), relax = c(0, -0.8, 0, 0.3, -0.8),
                      fast = c(FALSE, FALSE, FALSE, FALSE, TRUE))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- sprintf("n = %d, thin = %d, burn = %d, expand = %s, relax = %g, fast = %s", cs$n,
                     cs$thin, cs$burn, cs$expand, cs$relax, cs$fast)
    pr <- fm$prior
    got <- with_seed_state(8, function() {
      chunk <- ch(fm$y, fm$X, fm$eq, pr$mean, pr$precision, pr$nu, pr$scale, cs$expand,
                  cs$relax, cs$fast)
      draws <- chunk(x0, cs$n, cs$thin, cs$burn)
      state <- attr(draws, "state")
      attr(draws, "state") <- NULL
      list(draws = draws, state = state)
    })
    want <- with_seed_state(8, function() {
      ref_mvprobit(fm$y, fm$X, fm$eq, pr, x0, cs$n, cs$thin, cs$burn, cs$expand, cs$relax,
                   if (cs$fast) ref_fast1 else ref_rrtn1)
    })
    expect_equal(got$value$draws, want$value$draws, tolerance = 1e-10, label = label)
    expect_equal(got$value$state, want$value$state, tolerance = 1e-10, label = label)
    expect_identical(got$seed, want$seed, label = label)
  }
})

test_that("a chain split into calls is the chain in one call, in either data shape", {
  pr <- fm$prior
  # bayesm's shape: outcomes stacked by observation, designs stacked likewise.
  Xs <- matrix(0, 3 * 25, 4)
  Xs[seq(1, 75, 3), 1:2] <- fm$X[, 1:2]
  Xs[seq(2, 75, 3), 3] <- 1
  Xs[seq(3, 75, 3), 4] <- 1
  whole <- with_seed_state(2, function() {
    mvprobit_chain(list(y = as.vector(fm$y), X = Xs, p = 3), n = 12, prior = pr, burn = 3,
                   progress = FALSE)$draws
  })
  chunk <- QUORB:::mvprobit_chunk(fm$y, fm$X, fm$eq, pr$mean, pr$precision, pr$nu, pr$scale,
                                  TRUE, QUORB:::mvprobit_relax)
  pieces <- with_seed_state(2, function() {
    x0 <- rep(0, 7)
    rbind(chunk(x0, 5, 1, 3), chunk(x0, 7, 1, 0))
  })
  expect_identical(unname(whole$value), unname(pieces$value[, ]))
  expect_identical(whole$seed, pieces$seed)
  # A formula gives every outcome the same covariates: the stacked design
  # with an intercept and x for each.
  Xf <- matrix(0, 75, 6)
  for (r in 1:3) Xf[seq(r, 75, 3), 2 * r - 1:0] <- cbind(1, fm$data$x)
  by_formula <- with_seed_state(5, function() {
    mvprobit_chain(fm_formula, fm$data, n = 4, thin = 2, progress = FALSE)$draws
  })
  by_stack <- with_seed_state(5, function() {
    mvprobit_chain(list(y = as.vector(fm$y), X = Xf, p = 3), n = 4, thin = 2, progress = FALSE)$draws
  })
  expect_identical(unname(by_formula$value), unname(by_stack$value))
  expect_identical(by_formula$seed, by_stack$seed)
  expect_identical(colnames(by_formula$value),
                   c("a:(Intercept)", "a:x", "b:(Intercept)", "b:x", "c:(Intercept)", "c:x",
                     "rho[a,b]", "rho[a,c]", "rho[b,c]"))
  expect_identical(colnames(whole$value)[c(1, 5)], c("y1:x1", "rho[y1,y2]"))
})

test_that("several chains are an iterations x chains x variables array of distinct chains", {
  skip_if_not_installed("future.apply")
  set.seed(3)
  out <- mvprobit_chain(fm_formula, fm$data, n = 5, chains = 2, progress = FALSE,
                        x0 = rbind(rep(0, 6), c(1, 0, -1, 0.5, 0, 0)))$draws
  expect_identical(dim(out), c(5L, 2L, 9L))
  expect_identical(dimnames(out)$variable[7], "rho[a,b]")
  expect_false(identical(out[, 1, ], out[, 2, ]))
  expect_true(all(abs(out[, , 7:9]) < 1))
})

# The binary probit with an intercept only (q = 1): the posterior of the
# identified theta = beta / sigma is one-dimensional, so its mean and CDF
# come exactly from quadrature of likelihood times the prior theta inherits
# from beta ~ N(0, 1 / A), sigma^2 ~ IG(nu / 2, V / 2).
test_that("the identified coefficient has the exact posterior distribution", {
  y <- c(rep(1, 9), rep(0, 23))
  A <- 0.5; nu <- 3; V <- 3
  prior_theta <- function(t) vapply(t, function(ti) integrate(function(s) {
    dnorm(ti, 0, 1 / sqrt(A * s)) * exp(log(V / 2) * nu / 2 - lgamma(nu / 2) -
                                          (nu / 2 + 1) * log(s) - V / (2 * s))
  }, 0, Inf)$value, 0)
  grid <- seq(-3, 1.5, by = 0.002)
  dens <- pnorm(grid)^9 * pnorm(-grid)^23 * prior_theta(grid)
  dens <- dens / sum(dens)
  exact_mean <- sum(grid * dens)
  cuts <- c(-0.9, -0.55, -0.3)
  exact_cdf <- vapply(cuts, function(c) sum(dens[grid <= c]), 0)

  set.seed(21)
  draws <- mvprobit_chain(cbind(y) ~ 1, data.frame(y = y), n = 6000, burn = 200,
                          prior = list(precision = A, nu = nu, scale = matrix(V)),
                          progress = FALSE)$draws[, 1]
  # Monte Carlo standard errors from batch means (60 batches of 100).
  mcse <- function(v) sd(colMeans(matrix(v, 100))) / sqrt(60)
  expect_lt(abs(mean(draws) - exact_mean), 4 * mcse(draws))
  for (j in seq_along(cuts)) {
    ind <- as.numeric(draws <= cuts[j])
    expect_lt(abs(mean(ind) - exact_cdf[j]), 4 * mcse(ind) + 1e-3,
              label = sprintf("P(theta <= %g)", cuts[j]))
  }
})

test_that("bad input is an R error naming the argument, before anything is drawn", {
  d <- fm$data
  bad_y <- transform(d, a = replace(a, 2, 2))
  Xs <- matrix(1, 75, 2)
  cases <- list(
    list(quote(mvprobit_chain(cbind(a, b) ~ x, bad_y, n = 5)), "the outcomes must all be 0 or 1"),
    list(quote(mvprobit_chain(cut(x, 3) ~ 1, d, n = 5)), "outcome `cut(x, 3)` is a factor of 3 levels, not 2"),
    list(quote(mvprobit_chain(list(a ~ ., b ~ x), d, n = 5)),
         "`formula` must name the covariates of mvprobit_chain(): `.` would take in the other outcomes"),
    list(quote(mvprobit_chain(a ~ offset(x), d, n = 5)),
         "mvprobit_chain() cannot take an offset: each outcome's utilities have a free scale"),
    list(quote(mvprobit_chain(cbind(a, b) ~ x, d, n = 5, prior = list(nu = 1e300))),
         "`prior$nu` must be at most 1e8: beyond it the inverse-Wishart prior is a point mass"),
    list(quote(mvprobit_chain(~ x, d, n = 5)), "`formula` must be a two-sided formula such as y ~ x1 + x2"),
    list(quote(mvprobit_chain(cbind(a, b) ~ x, d, n = 0)), "`n` must be a whole number of at least 1"),
    list(quote(mvprobit_chain(cbind(a, b) ~ x, d, n = 5, thin = 0.5)), "`thin` must be a whole number"),
    list(quote(mvprobit_chain(cbind(a, b) ~ x, d, n = 5, prior = list(nu = 0.5))),
         "`prior$nu` must be a number above q - 1 = 1"),
    list(quote(mvprobit_chain(cbind(a, b) ~ x, d, n = 5, prior = list(precision = diag(3)))),
         "`prior$precision` must be 4 x 4 (one row and column per coefficient), not 3 x 3"),
    list(quote(mvprobit_chain(cbind(a, b) ~ x, d, n = 5, prior = list(scale = -diag(2)))),
         "`prior$scale` must be positive definite"),
    list(quote(mvprobit_chain(cbind(a, b) ~ x, d, n = 5, prior = list(sigma = 1))),
         "`prior` has an entry `sigma` this model does not use; its entries are `mean`, `precision`, `nu`, `scale`"),
    list(quote(mvprobit_chain(cbind(a, b) ~ x, d, n = 5, x0 = 1:3)),
         "`x0` must have 4 entries (a:(Intercept), a:x, b:(Intercept), b:x), not 3"),
    list(quote(mvprobit_chain(list(y = rep(0, 75), X = Xs, p = 3), n = 5)),
         "column 1 of `X` must be non-zero in the rows of exactly one outcome, not 3"),
    list(quote(mvprobit_chain(list(y = rep(0, 75), X = Xs[-1, ], p = 3), n = 5)),
         "`X` must be a numeric matrix with N * p = 75 rows"))
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = function(e) e)
    expect_s3_class(err, "simpleError")
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE,
                     label = deparse1(cs[[1]]))
  }
})

# The overrelaxed covariance and coefficient draws and the scale move must
# leave the posterior as plain data augmentation has it (whose iteration is
# the transcription above): two outcomes, where the correlation mixes
# slowest.
test_that("the default sampler and plain data augmentation agree on the posterior", {
  set.seed(12)
  N <- 60
  e <- matrix(rnorm(2 * N), N) %*% chol(matrix(c(1, 0.6, 0.6, 1), 2))
  y <- t((cbind(0.4, -0.3)[rep(1, N), ] + e > 0) + 0)
  X <- matrix(1, N, 2)
  run <- function(expand, relax) {
    chunk <- QUORB:::mvprobit_chunk(y, X, c(1, 2), c(0, 0), diag(0.01, 2), 4, diag(4, 2),
                                    expand, relax)
    chunk(c(0, 0, 0), 8000, 1, 200)[, ]
  }
  fast <- run(TRUE, QUORB:::mvprobit_relax)
  plain <- run(FALSE, 0)
  # Monte Carlo standard errors from batch means (40 batches of 200).
  mcse <- function(v) sd(colMeans(matrix(v, 200))) / sqrt(40)
  for (j in 1:3) {
    z <- (mean(fast[, j]) - mean(plain[, j])) / sqrt(mcse(fast[, j])^2 + mcse(plain[, j])^2)
    expect_lt(abs(z), 4, label = c("intercept 1", "intercept 2", "correlation")[j])
    expect_lt(abs(sd(fast[, j]) / sd(plain[, j]) - 1), 0.15)
  }
})

test_that("the compiled entry refuses malformed arguments with an R error, never a crash", {
  f <- function(...) .Call(QUORB:::QUORB_mvprobit_chain, ...)
  y <- matrix(c(1, 0, 0, 1, 1, 1), 2)
  X <- matrix(1, 3, 2)
  st <- c(0, 0, diag(2), diag(2), rep(0, 6))
  good <- list(y = y, X = X, eq = c(1, 2), mean = c(0, 0), precision = diag(2), nu = 3,
               scale = diag(2), state = st, n = 2, thin = 1, burn = 0, expand = TRUE, relax = 0,
               fast = FALSE)
  expect_identical(dim(do.call(f, unname(good))[[1]]), c(2L, 3L))
  cases <- list(
    list(list(y = replace(y, 3, 2)), "std::invalid_argument", "the outcomes must be 0 or 1"),
    list(list(X = X[-1, ]), "std::invalid_argument", "`X` must have one row per observation"),
    list(list(eq = c(1, 3)), "std::invalid_argument", "a coefficient's outcome is out of range"),
    list(list(state = st[-1]), "std::invalid_argument", "the state must hold beta, Sigma, its inverse and W"),
    list(list(nu = 0.5), "std::invalid_argument", "the degrees of freedom must exceed q - 1"),
    list(list(relax = -1), "std::invalid_argument", "the overrelaxation must lie in (-1, 1)"),
    list(list(nu = 1e300), "std::invalid_argument", "the degrees of freedom must be at most 1e8"),
    list(list(mean = c(NaN, 0)), "std::invalid_argument", "the prior mean must be finite"),
    list(list(fast = 1), "std::invalid_argument", "`fast` must be TRUE or FALSE"),
    list(list(n = -1), "std::invalid_argument", "`n` must be a whole number from 0 to 2147483647"),
    list(list(y = matrix(0, 0, 3)), "std::invalid_argument", "no outcomes, observations or coefficients"),
    list(list(scale = -diag(2)), "std::runtime_error",
         "the covariance's scale: matrix is not positive definite"))
  for (cs in cases) {
    args <- utils::modifyList(good, cs[[1]])
    err <- NULL
    echo <- capture.output(err <- tryCatch(do.call(f, unname(args)), error = function(e) e))
    expect_s3_class(err, cs[[2]])
    expect_identical(conditionMessage(err), cs[[3]])
    expect_identical(echo, character(0))
  }
})

test_that("outcomes may be factors, each with covariates of its own, and a fit continues exactly", {
  d <- transform(fm$data, bf = factor(ifelse(b == 1, "yes", "no")), z = round(cos(seq_along(x)), 2))
  # A formula per outcome with the same covariates is the cbind() formula.
  set.seed(6)
  one <- mvprobit_chain(cbind(a, b, c) ~ x, d, n = 4, progress = FALSE)
  set.seed(6)
  per <- mvprobit_chain(list(a ~ x, bf ~ x, c ~ x), d, n = 4, progress = FALSE)
  expect_identical(unname(per$draws), unname(one$draws))
  expect_identical(per$extra$outcomes, c("a", "bf", "c"))
  # Outcome-specific covariates: the stacked design of bayesm's shape.
  Xs <- matrix(0, 75, 4)
  Xs[seq(1, 75, 3), 1:2] <- cbind(1, d$x)
  Xs[seq(2, 75, 3), 3] <- d$z
  Xs[seq(3, 75, 3), 4] <- 1
  set.seed(7)
  own <- mvprobit_chain(list(a ~ x, b ~ 0 + z, c ~ 1), d, n = 4, progress = FALSE)
  set.seed(7)
  stacked <- mvprobit_chain(list(y = as.vector(fm$y), X = Xs, p = 3), n = 4, progress = FALSE)
  expect_identical(unname(own$draws), unname(stacked$draws))
  expect_identical(colnames(own$draws)[1:4], c("a:(Intercept)", "a:x", "b:z", "c:(Intercept)"))
  expect_identical(own$extra$eq, c(1L, 1L, 2L, 3L))
  expect_identical(dim(own$data$X), c(25L, 4L))
  # Frequency weights: the rows repeated.
  w <- rep(1:3, length.out = 25)
  set.seed(8)
  wt <- mvprobit_chain(cbind(a, b) ~ x, d, n = 4, weights = w, progress = FALSE)
  set.seed(8)
  ex <- mvprobit_chain(cbind(a, b) ~ x, d[rep(1:25, w), ], n = 4, progress = FALSE)
  expect_identical(wt$draws, ex$draws)
  # One long call against two pieces, the latent utilities and Sigma carried.
  for (chains in 1:2) {
    if (chains > 1) skip_if_not_installed("future.apply")
    run <- function(n, x0 = NULL) mvprobit_chain(cbind(a, b) ~ x, d, n = n, chains = chains,
                                                 x0 = x0, progress = FALSE)
    set.seed(9)
    long <- run(7)
    seed_long <- .Random.seed
    set.seed(9)
    a <- run(3)
    b <- run(4, x0 = a)
    if (chains == 1) {
      expect_identical(rbind(a$draws, b$draws), long$draws)
    } else {
      both <- long$draws
      both[1:3, , ] <- a$draws
      both[4:7, , ] <- b$draws
      expect_identical(both, long$draws)
    }
    expect_identical(.Random.seed, seed_long)
    expect_length(a$state[[1]]$native, 4 + 2 * 4 + 2 * 25)
  }
})

test_that("a far start no longer stops the chain", {
  # From abs(beta) >= 6 the chi-square overrelaxation through its lower tail
  # alone once failed with "not positive definite".
  for (b in c(6, 12, 40)) {
    set.seed(10)
    dr <- mvprobit_chain(cbind(a, b) ~ x, fm$data, n = 40, x0 = c(b, 0, -b, 0),
                         progress = FALSE)$draws
    expect_true(all(is.finite(dr)), label = paste("start", b))
    expect_true(all(abs(dr[, 5]) < 1), label = paste("start", b))
  }
})
