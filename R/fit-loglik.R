# The pointwise log-likelihood of a fit, draw by draw, for loo and WAIC; and
# the normal orthant probabilities the multivariate probit's needs: exact
# for two outcomes (one-dimensional quadrature), quasi-Monte Carlo GHK on a
# fixed point set for more.

#' Pointwise log-likelihood of a model chain's fit, for loo and WAIC
#'
#' The log-likelihood of each observation of the fit under each posterior
#' draw, the matrix that `loo::loo()` and `loo::waic()` read; `loo(fit)` and
#' `waic(fit)` compute it and call them (with loo's relative efficiencies
#' from the chains, `loo::relative_eff()`). `log_lik()` is a generic of this
#' package with the name and arguments of rstantools' (when rstantools is
#' loaded, its generic dispatches to the same method).
#'
#' Per observation i and draw: probit \eqn{\log\Phi(\eta_i)} for
#' \eqn{y_i = 1} and \eqn{\log\Phi(-\eta_i)} for 0; Tobit
#' \eqn{\log\Phi((a - \eta_i)/\sigma)} for a row censored below at a,
#' \eqn{\log\Phi((\eta_i - b)/\sigma)} above at b, the normal log density
#' otherwise; ordinal \eqn{\log\{\Phi(\gamma_k - \eta_i) - \Phi(\gamma_{k-1} - \eta_i)\}}
#' (computed in the tail where it does not cancel); multivariate probit the
#' log probability of the observed orthant of \eqn{N_q(\eta_i, R)}, R the
#' draw's correlation matrix. With frequency weights each column is the
#' row's log-likelihood times its weight (the joint log-likelihood of its
#' copies), so leaving a row out leaves out all of them.
#'
#' @section Multivariate orthant probabilities:
#' For q = 1 the probability is \eqn{\Phi}. For q = 2 it is the bivariate
#' normal distribution function, computed to about 1e-10 relative accuracy
#' (also far in the tails, on the log scale; about 15 microseconds each) by Gauss-Legendre quadrature of
#' a one-dimensional integral with a smooth, log-concave integrand: with
#' \eqn{X = aU + bV}, \eqn{Y = aU - bV}, \eqn{a = \sqrt{(1+\rho)/2}},
#' \eqn{b = \sqrt{(1-\rho)/2}} and U, V independent standard normals, the
#' probability is an integral over the one of U, V with the smaller
#' coefficient of a normal probability of the other, split where it has a
#' kink. For q >= 3 it is the GHK simulator (Geweke, 1991; Hajivassiliou
#' and McFadden, 1998; Keane, 1994) on `points` points of a Kronecker
#' (Richtmyer) lattice, shifted once by uniforms from a seed of its own and
#' folded by the baker's transform, with each row's outcomes taken in the
#' order of their limits (the most restrictive first): the same points for
#' every observation, draw and call, so a deterministic approximation (with
#' the default 256 points, errors of a few 1e-3 on the log scale for
#' probabilities above 0.01, up to about 0.1 far in the tails, against exact
#' quadrature in tests), and the session's random number stream
#' (`.Random.seed`) is left as it was. It costs about 0.1 ms per observation
#' and draw: for large fits, fewer `points`, or a thinned fit, make it
#' faster.
#'
#' @param object,x a fit from one of the model chains.
#' @param points whole number: the GHK points of a multivariate probit with
#'   three or more outcomes.
#' @param r_eff `NULL` (computed from the chains) or loo's relative
#'   efficiencies, one per observation.
#' @param ... `log_lik()`: unused; `loo()`, `waic()`: passed on to
#'   `loo::loo()` (for instance `cores`).
#' @return `log_lik()`: an S x N double matrix, S = iterations x chains
#'   (chains stacked as in `as.matrix()`), N observations of the fit (the
#'   rows it used). `loo()` and `waic()`: loo's objects.
#' @references Geweke, J. (1991). Efficient simulation from the multivariate
#'   normal and Student-t distributions subject to linear constraints.
#'   *Computer Science and Statistics: Proceedings of the 23rd Symposium on
#'   the Interface*, 571-578.
#'
#'   Keane, M. P. (1994). A computationally practical simulation estimator for
#'   panel data. *Econometrica* 62, 95-116.
#'
#'   Vehtari, A., Gelman, A. and Gabry, J. (2017). Practical Bayesian model
#'   evaluation using leave-one-out cross-validation and WAIC. *Statistics
#'   and Computing* 27, 1413-1432.
#' @examples
#' data(birthwt, package = "MASS")
#' set.seed(1)
#' fit <- probit_chain(low ~ age + smoke, birthwt, n = 1000, burn = 100)
#' ll <- log_lik(fit)
#' dim(ll)                               # 1000 draws x 189 observations
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo(fit)
#' @export
log_lik <- function(object, ...) UseMethod("log_lik")

#' @rdname log_lik
#' @export
log_lik.quorb_fit <- function(object, points = 256, ...) {
  fail <- method_failer("log_lik")
  if (!is.numeric(points) || length(points) != 1 || !is.finite(points) || points < 1 ||
      points != round(points))
    fail("`points` must be a whole number of at least 1")
  design <- fit_design(object, NULL, fail)
  par <- fit_params(object)
  y <- object$data$y
  n <- nrow(design$X)
  S <- par$S
  width <- if (object$model == "mvprobit") par$q else 1
  pieces <- split(seq_len(n), ceiling(seq_len(n) / rows_per_piece(S, width)))
  parts <- lapply(pieces, function(idx) {
    eta <- fit_eta(object, par, design, idx)
    switch(object$model,
      probit = matrix(stats::pnorm(ifelse(rep(y[idx] == 1, each = S), eta, -eta), log.p = TRUE),
                      S),
      tobit = tobit_log_lik(eta, par$sigma, y[idx], object$extra$below, object$extra$above),
      oprobit = {
        cuts <- cbind(-Inf, par$cuts, Inf)
        k <- rep(as.integer(y[idx]), each = S)
        rows <- rep(seq_len(S), length(idx))
        matrix(log_pnorm_diff(cuts[cbind(rows, k)] - eta, cuts[cbind(rows, k + 1)] - eta), S)
      },
      mvprobit = mv_log_lik(par, eta, y[idx, , drop = FALSE], points))
  })
  out <- do.call(cbind, parts)
  w <- object$data$weights
  if (!is.null(w)) out <- out * rep(w, each = S)
  dimnames(out) <- list(draw = NULL, observation = design$rows)
  out
}

tobit_log_lik <- function(eta, sigma, y, below, above) {
  S <- nrow(eta)
  yy <- rep(y, each = S)
  s <- rep(sigma, length.out = length(eta))
  out <- stats::dnorm(yy, eta, s, log = TRUE)
  lo <- yy <= below
  hi <- yy >= above
  out[lo] <- stats::pnorm((below - eta[lo]) / s[lo], log.p = TRUE)
  out[hi] <- stats::pnorm((eta[hi] - above) / s[hi], log.p = TRUE)
  matrix(out, S)
}

# S x n log orthant probabilities: eta S x n x q, y n x q.
mv_log_lik <- function(par, eta, y, points) {
  S <- dim(eta)[1]
  n <- dim(eta)[2]
  q <- par$q
  sgn <- 2 * y - 1
  if (q == 1) return(matrix(stats::pnorm(eta[, , 1] * rep(sgn[, 1], each = S), log.p = TRUE), S))
  if (q == 2) {
    h <- eta[, , 1] * rep(sgn[, 1], each = S)
    k <- eta[, , 2] * rep(sgn[, 2], each = S)
    r <- par$rho[, 1] * rep(sgn[, 1] * sgn[, 2], each = S)
    return(matrix(log_pbvn(as.vector(h), as.vector(k), as.vector(r)), S))
  }
  pts <- ghk_points(points, q - 1)
  out <- matrix(0, S, n)
  row <- rep(seq_len(n), each = q)
  for (s in seq_len(S)) {
    R <- fit_corr(par, s)
    u <- matrix(eta[s, , ], n, q) * sgn
    # Each row's outcomes in the order of their limits, the most
    # restrictive first (which makes GHK far more accurate); rows with the
    # same order share a Cholesky factor.
    perm <- matrix(order(row, as.vector(t(u))), n, q, byrow = TRUE) - (seq_len(n) - 1) * q
    code <- as.vector((perm - 1) %*% q^(seq_len(q) - 1))
    for (rows in split(seq_len(n), code)) {
      o <- perm[rows[1], ]
      L <- t(chol(R[o, o]))
      out[s, rows] <- log_ghk(u[rows, o, drop = FALSE], sgn[rows, o, drop = FALSE], L, pts)
    }
  }
  out
}

# Nodes and weights of m-point Gauss-Legendre quadrature on (-1, 1), from
# the eigen decomposition of the Jacobi matrix (Golub and Welsch, 1969).
gauss_legendre <- function(m) {
  k <- seq_len(m - 1)
  J <- matrix(0, m, m)
  J[cbind(k, k + 1)] <- J[cbind(k + 1, k)] <- k / sqrt(4 * k^2 - 1)
  e <- eigen(J, symmetric = TRUE)
  o <- order(e$values)
  list(x = e$values[o], w = 2 * e$vectors[1, o]^2)
}

# The rule the bivariate normal uses: 32-point Gauss-Legendre on (0, 1).
# On the sinh-mapped interval below it gives about 1e-10 relative accuracy
# (tested against adaptive quadrature far into the tails; 16 or 24 points
# give 1e-7).
bvn_rule <- local({
  rule <- NULL
  function() {
    if (is.null(rule)) {
      g <- gauss_legendre(32)
      rule <<- list(at = (g$x + 1) / 2, w = g$w / 2)
    }
    rule
  }
})

# log of the integral over [lo, hi] of exp(ell(t)) for each problem (row),
# by the rule in v, t = t0 + sigma sinh(v): nodes dense within
# `sigma` of t0 (where the integrand peaks, at the scale of its local
# decay) and spreading out exponentially to the ends. `ell` takes an
# m x nodes matrix of t.
log_quadrature <- function(ell, t0, sigma, lo, hi) {
  rule <- bvn_rule()
  vlo <- asinh((lo - t0) / sigma)
  vhi <- asinh((hi - t0) / sigma)
  width <- vhi - vlo
  v <- vlo + outer(width, rule$at)
  L <- matrix(ell(t0 + sigma * sinh(v)), nrow(v)) + log(cosh(v))
  top <- L[, 1]
  for (j in seq_len(ncol(L))[-1]) top <- pmax(top, L[, j])
  top[!is.finite(top)] <- 0
  top + log(rowSums(exp(L - top) * rep(rule$w, each = length(lo)))) + log(width * sigma)
}

# The point and scale log_quadrature() centres on, for a log-concave
# integrand with mode `m` on (-Inf, c], slope d1 and curvature d2 at
# min(m, c): the scale of its decay there, at most 1 (the standard normal
# factor bounds the curvature below by 1).
quadrature_centre <- function(m, c, d1, d2) {
  t0 <- pmin(m, c)
  sigma <- pmin(1, 1 / sqrt(pmax(1, -d2)))
  cut <- m > c & d1 > 1
  sigma[cut] <- pmin(sigma[cut], 1 / d1[cut])
  list(t0 = t0, sigma = sigma)
}

# log of J(c, alpha, g) = integral over (-Inf, c] of phi(t) Phi(alpha + g t),
# for 0 <= g <= 1: a log-concave integrand with curvature between 1 and 2,
# so nearly all of its mass lies within 9 of its mode, found by Newton's
# method (it converges from anywhere at that curvature).
log_bvn_piece <- function(c, alpha, g) {
  slopes <- function(t) {
    x <- alpha + g * t
    lam <- exp(stats::dnorm(x, log = TRUE) - stats::pnorm(x, log.p = TRUE))
    list(d1 = -t + g * lam, d2 = -1 - g * g * lam * (x + lam))
  }
  t <- pmin(c, g * pmax(0, -alpha) / (1 + g * g))
  for (i in 1:8) {
    d <- slopes(t)
    t <- t - d$d1 / d$d2
  }
  d <- slopes(pmin(t, c))
  at <- quadrature_centre(t, c, d$d1, d$d2)
  log_quadrature(function(u) stats::dnorm(u, log = TRUE) + stats::pnorm(alpha + g * u, log.p = TRUE),
                 at$t0, at$sigma, at$t0 - 9, pmin(c, t + 9))
}

# log P(X < h, Y < k) for a standard bivariate normal with correlation r.
log_pbvn <- function(h, k, r) {
  n <- max(length(h), length(k), length(r))
  h <- rep_len(as.double(h), n)
  k <- rep_len(as.double(k), n)
  r <- rep_len(as.double(r), n)
  out <- rep(NA_real_, n)
  done <- rep(FALSE, n)
  set <- function(which, value) {
    which <- which & !done
    out[which] <<- value[which]
    done <<- done | which
  }
  lh <- stats::pnorm(h, log.p = TRUE)
  lk <- stats::pnorm(k, log.p = TRUE)
  set(h == -Inf | k == -Inf, rep(-Inf, n))
  set(h == Inf, lk)
  set(k == Inf, lh)
  set(r >= 1, pmin(lh, lk))
  set(r <= -1, ifelse(h + k > 0, log_pnorm_diff(pmin(-k, h), pmax(-k, h)), -Inf))
  todo <- which(!done)
  for (idx in split(todo, ceiling(seq_along(todo) / 20000))) {
    out[idx] <- log_pbvn_finite(h[idx], k[idx], r[idx])
  }
  out
}

log_pbvn_finite <- function(h, k, r) {
  a <- sqrt((1 + r) / 2)
  b <- sqrt((1 - r) / 2)
  out <- numeric(length(h))
  pos <- r >= 0
  if (any(pos)) {
    # X = aU + bV < h and Y = aU - bV < k: U below the lesser of two lines
    # in v with slopes -+b/a, which cross at v = (h - k) / (2b).
    ap <- a[pos]
    bp <- b[pos]
    g <- bp / ap
    v <- (h[pos] - k[pos]) / (2 * bp)
    l1 <- log_bvn_piece(v, k[pos] / ap, g)
    l2 <- log_bvn_piece(-v, h[pos] / ap, g)
    top <- pmax(l1, l2)
    out[pos] <- top + log(exp(l1 - top) + exp(l2 - top))
  }
  if (any(!pos)) {
    out[!pos] <- log_bvn_negative(h[!pos], k[!pos], a[!pos], b[!pos])
  }
  out
}

# r < 0: V between two lines in u with slopes -+a/b, which meet at
# u* = (h + k) / (2a); the integrand phi(u) P(A(u) < V < B(u)) is log-concave
# and vanishes linearly at u*.
log_bvn_negative <- function(h, k, a, b) {
  g <- a / b
  ustar <- (h + k) / (2 * a)
  slopes <- function(t) {
    B <- h / b - g * t
    A <- -k / b + g * t
    ld <- log_pnorm_diff(A, B)
    rA <- exp(stats::dnorm(A, log = TRUE) - ld)
    rB <- exp(stats::dnorm(B, log = TRUE) - ld)
    list(d1 = -t - g * (rA + rB), d2 = -1 + g * g * (A * rA - B * rB) - (g * (rA + rB))^2)
  }
  centre <- abs(h - k) / (2 * b)
  t <- pmin(0, ustar - 1, (g * g * ustar - g * centre) / (1 + g * g))
  for (i in 1:12) {
    d <- slopes(t)
    step <- -d$d1 / d$d2
    step[!is.finite(step)] <- 0
    new <- t + step
    t <- ifelse(new >= ustar, (t + ustar) / 2, new)
  }
  d <- slopes(t)
  at <- quadrature_centre(t, ustar, d$d1, d$d2)
  log_quadrature(function(u) {
    A <- -k / b + g * u
    B <- h / b - g * u
    L <- stats::dnorm(u, log = TRUE) + log_pnorm_diff(pmin(A, B), B)
    L[A >= B] <- -Inf
    L
  }, at$t0, at$sigma, at$t0 - 10, pmin(ustar, t + 10))
}

# GHK on a fixed point set: the n rows' log P(Z < u) with Z ~ N(0, C), C
# the correlation matrix of the draw with its rows and columns signed by
# `sgn` (n x q): its lower Cholesky factor is sgn_r sgn_j L[r, j].
log_ghk <- function(u, sgn, L, pts) {
  n <- nrow(u)
  q <- ncol(u)
  M <- nrow(pts)
  logp <- matrix(0, n, M)
  e <- vector("list", q)
  for (r in seq_len(q)) {
    mu <- 0
    for (j in seq_len(r - 1)) mu <- mu + (sgn[, r] * sgn[, j] * L[r, j]) * e[[j]]
    bound <- (u[, r] - mu) / L[r, r]
    lp <- stats::pnorm(bound, log.p = TRUE)
    if (length(lp) == n) lp <- matrix(lp, n, M)
    logp <- logp + lp
    if (r < q) {
      w <- matrix(pts[, r], n, M, byrow = TRUE)
      e[[r]] <- stats::qnorm(log(w) + lp, log.p = TRUE)
    }
  }
  top <- apply(logp, 1, max)
  top[!is.finite(top)] <- 0
  top + log(rowMeans(exp(logp - top)))
}

# `m` points of the d-dimensional Kronecker lattice frac(i sqrt(prime_j) +
# shift_j), the shift drawn once from a seed of its own, folded by the
# baker's transform 1 - |2w - 1| (which makes the lattice rule converge
# faster on an integrand that is not periodic).
ghk_points <- function(m, d) {
  primes <- c(2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71,
              73, 79, 83, 89, 97, 101, 103, 107, 109, 113)
  if (d > length(primes)) stop("GHK points are defined for up to ", length(primes) + 1,
                               " outcomes")
  shift <- with_own_seed(20261221L, stats::runif(d))
  i <- seq_len(m)
  pts <- outer(i, sqrt(primes[seq_len(d)])) + rep(shift, each = m)
  1 - abs(2 * (pts - floor(pts)) - 1)
}

# Evaluates `expr` after set.seed(seed) and puts the session's generator
# back as it was (its state, or its absence, and its kinds).
with_own_seed <- function(seed, expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  kinds <- RNGkind()
  on.exit({
    if (had) {
      assign(".Random.seed", old, envir = env)
    } else {
      suppressWarnings(RNGkind(kinds[1], kinds[2], kinds[3]))
      if (exists(".Random.seed", envir = env, inherits = FALSE))
        rm(".Random.seed", envir = env)
    }
  })
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  expr
}

fit_log_lik_array <- function(x) {
  ll <- log_lik.quorb_fit(x)
  k <- fit_chains(x)
  array(ll, c(nrow(ll) / k, k, ncol(ll)))
}

# loo's relative efficiencies, from exp() of each column shifted to its
# maximum (the efficiency does not change with the scale, exp() would
# underflow without the shift).
fit_r_eff <- function(arr) {
  top <- apply(arr, 3, max)
  loo::relative_eff(exp(arr - rep(top, each = dim(arr)[1] * dim(arr)[2])))
}

#' @rdname log_lik
#' @exportS3Method loo::loo
loo.quorb_fit <- function(x, ..., r_eff = NULL) {
  arr <- fit_log_lik_array(x)
  if (is.null(r_eff)) r_eff <- fit_r_eff(arr)
  loo::loo(arr, r_eff = r_eff, ...)
}

#' @rdname log_lik
#' @exportS3Method loo::waic
waic.quorb_fit <- function(x, ...) {
  loo::waic(fit_log_lik_array(x), ...)
}
