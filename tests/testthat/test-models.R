fm <- mdl_fixture()
X <- model.matrix(~ x1 + x2 + f, fm)
p <- ncol(X)
priors <- list(zero = list(mean = rep(0, p), precision = diag(0.01, p)),
               # A prior mean off zero takes the rejection draw of the scale.
               centred = list(mean = c(0.5, -1, 0, 0.2, 0.1),
                              precision = crossprod(matrix(c(2, 0.3, 0, 0, 0.1), p, p)) + diag(0.5, p)))
runs <- data.frame(n = c(6, 4, 3), thin = c(1, 3, 1), burn = c(0, 0, 5))

test_that("probit_chain() draws what the plain-R iteration draws, and leaves the same seed", {
  for (pr in names(priors)) for (k in seq_len(nrow(runs))) {
    r <- runs[k, ]
    label <- sprintf("%s prior, n = %d, thin = %d, burn = %d", pr, r$n, r$thin, r$burn)
    b0 <- priors[[pr]]$mean
    B0 <- priors[[pr]]$precision
    got <- with_seed_state(3, function()
      probit_chain(bin ~ x1 + x2 + f, fm, r$n, prior = priors[[pr]], thin = r$thin,
                   burn = r$burn, x0 = rep(0.1, p), progress = FALSE))
    want <- with_seed_state(3, function()
      ref_probit_chain(X, fm$bin, b0, B0, rep(0.1, p), r$n, r$thin, r$burn))
    expect_identical(unname(got$value), want$value, label = label)
    expect_identical(got$seed, want$seed, label = label)
    expect_identical(colnames(got$value), colnames(X), label = label)
  }
})

test_that("tobit_chain() draws what the plain-R iteration draws, and leaves the same seed", {
  cases <- list(list(below = 0, above = Inf), list(below = -Inf, above = 1),
                list(below = 0.1, above = 1.2))
  for (cs in cases) for (pr in names(priors)) {
    label <- sprintf("below %g, above %g, %s prior", cs$below, cs$above, pr)
    prior <- c(priors[[pr]], list(shape = 2, rate = 0.5))
    x0 <- c(rep(0.1, p), 0.8)
    got <- with_seed_state(4, function()
      tobit_chain(cens ~ x1 + x2 + f, fm, 5, prior = prior, burn = 2, x0 = x0,
                  below = cs$below, above = cs$above, progress = FALSE))
    want <- with_seed_state(4, function()
      ref_tobit_chain(X, fm$cens, cs$below, cs$above, prior$mean, prior$precision, 2, 0.5,
                      x0, 5, 1, 2))
    expect_identical(unname(got$value), want$value, label = label)
    expect_identical(got$seed, want$seed, label = label)
    expect_identical(colnames(got$value), c(colnames(X), "sigma2"), label = label)
  }
})

test_that("oprobit_chain() draws what the plain-R iteration draws, and leaves the same seed", {
  x0 <- c(rep(0, p), 0.7, 1.4)
  for (pr in names(priors)) for (k in seq_len(nrow(runs))) {
    r <- runs[k, ]
    label <- sprintf("%s prior, n = %d, thin = %d, burn = %d", pr, r$n, r$thin, r$burn)
    got <- with_seed_state(6, function()
      oprobit_chain(ord ~ x1 + x2 + f, fm, r$n, prior = priors[[pr]], thin = r$thin,
                    burn = r$burn, x0 = x0, progress = FALSE))
    want <- with_seed_state(6, function()
      ref_oprobit_chain(X, as.integer(fm$ord), 4, priors[[pr]]$mean, priors[[pr]]$precision,
                        x0, r$n, r$thin, r$burn))
    expect_identical(unname(got$value), want$value, label = label)
    expect_identical(got$seed, want$seed, label = label)
  }
  expect_identical(colnames(got$value), c(colnames(X), "mid|hi", "hi|top"))
  # A design of a factor alone: rows repeat, and share their cut-point terms.
  Xf <- model.matrix(~ f, fm)
  got <- with_seed_state(7, function()
    oprobit_chain(ord ~ f, fm, 4, burn = 2, x0 = c(0, 0, 0, 0.7, 1.4), progress = FALSE))
  want <- with_seed_state(7, function()
    ref_oprobit_chain(Xf, as.integer(fm$ord), 4, rep(0, 3), diag(0.01, 3), c(0, 0, 0, 0.7, 1.4),
                      4, 1, 2))
  expect_identical(unname(got$value), want$value)
  expect_identical(got$seed, want$seed)
  # An integer response names its categories by their values.
  fm$int <- as.integer(fm$ord) * 10L
  set.seed(1)
  a <- oprobit_chain(int ~ x1, fm, 3, progress = FALSE)
  expect_identical(colnames(a), c("(Intercept)", "x1", "20|30", "30|40"))
})

test_that("a chain split into many compiled calls draws what one call draws", {
  args <- list(QUORB:::probit_chunk(X, as.double(fm$bin), rep(0, p), diag(0.01, p)))
  for (per_call in c(1, 3, 1000)) {
    starts <- matrix(0.1, 1, p, dimnames = list(NULL, colnames(X)))
    got <- with_seed_state(8, function()
      QUORB:::model_run(function(chunk) chunk, args, starts, 7, 2, 3, FALSE, per_call))
    want <- with_seed_state(8, function()
      ref_probit_chain(X, fm$bin, rep(0, p), diag(0.01, p), rep(0.1, p), 7, 2, 3))
    expect_identical(unname(got$value), want$value, label = paste("per_call", per_call))
    expect_identical(got$seed, want$seed, label = paste("per_call", per_call))
  }
})

test_that("several chains come as an iterations x chains x variables array", {
  skip_if_not_installed("future.apply")
  set.seed(9)
  a <- probit_chain(bin ~ x1, fm, 5, chains = 3, progress = FALSE)
  expect_identical(dim(a), c(5L, 3L, 2L))
  expect_identical(dimnames(a)$variable, c("(Intercept)", "x1"))
  set.seed(9)
  expect_identical(probit_chain(bin ~ x1, fm, 5, chains = 3, progress = FALSE), a)
})

# Exact posterior moments by quadrature, for intercept-only models where
# they can be computed: the chains must agree within 4 Monte Carlo standard
# errors (bulk ESS; the sd's through the squared deviations).
moment_z <- function(draws, mean, sd) {
  dev <- (draws - mean)^2
  c(mean = (mean(draws) - mean) / (stats::sd(draws) / sqrt(posterior::ess_bulk(draws))),
    sd = (mean(dev) - sd^2) / (stats::sd(dev) / sqrt(posterior::ess_mean(dev))))
}

# The posterior means and sds of the grid's two variables (weights w),
# against columns 1 and 2 of the draws.
expect_grid_moments <- function(draws, grid, w, label) {
  for (k in 1:2) {
    mu <- sum(w * grid[[k]])
    z <- moment_z(draws[, k], mu, sqrt(sum(w * (grid[[k]] - mu)^2)))
    expect_true(all(abs(z) < 4), label = paste(label, names(grid)[k], paste(format(z), collapse = " ")))
  }
}

test_that("the chains' moments agree with exact posterior moments", {
  skip_if_not_installed("posterior")
  y <- c(rep(1, 7), rep(0, 5))
  d <- data.frame(y = y)
  post <- function(b) pnorm(b)^7 * pnorm(-b)^5 * dnorm(b, 0.3, 2)
  m <- sapply(0:2, function(k) integrate(function(b) b^k * post(b), -8, 8)$value)
  set.seed(12)
  dr <- probit_chain(y ~ 1, d, 20000, prior = list(mean = 0.3, precision = 0.25), progress = FALSE)
  z <- moment_z(dr[, 1], m[2] / m[1], sqrt(m[3] / m[1] - (m[2] / m[1])^2))
  expect_true(all(abs(z) < 4), label = paste("probit:", paste(format(z), collapse = " ")))

  # Ordinal, intercept only: the posterior of (beta, gamma) on a grid.
  yo <- factor(rep(c("a", "b", "c"), c(4, 5, 3)))
  grid <- expand.grid(b = seq(-3, 4, length.out = 400), g = seq(1e-3, 5, length.out = 400))
  lik <- with(grid, pnorm(-b)^4 * (pnorm(g - b) - pnorm(-b))^5 * pnorm(b - g)^3 * dnorm(b, 0, 1))
  set.seed(13)
  dr <- oprobit_chain(y ~ 1, data.frame(y = yo), 20000, prior = list(precision = 1),
                      progress = FALSE)
  expect_grid_moments(dr, grid, lik / sum(lik), "oprobit")

  # Tobit, intercept only: the posterior of (beta, sigma2) on a grid.
  yt <- c(0, 0, 0, 0, 0.2, 0.5, 0.9, 1.3, 0.1, 2.1)
  grid <- expand.grid(b = seq(-3, 3, length.out = 400), s2 = seq(0.01, 8, length.out = 400))
  obs <- yt > 0
  lik <- with(grid, {
    l <- pnorm(-b / sqrt(s2))^sum(!obs)
    for (v in yt[obs]) l <- l * dnorm(v, b, sqrt(s2))
    l * dnorm(b, 0, 1) * s2^(-2 - 1) * exp(-1 / s2)
  })
  set.seed(14)
  dr <- tobit_chain(y ~ 1, data.frame(y = yt), 20000, prior = list(precision = 1, shape = 2, rate = 1),
                    progress = FALSE)
  expect_grid_moments(dr, grid, lik / sum(lik), "tobit")
})

test_that("bad input is refused with a message naming the argument", {
  cases <- list(
    list(quote(probit_chain(bin ~ x1, fm, 0)), "`n` must be a whole number of at least 1, not 0"),
    list(quote(probit_chain("bin ~ x1", fm, 5)), "`formula` must be a two-sided formula such as y ~ x1 + x2"),
    list(quote(probit_chain(x1 ~ x2, fm, 5)), "the response must be 0/1, logical, or a factor of two levels"),
    list(quote(probit_chain(bin ~ x1, fm, 5, prior = list(mean = 1:3))),
         "`prior$mean` must be one finite number or 2 (one per coefficient)"),
    list(quote(probit_chain(bin ~ x1, fm, 5, prior = list(precision = matrix(c(1, 2, 2, 1), 2)))),
         "`prior$precision` must be positive definite (a proper prior)"),
    list(quote(probit_chain(bin ~ x1, fm, 5, prior = list(precision = 0))),
         "`prior$precision` must be a 2 x 2 matrix, or one positive number or 2 (the diagonal)"),
    list(quote(probit_chain(bin ~ x1, fm, 5, prior = list(shape = 1))),
         "`prior` has an entry `shape` this model does not use; its entries are `mean`, `precision`"),
    list(quote(probit_chain(bin ~ x1, fm, 5, x0 = 1:3)),
         "`x0` must have 2 entries ((Intercept), x1), not 3"),
    list(quote(probit_chain(bin ~ x1, fm, 5, progress = NA)), "`progress` must be TRUE or FALSE"),
    list(quote(tobit_chain(cens ~ x1, fm, 5, below = 1, above = 0)), "`below` must be less than `above`"),
    list(quote(tobit_chain(cens ~ x1, fm, 5, prior = list(rate = -1))),
         "`prior$rate` must be one positive finite number"),
    list(quote(tobit_chain(cens ~ x1, fm, 5, x0 = c(0, 0, -1))),
         "`x0`: the start of sigma2 must be positive"),
    list(quote(oprobit_chain(bin ~ x1, fm, 5)),
         "an ordinal response needs at least three categories, not 2 (use probit_chain() for two)"),
    list(quote(oprobit_chain(ord ~ x1, fm[fm$ord != "hi", ], 5)),
         "every category must be observed, but level `hi` has no observations (drop it with droplevels())"),
    list(quote(oprobit_chain(ord ~ x1, fm, 5, x0 = c(0, 0, 1, 0.5))),
         "`x0`: the free cut-points must be positive and increasing"))
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = function(e) e)
    expect_s3_class(err, "simpleError")
    expect_identical(conditionMessage(err), cs[[2]], label = deparse1(cs[[1]]))
  }
})

test_that("the entry points refuse shapes that do not fit, without reading past an argument", {
  y <- as.double(fm$bin)
  P <- diag(0.01, p)
  calls <- list(
    list(quote(.Call(QUORB:::QUORB_probit_chain, X, y[-1], rep(0, p), P, rep(0, p), 2, 1, 0)),
         "probit: the response, prior and start do not fit the design matrix"),
    list(quote(.Call(QUORB:::QUORB_tobit_chain, X, y, 0, Inf, rep(0, p), P[-1, -1], 1, 1,
                     rep(1, p + 1), 2, 1, 0)),
         "tobit: the response, prior and start do not fit the design matrix"),
    list(quote(.Call(QUORB:::QUORB_tobit_chain, X, y, 1, 0, rep(0, p), P, 1, 1, rep(1, p + 1), 2, 1, 0)),
         "tobit: `below` must be less than `above`"),
    list(quote(.Call(QUORB:::QUORB_oprobit_chain, X, y + 1, 3, rep(0, p), P, rep(0.5, p + 1), 2, 1, 0)),
         "oprobit: category 3 has no observations"),
    list(quote(.Call(QUORB:::QUORB_oprobit_chain, X, y + 1.5, 3, rep(0, p), P, rep(0.5, p + 1), 2, 1, 0)),
         "oprobit: the response must be a category from 1 to 3"),
    list(quote(.Call(QUORB:::QUORB_probit_chain, X, y, rep(0, p), -1e4 * P, rep(0, p), 2, 1, 0)),
         "the posterior precision of the coefficients is not positive definite"))
  for (cs in calls) {
    err <- tryCatch(eval(cs[[1]]), error = function(e) e)
    expect_identical(conditionMessage(err), cs[[2]], label = deparse1(cs[[1]]))
  }
})

test_that("the model entry points give intact results and errors with a collection at every allocation", {
  ns <- asNamespace("QUORB")
  Xs <- cbind(1, c(-1, 0.5, 1, 2, -0.3))
  P <- diag(0.1, 2)
  cases <- list(
    "probit, success" = function()
      .Call(ns$QUORB_probit_chain, Xs, c(0, 1, 1, 0, 1), c(0, 0), P, c(0, 0), 3, 2, 1),
    "probit, refused thin" = function()
      .Call(ns$QUORB_probit_chain, Xs, c(0, 1, 1, 0, 1), c(0, 0), P, c(0, 0), 3, 0, 1),
    "tobit, success" = function()
      .Call(ns$QUORB_tobit_chain, Xs, c(0, 1, 0.2, 0, 2), 0, Inf, c(0, 0), P, 1, 1, c(0, 0, 1), 3, 2, 1),
    "tobit, start that does not fit" = function()
      .Call(ns$QUORB_tobit_chain, Xs, c(0, 1, 0.2, 0, 2), 0, Inf, c(0, 0), P, 1, 1, c(0, 0), 3, 2, 1),
    "oprobit, success" = function()
      .Call(ns$QUORB_oprobit_chain, Xs, c(1, 2, 3, 1, 3), 3, c(0, 0), P, c(0, 0, 1), 3, 2, 1),
    "oprobit, empty category" = function()
      .Call(ns$QUORB_oprobit_chain, Xs, c(1, 3, 3, 1, 3), 3, c(0, 0), P, c(0, 0, 1), 3, 2, 1))
  for (case in names(cases)) {
    plain <- run_outcome(cases[[case]], FALSE, seed = 11)
    expect_identical(run_outcome(cases[[case]], TRUE, seed = 11), plain, label = case)
  }
  kinds <- vapply(cases, function(f) is.double(run_outcome(f, FALSE, seed = 11)$value), TRUE)
  expect_identical(unname(kinds), grepl("success", names(cases)))
})
