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
                   burn = r$burn, x0 = rep(0.1, p), progress = FALSE, draw = "kernel"))
    want <- with_seed_state(3, function()
      ref_probit_chain(X, fm$bin, b0, B0, rep(0.1, p), r$n, r$thin, r$burn))
    expect_identical(unname(got$value$draws), want$value, label = label)
    expect_identical(got$seed, want$seed, label = label)
    expect_identical(colnames(got$value$draws), colnames(X), label = label)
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
      suppressMessages(tobit_chain(cens ~ x1 + x2 + f, fm, 5, prior = prior, burn = 2, x0 = x0,
                  below = cs$below, above = cs$above, progress = FALSE, draw = "kernel")))
    want <- with_seed_state(4, function()
      ref_tobit_chain(X, fm$cens, cs$below, cs$above, prior$mean, prior$precision, 2, 0.5,
                      x0, 5, 1, 2))
    expect_identical(unname(got$value$draws), want$value, label = label)
    expect_identical(got$seed, want$seed, label = label)
    expect_identical(colnames(got$value$draws), c(colnames(X), "sigma2"), label = label)
  }
})

test_that("oprobit_chain() draws what the plain-R iteration draws, and leaves the same seed", {
  x0 <- c(rep(0, p), 0.7, 1.4)
  for (pr in names(priors)) for (k in seq_len(nrow(runs))) {
    r <- runs[k, ]
    label <- sprintf("%s prior, n = %d, thin = %d, burn = %d", pr, r$n, r$thin, r$burn)
    got <- with_seed_state(6, function()
      oprobit_chain(ord ~ x1 + x2 + f, fm, r$n, prior = priors[[pr]], thin = r$thin,
                    burn = r$burn, x0 = x0, progress = FALSE, draw = "kernel"))
    want <- with_seed_state(6, function()
      ref_oprobit_chain(X, as.integer(fm$ord), 4, priors[[pr]]$mean, priors[[pr]]$precision,
                        x0, r$n, r$thin, r$burn))
    expect_identical(unname(got$value$draws), want$value, label = label)
    expect_identical(got$seed, want$seed, label = label)
  }
  expect_identical(colnames(got$value$draws), c(colnames(X), "mid|hi", "hi|top"))
  # A design of a factor alone: rows repeat, and share their cut-point terms.
  Xf <- model.matrix(~ f, fm)
  got <- with_seed_state(7, function()
    oprobit_chain(ord ~ f, fm, 4, burn = 2, x0 = c(0, 0, 0, 0.7, 1.4), progress = FALSE,
                  draw = "kernel"))
  want <- with_seed_state(7, function()
    ref_oprobit_chain(Xf, as.integer(fm$ord), 4, rep(0, 3), diag(0.01, 3), c(0, 0, 0, 0.7, 1.4),
                      4, 1, 2))
  expect_identical(unname(got$value$draws), want$value)
  expect_identical(got$seed, want$seed)
  # An integer response names its categories by their values.
  fm$int <- as.integer(fm$ord) * 10L
  set.seed(1)
  a <- oprobit_chain(int ~ x1, fm, 3, progress = FALSE)
  expect_identical(colnames(a$draws), c("(Intercept)", "x1", "20|30", "30|40"))
})

test_that("a chain split into many compiled calls draws what one call draws", {
  args <- list(QUORB:::probit_chunk(X, as.double(fm$bin), numeric(0), rep(0, p), diag(0.01, p),
                                    rep(0, p), rep(1, p), FALSE))
  for (per_call in c(1, 3, 1000)) {
    starts <- matrix(0.1, 1, p, dimnames = list(NULL, colnames(X)))
    got <- with_seed_state(8, function()
      QUORB:::model_run(function(chunk) chunk, args, starts, 7, 2, 3, FALSE, per_call))
    want <- with_seed_state(8, function()
      ref_probit_chain(X, fm$bin, rep(0, p), diag(0.01, p), rep(0.1, p), 7, 2, 3))
    expect_identical(unname(got$value[, ]), want$value, label = paste("per_call", per_call))
    expect_identical(got$seed, want$seed, label = paste("per_call", per_call))
  }
})

test_that("several chains come as an iterations x chains x variables array", {
  skip_if_not_installed("future.apply")
  set.seed(9)
  a <- probit_chain(bin ~ x1, fm, 5, chains = 3, progress = FALSE)$draws
  expect_identical(dim(a), c(5L, 3L, 2L))
  expect_identical(dimnames(a)$variable, c("(Intercept)", "x1"))
  set.seed(9)
  expect_identical(probit_chain(bin ~ x1, fm, 5, chains = 3, progress = FALSE)$draws, a)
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
  dr <- probit_chain(y ~ 1, d, 20000, prior = list(mean = 0.3, precision = 0.25),
                     progress = FALSE)$draws
  z <- moment_z(dr[, 1], m[2] / m[1], sqrt(m[3] / m[1] - (m[2] / m[1])^2))
  expect_true(all(abs(z) < 4), label = paste("probit:", paste(format(z), collapse = " ")))

  # Ordinal, intercept only: the posterior of (beta, gamma) on a grid.
  yo <- factor(rep(c("a", "b", "c"), c(4, 5, 3)))
  grid <- expand.grid(b = seq(-3, 4, length.out = 400), g = seq(1e-3, 5, length.out = 400))
  lik <- with(grid, pnorm(-b)^4 * (pnorm(g - b) - pnorm(-b))^5 * pnorm(b - g)^3 * dnorm(b, 0, 1))
  set.seed(13)
  dr <- oprobit_chain(y ~ 1, data.frame(y = yo), 20000, prior = list(precision = 1),
                      progress = FALSE)$draws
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
                    progress = FALSE)$draws
  expect_grid_moments(dr, grid, lik / sum(lik), "tobit")
})

test_that("bad input is refused with a message naming the argument", {
  cases <- list(
    list(quote(probit_chain(bin ~ x1, fm, 0)), "`n` must be a whole number of at least 1, not 0"),
    list(quote(probit_chain("bin ~ x1", fm, 5)), "`formula` must be a two-sided formula such as y ~ x1 + x2"),
    list(quote(probit_chain(x1 ~ x2, fm, 5)), "the response must be 0/1, logical, or a factor of two levels"),
    list(quote(probit_chain(bin ~ x1, fm, 5, prior = list(mean = 1:3))),
         "`prior$mean` must have one entry or 2 (one per coefficient), not 3"),
    list(quote(probit_chain(bin ~ x1, fm, 5, prior = list(precision = matrix(c(1, 2, 2, 1), 2)))),
         "`prior$precision` must be positive definite (a proper prior) on the normal coefficients"),
    list(quote(probit_chain(bin ~ x1, fm, 5, prior = list(precision = -1))),
         "`prior$precision` must be a 2 x 2 matrix, or one number or 2 (the diagonal) at least 0 (0: a flat prior)"),
    list(quote(probit_chain(bin ~ x1, fm, 5, prior = list(shape = 1))),
         "`prior` has an entry `shape` this model does not use; its entries are `mean`, `precision`, `family`, `scale`, `df`"),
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

# The compiled chains with their arguments in order; `...` replaces any.
pc <- function(X, y, ...) {
  a <- utils::modifyList(list(X = X, y = y, offset = numeric(0), mean = rep(0, ncol(X)),
                              precision = diag(0.1, ncol(X)), df = rep(0, ncol(X)),
                              scale = rep(1, ncol(X)), x0 = rep(0, ncol(X)), n = 3, thin = 2,
                              burn = 1, fast = FALSE), list(...))
  .Call(QUORB:::QUORB_probit_chain, a$X, a$y, a$offset, a$mean, a$precision, a$df, a$scale,
        a$x0, a$n, a$thin, a$burn, a$fast)
}
tc <- function(X, y, ...) {
  a <- utils::modifyList(list(X = X, y = y, offset = numeric(0), below = 0, above = Inf,
                              mean = rep(0, ncol(X)), precision = diag(0.1, ncol(X)),
                              df = rep(0, ncol(X)), scale = rep(1, ncol(X)), shape = 1, rate = 1,
                              x0 = c(rep(0, ncol(X)), 1), n = 3, thin = 2, burn = 1, fast = FALSE),
                         list(...))
  .Call(QUORB:::QUORB_tobit_chain, a$X, a$y, a$offset, a$below, a$above, a$mean, a$precision,
        a$df, a$scale, a$shape, a$rate, a$x0, a$n, a$thin, a$burn, a$fast)
}
oc <- function(X, y, K = 3, ...) {
  a <- utils::modifyList(list(X = X, y = y, offset = numeric(0), K = K, mean = rep(0, ncol(X)),
                              precision = diag(0.1, ncol(X)), df = rep(0, ncol(X)),
                              scale = rep(1, ncol(X)), cut_mean = rep(0, K - 2),
                              cut_precision = rep(0, K - 2), x0 = c(rep(0, ncol(X)), seq_len(K - 2)),
                              n = 3, thin = 2, burn = 1, fast = FALSE), list(...))
  .Call(QUORB:::QUORB_oprobit_chain, a$X, a$y, a$offset, a$K, a$mean, a$precision, a$df, a$scale,
        a$cut_mean, a$cut_precision, a$x0, a$n, a$thin, a$burn, a$fast)
}

test_that("the entry points refuse shapes and values that do not fit, without reading past an argument", {
  y <- as.double(fm$bin)
  P <- diag(0.01, p)
  calls <- list(
    list(quote(pc(X, y[-1])), "probit: the response, prior and start do not fit the design matrix"),
    # A NaN prior mean through .Call once gave all-NaN draws.
    list(quote(pc(X, y, mean = c(NaN, rep(0, p - 1)))), "probit: the prior mean must be finite"),
    list(quote(pc(X, y, offset = 1:3)), "probit: the offset must have one entry per row"),
    list(quote(pc(X, y, df = rep(-1, p))),
         "probit: the prior's degrees of freedom must be positive, or 0 for a normal coefficient"),
    list(quote(pc(X, y, fast = NA)), "probit: `fast` must be TRUE or FALSE"),
    list(quote(tc(X, y, precision = P[-1, -1])),
         "tobit: the response, prior and start do not fit the design matrix"),
    list(quote(tc(X, y, below = 1, above = 0)), "tobit: `below` must be less than `above`"),
    list(quote(tc(X, y, x0 = c(rep(0, p), -1))), "tobit: the start of sigma2 must be positive"),
    list(quote(oc(X, y + 1)), "oprobit: category 3 has no observations"),
    list(quote(oc(X, y + 1.5)), "oprobit: the response must be a category from 1 to 3"),
    list(quote(oc(X, as.double(fm$ord), K = 4, cut_precision = c(-1, 0))),
         "oprobit: the cut-points' prior precision must be finite and not negative"),
    list(quote(pc(X, y, precision = -1e4 * P)),
         "the posterior precision of the coefficients is not positive definite"))
  for (cs in calls) {
    err <- NULL
    echo <- capture.output(err <- tryCatch(eval(cs[[1]]), error = function(e) e))
    expect_identical(conditionMessage(err), cs[[2]], label = deparse1(cs[[1]]))
    expect_identical(echo, character(0), label = deparse1(cs[[1]]))
  }
})

test_that("the model entry points give intact results and errors with a collection at every allocation", {
  Xs <- cbind(1, c(-1, 0.5, 1, 2, -0.3))
  cases <- list(
    "probit, success" = function() pc(Xs, c(0, 1, 1, 0, 1)),
    "probit, refused thin" = function() pc(Xs, c(0, 1, 1, 0, 1), thin = 0),
    "tobit, success" = function() tc(Xs, c(0, 1, 0.2, 0, 2), fast = TRUE),
    "tobit, start that does not fit" = function() tc(Xs, c(0, 1, 0.2, 0, 2), x0 = c(0, 0)),
    "oprobit, success" = function() oc(Xs, c(1, 2, 3, 1, 3), x0 = c(0, 0, 1)),
    "oprobit, empty category" = function() oc(Xs, c(1, 3, 3, 1, 3), x0 = c(0, 0, 1)))
  for (case in names(cases)) {
    plain <- run_outcome(cases[[case]], FALSE, seed = 11)
    expect_identical(run_outcome(cases[[case]], TRUE, seed = 11), plain, label = case)
  }
  kinds <- vapply(cases, function(f) is.double(run_outcome(f, FALSE, seed = 11)$value), TRUE)
  expect_identical(unname(kinds), grepl("success", names(cases)))
})

# --- fits: the fast method, offsets, weights, priors, continuation --------

# A design whose rows are all distinct and too many for the collapsed
# cut-point update: the ordinal chain takes the stretch move.
fm_big <- mdl_fixture(80, seed = 8)
X_big <- model.matrix(~ x1 + x2 + f, fm_big)

test_that("every model draws what its plain-R iteration draws, with either draw method, offsets and mixed priors", {
  off <- round(sin(seq_len(nrow(fm))), 2)
  mix <- list(df = c(0, 1, 4, 0, 0), scale = c(1, 2.5, 0.7, 1, 1))
  B0 <- diag(c(0.01, 0, 0, 0.5, 0.2))
  b0 <- c(0, 0.2, -0.1, 0, 0.3)
  prior <- list(family = c("normal", "cauchy", "student_t", "normal", "normal"), mean = b0,
                precision = c(0.01, 0, 0, 0.5, 0.2), scale = mix$scale, df = mix$df)
  cases <- expand.grid(draw = c("fast", "kernel"), offset = c(FALSE, TRUE), mixed = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    draw1 <- if (cs$draw == "fast") ref_fast1 else ref_rrtn1
    o <- if (cs$offset) off else NULL
    pr <- if (cs$mixed) prior else list(mean = b0, precision = diag(c(0.01, 0.3, 0.3, 0.5, 0.2)))
    Bp <- if (cs$mixed) B0 else pr$precision
    mx <- if (cs$mixed) mix else NULL
    label <- paste(cs$draw, if (cs$offset) "offset", if (cs$mixed) "mixed prior")
    fmo <- transform(fm, o = if (cs$offset) off else 0)
    got <- with_seed_state(21, function()
      probit_chain(bin ~ x1 + x2 + f, fmo, 4, prior = pr, burn = 1, x0 = rep(0.1, p),
                   offset = if (cs$offset) o, draw = cs$draw, progress = FALSE)$draws)
    want <- with_seed_state(21, function()
      ref_probit_chain(X, fm$bin, b0, Bp, rep(0.1, p), 4, 1, 1, o, mx, draw1))
    expect_identical(unname(got$value), want$value, label = paste("probit,", label))
    expect_identical(got$seed, want$seed, label = paste("probit,", label))

    tp <- c(pr, list(shape = 2, rate = 0.5))
    got <- with_seed_state(22, function()
      tobit_chain(cens ~ x1 + x2 + f + offset(o), fmo, 4, prior = tp, burn = 1,
                  x0 = c(rep(0.1, p), 0.8), draw = cs$draw, progress = FALSE)$draws)
    want <- with_seed_state(22, function()
      ref_tobit_chain(X, fm$cens, 0, Inf, b0, Bp, 2, 0.5, c(rep(0.1, p), 0.8), 4, 1, 1, o, mx,
                      draw1))
    expect_identical(unname(got$value), want$value, label = paste("tobit,", label))
    expect_identical(got$seed, want$seed, label = paste("tobit,", label))

    # The collapsed cut-point update (24 rows) and the stretch move (80),
    # with a normal prior on the cut-points.
    for (big in c(FALSE, TRUE)) {
      dat <- if (big) fm_big else fmo
      Xo <- if (big) X_big else X
      ob <- if (cs$offset) round(sin(seq_len(nrow(dat))), 2) else NULL
      dat$o <- if (cs$offset) ob else 0
      op <- c(pr, list(cut_mean = c(0.8, 1.5), cut_precision = c(4, 0)))
      x0 <- c(rep(0, p), 0.7, 1.4)
      got <- with_seed_state(23, function()
        oprobit_chain(ord ~ x1 + x2 + f + offset(o), dat, 3, prior = op, burn = 1, x0 = x0,
                      draw = cs$draw, progress = FALSE)$draws)
      want <- with_seed_state(23, function()
        ref_oprobit_chain(Xo, as.integer(dat$ord), 4, b0, Bp, x0, 3, 1, 1, ob, mx,
                          list(mean = c(0.8, 1.5), precision = c(4, 0)), draw1))
      lab <- paste("oprobit,", if (big) "stretch," else "collapsed,", label)
      expect_identical(unname(got$value), want$value, label = lab)
      expect_identical(got$seed, want$seed, label = lab)
    }
  }
})

test_that("formulas mean what they say: offset, weights, subset, na.action and contrasts as glm() takes them", {
  d <- transform(fm, o = seq(-1, 1, length.out = nrow(fm)), w = rep(c(1, 2, 0, 3), 6))
  run <- function(...) {
    set.seed(31)
    probit_chain(..., n = 5, progress = FALSE)
  }
  a <- run(bin ~ x1 + offset(o), d)
  # subset, weights and offset are looked up in `data` as glm() does, so
  # given through a wrapper's dots they are written out here.
  set.seed(31)
  b <- probit_chain(bin ~ x1, d, 5, offset = o, progress = FALSE)
  expect_identical(a$draws, b$draws)
  expect_identical(a$data$offset, d$o)
  expect_false(identical(a$draws, run(bin ~ x1, d)$draws))
  # Frequency weights: exactly the chain of the rows repeated.
  set.seed(31)
  wd <- probit_chain(bin ~ x1 + x2, d, 5, weights = w, progress = FALSE)
  ex <- run(bin ~ x1 + x2, d[rep(seq_len(nrow(d)), d$w), ])
  expect_identical(wd$draws, ex$draws)
  expect_identical(wd$data$weights, d$w)
  expect_identical(nrow(wd$data$X), nrow(d))
  set.seed(31)
  sb <- probit_chain(bin ~ x1, d, 5, subset = x2 > 0.3, progress = FALSE)
  expect_identical(sb$draws, run(bin ~ x1, d[d$x2 > 0.3, ])$draws)
  dn <- d
  dn$x1[3] <- NA
  miss <- run(bin ~ x1, dn)
  expect_identical(miss$draws, run(bin ~ x1, dn[-3, ])$draws)
  expect_identical(as.vector(miss$na_action), 3L)
  expect_error(probit_chain(bin ~ x1, dn, 5, na.action = na.fail), "missing values",
               class = "simpleError")
  cs <- run(bin ~ f, d, contrasts = list(f = "contr.sum"))
  expect_identical(colnames(cs$draws), c("(Intercept)", "f1", "f2"))
  expect_identical(cs$contrasts, list(f = "contr.sum"))
  # Tobit and ordinal weights likewise.
  for (m in list(list(tobit_chain, cens ~ x1), list(oprobit_chain, ord ~ x1))) {
    set.seed(32)
    wt <- m[[1]](m[[2]], d, 4, weights = w, progress = FALSE)
    set.seed(32)
    ext <- m[[1]](m[[2]], d[rep(seq_len(nrow(d)), d$w), ], 4, progress = FALSE)
    expect_identical(wt$draws, ext$draws)
  }
})

test_that("a fit holds what the contract says and continues exactly from its state", {
  set.seed(41)
  f <- probit_chain(bin ~ x1 + f, fm, 6, thin = 2, burn = 3, progress = FALSE)
  expect_s3_class(f, c("quorb_probit", "quorb_fit"), exact = TRUE)
  expect_identical(f$model, "probit")
  expect_identical(f$settings, list(n = 6, thin = 2, burn = 3, chains = 1, draw = "fast"))
  mm <- model.matrix(~ x1 + f, fm)
  expect_identical(f$data$X, matrix(as.double(mm), nrow(mm), dimnames = list(NULL, colnames(mm))))
  expect_identical(f$data$y, as.double(fm$bin))
  expect_identical(f$state[[1]]$x, f$draws[6, ])
  expect_identical(f$prior$family, c(`(Intercept)` = "normal", x1 = "normal", fb = "normal", fc = "normal"))
  expect_identical(f$xlevels, list(f = c("a", "b", "c")))
  # One long call against two pieces under the same seed, for every model.
  pieces <- list(
    probit = function(n, x0 = NULL) probit_chain(bin ~ x1 + f, fm, n, x0 = x0, progress = FALSE),
    tobit = function(n, x0 = NULL) tobit_chain(cens ~ x1, fm, n, x0 = x0, progress = FALSE),
    oprobit = function(n, x0 = NULL) oprobit_chain(ord ~ x1 + x2 + f, fm_big, n, x0 = x0,
                                                   progress = FALSE),
    weighted = function(n, x0 = NULL) probit_chain(bin ~ x1, fm, n, x0 = x0, progress = FALSE,
                                                   weights = rep(1:2, 12),
                                                   prior = list(family = "student_t")))
  for (m in names(pieces)) {
    set.seed(42)
    long <- pieces[[m]](9)
    seed_long <- .Random.seed
    set.seed(42)
    a <- pieces[[m]](4)
    b <- pieces[[m]](5, x0 = a)
    expect_identical(rbind(a$draws, b$draws), long$draws, label = m)
    expect_identical(.Random.seed, seed_long, label = m)
  }
  expect_error(tobit_chain(cens ~ x1, fm, 3, x0 = f, progress = FALSE),
               "`x0` must be a numeric start or a fit of tobit_chain() to continue, not a fit of probit_chain()",
               fixed = TRUE)
  expect_error(probit_chain(bin ~ x1, fm, 3, x0 = f, progress = FALSE),
               "`x0` is a fit of other variables", fixed = TRUE)
})

test_that("several chains continue exactly too, each on its own stream", {
  skip_if_not_installed("future.apply")
  run <- function(n, x0 = NULL) probit_chain(bin ~ x1, fm, n, chains = 2, x0 = x0, progress = FALSE)
  set.seed(43)
  long <- run(7)
  seed_long <- .Random.seed
  set.seed(43)
  a <- run(3)
  b <- run(4, x0 = a)
  expect_identical(.Random.seed, seed_long)
  both <- long$draws
  both[1:3, , ] <- a$draws
  both[4:7, , ] <- b$draws
  expect_identical(both, long$draws)
  expect_identical(dimnames(b$draws), dimnames(long$draws))
  expect_length(a$state, 2)
  expect_false(identical(a$state[[1]]$seed, a$state[[2]]$seed))
  expect_error(probit_chain(bin ~ x1, fm, 3, x0 = a, progress = FALSE),
               "`x0` is a fit of 2 chains, so `chains` must be 2 to continue it, not 1", fixed = TRUE)
})

test_that("priors are matched by name, and flat, Student-t and Cauchy priors are what they say", {
  run <- function(prior) {
    set.seed(51)
    probit_chain(bin ~ x1 + x2, fm, 5, prior = prior, progress = FALSE)
  }
  byname <- run(list(mean = c(x2 = -1, `(Intercept)` = 0.5), precision = c(x2 = 4, x1 = 0.5, `(Intercept)` = 1)))
  bypos <- run(list(mean = c(0.5, 0, -1), precision = c(1, 0.5, 4)))
  expect_identical(byname$draws, bypos$draws)
  P <- matrix(c(1, 0.2, 0, 0.2, 0.5, 0.1, 0, 0.1, 4), 3)
  nm <- c("(Intercept)", "x1", "x2")
  o <- c(3, 1, 2)
  expect_identical(run(list(precision = P))$draws,
                   run(list(precision = matrix(P[o, o], 3, dimnames = list(nm[o], nm[o]))))$draws)
  expect_identical(run(list(precision = c(0, 1, 1)))$prior$family,
                   c(`(Intercept)` = "flat", x1 = "normal", x2 = "normal"))
  errs <- list(
    list(list(mean = c(x3 = 1)), "`prior$mean` names `x3`, which is not a coefficient; they are `(Intercept)`, `x1`, `x2`"),
    list(list(family = "laplace"), "`prior$family` must be one of \"normal\", \"student_t\", \"cauchy\", \"flat\""),
    list(list(precision = matrix(1, 3, 3, dimnames = list(c("a", "b", "c"), nm))),
         "the dimnames of `prior$precision` must both be the coefficients' names (`(Intercept)`, `x1`, `x2`), in any order; `a` is not one of them"),
    list(list(family = c("normal", "cauchy", "normal"), precision = P),
         "a `prior$precision` matrix that couples coefficients needs them all normal; give the others (family \"cauchy\") as a diagonal"),
    list(list(family = "student_t", df = 0), "`prior$df` must be positive numbers (the degrees of freedom of the Student-t coefficients)"))
  for (cs in errs) {
    err <- tryCatch(run(cs[[1]]), error = function(e) e)
    expect_s3_class(err, "simpleError")
    expect_identical(conditionMessage(err), cs[[2]])
  }
  # A flat prior on a column the others determine: an improper posterior.
  dd <- transform(fm, x3 = 2 * x1)
  err <- tryCatch(probit_chain(bin ~ x1 + x3, dd, 5, prior = list(family = "flat"), progress = FALSE),
                  error = function(e) e)
  expect_identical(conditionMessage(err), paste0(
    "the posterior precision of the coefficients is not positive definite: with a flat prior on ",
    "`(Intercept)`, `x1`, `x3` the model matrix must have full column rank, and it has not (a ",
    "constant or collinear column); give them a proper prior or drop collinear terms"))
})

test_that("the chains under flat, Cauchy and cut-point priors agree with exact posterior moments", {
  skip_if_not_installed("posterior")
  y <- c(rep(1, 7), rep(0, 5))
  d <- data.frame(y = y)
  cases <- list(
    list(prior = list(family = "cauchy", mean = 0.3, scale = 0.5), dens = function(b) dcauchy(b, 0.3, 0.5)),
    list(prior = list(family = "student_t", df = 3, scale = 0.4), dens = function(b) dt(b / 0.4, 3)),
    list(prior = list(family = "flat"), dens = function(b) 1))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    post <- function(b) pnorm(b)^7 * pnorm(-b)^5 * cs$dens(b)
    m <- sapply(0:2, function(j) integrate(function(b) b^j * post(b), -8, 8)$value)
    set.seed(60 + k)
    dr <- probit_chain(y ~ 1, d, 20000, prior = cs$prior, progress = FALSE)$draws
    z <- moment_z(dr[, 1], m[2] / m[1], sqrt(m[3] / m[1] - (m[2] / m[1])^2))
    expect_true(all(abs(z) < 4), label = paste(cs$prior$family, paste(format(z), collapse = " ")))
  }
  # Ordinal, intercept only, a normal prior on the cut-point.
  yo <- factor(rep(c("a", "b", "c"), c(4, 5, 3)))
  grid <- expand.grid(b = seq(-3, 4, length.out = 400), g = seq(1e-3, 5, length.out = 400))
  lik <- with(grid, pnorm(-b)^4 * (pnorm(g - b) - pnorm(-b))^5 * pnorm(b - g)^3 * dnorm(b, 0, 1) *
                dnorm(g, 0.6, 0.3))
  set.seed(65)
  dr <- oprobit_chain(y ~ 1, data.frame(y = yo), 20000,
                      prior = list(precision = 1, cut_mean = 0.6, cut_precision = 1 / 0.09),
                      progress = FALSE)$draws
  expect_grid_moments(dr, grid, lik / sum(lik), "oprobit, cut-point prior")
})

test_that("the ordinal chain's stretch move leaves the posterior unchanged", {
  skip_if_not_installed("posterior")
  # 120 distinct rows take the stretch move; the exact posterior moments of
  # (intercept, slope, cut-point) by quadrature on a grid.
  set.seed(70)
  n <- 120
  x <- round(rnorm(n), 3)
  yo <- cut(0.5 * x + rnorm(n), c(-Inf, 0, 0.8, Inf), labels = c("a", "b", "c"))
  set.seed(71)
  dr <- oprobit_chain(y ~ x, data.frame(x, y = yo), 20000, prior = list(precision = 1),
                      progress = FALSE)$draws
  ax <- lapply(1:3, function(j) seq(mean(dr[, j]) - 6 * sd(dr[, j]), mean(dr[, j]) + 6 * sd(dr[, j]),
                                    length.out = 56))
  ax[[3]] <- ax[[3]][ax[[3]] > 0]
  g <- expand.grid(b0 = ax[[1]], b1 = ax[[2]], gam = ax[[3]])
  ll <- dnorm(g$b0, log = TRUE) + dnorm(g$b1, log = TRUE)
  for (i in seq_len(n)) {
    mu <- g$b0 + g$b1 * x[i]
    ll <- ll + log(switch(as.character(yo[i]), a = pnorm(-mu), b = pnorm(g$gam - mu) - pnorm(-mu),
                          c = pnorm(mu - g$gam)))
  }
  w <- exp(ll - max(ll))
  w <- w / sum(w)
  for (j in 1:3) {
    m <- sum(w * g[[j]])
    z <- moment_z(dr[, j], m, sqrt(sum(w * (g[[j]] - m)^2)))
    expect_true(all(abs(z) < 4), label = paste("stretch, variable", j, paste(format(z), collapse = " ")))
  }
})

test_that("tobit_chain() says when it censors responses that lie beyond its limits", {
  d <- data.frame(x = fm$x1, y = fm$x1 + fm$x2)
  expect_message(tobit_chain(y ~ x, d, 2, progress = FALSE),
                 sprintf("%d responses below `below` = 0 are censored there (taken as at most 0); set `below` and `above` to the censoring points of the data",
                         sum(d$y < 0)), fixed = TRUE)
  expect_message(tobit_chain(y ~ x, d, 2, below = -Inf, above = 1, progress = FALSE),
                 "above `above` = 1", fixed = TRUE)
  expect_silent(tobit_chain(cens ~ x1, fm, 2, progress = FALSE))
})

test_that("the faults of far starts and huge inputs are mended, with errors that name the argument", {
  set.seed(80)
  x <- rnorm(200)
  d <- data.frame(x, y = pmax(0, 0.5 + x + rnorm(200)))
  # A start with sigma2 far below its conditional once crashed ("sd is
  # infinite") or stuck; now the first variance move is a fresh draw.
  # Censored on both sides, the variance moves by its overrelaxation
  # (through relax::by_cdf); on one side by a plain draw after the scale move.
  for (above in c(Inf, 2.5)) for (s2 in c(1e-2, 1e-3, 1e-4, 1e-8)) {
    dr <- suppressMessages(
      tobit_chain(y ~ x, d, 30, x0 = c(0.5, 1, s2), above = above, progress = FALSE))$draws
    label <- paste("sigma2 start", s2, "above", above)
    expect_true(all(is.finite(dr)), label = label)
    expect_true(all(dr[5:30, 3] > 0.3 & dr[5:30, 3] < 3), label = label)
  }
  big_y <- format(max(d$y) * 1e200, digits = 3)
  big_x <- format(max(abs(fm$x1)) * 1e200, digits = 3)
  cases <- list(
    list(quote(tobit_chain(y ~ x, transform(d, y = y * 1e200), 5)),
         paste0("the response reaches ", big_y, ", too large for its variance to be a double: rescale it (and `below` and `above` with it)")),
    list(quote(probit_chain(bin ~ x, data.frame(bin = fm$bin, x = fm$x1 * 1e200), 5)),
         paste0("column `x` of the model matrix reaches ", big_x, ", whose square overflows a double: rescale it (for instance divide it by 1e+200)")),
    list(quote(probit_chain(bin ~ x1, fm, 5, weights = rep(0.5, 24))),
         "`weights` must be whole numbers at least 0: they are frequency weights, each row counting as that many observations (the latent data of a model are drawn per observation, so fractional weights have no meaning here)"),
    list(quote(probit_chain(bin ~ x1, fm, 5, draw = "exact")), "`draw` must be \"fast\" or \"kernel\""))
  for (cs in cases) {
    err <- NULL
    echo <- capture.output(err <- tryCatch(eval(cs[[1]]), error = function(e) e), type = "message")
    expect_s3_class(err, "simpleError")
    expect_identical(conditionMessage(err), cs[[2]], label = deparse1(cs[[1]]))
  }
})

test_that("the Tobit chain's scale move about a censoring point away from 0 keeps the posterior", {
  skip_if_not_installed("posterior")
  # Censored from above at 1.2 (c != 0: the intercept moves about c).
  yt <- c(1.2, 1.2, 1.2, 1.2, 1.2, 0.2, 0.5, 0.9, 1.1, -0.3, 0.7)
  obs <- yt < 1.2
  grid <- expand.grid(b = seq(-2, 5, length.out = 400), s2 = seq(0.01, 10, length.out = 400))
  lik <- with(grid, {
    l <- pnorm((b - 1.2) / sqrt(s2))^sum(!obs)
    for (v in yt[obs]) l <- l * dnorm(v, b, sqrt(s2))
    l * dnorm(b, 0, 2) * s2^(-2 - 1) * exp(-1 / s2)
  })
  set.seed(15)
  dr <- tobit_chain(y ~ 1, data.frame(y = yt), 20000, below = -Inf, above = 1.2,
                    prior = list(precision = 0.25, shape = 2, rate = 1), progress = FALSE)$draws
  expect_grid_moments(dr, grid, lik / sum(lik), "tobit about 1.2")
})
