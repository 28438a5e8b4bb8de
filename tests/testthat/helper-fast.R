# A plain-R transcription of the fast univariate method (draw = "fast"),
# drawing with runif() and R's qnorm()/pnorm() in the documented order; the
# tests compare rtnorm() and the chains, values and random-number state,
# against it. The thresholds are those of the method's help (?rtnorm).

fast_eps <- 1 / 256
fast_th <- list(around = 3.2, invert_within = 0.66, fold_below = 0.3, rayleigh_from = 2,
                flat_fold = 1, flat_expo = 1.8, flat_rayleigh = 1.5, cut_until = 30)

fast_low_uniform <- function() {
  u <- runif(1)
  if (u < fast_eps) {
    s <- fast_eps
    while ((u <- runif(1)) < fast_eps && s > 1e-300) s <- s * fast_eps
    u <- u * s
  }
  u
}

fast_std_normal <- function() {
  u <- runif(1)
  if (u < fast_eps) return(qnorm(fast_eps * fast_low_uniform()))
  if (u > 1 - fast_eps) return(-qnorm(fast_eps * fast_low_uniform()))
  qnorm(u)
}

fast_half_normal <- function() -qnorm(0.5 * fast_low_uniform())

# The method for the canonical [a, b] (a >= 0, or a < 0 < b with -a <= b).
fast_method <- function(a, b) {
  th <- fast_th
  if (a < 0) {
    if (b > tn_H) {
      if (a < -tn_H) return("whole")
      return(if (a > -th$invert_within) "invert" else "normal")
    }
    return(if (b - a < th$around) "uniform" else "normal")
  }
  if (a == b) return("point")
  half <- if (a < th$fold_below) "folded" else if (a < th$rayleigh_from) "expo" else "rayleigh"
  if (b > tn_H) return(if (half == "expo" && a < th$invert_within) "invert" else half)
  flat <- c(folded = th$flat_fold, expo = th$flat_expo, rayleigh = th$flat_rayleigh)[[half]]
  g <- (b - a) * (0.5 * b + 0.5 * a)
  if (g < flat) return("uniform")
  if (half == "rayleigh" && g < th$cut_until) return("rayleigh_cut")
  half
}

fast_z <- function(how, a, b) {
  switch(how,
    point = a,
    whole = fast_std_normal(),
    normal = repeat {
      z <- fast_std_normal()
      if (a <= z && z <= b) return(z)
    },
    folded = repeat {
      z <- fast_half_normal()
      if (a <= z && z <= b) return(z)
    },
    invert = -qnorm(pnorm(-a) * fast_low_uniform()),
    uniform = {
      m <- if (a > 0) a else 0
      repeat {
        z <- a + (b - a) * runif(1)
        t <- (z - m) * (0.5 * z + 0.5 * m)
        if (runif(1) <= exp(-t)) return(z)
      }
    },
    expo = {
      s <- sqrt(a * a + 4)
      lambda <- (s + a) * 0.5
      repeat {
        z <- a - log(runif(1)) / lambda
        if (z > b) next
        d <- z - lambda
        if (runif(1) <= exp(-0.5 * (d * d))) return(z)
      }
    },
    rayleigh = {
      aa <- a * a
      if (!(aa <= tn_H)) return(a)
      repeat {
        z <- sqrt(aa - 2 * log(runif(1)))
        if (z > b) next
        if (runif(1) * z <= a) return(z)
      }
    },
    rayleigh_cut = {
      aa <- a * a
      cut <- -expm1(-(b - a) * (0.5 * b + 0.5 * a))
      repeat {
        z <- sqrt(aa - 2 * log1p(-runif(1) * cut))
        if (runif(1) * z <= a) return(z)
      }
    })
}

# One draw of the fast method; what it cannot draw from goes to the kernel's
# rules (ref_rrtn1), as in the package.
ref_fast1 <- function(mean, sd, lower, upper) {
  clamp <- function(x) if (x < lower) lower else if (x > upper) upper else x
  if (isTRUE(sd == 0) && isTRUE(lower <= mean) && isTRUE(mean <= upper)) return(clamp(mean + sd * 0))
  a <- (lower - mean) / sd
  b <- (upper - mean) / sd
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
