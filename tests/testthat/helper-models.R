# Plain-R transcriptions of one iteration of each model chain: every sum a
# loop in the compiled code's order, the Cholesky factor from chol() (the
# same LAPACK routine), the draws from rnorm(), rexp(), runif(), rgamma()
# and the univariate draw `draw1` (ref_rrtn1() for draw = "kernel",
# ref_fast1() of helper-fast.R for draw = "fast") in the documented order.

mdl_relax <- -0.8
mdl_relax_sd <- sqrt(1 - mdl_relax * mdl_relax)

mdl_dot <- function(a, b) {
  s <- 0
  for (j in seq_along(a)) s <- s + a[j] * b[j]
  s
}
mdl_rows <- function(X, b) vapply(seq_len(nrow(X)), function(i) mdl_dot(X[i, ], b), 0)
mdl_cross <- function(X, z) vapply(seq_len(ncol(X)), function(j) mdl_dot(X[, j], z), 0)
mdl_precision <- function(B0, X, scale) {
  p <- ncol(X)
  P <- matrix(0, p, p)
  for (k in seq_len(p)) for (j in seq_len(k)) P[j, k] <- B0[j, k] + mdl_dot(X[, j], X[, k]) / scale
  chol(P)
}
mdl_solve_rt <- function(R, x) {
  for (j in seq_along(x)) {
    s <- x[j]
    for (i in seq_len(j - 1)) s <- s - R[i, j] * x[i]
    x[j] <- s / R[j, j]
  }
  x
}
mdl_solve_r <- function(R, x) {
  p <- length(x)
  for (j in rev(seq_len(p))) {
    s <- x[j]
    if (j < p) for (k in (j + 1):p) s <- s - R[j, k] * x[k]
    x[j] <- s / R[j, j]
  }
  x
}
mdl_times_r <- function(R, b) {
  p <- length(b)
  vapply(seq_len(p), function(j) {
    s <- 0
    for (k in j:p) s <- s + R[j, k] * b[k]
    s
  }, 0)
}
mdl_prior_times <- function(B0, b) vapply(seq_along(b), function(j) mdl_dot(B0[j, ], b), 0)

mdl_latent <- function(mean, sd, lower, upper, draw1 = ref_rrtn1) {
  v <- draw1(mean, sd, lower, upper)
  if (v < lower) lower else if (v > upper) upper else v
}

# g from g^(m - 1) exp(-a g^2 / 2 + c g).
mdl_scale <- function(m, a, c) {
  if (!(m >= 2) || !(a > 0) || !is.finite(a) || !is.finite(c)) return(1)
  if (c == 0) return(sqrt(rgamma(1, 0.5 * m, scale = 2 / a)))
  mode <- (c + sqrt(c * c + 4 * a * (m - 1))) / (2 * a)
  sd <- 1 / sqrt(a)
  repeat {
    g <- mode + sd * rnorm(1)
    if (g > 0) {
      e <- rexp(1)
      if (e >= -(m - 1) * (log(g / mode) - (g - mode) / mode)) return(g)
    }
  }
}

# Overrelaxation of a gamma conditional on the normal scale, each way
# through the nearer tail's log probability; a fresh draw from a score
# beyond +-10, and the value kept when its image rounds onto 0 or Inf.
mdl_relaxed_gamma <- function(x, shape, scale) {
  lower <- pgamma(x, shape, scale = scale, log.p = TRUE)
  eta <- if (lower < -log(2)) qnorm(lower, log.p = TRUE)
         else -qnorm(pgamma(x, shape, scale = scale, lower.tail = FALSE, log.p = TRUE), log.p = TRUE)
  if (!isTRUE(abs(eta) <= 10)) return(rgamma(1, shape, scale = scale))
  moved <- mdl_relax * eta + mdl_relax_sd * rnorm(1)
  y <- if (moved < 0) qgamma(pnorm(moved, log.p = TRUE), shape, scale = scale, log.p = TRUE)
       else qgamma(pnorm(-moved, log.p = TRUE), shape, scale = scale, lower.tail = FALSE, log.p = TRUE)
  if (y > 0 && y < Inf) y else x
}

# The Student-t coefficients' scales (mix$df[j] > 0), drawn given beta in
# coefficient order; returns the prior precision with their diagonal.
mdl_mix_precision <- function(B0, b0, beta, mix) {
  if (is.null(mix)) return(B0)
  for (j in which(mix$df > 0)) {
    d <- (beta[j] - b0[j]) / mix$scale[j]
    lambda <- rgamma(1, 0.5 * (mix$df[j] + 1), scale = 2 / (mix$df[j] + d * d))
    B0[j, j] <- lambda / (mix$scale[j] * mix$scale[j])
  }
  B0
}

mdl_relax_step <- function(R, m, w) {
  b <- numeric(length(m))
  for (j in seq_along(m)) b[j] <- m[j] + mdl_relax * (w[j] - m[j]) + mdl_relax_sd * rnorm(1)
  mdl_solve_r(R, b)
}

# The scale move of (z, beta and `extra` more values), then (after `between`
# has drawn what it draws, given g) the overrelaxed coefficient update given
# g z: the second half of a probit iteration. mu = X beta, without the
# offset; a_more and c_more are the more values' terms of the scale move.
mdl_unit_update <- function(X, z, mu, beta, b0, B0, extra, between = function(g) NULL,
                            offset = NULL, a_more = 0, c_more = 0) {
  R <- mdl_precision(B0, X, 1)
  Bb <- mdl_prior_times(B0, b0)
  v <- mdl_solve_rt(R, if (is.null(offset)) Bb else Bb - mdl_cross(X, offset))
  a <- 0
  for (i in seq_along(z)) {
    e <- z[i] - mu[i]
    a <- a + e * e
  }
  for (k in seq_along(beta)) a <- a + beta[k] * mdl_dot(B0[, k], beta)
  c <- mdl_dot(Bb, beta)
  if (!is.null(offset)) for (i in seq_along(z)) c <- c + offset[i] * (z[i] - mu[i])
  if (a_more != 0 || c_more != 0) {
    a <- a + a_more
    c <- c + c_more
  }
  g <- mdl_scale(length(z) + length(beta) + extra, a, c)
  more <- between(g)
  u <- mdl_solve_rt(R, mdl_cross(X, z))
  w <- mdl_times_r(R, beta)
  c(mdl_relax_step(R, g * u + v, g * w), more)
}

ref_probit_chain <- function(X, y, b0, B0, beta, n, thin = 1, burn = 0, offset = NULL,
                             mix = NULL, draw1 = ref_rrtn1) {
  step <- function(beta) {
    B <- mdl_mix_precision(B0, b0, beta, mix)
    mu <- mdl_rows(X, beta)
    m <- if (is.null(offset)) mu else mu + offset
    z <- numeric(nrow(X))
    for (i in seq_along(z))
      z[i] <- if (y[i] > 0) mdl_latent(m[i], 1, 0, Inf, draw1) else mdl_latent(m[i], 1, -Inf, 0, draw1)
    mdl_unit_update(X, z, mu, beta, b0, B, 0, offset = offset)
  }
  mdl_run(step, beta, n, thin, burn)
}

# log(pnorm(b) - pnorm(a)), through the upper tail when a > 0.
mdl_log_mass <- function(a, b) {
  if (a > 0) {
    t <- a
    a <- -b
    b <- -t
  }
  lb <- pnorm(b, log.p = TRUE)
  if (a == -Inf) return(lb)
  lb + log1p(-exp(pnorm(a, log.p = TRUE) - lb))
}

# Rows grouped by (category, design row), in that order: a row of each group
# and the group's size.
mdl_groups <- function(X, y) {
  o <- do.call(order, c(list(y), unname(as.data.frame(X))))
  key <- cbind(y, X)[o, , drop = FALSE]
  new <- c(TRUE, rowSums(key[-1, , drop = FALSE] != key[-nrow(key), , drop = FALSE]) > 0)
  id <- cumsum(new)
  list(first = o[new], count = as.double(tabulate(id)), cat = y[o[new]])
}

mdl_slice <- function(x0, w, f) {
  f0 <- f(x0)
  if (!(f0 > -Inf)) return(x0)
  level <- f0 - rexp(1)
  left <- x0 - w * runif(1)
  right <- left + w
  while (f(left) > level) left <- left - w
  while (f(right) > level) right <- right + w
  repeat {
    x1 <- left + (right - left) * runif(1)
    if (f(x1) > level) return(x1)
    if (x1 < x0) left <- x1 else right <- x1
  }
}

# The stretch move of cut-point gam[k + 1] (category k's upper end) with
# the latent values of categories k and k + 1 carried along; m the linear
# predictor with the offset. Returns list(gam, z).
mdl_stretch <- function(k, gam, z, m, y, pm, pp) {
  l <- gam[k]
  g0 <- gam[k + 1]
  h <- gam[k + 2]
  lowr <- which(y == k)
  upr <- which(y == k + 1)
  open <- !(h < Inf)
  d0 <- g0 - l
  A1 <- 0
  B1 <- 0
  for (i in lowr) {
    u <- (z[i] - l) / d0
    z[i] <- u
    A1 <- A1 + u * u
    B1 <- B1 + u * (l - m[i])
  }
  A2 <- 0
  B2 <- 0
  if (open) {
    for (i in upr) {
      t <- z[i] - g0
      z[i] <- t
      B2 <- B2 + (t - m[i])
    }
    A2 <- length(upr)
  } else {
    e0 <- h - g0
    for (i in upr) {
      v <- (h - z[i]) / e0
      z[i] <- v
      A2 <- A2 + v * v
      B2 <- B2 + v * (h - m[i])
    }
  }
  nk <- length(lowr)
  nk1 <- length(upr)
  f <- function(g) {
    if (!(g > l && g < h)) return(-Inf)
    d <- g - l
    s <- -0.5 * (d * d * A1 + 2 * d * B1) + nk * log(d)
    if (open) {
      s <- s - 0.5 * (g * g * A2 + 2 * g * B2)
    } else {
      e <- h - g
      s <- s + (-0.5 * (e * e * A2 - 2 * e * B2) + nk1 * log(e))
    }
    if (pp > 0) s <- s - 0.5 * pp * ((g - pm) * (g - pm))
    s
  }
  g <- mdl_slice(g0, 3 / sqrt(A1 + A2 + 1), f)
  d <- g - l
  for (i in lowr) {
    v <- l + d * z[i]
    z[i] <- if (v > g) g else if (v < l) l else v
  }
  for (i in upr) {
    v <- if (open) g + z[i] else h - (h - g) * z[i]
    z[i] <- if (v < g) g else if (!open && v > h) h else v
  }
  gam[k + 1] <- g
  list(gam = gam, z = z)
}

# cut: list(mean, precision) of the free cut-points' normal prior (NULL: flat).
ref_oprobit_chain <- function(X, y, K, b0, B0, x0, n, thin = 1, burn = 0, offset = NULL,
                              mix = NULL, cut = NULL, draw1 = ref_rrtn1) {
  p <- ncol(X)
  grp <- mdl_groups(cbind(X, offset), y)
  collapsed <- length(grp$first) <= 32 || 4 * length(grp$first) <= nrow(X)
  cm <- if (is.null(cut)) rep(0, K - 2) else cut$mean
  cp <- if (is.null(cut)) rep(0, K - 2) else cut$precision
  step <- function(x) {
    beta <- x[seq_len(p)]
    B <- mdl_mix_precision(B0, b0, beta, mix)
    gam <- c(-Inf, 0, x[p + seq_len(K - 2)], Inf)  # gam[k + 1] ends category k
    mu <- mdl_rows(X, beta)
    m <- if (is.null(offset)) mu else mu + offset
    if (collapsed) for (k in 2:(K - 1)) {
      lo <- gam[k]
      hi <- gam[k + 2]
      f <- function(v) {
        if (!(v > lo && v < hi)) return(-Inf)
        s <- 0
        for (g in which(grp$cat == k))
          s <- s + grp$count[g] * mdl_log_mass(lo - m[grp$first[g]], v - m[grp$first[g]])
        for (g in which(grp$cat == k + 1))
          s <- s + grp$count[g] * mdl_log_mass(v - m[grp$first[g]], hi - m[grp$first[g]])
        if (cp[k - 1] > 0) s <- s - 0.5 * cp[k - 1] * ((v - cm[k - 1]) * (v - cm[k - 1]))
        s
      }
      w <- 0
      for (g in which(grp$cat == k | grp$cat == k + 1)) w <- w + grp$count[g]
      gam[k + 1] <- mdl_slice(gam[k + 1], 3 / sqrt(w), f)
    }
    z <- numeric(nrow(X))
    for (i in seq_along(z)) z[i] <- mdl_latent(m[i], 1, gam[y[i]], gam[y[i] + 1], draw1)
    if (!collapsed) for (k in 2:(K - 1)) {
      st <- mdl_stretch(k, gam, z, m, y, cm[k - 1], cp[k - 1])
      gam <- st$gam
      z <- st$z
    }
    a_more <- 0
    c_more <- 0
    if (any(cp > 0)) for (k in 2:(K - 1)) {
      a_more <- a_more + cp[k - 1] * gam[k + 1] * gam[k + 1]
      c_more <- c_more + cp[k - 1] * cm[k - 1] * gam[k + 1]
    }
    # Given g, the cut-points are drawn before the coefficients.
    cuts <- function(g) {
      v <- g * z
      lo <- vapply(seq_len(K), function(k) max(v[y == k]), 0)
      hi <- vapply(seq_len(K), function(k) min(v[y == k]), 0)
      out <- numeric(K - 2)
      for (k in 2:(K - 1))
        out[k - 1] <- if (cp[k - 1] > 0) mdl_latent(cm[k - 1], 1 / sqrt(cp[k - 1]), lo[k], hi[k + 1], draw1)
                      else runif(1, lo[k], hi[k + 1])
      out
    }
    mdl_unit_update(X, z, mu, beta, b0, B, K - 2, cuts, offset, a_more, c_more)
  }
  mdl_run(step, x0, n, thin, burn)
}

ref_tobit_chain <- function(X, y, below, above, b0, B0, shape, rate, x0, n, thin = 1, burn = 0,
                            offset = NULL, mix = NULL, draw1 = ref_rrtn1) {
  p <- ncol(X)
  o <- if (is.null(offset)) numeric(length(y)) else offset
  cens <- which(y <= below | y >= above)
  Xty <- vapply(seq_len(p), function(j) {
    s <- 0
    for (i in seq_along(y)) if (!(y[i] <= below || y[i] >= above))
      s <- s + X[i, j] * (if (is.null(offset)) y[i] else y[i] - o[i])
    s
  }, 0)
  z <- y
  # The scale move about the censoring point c: censored rows on one side
  # only, no offset, an intercept column unless c is 0.
  obs <- setdiff(seq_along(y), cens)
  low <- length(cens) > 0 && y[cens[1]] <= below
  c0 <- if (low) below else above
  icpt <- which(apply(X == 1, 2, all))[1]
  about <- length(cens) > 0 && length(obs) > 0 && all((y[cens] <= below) == low) &&
    is.null(offset) && is.finite(c0) && (c0 == 0 || !is.na(icpt))
  sum_r2 <- 0
  for (i in obs) sum_r2 <- sum_r2 + (y[i] - c0) * (y[i] - c0)
  log_prior <- function(b, B) {
    d <- b - b0
    s <- 0
    for (k in seq_along(b)) s <- s + d[k] * mdl_dot(B[, k], d)
    -0.5 * s
  }
  step <- function(x) {
    beta <- x[seq_len(p)]
    s2 <- x[p + 1]
    B <- mdl_mix_precision(B0, b0, beta, mix)
    Bb <- mdl_prior_times(B, b0)
    sd <- sqrt(s2)
    for (i in cens) {
      mu <- mdl_dot(X[i, ], beta)
      if (!is.null(offset)) mu <- mu + o[i]
      z[i] <<- if (y[i] <= below) mdl_latent(mu, sd, -Inf, below, draw1)
               else mdl_latent(mu, sd, above, Inf, draw1)
    }
    if (about) {
      C <- 0
      for (i in obs) C <- C + (y[i] - c0) * (mdl_dot(X[i, ], beta) - c0)
      g <- mdl_scale(length(obs) - p + 2 * shape, (sum_r2 + 2 * rate) / s2, C / s2)
      if (g != 1) {
        mv <- beta / g
        if (c0 != 0) mv[icpt] <- c0 + (beta[icpt] - c0) / g
        ok <- TRUE
        if (any(B != 0)) {
          ratio <- log_prior(mv, B) - log_prior(beta, B)
          if (ratio < 0 && !(log(runif(1)) < ratio)) ok <- FALSE
        }
        if (ok) {
          beta <- mv
          z[cens] <<- c0 + (z[cens] - c0) / g
          s2 <- s2 / (g * g)
        }
      }
    }
    R <- mdl_precision(B, X, s2)
    t <- vapply(seq_len(p), function(j) {
      s <- Xty[j]
      for (i in cens) s <- s + X[i, j] * (if (is.null(offset)) z[i] else z[i] - o[i])
      s / s2 + Bb[j]
    }, 0)
    t <- mdl_solve_rt(R, t)
    beta <- mdl_relax_step(R, t, mdl_times_r(R, beta))
    rss <- 0
    for (i in seq_along(z)) {
      e <- (if (is.null(offset)) z[i] else z[i] - o[i]) - mdl_dot(X[i, ], beta)
      rss <- rss + e * e
    }
    sc <- 1 / (rate + 0.5 * rss)
    c(beta, 1 / (if (about && length(cens) < 1000) rgamma(1, shape + 0.5 * length(y), scale = sc)
                 else mdl_relaxed_gamma(1 / s2, shape + 0.5 * length(y), sc)))
  }
  mdl_run(step, x0, n, thin, burn)
}

mdl_run <- function(step, x, n, thin, burn) {
  for (s in seq_len(burn)) x <- step(x)
  out <- matrix(NA_real_, n, length(x))
  for (k in seq_len(n)) {
    for (t in seq_len(thin)) x <- step(x)
    out[k, ] <- x
  }
  out
}

# A small design with an intercept, two covariates and a factor.
mdl_fixture <- function(n = 24, seed = 5) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n), f = factor(rep(c("a", "b", "c"), length.out = n)))
  eta <- 0.3 + 0.8 * d$x1 - 0.5 * d$x2 + c(0, 0.4, -0.3)[as.integer(d$f)]
  d$bin <- as.integer(eta + rnorm(n) > 0)
  d$cens <- pmax(0, eta + rnorm(n))
  d$ord <- cut(eta + rnorm(n), c(-Inf, 0, 0.7, 1.4, Inf), labels = c("lo", "mid", "hi", "top"))
  d
}
