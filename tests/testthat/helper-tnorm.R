# Plain-R transcriptions of the truncated normal sampler and of the sweeps,
# drawing with rnorm/rexp/runif in the documented order. The tests compare the
# compiled kernels and the random-number state they leave against these.

tn_H <- .Machine$double.xmax
tn_K <- 3.2974425414002564

ref_exp_proposals <- function(a, lambda) {
  repeat {
    e <- rexp(1)
    z <- e / lambda + a
    rho <- exp(-((lambda - z)^2) * 0.5)
    u <- runif(1)
    if (rho >= u) return(z)
  }
}

ref_algn2 <- function(a) {
  s <- sqrt(a * a + 4)
  ref_exp_proposals(a, (s + a) * 0.5)
}

ref_algn3 <- function(a, b) {
  m <- if (a > 0) a else if (b < 0) b else 0
  repeat {
    z <- runif(1, a, b)
    rho <- exp((m * m - z * z) * 0.5)
    u <- runif(1)
    if (rho >= u) return(z)
  }
}

# Threshold above which exponential proposals beat uniform ones on [a, b].
ref_threshold <- function(a) {
  s <- sqrt(4 + a * a)
  (tn_K / (s + a)) * exp((a * a - s * a) * 0.25) + a
}

# Exponential proposals on [a, Inf), starting over whenever the accepted one
# lies above b.
ref_capped <- function(a, b) {
  s <- sqrt(4 + a * a)
  repeat {
    z <- ref_exp_proposals(a, (s + a) * 0.5)
    if (!(z > b)) return(z)
  }
}

# The sampler as described for users: the method by where [a, b] lies, in sd
# units from the mean. A negative or infinite sd is an error; a NaN anywhere
# that leaves no method draws nothing.
ref_rrtn1 <- function(mean, sd, lower, upper) {
  if (isTRUE(sd < 0) || isTRUE(sd == Inf)) stop("sd must be finite and not negative")
  if (isTRUE(sd == 0)) sd <- 0  # -0 too: as rnorm() reads it
  a <- (lower - mean) / sd
  b <- (upper - mean) / sd
  cmp <- function(x) isTRUE(x)
  if (cmp(b >= 0) && cmp(a <= 0)) {
    if (a == 0 && b == 0) return(mean + sd * 0)
    # Around the mean: narrower than 1e-4, uniform proposals with the
    # density's maximum at 0; otherwise normal rejection.
    if (b - a < 1e-4) return(mean + sd * ref_algn3(a, b))
    repeat {
      z <- rnorm(1)
      if (a <= z && z <= b) break
    }
    return(mean + sd * z)
  }
  if (cmp(a > 0) && cmp(b > tn_H)) return(mean + sd * ref_algn2(a))
  if (cmp(b < 0) && cmp(a < -tn_H)) return(mean + (-sd) * ref_algn2(-b))
  if (cmp(a > 0) && !cmp(b > tn_H)) {
    z <- if (cmp(b > ref_threshold(a))) ref_capped(a, b) else ref_algn3(a, b)
    return(mean + sd * z)
  }
  if (cmp(b < 0) && !cmp(a < -tn_H)) {
    # Wholly below the mean: uniform proposals unless they would need more
    # than about 1e4 attempts, then the mirror image on [-b, -a].
    z <- if (cmp((b - a) * max(-b, 1) > 1e4)) -ref_capped(-b, -a) else ref_algn3(a, b)
    return(mean + sd * z)
  }
  mean + sd * 0
}

# A draw rounded past its bound goes back onto it; a NaN bound clamps nothing.
ref_bounded <- function(v, lower, upper) {
  if (isTRUE(v < lower)) lower else if (isTRUE(v > upper)) upper else v
}

# One univariate draw as rtnorm() makes it: the sampler's, kept in its bounds.
ref_rtnorm1 <- function(mean, sd, lower, upper) {
  ref_bounded(ref_rrtn1(mean, sd, lower, upper), lower, upper)
}

# rtnorm(): the draws of ref_rtnorm1(), parameters recycled as rnorm() recycles them.
ref_rtnorm <- function(n, mean = 0, sd = 1, lower = -Inf, upper = Inf)
  ref_recycled(ref_rtnorm1, n, mean, sd, lower, upper)

# One sweep over the point `state`, coordinate by coordinate.
ref_sweep <- function(precision, state, mean, multiplier, sd, lower, upper,
                      p = length(state), draw1 = ref_rrtn1) {
  x <- state
  for (j in seq_len(p)) {
    d <- x - mean
    d[j] <- 0
    s <- sum(precision[j, ] * d)
    mu <- mean[j] - s * multiplier[j]
    x[j] <- ref_bounded(draw1(mu, sd[j], lower[j], upper[j]), lower[j], upper[j])
  }
  x
}

# The sweep over the columns of a matrix of points; p = length(sd).
ref_sweep_cols <- function(precision, state, mean, multiplier, sd, lower, upper) {
  X <- state
  for (i in seq_len(ncol(state))) {
    X[, i] <- ref_sweep(precision, X[, i], mean[, i], multiplier, sd,
                        lower[, i], upper[, i], p = length(sd))
  }
  X
}

# The random-number state after running `expr` from seed `seed`.
seed_after <- function(seed, expr) {
  set.seed(seed)
  force(expr)
  .Random.seed
}

# Runs `f` from `seed` and returns its value with the random-number state it leaves.
with_seed_state <- function(seed, f) {
  set.seed(seed)
  value <- f()
  list(value = value, seed = .Random.seed)
}

# A random symmetric positive definite matrix of order p.
spd <- function(p, ridge = p) {
  m <- matrix(rnorm(p * p), p)
  crossprod(m) + diag(ridge, p)
}

# The condition a call signals, with the console output it printed.
catch_failure <- function(expr) {
  cond <- NULL
  out <- capture.output(cond <- tryCatch(expr, error = function(e) e))
  list(cond = cond, output = paste0(paste(out, collapse = "\n"), if (length(out)) "\n"))
}

echo_of <- function(msg) paste0("\nerror: ", msg, "\n\n")
