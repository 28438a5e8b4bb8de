# Plain-R transcriptions of the per-column Gaussian draw. The precision of
# column i is s * diag(d_i) + A with s = s1 * s2 formed once; only its diagonal
# and upper triangle count, so the references mirror the upper triangle first.

ng_precision <- function(amat, s, d) {
  P <- s * diag(d, length(d)) + amat
  P[lower.tri(P)] <- t(P)[lower.tri(P)]
  P
}

# chol() factorises the upper triangle and chol2inv() inverts from the factor
# and mirrors, the same LAPACK steps the kernel takes.
ng_sigma <- function(amat, s, d) chol2inv(chol(ng_precision(amat, s, d)))

ref_ng <- function(amat, s1, s2, dcols, bcols, zcols) {
  n <- nrow(dcols)
  s <- s1 * s2
  out <- matrix(0, n, ncol(dcols))
  for (i in seq_len(ncol(dcols))) {
    Sigma <- ng_sigma(amat, s, dcols[, i])
    L <- t(chol(Sigma))
    out[, i] <- Sigma %*% bcols[, i] + L %*% zcols[, i]
  }
  out
}

# The means Sigma_i b_i alone, the product accumulated column by column.
ref_ng_mean <- function(amat, s1, s2, dcols, bcols) {
  n <- nrow(dcols)
  s <- s1 * s2
  out <- matrix(0, n, ncol(dcols))
  for (i in seq_len(ncol(dcols))) {
    Sigma <- ng_sigma(amat, s, dcols[, i])
    mu <- numeric(n)
    for (k in seq_len(n)) mu <- mu + Sigma[, k] * bcols[k, i]
    out[, i] <- mu
  }
  out
}

# A well-conditioned random problem of n rows and m columns.
ng_problem <- function(n, m, extra = 0) {
  list(amat = spd(n), s1 = runif(1, 0.5, 2), s2 = runif(1, 0.5, 2),
       dcols = matrix(runif(n * m, 0, 3), n, m),
       bcols = matrix(rnorm(n * (m + extra)), n, m + extra),
       zcols = matrix(rnorm(n * (m + extra)), n, m + extra))
}

ng_call <- function(args) do.call(rcppng, args)
