# Plain-R references for the HMC chain of tmvn_chain(method = "hmc").

# The exact HMC chain written out in R, from the dense covariance: each
# iteration draws its time's uniform and then p normals, follows the ellipse
# x(t) = mu + a cos t + b sin t and reflects b off the first wall met, found
# here by solving r cos(t - phi) = h with acos for every wall.
hmc_loop <- function(n, x0, Q, mu, lower, upper, D = NULL, thin = 1, burn = 0,
                     time = pi / 2, jitter = 0.2) {
  p <- length(x0)
  R <- chol(Q)
  Sigma <- chol2inv(R)
  Dm <- if (is.null(D)) diag(p) else D
  S <- Sigma %*% t(Dm)
  G <- Dm %*% S
  off <- drop(Dm %*% mu)
  x <- x0
  out <- matrix(NA_real_, n, p)
  bounces <- 0
  # The first time in (0, rem] at which A cos t + B sin t falls through h,
  # or Inf; `just` marks the wall the point sits on after a bounce.
  exit_time <- function(A, B, h, just) {
    r <- sqrt(A^2 + B^2)
    if (!is.finite(h) || h <= -r) return(Inf)
    t <- (atan2(B, A) + acos(min(1, h / r))) %% (2 * pi)
    if (just && t < 1e-9) t <- 2 * pi
    t
  }
  for (s in seq_len(burn + n * thin)) {
    total <- time * (1 + jitter * (2 * runif(1) - 1))
    b <- backsolve(R, rnorm(p))
    a <- x - mu
    rem <- total
    last <- c(0, 0)
    repeat {
      A <- drop(Dm %*% a)
      B <- drop(Dm %*% b)
      best <- rem
      hit <- NULL
      for (k in seq_along(A)) {
        tl <- exit_time(A[k], B[k], lower[k] - off[k], all(last == c(k, -1)))
        tu <- exit_time(-A[k], -B[k], off[k] - upper[k], all(last == c(k, 1)))
        if (tl < best) { best <- tl; hit <- c(k, -1) }
        if (tu < best) { best <- tu; hit <- c(k, 1) }
      }
      a1 <- a * cos(best) + b * sin(best)
      b <- b * cos(best) - a * sin(best)
      a <- a1
      rem <- rem - best
      if (is.null(hit)) break
      k <- hit[1]
      bounces <- bounces + 1
      Bk <- sum(Dm[k, ] * b)
      b <- b - 2 * Bk / G[k, k] * S[, k]
      last <- hit
    }
    x <- mu + a
    if (is.null(D)) x <- pmin(pmax(x, lower), upper)
    if (s > burn && (s - burn) %% thin == 0) out[(s - burn) / thin, ] <- x
  }
  attr(out, "bounces") <- bounces
  out
}

# The draws of an HMC chain without what it reports about itself.
hmc_draws <- function(x) {
  attr(x, "quorb") <- NULL
  attr(x, "counts") <- NULL
  x
}

# The exact mean of the smallest of k independent standard normals.
min_normal_mean <- function(k)
  integrate(function(z) z * k * dnorm(z) * pnorm(z, lower.tail = FALSE)^(k - 1), -Inf, Inf,
            rel.tol = 1e-10)$value

# Standard error of the mean of a chain by batch means (40 batches).
batch_se <- function(x, batches = 40) {
  m <- floor(length(x) / batches)
  means <- colMeans(matrix(x[seq_len(m * batches)], m))
  sd(means) / sqrt(batches)
}

# Moments of the bivariate normal N(mu, S) truncated to the box
# [lower, upper], by numerical integration over x1 of its density times the
# conditional probability of x2's interval: list(p, mean, second moments).
bivariate_box_moments <- function(mu, S, lower, upper) {
  s1 <- sqrt(S[1, 1]); s2 <- sqrt(S[2, 2])
  beta <- S[1, 2] / S[1, 1]
  cs <- sqrt(S[2, 2] - S[1, 2]^2 / S[1, 1])
  # For x1, E[g(x2) 1{x2 in [l2, u2]} | x1] for g = 1, x2, x2^2.
  cond <- function(x1, g) {
    m <- mu[2] + beta * (x1 - mu[1])
    a <- (lower[2] - m) / cs; b <- (upper[2] - m) / cs
    P <- pnorm(b) - pnorm(a)
    dab <- dnorm(a) - dnorm(b)
    adab <- ifelse(is.finite(a), a * dnorm(a), 0) - ifelse(is.finite(b), b * dnorm(b), 0)
    switch(g, P, m * P + cs * dab, (m^2 + cs^2) * P + 2 * m * cs * dab + cs^2 * adab)
  }
  f <- function(g1, g2) function(x1) x1^g1 * dnorm(x1, mu[1], s1) * cond(x1, g2)
  int <- function(h) integrate(h, lower[1], upper[1], rel.tol = 1e-10)$value
  P <- int(f(0, 1))
  list(p = P,
       mean = c(int(f(1, 1)), int(f(0, 2))) / P,
       second = c(int(f(2, 1)), int(f(1, 2)), int(f(0, 3))) / P)
}

# The value of `expr` and the message of the warnings it raised (muffled).
with_warnings <- function(expr) {
  msgs <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}

# An HMC run's result with its counts but the work count, which depends on
# how the covariance columns were had (read or solved), not on the draws.
without_work <- function(x) {
  k <- attr(x, "counts")
  attr(x, "counts") <- k[names(k) != "work"]
  x
}
