# Plain-R transcriptions of the Gibbs sweep over x under linear constraints
# lower <= D x <= upper, and the fixtures the linear tests share.

# The chain of tmvn_chain(method = "gibbs", D = D) swept over x, written out:
# the row values summed afresh by columns of D at the start of each sweep,
# each bound narrowed by 4 * eps * (entries + 1) * sum |D_ik x_k|, then each
# coordinate drawn by `draw1` on the interval its rows leave it (each row's
# bounds on t taken times 1 / D_ij and ordered by min and max; the
# unnarrowed interval where the narrowed one is empty; its old value where
# both are, or where a new row value rounds outside). D's rows must have
# their largest entry in [1, 2) (the chain scales other rows to that).
linear_loop <- function(n, x0, Q, mu, D, lower, upper, thin = 1, burn = 0,
                        draw1 = ref_rrtn1) {
  p <- length(x0)
  m <- nrow(D)
  mult <- 1 / diag(Q)
  sd <- 1 / sqrt(diag(Q))
  terms <- rowSums(D != 0) + 1
  x <- x0
  d <- x - mu
  out <- matrix(NA_real_, n, p)
  for (sweep in seq_len(burn + n * thin)) {
    r <- numeric(m)
    a <- numeric(m)
    for (j in seq_len(p)) for (i in which(D[, j] != 0)) {
      v <- D[i, j] * x[j]
      r[i] <- r[i] + v
      a[i] <- a[i] + abs(v)
    }
    margin <- 4 * .Machine$double.eps * terms * a
    margin[!(margin <= .Machine$double.xmax)] <- 0
    for (j in seq_len(p)) {
      s <- 0
      for (k in seq_len(p)[-seq_len(j)]) s <- s + Q[k, j] * d[k]
      for (k in seq_len(j - 1)) s <- s + Q[k, j] * d[k]
      mj <- mu[j] - s * mult[j]
      rows <- which(D[, j] != 0)
      lo <- -Inf; hi <- Inf
      rest <- numeric(length(rows))
      for (k in seq_along(rows)) {
        i <- rows[k]
        w <- 1 / D[i, j]
        rest[k] <- r[i] - D[i, j] * x[j]
        l <- (lower[i] + margin[i] - rest[k]) * w
        u <- (upper[i] - margin[i] - rest[k]) * w
        lo <- max(lo, min(l, u)); hi <- min(hi, max(l, u))
      }
      if (!(lo <= hi)) {
        lo <- -Inf; hi <- Inf
        for (k in seq_along(rows)) {
          i <- rows[k]
          w <- 1 / D[i, j]
          l <- (lower[i] - rest[k]) * w
          u <- (upper[i] - rest[k]) * w
          lo <- max(lo, min(l, u)); hi <- min(hi, max(l, u))
        }
      }
      if (!(lo <= hi)) next
      t <- ref_bounded(draw1(mj, sd[j], lo, hi), lo, hi)
      new <- rest + D[rows, j] * t
      if (!all(lower[rows] <= new & new <= upper[rows])) next
      r[rows] <- new
      x[j] <- t
      d[j] <- t - mu[j]
    }
    if (sweep > burn && (sweep - burn) %% thin == 0) out[(sweep - burn) / thin, ] <- x
  }
  out
}

# A 4-d fixture: a precision with coupling, and five rows of D (largest entry
# of each in [1, 2), zeros in places) with bounds of every kind.
linear_fixture <- function() {
  Q <- matrix(c( 2.0, -0.7,  0.2,  0.0,
                -0.7,  1.5, -0.4,  0.3,
                 0.2, -0.4,  1.0, -0.2,
                 0.0,  0.3, -0.2,  0.8), 4)
  D <- rbind(c(1, -1, 0, 0),
             c(0, 1, -1.5, 0),
             c(1, 1, 1, 1),
             c(0.5, 0, 0, -1),
             c(0, 0, 1.25, 0.5))
  list(Q = Q, mu = c(0.5, -0.2, 1, 0), D = D, lower = c(-Inf, -1, -2, -1, 0),
       upper = c(0.5, Inf, 2, 1.5, Inf), x0 = c(0, 0.2, 0.3, 0.1))
}

# Every row of D %*% x within its bounds, for each draw (a row of `x`),
# as R computes the product.
all_inside <- function(x, D, lower, upper) {
  V <- x %*% t(D)
  all(t(V) >= lower & t(V) <= upper)
}

# Whether every draw of `x` (n x p) satisfies the constraints as a user
# would test them, one draw at a time with D %*% x.
each_inside <- function(x, D, lower, upper)
  all(apply(x, 1, function(v) { r <- D %*% v; all(r >= lower & r <= upper) }))
