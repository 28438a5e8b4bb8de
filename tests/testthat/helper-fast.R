# A plain-R transcription of the fast univariate method (draw = "fast"),
# drawing with runif() in the documented order; the tests compare rtnorm()
# and the chains, values and random-number state, against it. The
# thresholds are those of the method's help (?rtnorm); the ziggurat's tables
# are the package's own doubles, which test-rtnorm-fast.R checks against
# their definition.

fast_th <- list(around = 2.5, fold_below = 0.68, flat_fold = 1.2, flat_expo = 1.8)
zig_tables <- .Call(QUORB:::QUORB_ziggurat_tables)

# exp(y), y <= 0, and log(u), 0 < u <= 1, as the package computes them: the
# same operations in the same order, which IEEE arithmetic rounds alike.
zig_ln2_hi <- 6.93147180369123816490e-01
zig_ln2_lo <- 1.90821492927058770002e-10
zig_exp_c <- 1 / c(479001600, 39916800, 3628800, 362880, 40320, 5040, 720, 120, 24, 6, 2, 1, 1)
exp_det <- function(y) {
  if (!(y > -708)) return(if (is.nan(y)) y else 0)
  k <- floor(y * 1.4426950408889634 + 0.5)
  s <- (y - k * zig_ln2_hi) - k * zig_ln2_lo
  e <- 1 / 6227020800
  for (c in zig_exp_c) e <- e * s + c
  e * 2^k
}
log_det <- function(u) {
  # frexp(): u = m 2^e with 0.5 <= m < 1; dividing by a power of 2 is exact.
  e <- floor(log2(u)) + 1
  m <- u / 2^e
  if (m < 0.5) { e <- e - 1; m <- u / 2^e }
  if (m >= 1) { e <- e + 1; m <- u / 2^e }
  if (m < 0.70710678118654752) { m <- m * 2; e <- e - 1 }
  s <- (m - 1) / (m + 1)
  s2 <- s * s
  q <- 1 / 23
  for (t in seq(21, 1, by = -2)) q <- q * s2 + 1 / t
  (e * zig_ln2_hi + 2 * s * q) + e * zig_ln2_lo
}

# The ziggurat: a uniform for the layer and the sign, one for the position,
# a third for the wedge; Marsaglia's tail beyond r.
zig_draw <- function(signed = TRUE) {
  X <- zig_tables$x
  F <- zig_tables$f
  repeat {
    j <- floor(runif(1) * 512)
    i <- j %% 256
    sign <- if (signed && j >= 256) -1 else 1
    x <- runif(1) * X[i + 1]
    if (x < X[i + 2]) return(sign * x)
    if (i == 0) {
      r <- X[2]
      repeat {
        e1 <- -log_det(runif(1)) / r
        e2 <- -log_det(runif(1))
        if (e2 + e2 > e1 * e1) return(sign * (r + e1))
      }
    }
    y <- F[i + 1] + runif(1) * (F[i + 2] - F[i + 1])
    if (y < exp_det(-0.5 * x * x)) return(sign * x)
  }
}

fast_std_normal <- function() zig_draw(TRUE)
fast_half_normal <- function() zig_draw(FALSE)

# The method for the canonical [a, b] (a >= 0, or a < 0 < b with -a <= b).
fast_method <- function(a, b) {
  th <- fast_th
  if (b > tn_H && a < th$fold_below) return(if (a < -tn_H) "whole" else "half")
  if (a < 0) return(if (b - a < th$around) "uniform" else "normal")
  if (a == b) return("point")
  half <- if (a < th$fold_below) "folded" else "expo"
  flat <- if (half == "folded") th$flat_fold else th$flat_expo
  if (b <= tn_H && (b - a) * (0.5 * b + 0.5 * a) < flat) return("uniform")
  half
}

fast_z <- function(how, a, b) {
  switch(how,
    point = a,
    whole = fast_std_normal(),
    half = repeat {
      z <- fast_std_normal()
      if (a >= 0) z <- abs(z)
      if (z >= a) return(z)
    },
    normal = repeat {
      z <- fast_std_normal()
      if (a <= z && z <= b) return(z)
    },
    folded = repeat {
      z <- fast_half_normal()
      if (a <= z && z <= b) return(z)
    },
    uniform = {
      m <- if (a > 0) a else 0
      repeat {
        z <- a + (b - a) * runif(1)
        t <- (z - m) * (0.5 * z + 0.5 * m)
        u <- runif(1)
        if (u <= 1 - t || u <= exp_det(-t)) return(z)
      }
    },
    expo = {
      s <- sqrt(a * a + 4)
      if (s > tn_H) s <- abs(a)
      lambda <- (s + a) * 0.5
      if (lambda > tn_H) lambda <- s * 0.5 + a * 0.5
      repeat {
        z <- a - log_det(runif(1)) / lambda
        if (z > b) next
        d <- z - lambda
        t <- 0.5 * (d * d)
        u <- runif(1)
        if (u <= 1 - t || u <= exp_det(-t)) return(z)
      }
    })
}

# One draw of the fast method; what it cannot draw from goes to the kernel's
# rules (ref_rrtn1), as in the package.
ref_fast1 <- function(mean, sd, lower, upper) {
  clamp <- function(x) if (x < lower) lower else if (x > upper) upper else x
  if (isTRUE(sd == 0) && isTRUE(lower <= mean) && isTRUE(mean <= upper)) return(clamp(mean + sd * 0))
  inv <- 1 / sd
  if (isTRUE(inv <= tn_H)) {
    a <- (lower - mean) * inv
    b <- (upper - mean) * inv
  } else {
    a <- (lower - mean) / sd
    b <- (upper - mean) / sd
  }
  if (!isTRUE(sd > 0 && sd <= tn_H && a <= b && a <= tn_H && b >= -tn_H))
    return(ref_rrtn1(mean, sd, lower, upper))
  scale <- sd
  if (b <= 0 || (a < 0 && -a > b)) {
    a0 <- a
    a <- -b
    b <- -a0
    scale <- -sd
  }
  clamp(mean + scale * fast_z(fast_method(a, b), a, b))
}

# n draws of draw1(mean, sd, lower, upper), the parameters recycled as
# rnorm() recycles them.
ref_recycled <- function(draw1, n, mean, sd, lower, upper) {
  n <- if (length(n) > 1) length(n) else floor(n)
  k <- seq_len(n)
  pick <- function(v) v[(k - 1) %% length(v) + 1]
  m <- pick(mean); s <- pick(sd); l <- pick(lower); u <- pick(upper)
  vapply(k, function(i) draw1(m[i], s[i], l[i], u[i]), 0)
}

ref_rtnorm_fast <- function(n, mean = 0, sd = 1, lower = -Inf, upper = Inf)
  ref_recycled(ref_fast1, n, mean, sd, lower, upper)

# The exact CDF of the standard normal truncated to [a, b] at q, computed
# from the side of the mean the interval lies on (log scale), so that it
# stays accurate in the far tails; below a width of 1e-6 from the log
# density's slope across the interval, which is exact to O(width^2).
ptrunc <- function(q, a, b) {
  q <- pmin(pmax(q, a), b)
  if (b - a < 1e-6) {
    s <- if (a >= 0) a else if (b <= 0) b else 0
    if (s == 0) return((q - a) / (b - a))
    return(expm1(-s * (q - a)) / expm1(-s * (b - a)))
  }
  if (a >= 0) {
    # Upper tail: (S(a) - S(q)) / (S(a) - S(b)), S the survival.
    la <- pnorm(a, lower.tail = FALSE, log.p = TRUE)
    lb <- pnorm(b, lower.tail = FALSE, log.p = TRUE)
    lq <- pnorm(q, lower.tail = FALSE, log.p = TRUE)
    return(-expm1(lq - la) / -expm1(lb - la))
  }
  if (b <= 0) return(1 - ptrunc(-q, -b, -a))
  (pnorm(q) - pnorm(a)) / (pnorm(b) - pnorm(a))
}

# The kernel method, whose draws the older tests pin down.
rtnorm_kernel <- function(...) rtnorm(..., draw = "kernel")
