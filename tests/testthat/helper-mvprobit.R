# A plain-R transcription of mvprobit_chain()'s iteration, written from the
# help page's full conditionals: the sweep of helper-tnorm.R for the
# utilities, the expansion move, the coefficients and Bartlett's
# decomposition for the covariance (overrelaxed when relax != 0), drawing
# with rgamma, runif, rnorm and rchisq in the documented order.
#
# y: q x N outcomes, X: N x K covariates, eq: outcome of each coefficient.
# Returns the kept identified draws and the final state (beta, Sigma, C, W).
ref_mvprobit <- function(y, X, eq, prior, x0, n, thin = 1, burn = 0, expand = TRUE,
                         relax = 0, draw1 = ref_rrtn1) {
  q <- nrow(y); N <- ncol(y); K <- ncol(X)
  A <- prior$precision; m <- prior$mean; nu <- prior$nu; V <- prior$scale
  size <- tabulate(eq, q)
  Ab <- drop(A %*% m)
  G <- crossprod(X)
  lower <- ifelse(y == 1, 0, -Inf)
  upper <- ifelse(y == 1, Inf, 0)
  pairs <- which(upper.tri(diag(q)), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  beta <- x0[seq_len(K)]
  Sigma <- diag(q)
  Sigma[pairs] <- Sigma[pairs[, 2:1, drop = FALSE]] <- x0[-seq_len(K)]
  C <- chol2inv(chol(Sigma))
  W <- matrix(0, q, N)
  means <- function(beta) {
    M <- matrix(0, q, N)
    for (k in seq_len(K)) M[eq[k], ] <- M[eq[k], ] + X[, k] * beta[k]
    M
  }
  iterate <- function() {
    M <- means(beta)
    for (i in seq_len(N))
      W[, i] <<- ref_sweep(C, W[, i], M[, i], 1 / diag(C), 1 / sqrt(diag(C)), lower[, i],
                           upper[, i], p = q, draw1 = draw1)
    if (expand) for (r in seq_len(q)) {
      if (!(nu > size[r])) next
      own <- eq == r
      a <- 0.5 * sum(beta[own] * (A[own, own, drop = FALSE] %*% beta[own]))
      e <- sum(beta[own] * (Ab[own] - A[own, !own, drop = FALSE] %*% beta[!own]))
      c <- sum(V[r, -r] * C[r, -r])
      b <- 0.5 * V[r, r] * C[r, r]
      u <- rgamma(1, 0.5 * (nu - size[r]), rate = b)
      gain <- (-a / u + e / sqrt(u) - c * sqrt(u)) - (-a + e - c)
      if (!(log(runif(1)) < gain)) next
      d <- 1 / sqrt(u)
      W[r, ] <<- W[r, ] * d
      beta[own] <<- beta[own] * d
      Sigma[r, ] <<- Sigma[r, ] * d
      Sigma[, r] <<- Sigma[, r] * d
      C[r, ] <<- C[r, ] / d
      C[, r] <<- C[, r] / d
    }
    P <- A + C[eq, eq] * G
    b <- Ab + rowSums(t(X) * (C %*% W)[eq, , drop = FALSE])
    R <- chol(P)
    m <- forwardsolve(t(R), b)
    keep <- sqrt(1 - relax^2)
    beta <<- if (relax == 0) backsolve(R, m + rnorm(K)) else {
      v <- R %*% beta
      backsolve(R, vapply(seq_len(K), function(k) m[k] + relax * (v[k] - m[k]) + keep * rnorm(1), 0))
    }
    E <- W - means(beta)
    U <- chol(V + tcrossprod(E))
    Z <- matrix(0, q, q)
    # Overrelaxed: the current Sigma's Bartlett factor under the new scale.
    if (relax != 0) Z0 <- t(chol(U %*% C %*% t(U)))
    for (j in seq_len(q)) {
      df <- nu + N - j + 1
      Z[j, j] <- if (relax == 0) sqrt(rchisq(1, df)) else {
        g <- qnorm(pchisq(Z0[j, j]^2, df, log.p = TRUE), log.p = TRUE)
        sqrt(qchisq(pnorm(relax * g + keep * rnorm(1), log.p = TRUE), df, log.p = TRUE))
      }
      for (i in seq_len(q - j) + j)
        Z[i, j] <- if (relax == 0) rnorm(1) else relax * Z0[i, j] + keep * rnorm(1)
    }
    C <<- tcrossprod(backsolve(U, Z))
    Sigma <<- crossprod(forwardsolve(Z, U))
  }
  report <- function() {
    sds <- sqrt(diag(Sigma))
    c(beta / sds[eq], Sigma[pairs] / (sds[pairs[, 1]] * sds[pairs[, 2]]))
  }
  for (s in seq_len(burn)) iterate()
  out <- matrix(NA_real_, n, K + nrow(pairs))
  for (k in seq_len(n)) {
    for (t in seq_len(thin)) iterate()
    out[k, ] <- report()
  }
  list(draws = out, state = c(beta, Sigma, C, W))
}

# A small choice data set: q outcomes of N observations, outcome 1 with an
# extra covariate.
mvprobit_fixture <- function(N = 25, seed = 4) {
  set.seed(seed)
  x <- round(rnorm(N), 2)
  w <- cbind(0.3 + 0.8 * x, -0.4, 0.2) + matrix(rnorm(3 * N), N) %*% chol(
    matrix(c(1, 0.5, 0.2, 0.5, 1, 0.3, 0.2, 0.3, 1), 3))
  y <- (w > 0) + 0
  list(data = data.frame(a = y[, 1], b = y[, 2], c = y[, 3], x = x),
       y = t(y), X = cbind(1, x, 1, 1), eq = c(1, 1, 2, 3),
       prior = list(mean = c(0.1, -0.2, 0, 0.3),
                    precision = matrix(c(0.5, 0.1, 0, 0, 0.1, 0.4, 0.05, 0, 0, 0.05, 0.3, 0,
                                         0, 0, 0, 0.2), 4),
                    nu = 6, scale = matrix(c(6, 1, 0.5, 1, 5, 0, 0.5, 0, 4), 3)))
}
