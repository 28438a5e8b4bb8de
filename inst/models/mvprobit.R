# A Gibbs sampler for the multivariate probit model, built from QUORB's
# kernels. The vignette ("QUORB"), the comparison with other samplers
# (scripts/compare-probit.R) and the package's tests all source this one file:
#
#   source(system.file("models", "mvprobit.R", package = "QUORB"))
#
# It is the teaching example of how to build a sampler from the kernels; the
# same model as QUORB ships it, compiled from end to end and mixing faster,
# is mvprobit_chain().
#
# Model, for observations i = 1..n and outcomes r = 1..q:
#   w_i = X_i beta + e_i,  e_i ~ N(0, Sigma),  y_ir = 1 if w_ir > 0, else 0,
#   beta ~ N(betabar, A^-1),  Sigma ~ IW(nu, V)  (or Sigma held fixed),
# where X_i (q x K) is block diagonal: row r holds the covariates of outcome r
# (row i of X[[r]]) in the columns of that outcome's coefficients.
#
# One iteration, in this order (the order of the random draws is fixed):
#   1. w | beta, Sigma, y  one Gibbs sweep over every w_i (rcpptnm), each
#      coordinate truncated to (0, Inf) or (-Inf, 0] by its y_ir;
#   2. beta | w, Sigma     normal with precision A + sum X_i' C X_i and linear
#      term A betabar + sum X_i' C w_i, C = Sigma^-1: the sums from
#      rcppcomdel(), the draw from rcppng() with deviates rnorm(K);
#   3. Sigma | w, beta     C ~ Wishart(nu + n, (V + S)^-1), S the sum of the
#      residual cross-products, drawn with rWishart(1, ...); skipped when
#      Sigma is held fixed.
#
# rcppcomdel() sums D_i C* v_i and D_i C* D_i for diagonal D_i. A block
# diagonal design fits that form exactly: with x_i the K covariates of
# observation i stacked outcome by outcome and E the q x K matrix with
# E[r, k] = 1 when coefficient k belongs to outcome r, X_i = E diag(x_i), so
#   X_i' C X_i = diag(x_i) (E' C E) diag(x_i),
#   X_i' C w_i = diag(x_i) (E' C E) v_i   for any v_i with E v_i = w_i;
# v_i carries w_ir at the first coefficient of outcome r and zeros elsewhere.

# y: n x q matrix of 0/1 outcomes (a vector when q = 1). X: list of q design
# matrices with n rows each, or one matrix used for every outcome. R: number
# of iterations; every `keep`-th is stored. prior: list(betabar, A, nu, V),
# defaults 0, 0.01 I, q + 2, nu I. start: list(beta, sigma, w), defaults 0,
# I, 0. fix_sigma: keep Sigma at start$sigma (the binary probit has Sigma = 1).
# Returns list(beta = draws x K, sigma = draws x q^2 (column-major Sigma),
# w = the last q x n latent utilities, seconds = elapsed time of the loop).
mvprobit_gibbs <- function(y, X, R, prior = list(), start = list(), keep = 1,
                           fix_sigma = FALSE) {
  y <- as.matrix(y)
  n <- nrow(y)
  q <- ncol(y)
  if (!all(y %in% c(0, 1))) stop("`y` must hold only 0 and 1")
  if (is.matrix(X)) X <- rep(list(X), q)
  if (length(X) != q) stop("`X` must hold one design matrix per column of `y`")
  X <- lapply(X, as.matrix)
  if (any(vapply(X, nrow, 1L) != n)) stop("every design in `X` must have ", n, " rows")
  k <- vapply(X, ncol, 1L)
  K <- sum(k)
  eq <- rep(seq_len(q), k)                      # outcome of each coefficient
  first <- cumsum(k) - k + 1                     # its first coefficient
  E <- outer(seq_len(q), eq, "==") * 1           # q x K block indicator
  Xt <- t(do.call(cbind, X))                     # K x n: column i is x_i

  betabar <- rep_len(if (is.null(prior$betabar)) 0 else prior$betabar, K)
  A <- if (is.null(prior$A)) diag(0.01, K) else prior$A
  nu <- if (is.null(prior$nu)) q + 2 else prior$nu
  V <- if (is.null(prior$V)) diag(nu, q) else prior$V
  Abar <- drop(A %*% betabar)

  beta <- rep_len(if (is.null(start$beta)) 0 else start$beta, K)
  sigma <- if (is.null(start$sigma)) diag(q) else start$sigma
  C <- chol2inv(chol(sigma))
  W <- if (is.null(start$w)) matrix(0, q, n) else start$w
  lower <- ifelse(t(y) == 1, 0, -Inf)
  upper <- ifelse(t(y) == 1, Inf, 0)
  zero <- matrix(0, K, 1)
  Vw <- matrix(0, K, n)                          # v_i: w_ir at row first[r]

  # q x n means X_i beta, one outcome at a time.
  means <- function(beta) {
    if (q == 1) return(matrix(X[[1]] %*% beta, 1, n))
    M <- matrix(0, q, n)
    for (r in seq_len(q)) M[r, ] <- X[[r]] %*% beta[eq == r]
    M
  }

  # What depends on C alone, recomputed only when C is redrawn.
  refresh <- function(C) {
    mult <<- 1 / diag(C)
    sdv <<- 1 / sqrt(diag(C))
    CE <<- crossprod(E, C %*% E)
  }
  mult <- sdv <- CE <- NULL
  refresh(C)

  kept <- R %/% keep
  beta_draws <- matrix(NA_real_, kept, K)
  sigma_draws <- matrix(NA_real_, kept, q * q)
  started <- proc.time()[["elapsed"]]
  for (s in seq_len(R)) {
    M <- means(beta)
    W <- rcpptnm(C, W, M, mult, sdv, lower, upper)
    Vw[first, ] <- W
    sums <- rcppcomdel(Vw, Xt, CE)
    beta <- drop(rcppng(A + sums$termd2, 0, 0, zero, Abar + sums$termd1,
                        matrix(rnorm(K), K, 1)))
    if (!fix_sigma) {
      resid <- W - means(beta)
      C <- stats::rWishart(1, nu + n, chol2inv(chol(V + tcrossprod(resid))))[, , 1]
      sigma <- chol2inv(chol(C))
      refresh(C)
    }
    if (s %% keep == 0) {
      beta_draws[s %/% keep, ] <- beta
      sigma_draws[s %/% keep, ] <- sigma
    }
  }
  seconds <- proc.time()[["elapsed"]] - started

  names_x <- lapply(seq_len(q), function(r) {
    cn <- colnames(X[[r]])
    if (is.null(cn)) cn <- paste0("x", seq_len(k[r]))
    cn
  })
  names_y <- if (is.null(colnames(y))) paste0("y", seq_len(q)) else colnames(y)
  colnames(beta_draws) <- if (q == 1) names_x[[1]] else
    paste0(rep(names_y, k), ":", unlist(names_x))
  colnames(sigma_draws) <- paste0("sigma[", rep(seq_len(q), q), ",",
                                  rep(seq_len(q), each = q), "]")
  list(beta = beta_draws, sigma = sigma_draws, w = W, seconds = seconds)
}

# The identified quantities of a draw matrix pair: every coefficient divided
# by the error standard deviation of its outcome, and the error correlations
# above the diagonal. `beta` is draws x K, `sigma` draws x q^2 (column-major),
# `k` the number of coefficients per outcome.
mvprobit_identified <- function(beta, sigma, k) {
  q <- length(k)
  sds <- sqrt(sigma[, (seq_len(q) - 1) * q + seq_len(q), drop = FALSE])
  out <- beta / sds[, rep(seq_len(q), k), drop = FALSE]
  if (q > 1) {
    pairs <- which(upper.tri(diag(q)), arr.ind = TRUE)
    pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
    rho <- sapply(seq_len(nrow(pairs)), function(m) {
      r <- pairs[m, 1]; c <- pairs[m, 2]
      sigma[, (c - 1) * q + r] / (sds[, r] * sds[, c])
    })
    rho <- matrix(rho, nrow(beta))
    colnames(rho) <- paste0("rho[", pairs[, 1], ",", pairs[, 2], "]")
    out <- cbind(out, rho)
  }
  out
}
