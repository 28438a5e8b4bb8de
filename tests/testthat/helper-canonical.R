# Plain-R references for rmvn_canonical(): the draws, in the documented
# order, from R's chol() and backsolve().

# n draws from N(solve(P, b), solve(P)) with the dense factor U = chol(P):
# draw k is mean + backsolve(U, z_k), z_k = rnorm(p).
ref_canonical <- function(P, b, n = 1) {
  U <- chol(P)
  mu <- backsolve(U, backsolve(U, b, transpose = TRUE))
  x <- lapply(seq_len(n), function(k) mu + backsolve(U, rnorm(length(b))))
  if (n == 1) x[[1]] else do.call(rbind, x)
}

# The same for a sparse P under the fill-reducing permutation `perm`
# (1-based, P[perm, perm] = U'U): draw k is mean + w with w[perm] =
# backsolve(U, z_k).
ref_canonical_perm <- function(P, b, perm, n = 1) {
  U <- chol(P[perm, perm])
  mu <- solve(P, b)
  x <- lapply(seq_len(n), function(k) {
    w <- numeric(length(b))
    w[perm] <- backsolve(U, rnorm(length(b)))
    mu + w
  })
  if (n == 1) x[[1]] else do.call(rbind, x)
}

# The 1-based fill-reducing permutation of the compiled sparse factor of P
# (P[perm, perm] = L L').
factor_perm <- function(P) {
  f <- canonical_factor(P)
  .Call(QUORB:::QUORB_sparse_factor_parts, f$ptr)$perm + 1L
}
