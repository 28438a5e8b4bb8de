# The chain written out as a plain R loop over rcpptno(): the sweeps that
# tmvn_chain() must reproduce draw for draw.
loop_chain <- function(n, x0, Q, mu, lower, upper, thin = 1, burn = 0) {
  x <- x0
  out <- matrix(NA_real_, n, length(x0))
  for (s in seq_len(burn + n * thin)) {
    x <- rcpptno(Q, x, mu, 1 / diag(Q), 1 / sqrt(diag(Q)), lower, upper)
    if (s > burn && (s - burn) %% thin == 0) out[(s - burn) / thin, ] <- x
  }
  out
}

# A 4-d fixture whose box sends the sampler through all its cases: an interval
# around the mean, one-sided above, mirrored below and a finite two-sided one.
chain_fixture <- function() {
  Q <- matrix(c( 2.0, -0.7,  0.2,  0.0,
                -0.7,  1.5, -0.4,  0.3,
                 0.2, -0.4,  1.0, -0.2,
                 0.0,  0.3, -0.2,  0.8), 4)
  list(Q = Q, mu = c(0.5, -0.2, 1, 0), lower = c(-1, 1, -Inf, 0.5),
       upper = c(1, Inf, 0, 2.5), x0 = c(0, 1.5, -0.5, 1))
}
