# A plain-R transcription of the overrelaxed sweeps of
# tmvn_chain(method = "overrelaxed"): the conditional mean summed as the
# sparse sweep sums it (the entries right of the diagonal, then those left
# of it), Adler's move with the ziggurat's normal (helper-fast.R), refused
# outside the box; a fresh draw of the fast method near a bound.
ref_overrelaxed <- function(n, x0, Q, mean, lower, upper, alpha = -0.9, thin = 1, burn = 0,
                            within = 1) {
  Q <- as.matrix(Q)
  p <- length(x0)
  keep <- sqrt((1 - alpha) * (1 + alpha))
  mult <- 1 / diag(Q)
  sd <- 1 / sqrt(diag(Q))
  x <- x0
  d <- x - mean
  out <- matrix(NA_real_, n, p)
  refused <- fresh <- 0
  sweep <- function() {
    for (j in seq_len(p)) {
      s <- 0
      for (k in c(if (j < p) (j + 1):p, if (j > 1) 1:(j - 1))) if (Q[j, k] != 0) s <- s + Q[j, k] * d[k]
      mu <- mean[j] - s * mult[j]
      if (!(mu - within * sd[j] >= lower[j] && mu + within * sd[j] <= upper[j])) {
        x[j] <<- ref_fast1(mu, sd[j], lower[j], upper[j])
        d[j] <<- x[j] - mean[j]
        fresh <<- fresh + 1
        next
      }
      y <- (mu + alpha * (x[j] - mu)) + keep * (sd[j] * fast_std_normal())
      if (lower[j] <= y && y <= upper[j]) {
        x[j] <<- y
        d[j] <<- y - mean[j]
      } else refused <<- refused + 1
    }
  }
  for (s in seq_len(burn)) sweep()
  for (k in seq_len(n)) {
    for (t in seq_len(thin)) sweep()
    out[k, ] <- x
  }
  attr(out, "refused") <- refused
  attr(out, "fresh") <- fresh
  out
}
