# The fit object's methods, on today's model functions' draws wrapped by
# new_quorb_fit() (helper-fit.R): conversions, summaries, predictions and
# the log-likelihood against plain-R computations from the same draws.

fd <- fit_data()
fit_p <- wrap_fit("probit", y ~ x + g + offset(log(t)), fd, n = 150, burn = 20)
fit_p2 <- wrap_fit("probit", y ~ x + g, fd, n = 50, burn = 10, thin = 2, chains = 2)
fit_t <- wrap_fit("tobit", yc ~ x + g, fd, n = 150, burn = 20, below = 0, above = 1.5)
fit_o <- wrap_fit("oprobit", yo ~ x + g, fd, n = 150, burn = 20)
fit_m <- wrap_fit("mvprobit", cbind(a, b) ~ x, fd, n = 100, burn = 20)
fit_m3 <- wrap_fit("mvprobit", cbind(a, b, c) ~ x, fd, n = 20, burn = 20)

# The design of newdata written out: (Intercept), x, gb, gc.
design_by_hand <- function(nd) cbind(1, nd$x, nd$g == "b", nd$g == "c")
eta_by_hand <- function(fit, X, offset = 0) {
  B <- as.matrix(fit)[, 1:ncol(X), drop = FALSE]
  out <- matrix(0, nrow(B), nrow(X))
  for (i in seq_len(nrow(X))) out[, i] <- B %*% X[i, ] + offset[(i - 1) %% length(offset) + 1]
  out
}

test_that("the draws convert to matrices, arrays, coda and posterior with iterations, chains and thinning", {
  a <- fit_p2$draws
  m <- as.matrix(fit_p2)
  expect_identical(dim(m), c(100L, 4L))
  expect_identical(m[1:50, ], a[, 1, ], ignore_attr = TRUE)
  expect_identical(m[51:100, ], a[, 2, ], ignore_attr = TRUE)
  expect_identical(dimnames(as.array(fit_p))[c("iteration", "chain")], list(iteration = NULL, chain = NULL))
  expect_identical(dim(as.array(fit_p)), c(150L, 1L, 4L))
  expect_identical(as.array(fit_p)[, 1, ], fit_p$draws, ignore_attr = TRUE)
  expect_identical(names(as.data.frame(fit_p)), colnames(fit_p$draws))

  ml <- coda::as.mcmc.list(fit_p2)
  expect_identical(coda::nchain(ml), 2L)
  for (k in 1:2) {
    expect_identical(coda::mcpar(ml[[k]]), c(12, 110, 2))     # burn 10, thin 2, 50 kept
    expect_identical(unclass(ml[[k]])[, ], a[, k, ], ignore_attr = TRUE, label = paste("chain", k))
  }
  one <- coda::as.mcmc(fit_p)
  expect_identical(coda::mcpar(one), c(21, 170, 1))
  err <- fit_error(coda::as.mcmc(fit_p2))
  expect_identical(conditionMessage(err), "the fit has 2 chains: use coda::as.mcmc.list() for all of them")

  d <- posterior::as_draws_array(fit_p2)
  expect_identical(c(posterior::niterations(d), posterior::nchains(d)), c(50L, 2L))
  expect_identical(posterior::variables(d), colnames(m))
  expect_identical(unclass(d)[, 2, ], a[, 2, ], ignore_attr = TRUE)
  df <- posterior::as_draws_df(fit_p2)
  expect_identical(df$.chain, rep(1:2, each = 50))
  expect_identical(df$x, m[, "x"])
  for (conv in list(posterior::as_draws, posterior::as_draws_matrix, posterior::as_draws_list,
                    posterior::as_draws_rvars))
    expect_identical(posterior::ndraws(conv(fit_p2)), 100L)
})

test_that("coef, vcov, nobs and the stored design are what the fit holds", {
  expect_identical(coef(fit_t), colMeans(as.matrix(fit_t))[1:4])
  expect_identical(vcov(fit_o), cov(as.matrix(fit_o)[, 1:4]))
  expect_identical(names(coef(fit_m)), c("a:(Intercept)", "a:x", "b:(Intercept)", "b:x"))
  expect_identical(nobs(fit_p), 60L)
  w <- fit_p
  w$data$weights <- rep(c(1, 3), 30)
  expect_identical(nobs(w), 120)
  expect_identical(deparse1(formula(fit_p)), "y ~ x + g + offset(log(t))")
  expect_identical(colnames(model.matrix(fit_p)), c("(Intercept)", "x", "gb", "gc"))
  expect_identical(attr(terms(fit_p), "term.labels"), c("x", "g"))
  expect_identical(dim(model.frame(fit_p)), c(60L, 4L))
})

test_that("print and summary give the posterior table, with R-hat only for several chains", {
  tab <- fit_table(fit_p2, c(0.025, 0.5, 0.975), mcse = TRUE)
  x <- as.array(fit_p2)[, , "x"]
  expect_equal(tab["x", "mean"], mean(x))
  expect_equal(tab["x", "sd"], sd(as.vector(x)))
  expect_equal(unlist(tab["x", c("q2.5", "q50", "q97.5")]),
               quantile(x, c(0.025, 0.5, 0.975)), ignore_attr = TRUE)
  expect_equal(tab["x", "ess_bulk"], posterior::ess_bulk(x))
  expect_equal(tab["x", "ess_tail"], posterior::ess_tail(x))
  expect_equal(tab["x", "rhat"], posterior::rhat(x))
  expect_equal(tab["x", "mcse_mean"], posterior::mcse_mean(x))
  expect_false("rhat" %in% names(fit_table(fit_p, 0.5)))

  out <- capture.output(print(fit_p2))
  expect_identical(out[1:4], c("Binary probit regression (probit_chain)", " formula: y ~ x + g",
                               " data:    60 observations",
                               " draws:   2 chains of 50 (burn 10, thin 2)"))
  expect_match(out[6], "mean +sd +q2.5 +q50 +q97.5 +ess_bulk +ess_tail +rhat")
  s <- capture.output(print(summary(fit_t)))
  expect_identical(s[1], "Censored (Tobit) regression, censored below at 0 and above at 1.5 (tobit_chain)")
  expect_true(all(c("   family: all normal", "   precision: diagonal all 0.01", "   shape: 0.001") %in% s))
  expect_identical(capture.output(print(fit_o))[1],
                   "Ordinal probit regression, 4 categories (oprobit_chain)")
})

test_that("plot draws traces and densities and names unknown variables", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit_p2), fit_p2)
  expect_identical(plot(fit_t, variables = c("x", "sigma2"), type = "trace"), fit_t)
  err <- fit_error(plot(fit_p, variables = "z"))
  expect_identical(conditionMessage(err), paste0(
    "`variables` has `z`, not a variable of the fit; its variables are `(Intercept)`, `x`, `gb`, `gc`"))
})

test_that("predict() gives the linear predictor and probabilities of the draws, offsets included", {
  nd <- data.frame(x = c(-1, 0.5, 2), g = factor(c("c", "a", "b")), t = c(1, 2, 0.5))
  eta <- eta_by_hand(fit_p, design_by_hand(nd), log(nd$t))
  link <- predict(fit_p, nd, summary = FALSE)
  expect_equal(link, eta, ignore_attr = TRUE)
  expect_equal(predict(fit_p, nd, type = "response", summary = FALSE), pnorm(eta), ignore_attr = TRUE)
  s <- predict(fit_p, nd, type = "response", probs = c(0.1, 0.9))
  expect_identical(names(s), c("mean", "sd", "q10", "q90"))
  expect_equal(s$mean, colMeans(pnorm(eta)))
  expect_equal(s$sd, apply(pnorm(eta), 2, sd))
  expect_equal(s$q90, apply(pnorm(eta), 2, quantile, 0.9), ignore_attr = TRUE)
  # newdata = NULL is the fit's own rows, with the stored offset.
  own <- eta_by_hand(fit_p, design_by_hand(fd), log(fd$t))
  expect_equal(predict(fit_p, summary = FALSE), own, ignore_attr = TRUE)
  expect_identical(rownames(predict(fit_p)), rownames(fd))
  # A factor with only some of its levels, and an offset given to the call.
  one <- data.frame(x = 1, g = factor("b"), t = 1)
  expect_equal(predict(fit_p, one, summary = FALSE)[, 1],
               as.matrix(fit_p)[, 1:4] %*% c(1, 1, 1, 0), ignore_attr = TRUE)
  with_arg <- wrap_fit("probit", y ~ x, fd, n = 20, offset = "t")
  expect_equal(predict(with_arg, nd, summary = FALSE),
               eta_by_hand(with_arg, cbind(1, nd$x), nd$t), ignore_attr = TRUE)
})

test_that("predict() gives Tobit's expected censored response and the ordinal category probabilities", {
  nd <- data.frame(x = c(-1, 0.5, 2), g = factor(c("c", "a", "b")))
  eta <- eta_by_hand(fit_t, design_by_hand(nd))
  sigma <- sqrt(as.matrix(fit_t)[, "sigma2"])
  # E[min(max(y*, 0), 1.5)] by the integral of the censored normal, term by term.
  for (s in c(1, 17, 150)) for (i in 1:3) {
    m <- eta[s, i]
    sd <- sigma[s]
    inside <- integrate(function(v) v * dnorm(v, m, sd), 0, 1.5)$value
    want <- 1.5 * pnorm(1.5, m, sd, lower.tail = FALSE) + inside
    expect_equal(unname(predict(fit_t, nd, type = "response", summary = FALSE)[s, i]), want,
                 tolerance = 1e-7, label = sprintf("draw %d, row %d", s, i))
  }
  expect_equal(predict(fit_t, nd, summary = FALSE), eta, ignore_attr = TRUE)

  eta <- eta_by_hand(fit_o, design_by_hand(nd))
  dr <- as.matrix(fit_o)
  cuts <- cbind(-Inf, 0, dr[, "mid|hi"], dr[, "hi|top"], Inf)
  pr <- predict(fit_o, nd, type = "response", summary = FALSE)
  expect_identical(dim(pr), c(150L, 3L, 4L))
  expect_identical(dimnames(pr)$category, c("lo", "mid", "hi", "top"))
  for (k in 1:4)
    expect_equal(pr[, , k], pnorm(cuts[, k + 1] - eta) - pnorm(cuts[, k] - eta), ignore_attr = TRUE)
  s <- predict(fit_o, nd, type = "response")
  expect_identical(names(s), c("row", "category", "mean", "sd", "q2.5", "q97.5"))
  expect_identical(s$category, rep(c("lo", "mid", "hi", "top"), 3))
  expect_equal(s$mean, as.vector(t(apply(pr, c(2, 3), mean))))
  expect_equal(unname(fitted(fit_o)[1:3, ]),
               unname(apply(predict(fit_o, fd[1:3, ], type = "response", summary = FALSE),
                            c(2, 3), mean)))
})

test_that("predict() for the multivariate probit gives each outcome's probability", {
  nd <- data.frame(x = c(-1, 2))
  pr <- predict(fit_m, nd, type = "response", summary = FALSE)
  B <- as.matrix(fit_m)
  expect_identical(dimnames(pr)$outcome, c("a", "b"))
  expect_equal(pr[, , "a"], pnorm(B[, 1] + B[, 2] %o% nd$x), ignore_attr = TRUE)
  expect_equal(pr[, , "b"], pnorm(B[, 3] + B[, 4] %o% nd$x), ignore_attr = TRUE)
  expect_equal(fitted(fit_m)[, "b"], colMeans(pnorm(B[, 3] + B[, 4] %o% fd$x)), ignore_attr = TRUE)
})

test_that("bad newdata is refused with a message naming it", {
  cases <- list(
    list(nd = data.frame(g = factor("a"), t = 1),
         msg = "`newdata` has no variable `x`; the model uses `x`, `g`, `t`"),
    list(nd = data.frame(x = 1, g = factor("d"), t = 1),
         msg = "`newdata` does not fit the model: factor g has new level d"),
    list(nd = data.frame(x = "1", g = factor("a"), t = 1),
         msg = paste0("`newdata` does not fit the model: variable 'x' was fitted with type ",
                      "\"numeric\" but type \"character\" was supplied")),
    list(nd = data.frame(x = c(1, NA, 3), g = factor("a"), t = 1),
         msg = "`newdata` has missing values (row 2): predictions need complete rows"),
    list(nd = 1:3,
         msg = "`newdata` must be a data frame (or a named list) of the variables of the model"))
  for (cs in cases) {
    err <- fit_error(predict(fit_p, cs$nd))
    expect_s3_class(err, "simpleError")
    expect_identical(conditionMessage(err), cs$msg)
    expect_identical(conditionMessage(fit_error(posterior_predict(fit_p, cs$nd))), cs$msg)
  }
})

test_that("posterior_predict() draws what the plain-R transcription draws, in the documented order", {
  nd <- data.frame(x = c(-1, 0.5, 2), g = factor(c("c", "a", "b")), t = 1)
  S <- 150
  cases <- list(
    probit = list(fit = fit_p, make = function(eta, e) (eta + e > 0) + 0L),
    tobit = list(fit = fit_t, make = function(eta, e) {
      y <- eta + sqrt(as.matrix(fit_t)[, "sigma2"]) * e
      pmin(pmax(y, 0), 1.5)
    }),
    oprobit = list(fit = fit_o, make = function(eta, e) {
      dr <- as.matrix(fit_o)
      z <- eta + e
      k <- z
      for (s in seq_len(S)) k[s, ] <- findInterval(z[s, ], c(0, dr[s, "mid|hi"], dr[s, "hi|top"]),
                                                    left.open = TRUE) + 1L
      storage.mode(k) <- "integer"
      k
    }))
  for (name in names(cases)) {
    cs <- cases[[name]]
    off <- if (name == "probit") log(nd$t) else 0
    eta <- eta_by_hand(cs$fit, design_by_hand(nd), off)
    got <- with_seed_state(9, function() posterior_predict(cs$fit, nd))
    want <- with_seed_state(9, function() cs$make(eta, matrix(rnorm(S * 3), S, 3)))
    expect_identical(unname(got$value), want$value, label = name)
    expect_identical(got$seed, want$seed, label = name)
  }
  got <- with_seed_state(4, function() posterior_predict(fit_m, data.frame(x = c(0.3, -2))))
  want <- with_seed_state(4, function() {
    B <- as.matrix(fit_m)
    out <- array(0L, c(100, 2, 2))
    for (s in 1:100) {
      z <- matrix(rnorm(4), 2, 2)
      R <- matrix(c(1, B[s, 5], B[s, 5], 1), 2)
      eta <- cbind(B[s, 1] + B[s, 2] * c(0.3, -2), B[s, 3] + B[s, 4] * c(0.3, -2))
      out[s, , ] <- (eta + t(t(chol(R)) %*% z) > 0) + 0L
    }
    out
  })
  expect_identical(unname(got$value), want$value)
  expect_identical(got$seed, want$seed)
})

test_that("fitted() and residuals() are the posterior means written out", {
  eta <- eta_by_hand(fit_p, design_by_hand(fd), log(fd$t))
  p <- colMeans(pnorm(eta))
  expect_equal(fitted(fit_p), setNames(p, rownames(fd)))
  expect_equal(residuals(fit_p), setNames(fd$y - p, rownames(fd)))
  expect_equal(residuals(fit_p, "pearson"), setNames((fd$y - p) / sqrt(p * (1 - p)), rownames(fd)))
  # Albert and Chib's latent residual: the mean of the error truncated by y.
  y1 <- rep(fd$y == 1, each = nrow(eta))
  lat <- ifelse(y1, dnorm(eta) / pnorm(eta), -dnorm(eta) / pnorm(-eta))
  expect_equal(residuals(fit_p, "latent"), setNames(colMeans(matrix(lat, nrow(eta))), rownames(fd)))

  eta <- eta_by_hand(fit_t, design_by_hand(fd))
  sg <- sqrt(as.matrix(fit_t)[, "sigma2"])
  lat <- matrix(rep(fd$yc, each = nrow(eta)), nrow(eta)) - eta
  for (i in seq_len(nrow(fd))) {
    if (fd$yc[i] <= 0) lat[, i] <- -sg * dnorm(-eta[, i] / sg) / pnorm(-eta[, i] / sg)
    if (fd$yc[i] >= 1.5) lat[, i] <- sg * dnorm((1.5 - eta[, i]) / sg) / pnorm((1.5 - eta[, i]) / sg,
                                                                            lower.tail = FALSE)
  }
  expect_equal(unname(residuals(fit_t, "latent")), colMeans(lat))

  eta <- eta_by_hand(fit_o, design_by_hand(fd))
  dr <- as.matrix(fit_o)
  cuts <- cbind(-Inf, 0, dr[, "mid|hi"], dr[, "hi|top"], Inf)
  k <- as.integer(fd$yo)
  lat <- sapply(seq_len(nrow(fd)), function(i) {
    a <- cuts[, k[i]] - eta[, i]
    b <- cuts[, k[i] + 1] - eta[, i]
    mean((dnorm(a) - dnorm(b)) / (pnorm(b) - pnorm(a)))
  })
  expect_equal(unname(residuals(fit_o)), lat)
  expect_identical(conditionMessage(fit_error(residuals(fit_o, "response"))),
                   "`type` must be \"latent\" for a fit of oprobit_chain()")
  expect_identical(dim(residuals(fit_m, "pearson")), c(60L, 2L))
})

test_that("fitted() and residuals() pad the rows na.exclude left out", {
  miss <- fd
  miss$x[c(3, 10)] <- NA
  fit <- wrap_fit("probit", y ~ x, miss, n = 20, data_name = "miss", na.action = stats::na.exclude)
  f <- fitted(fit)
  expect_identical(length(f), 60L)
  expect_identical(which(is.na(f)), c(r3 = 3L, r10 = 10L))
  expect_identical(which(is.na(residuals(fit, "latent"))), c(r3 = 3L, r10 = 10L))
  expect_identical(ncol(log_lik(fit)), 58L)
})

test_that("log_lik() is the pointwise log-likelihood of every draw, written with dnorm and pnorm", {
  eta <- eta_by_hand(fit_p, design_by_hand(fd), log(fd$t))
  y <- rep(fd$y, each = nrow(eta))
  want <- matrix(y * pnorm(eta, log.p = TRUE) + (1 - y) * pnorm(-eta, log.p = TRUE), nrow(eta))
  expect_equal(log_lik(fit_p), want, ignore_attr = TRUE)
  w <- fit_p
  w$data$weights <- rep(1:3, 20)
  expect_equal(log_lik(w), want * rep(rep(1:3, 20), each = nrow(eta)), ignore_attr = TRUE)

  eta <- eta_by_hand(fit_t, design_by_hand(fd))
  sg <- sqrt(as.matrix(fit_t)[, "sigma2"])
  want <- sapply(seq_len(nrow(fd)), function(i) {
    if (fd$yc[i] <= 0) log(pnorm((0 - eta[, i]) / sg))
    else if (fd$yc[i] >= 1.5) log(1 - pnorm((1.5 - eta[, i]) / sg))
    else log(dnorm(fd$yc[i], eta[, i], sg))
  })
  expect_true(any(fd$yc >= 1.5) && any(fd$yc <= 0))
  expect_equal(log_lik(fit_t), want, ignore_attr = TRUE)

  eta <- eta_by_hand(fit_o, design_by_hand(fd))
  dr <- as.matrix(fit_o)
  cuts <- cbind(-Inf, 0, dr[, "mid|hi"], dr[, "hi|top"], Inf)
  k <- as.integer(fd$yo)
  want <- sapply(seq_len(nrow(fd)), function(i)
    log(pnorm(cuts[, k[i] + 1] - eta[, i]) - pnorm(cuts[, k[i]] - eta[, i])))
  expect_equal(log_lik(fit_o), want, ignore_attr = TRUE)
})

test_that("the bivariate normal probabilities are exact, far into the tails and near |rho| = 1", {
  cases <- data.frame(h = c(0, 1.2, -2, -8, 3, -0.5, 0.4, -3, 2, -30, 5, 0),
                      k = c(0, -0.7, -2, -6, 3, 4, 0.4, -3, -1.9, 1, -25, Inf),
                      r = c(0, 0.5, -0.9, 0.3, 0.99, -0.3, 0.9999, -0.999, -0.5, 0.7, -0.2, 0.4))
  got <- log_pbvn(cases$h, cases$k, cases$r)
  for (i in seq_len(nrow(cases))) {
    want <- if (is.infinite(cases$k[i])) pnorm(cases$h[i], log.p = TRUE) else
      ref_log_pbvn(cases$h[i], cases$k[i], cases$r[i])
    expect_equal(got[i], want, tolerance = 1e-9, label = paste(cases[i, ], collapse = ", "))
  }
  expect_identical(log_pbvn(c(-Inf, 1), c(2, 1), c(0.5, 1)), c(-Inf, pnorm(1, log.p = TRUE)))
  expect_equal(log_pbvn(1, 0.5, -1), log(pnorm(1) - pnorm(-0.5)))
})

test_that("the multivariate probit's log-likelihood is the orthant probability, exact for two outcomes", {
  B <- as.matrix(fit_m)
  ll <- unname(log_lik(fit_m))
  for (s in c(1, 50)) for (i in c(1, 2, 7)) {
    sa <- 2 * fd$a[i] - 1
    sb <- 2 * fd$b[i] - 1
    want <- ref_log_pbvn(sa * (B[s, 1] + B[s, 2] * fd$x[i]), sb * (B[s, 3] + B[s, 4] * fd$x[i]),
                         sa * sb * B[s, 5])
    expect_equal(ll[s, i], want, tolerance = 1e-9, label = sprintf("draw %d, row %d", s, i))
  }
  # Three outcomes: GHK on a fixed point set, against nested adaptive
  # quadrature, and the session's random numbers untouched.
  set.seed(21)
  before <- .Random.seed
  ll <- unname(log_lik(fit_m3))
  expect_identical(.Random.seed, before)
  expect_identical(unname(log_lik(fit_m3)), ll)
  B <- as.matrix(fit_m3)
  ref3 <- function(u, R) {
    inner <- function(z1) vapply(z1, function(z) {
      m <- R[2:3, 1] * z
      C <- R[2:3, 2:3] - tcrossprod(R[2:3, 1])
      s <- sqrt(diag(C))
      f <- function(z2) dnorm(z2) * pnorm(((u[3] - m[2]) / s[2] - C[1, 2] / prod(s) * z2) /
                                            sqrt(1 - (C[1, 2] / prod(s))^2))
      integrate(f, -Inf, (u[2] - m[1]) / s[1], rel.tol = 1e-10)$value
    }, 0) * dnorm(z1)
    log(integrate(inner, -Inf, u[1], rel.tol = 1e-9)$value)
  }
  for (s in c(3, 20)) for (i in c(1, 5)) {
    sg <- 2 * c(fd$a[i], fd$b[i], fd$c[i]) - 1
    u <- sg * c(B[s, 1] + B[s, 2] * fd$x[i], B[s, 3] + B[s, 4] * fd$x[i], B[s, 5] + B[s, 6] * fd$x[i])
    R <- diag(3)
    R[1, 2] <- R[2, 1] <- B[s, "rho[a,b]"]
    R[1, 3] <- R[3, 1] <- B[s, "rho[a,c]"]
    R[2, 3] <- R[3, 2] <- B[s, "rho[b,c]"]
    expect_equal(ll[s, i], ref3(u, R * tcrossprod(sg)), tolerance = 0.005,
                 label = sprintf("draw %d, row %d", s, i))
  }
})

test_that("loo() of a fit is loo's on the log-likelihood matrix computed by hand", {
  skip_if_not_installed("loo")
  eta <- eta_by_hand(fit_p2, design_by_hand(fd))
  y <- rep(fd$y, each = nrow(eta))
  ll <- matrix(y * pnorm(eta, log.p = TRUE) + (1 - y) * pnorm(-eta, log.p = TRUE), nrow(eta))
  arr <- array(ll, c(50, 2, 60))
  # 100 draws of 60 rows: loo's Pareto-k warning is expected and beside the point.
  want <- suppressWarnings(loo::loo(arr, r_eff = loo::relative_eff(exp(arr))))
  got <- suppressWarnings(loo::loo(fit_p2))
  expect_equal(got$estimates, want$estimates)
  expect_equal(got$pointwise, want$pointwise)
  expect_equal(loo::waic(fit_p2)$estimates, loo::waic(ll)$estimates)
})

test_that("ame() gives average marginal effects of the draws, derivatives and discrete changes", {
  nd <- fd[1:20, ]
  eta <- eta_by_hand(fit_p, design_by_hand(nd), log(nd$t))
  B <- as.matrix(fit_p)
  got <- ame(fit_p, newdata = nd, summary = FALSE)
  expect_identical(colnames(got), c("x", "g: b - a", "g: c - a"))
  expect_equal(got[, "x"], rowMeans(dnorm(eta)) * B[, "x"], tolerance = 1e-6)
  at <- function(level) {
    g <- factor(rep(level, 20), levels = c("a", "b", "c"))
    pnorm(eta_by_hand(fit_p, design_by_hand(data.frame(x = nd$x, g = g)), log(nd$t)))
  }
  expect_equal(got[, "g: c - a"], rowMeans(at("c") - at("a")))
  s <- ame(fit_p, newdata = nd, probs = 0.5)
  expect_identical(names(s), c("variable", "contrast", "mean", "sd", "q50"))
  expect_equal(s$mean, colMeans(got), ignore_attr = TRUE)
  # The fit's own rows (rebuilt from its call) with its frequency weights.
  w <- fit_p
  w$data$weights <- rep(1:3, 20)
  eta <- eta_by_hand(fit_p, design_by_hand(fd), log(fd$t))
  expect_equal(ame(w, "x", summary = FALSE)[, 1],
               as.vector(dnorm(eta) %*% rep(1:3, 20)) / 120 * B[, "x"], tolerance = 1e-6)
  # Ordinal: the derivative of each category's probability.
  eta <- eta_by_hand(fit_o, design_by_hand(nd))
  dr <- as.matrix(fit_o)
  cuts <- cbind(-Inf, 0, dr[, "mid|hi"], dr[, "hi|top"], Inf)
  got <- ame(fit_o, "x", newdata = nd, summary = FALSE)
  expect_identical(colnames(got), paste0("x [", c("lo", "mid", "hi", "top"), "]"))
  for (k in 1:4)
    expect_equal(got[, k], rowMeans((dnorm(cuts[, k] - eta) - dnorm(cuts[, k + 1] - eta))) * dr[, "x"],
                 tolerance = 1e-6, label = paste("category", k))
  # A number the formula makes a factor changes level by level.
  fd$k <- rep(1:3, 20)
  fk <- wrap_fit("probit", y ~ x + factor(k), fd, n = 30)
  got <- ame(fk, "k", newdata = fd[1:10, ], summary = FALSE)
  expect_identical(colnames(got), c("k: 2 - 1", "k: 3 - 1"))
  B <- as.matrix(fk)
  expect_equal(got[, "k: 3 - 1"],
               rowMeans(pnorm(B[, 1] + B[, 2] %o% fd$x[1:10] + B[, 4]) -
                          pnorm(B[, 1] + B[, 2] %o% fd$x[1:10])), ignore_attr = TRUE)
  err <- fit_error(ame(fit_p, "z"))
  expect_identical(conditionMessage(err),
                   "`variables` has `z`, not a variable of the model; its variables are `x`, `g`")
})

test_that("update() continues from the fit with its own call, or refits", {
  fake_chain <- function(formula, data, n, burn = 0, thin = 1, x0 = NULL, ...)
    list(call = match.call(), n = n, burn = burn, x0 = x0, rows = nrow(data))
  fit <- fit_p
  fit$call[[1]] <- as.name("fake_chain")
  res <- update(fit, n = 30)
  expect_identical(res$x0, fit)
  expect_identical(c(res$n, res$burn, res$rows), c(30, 0, 60))
  expect_identical(res$call$x0, as.name("fit"))
  expect_identical(deparse1(update(fit, n = 30, thin = 2, evaluate = FALSE)), paste0(
    "fake_chain(formula = y ~ x + g + offset(log(t)), data = fd, n = 30, burn = 0, thin = 2, ",
    "x0 = fit)"))
  fresh <- update(fit, formula. = . ~ . - g, n = 10)
  expect_null(fresh$x0)
  expect_identical(fresh$burn, 20)
  expect_identical(deparse1(fresh$call$formula), "y ~ x + offset(log(t))")
  msgs <- list(
    list(quote(update(fit, data = fd[1:10, ], n = 5)), paste0(
      "update() with continue = TRUE continues the chains of the same model: it cannot change ",
      "`data`; use continue = FALSE to refit")),
    list(quote(update(fit)), "`n` must be given: the number of iterations to continue by"),
    list(quote(update(fit, . ~ . + t)),
         "give a new formula as `formula.` (with continue = FALSE), not as `n`"))
  for (m in msgs) expect_identical(conditionMessage(fit_error(eval(m[[1]]))), m[[2]])
})

test_that("update() of a model chain's fit continues its chains exactly", {
  set.seed(1)
  probe <- probit_chain(y ~ x, fd, n = 2, progress = FALSE)
  skip_if_not(inherits(probe, "quorb_fit"), "the model chains return bare draws here")
  runs <- list(
    list(f = probit_chain, formula = y ~ x + g),
    list(f = tobit_chain, formula = yc ~ x + g),
    list(f = oprobit_chain, formula = yo ~ x + g),
    list(f = mvprobit_chain, formula = cbind(a, b) ~ x))
  for (r in runs) {
    set.seed(31)
    long <- r$f(r$formula, fd, n = 30, burn = 5, progress = FALSE)
    set.seed(31)
    first <- r$f(r$formula, fd, n = 18, burn = 5, progress = FALSE)
    second <- update(first, n = 12)
    expect_identical(rbind(first$draws, second$draws), long$draws, label = long$model)
  }
})
