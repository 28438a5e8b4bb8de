# The multivariate probit sampler of the vignette (inst/models/mvprobit.R),
# against a plain-R transcription of the same iterations written from the
# model's formulas: explicit block-diagonal designs X_i, dense sums of
# X_i' C X_i and X_i' C w_i, the sweep of helper-tnm.R.

model_env <- function() {
  env <- new.env()
  sys.source(system.file("models", "mvprobit.R", package = "QUORB"), envir = env)
  env
}

# q x K design of observation i: row r holds row i of X[[r]] in the columns
# of outcome r's coefficients.
design_i <- function(X, i) {
  k <- vapply(X, ncol, 1L)
  D <- matrix(0, length(X), sum(k))
  at <- 0
  for (r in seq_along(X)) {
    D[r, at + seq_len(k[r])] <- X[[r]][i, ]
    at <- at + k[r]
  }
  D
}

ref_mvprobit <- function(y, X, R, prior, fix_sigma = FALSE, sigma0 = diag(ncol(y))) {
  n <- nrow(y); q <- ncol(y); K <- sum(vapply(X, ncol, 1L))
  Xi <- lapply(seq_len(n), function(i) design_i(X, i))
  mean_of <- function(beta) matrix(vapply(Xi, function(D) drop(D %*% beta), numeric(q)), q, n)
  beta <- rep(0, K)
  sigma <- sigma0
  C <- solve(sigma)
  W <- matrix(0, q, n)
  lower <- ifelse(t(y) == 1, 0, -Inf)
  upper <- ifelse(t(y) == 1, Inf, 0)
  out_beta <- matrix(NA_real_, R, K)
  out_sigma <- matrix(NA_real_, R, q * q)
  for (s in seq_len(R)) {
    W <- ref_sweep_cols(C, W, mean_of(beta), 1 / diag(C), 1 / sqrt(diag(C)), lower, upper)
    P <- prior$A
    b <- prior$A %*% prior$betabar
    for (i in seq_len(n)) {
      P <- P + t(Xi[[i]]) %*% C %*% Xi[[i]]
      b <- b + t(Xi[[i]]) %*% C %*% W[, i]
    }
    cov <- solve(P)
    cov <- (cov + t(cov)) / 2
    beta <- drop(cov %*% b + t(chol(cov)) %*% rnorm(K))
    if (!fix_sigma) {
      e <- W - mean_of(beta)
      C <- rWishart(1, prior$nu + n, solve(prior$V + e %*% t(e)))[, , 1]
      sigma <- solve(C)
    }
    out_beta[s, ] <- beta
    out_sigma[s, ] <- sigma
  }
  list(beta = out_beta, sigma = out_sigma, w = W)
}

test_that("mvprobit_gibbs() gives the draws and the random-number state of the plain-R iterations", {
  env <- model_env()
  set.seed(11)
  n <- 15
  X <- list(cbind(1, rnorm(n)), matrix(runif(n), n, 1), cbind(1, rnorm(n), rbinom(n, 1, 0.5)))
  y <- cbind(rbinom(n, 1, 0.5), rbinom(n, 1, 0.3), rbinom(n, 1, 0.6))
  K <- 6
  prior <- list(betabar = seq(-0.5, 0.5, length.out = K), A = diag(c(0.5, 1, 2, 0.5, 1, 1)),
                nu = 6, V = diag(c(5, 6, 7)))
  cases <- list(
    list(label = "3 outcomes, Sigma drawn", y = y, X = X, fix = FALSE),
    list(label = "3 outcomes, Sigma fixed", y = y, X = X, fix = TRUE),
    list(label = "3 outcomes, Sigma fixed at a correlated start", y = y, X = X, fix = TRUE,
         sigma0 = matrix(c(1, 0.6, -0.2, 0.6, 2, 0.3, -0.2, 0.3, 0.5), 3)),
    list(label = "binary", y = y[, 1, drop = FALSE], X = X[3], fix = TRUE))
  for (cs in cases) {
    q <- ncol(cs$y)
    K <- sum(vapply(cs$X, ncol, 1L))
    pr <- list(betabar = prior$betabar[seq_len(K)], A = prior$A[seq_len(K), seq_len(K)],
               nu = q + 3, V = diag(q + 3, q))
    sigma0 <- if (is.null(cs$sigma0)) diag(q) else cs$sigma0
    set.seed(5)
    got <- env$mvprobit_gibbs(cs$y, cs$X, R = 4, prior = pr, start = list(sigma = sigma0),
                              fix_sigma = cs$fix)
    seed_got <- .Random.seed
    set.seed(5)
    want <- ref_mvprobit(cs$y, cs$X, R = 4, prior = pr, fix_sigma = cs$fix, sigma0 = sigma0)
    expect_identical(seed_got, .Random.seed, label = cs$label)
    expect_equal(unname(got$beta), want$beta, tolerance = 1e-9, label = cs$label)
    expect_equal(unname(got$sigma), want$sigma, tolerance = 1e-9, label = cs$label)
    expect_equal(got$w, want$w, tolerance = 1e-9, label = cs$label)
    expect_true(all((got$w > 0) == (t(cs$y) == 1)), label = cs$label)
  }
})

test_that("mvprobit_gibbs() thins, names its columns and uses one design for every outcome", {
  env <- model_env()
  set.seed(3)
  n <- 10
  Xs <- cbind(a = 1, b = rnorm(n))
  y <- cbind(u = rbinom(n, 1, 0.5), v = rbinom(n, 1, 0.5))
  set.seed(8)
  every <- env$mvprobit_gibbs(y, Xs, R = 6)
  set.seed(8)
  thinned <- env$mvprobit_gibbs(y, list(Xs, Xs), R = 6, keep = 3)
  expect_identical(unname(thinned$beta), unname(every$beta[c(3, 6), ]))
  expect_identical(thinned$sigma, every$sigma[c(3, 6), ])
  expect_identical(colnames(every$beta), c("u:a", "u:b", "v:a", "v:b"))
  expect_identical(colnames(every$sigma), c("sigma[1,1]", "sigma[2,1]", "sigma[1,2]", "sigma[2,2]"))
})

test_that("mvprobit_identified() scales by the error sds and gives the correlations", {
  env <- model_env()
  S1 <- matrix(c(4, 1, 0.5, 1, 1, -0.3, 0.5, -0.3, 9), 3)
  S2 <- diag(c(1, 4, 0.25))
  sigma <- rbind(as.vector(S1), as.vector(S2))
  beta <- rbind(c(2, 4, 1, 3), c(1, 1, 1, 1))
  k <- c(2, 1, 1)
  got <- env$mvprobit_identified(beta, sigma, k)
  for (d in 1:2) {
    S <- matrix(sigma[d, ], 3)
    Rm <- cov2cor(S)
    want <- c(beta[d, ] / sqrt(diag(S))[c(1, 1, 2, 3)], Rm[1, 2], Rm[1, 3], Rm[2, 3])
    expect_equal(unname(got[d, ]), want)
  }
  expect_identical(colnames(got)[5:7], c("rho[1,2]", "rho[1,3]", "rho[2,3]"))
})

test_that("mvprobit_gibbs() refuses outcomes and designs that do not fit", {
  env <- model_env()
  y <- cbind(c(0, 1, 1), c(1, 0, 1))
  cases <- list(
    list(y = cbind(c(0, 2, 1)), X = matrix(1, 3, 1), msg = "`y` must hold only 0 and 1"),
    list(y = y, X = list(matrix(1, 3, 1)), msg = "`X` must hold one design matrix per column of `y`"),
    list(y = y, X = list(matrix(1, 3, 1), matrix(1, 2, 1)),
         msg = "every design in `X` must have 3 rows"))
  for (cs in cases)
    expect_error(env$mvprobit_gibbs(cs$y, cs$X, R = 1), cs$msg, fixed = TRUE, class = "simpleError")
})
