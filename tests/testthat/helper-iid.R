# Plain-R references for tmvn_chain(method = "iid"), tmvn_prob() and dtmvn().

# log P(a <= Z <= b) for the standard normal, each tail from its own side, as
# the sampler computes it (intervals that are not narrow).
log_mass_r <- function(a, b) {
  if (b <= 0 || (a < 0 && -a > b)) {
    t <- a
    a <- -b
    b <- -t
  }
  if (a > 0) {
    la <- pnorm(a, lower.tail = FALSE, log.p = TRUE)
    if (b == Inf) return(la)
    return(la + log1p(-exp(pnorm(b, lower.tail = FALSE, log.p = TRUE) - la)))
  }
  if (b == Inf) return(pnorm(a, lower.tail = FALSE, log.p = TRUE))
  log1p(-(pnorm(a) + pnorm(b, lower.tail = FALSE)))
}

# The accept-reject loop of the i.i.d. sampler written out in R, from the
# tilting `tl` (as the set-up returns it): per proposal, coordinate k in
# turn from rtnorm(1, mu_k, 1, ...) on the interval the earlier ones leave
# it, then one uniform; accepted when log(u) <= psi(Z) - psi*. `burn`
# accepted draws first, then every thin-th.
iid_loop <- function(n, tl, mean, lower, upper, D = NULL, thin = 1, burn = 0) {
  p <- length(mean)
  d <- diag(tl$factor)
  Lt <- t(tl$factor) / d
  lt <- tl$lower / d
  ut <- tl$upper / d
  mu <- tl$tilt
  one <- function() {
    repeat {
      z <- numeric(p)
      y <- numeric(p)
      psi <- sum(mu^2) / 2
      for (k in seq_len(p)) {
        j <- seq_len(k - 1)
        c <- sum(Lt[k, j] * z[j])
        lo <- lt[k] - c
        hi <- ut[k] - c
        z[k] <- rtnorm(1, mu[k], 1, lo, hi)
        psi <- psi + log_mass_r(lo - mu[k], hi - mu[k]) - mu[k] * z[k]
        y[k] <- c + z[k]
      }
      if (!(log(runif(1)) <= psi - tl$psi)) next
      w <- numeric(p)
      w[tl$perm] <- pmin(pmax(d * y, tl$lower), tl$upper)
      if (is.null(D)) return(pmin(pmax(mean + w, lower), upper))
      x <- mean + drop(solve(D) %*% w)
      v <- drop(D %*% x)
      if (all(v >= lower & v <= upper)) return(x)
    }
  }
  for (b in seq_len(burn)) one()
  out <- matrix(NA_real_, n, p)
  for (i in seq_len(n)) {
    for (r in seq_len(thin)) x <- one()
    out[i, ] <- x
  }
  out
}

# log P(a1 <= X1 <= b1, a2 <= X2 <= b2) for a standard bivariate normal with
# correlation rho, by integrating over x1.
bvn_log_prob <- function(a, b, rho) {
  s <- sqrt(1 - rho^2)
  f <- function(x) dnorm(x) * (pnorm((b[2] - rho * x) / s) - pnorm((a[2] - rho * x) / s))
  log(integrate(f, a[1], b[1], rel.tol = 1e-12, abs.tol = 0)$value)
}

# For X1, X2 standard bivariate normal with correlation rho truncated to the
# box [a, b]: E[X1] and P(X1 <= t) by integrating over x1.
bvn_moments <- function(a, b, rho, t) {
  s <- sqrt(1 - rho^2)
  w <- function(x) dnorm(x) * (pnorm((b[2] - rho * x) / s) - pnorm((a[2] - rho * x) / s))
  P <- integrate(w, a[1], b[1], rel.tol = 1e-12, abs.tol = 0)$value
  m <- integrate(function(x) x * w(x), a[1], b[1], rel.tol = 1e-12, abs.tol = 0)$value / P
  cdf <- vapply(t, function(ti) integrate(w, a[1], ti, rel.tol = 1e-12, abs.tol = 0)$value / P,
                numeric(1))
  list(mean = m, cdf = cdf)
}

# The equicorrelated normal (correlation rho >= 0) as X_i = sqrt(rho) W +
# sqrt(1 - rho) E_i: given W, the coordinates are independent, so orthant
# probabilities and moments are integrals over W alone.
# log P(X_i >= a for all i) for p coordinates:
#   log of the integral of phi(w) prod_i Phi((sqrt(rho) w - a) / sqrt(1 - rho)).
eq_log_orthant <- function(p, rho, a) {
  g <- function(w) dnorm(w, log = TRUE) + p * pnorm((sqrt(rho) * w - a) / sqrt(1 - rho),
                                                     log.p = TRUE)
  top <- optimize(g, c(-60, 60), maximum = TRUE)
  v <- integrate(function(w) exp(g(w) - top$objective), top$maximum - 40, top$maximum + 40,
                 rel.tol = 1e-12, subdivisions = 1000L)$value
  log(v) + top$objective
}

# E[X_1] and P(X_1 <= t) given X_i >= a for all i (same target).
eq_moments <- function(p, rho, a, t) {
  s <- sqrt(1 - rho)
  lg <- function(w) dnorm(w, log = TRUE) + (p - 1) * pnorm((sqrt(rho) * w - a) / s, log.p = TRUE)
  top <- optimize(function(w) lg(w) + pnorm((sqrt(rho) * w - a) / s, log.p = TRUE),
                  c(-60, 60), maximum = TRUE)
  int <- function(f) integrate(function(w) f(w) * exp(lg(w) - top$objective),
                               top$maximum - 40, top$maximum + 40, rel.tol = 1e-12,
                               subdivisions = 1000L)$value
  m <- function(w) sqrt(rho) * w
  P <- int(function(w) pnorm((m(w) - a) / s))
  # E[X 1{X > a}] for X ~ N(m, s^2) is m Phi((m - a) / s) + s phi((a - m) / s).
  mean <- int(function(w) m(w) * pnorm((m(w) - a) / s) + s * dnorm((a - m(w)) / s)) / P
  cdf <- vapply(t, function(ti)
    int(function(w) pmax(0, pnorm((ti - m(w)) / s) - pnorm((a - m(w)) / s))) / P, numeric(1))
  list(mean = mean, cdf = cdf)
}
