# The probability of a box under a multivariate normal, and the density of
# the normal truncated to it, from the tilted proposal of method = "iid"
# (src/tilting.cpp).

# Randomly shifted lattices the points of tmvn_prob() are split into: their
# spread gives the error estimate.
prob_shifts <- 10

# The covariance given as `sigma` or through `precision` (exactly one),
# checked, as a dense symmetric matrix; `sizes` names what fixes p in the
# messages.
prob_covariance <- function(sigma, precision, fail) {
  if (is.null(sigma) == is.null(precision))
    fail("give exactly one of `sigma` (the covariance) and `precision` (the inverse ",
         "covariance)", if (!is.null(sigma)) ", not both")
  if (!is.null(sigma)) {
    # Its checks and messages; the covariance itself is what is used.
    precision_from_sigma(sigma, fail)
    return(iid_covariance(NULL, FALSE, sigma, fail))
  }
  if (is_prepared(precision)) {
    if (!is.null(precision$sparse))
      fail("`precision` must be the matrix itself, not prepared with tmvn_precision()")
    precision <- precision$matrix
  }
  p <- precision_order(precision, fail)
  precision <- check_precision(precision, p, fail, "a square matrix")
  R <- tryCatch(chol(if (is_sparse(precision)) as.matrix(precision) else precision),
                error = function(e) NULL)
  if (is.null(R)) fail("`precision` must be positive definite (its Cholesky factorisation failed)")
  S <- chol2inv(R)
  (S + t(S)) / 2
}

# mean, lower and upper of length p (single numbers recycled), checked.
prob_box <- function(mean, lower, upper, p, fail) {
  for (b in list(list(mean, "mean"), list(lower, "lower"), list(upper, "upper"))) {
    if (!is.numeric(b[[1]])) fail("`", b[[2]], "` must be a numeric vector")
    if (!(length(b[[1]]) %in% c(1, p)))
      fail("`", b[[2]], "` must have length ", p, " (one entry per row of the covariance) or 1, ",
           "not ", length(b[[1]]))
  }
  check_box(recycle_one(mean, p), recycle_one(lower, p), recycle_one(upper, p), p, fail)
}

# log P(lower <= X <= upper) for X ~ N(mean, Sigma) with its relative error,
# from about n tilted proposals: c(log =, rel_error =, log_bound =).
prob_of <- function(Sigma, mean, lower, upper, n) {
  p <- length(mean)
  if (any(lower == upper)) return(c(log = -Inf, rel_error = 0, log_bound = -Inf))
  keep <- is.finite(lower) | is.finite(upper)
  # Coordinates bounded on neither side integrate out.
  if (!all(keep)) {
    if (!any(keep)) return(c(log = 0, rel_error = 0, log_bound = 0))
    Sigma <- Sigma[keep, keep, drop = FALSE]
    mean <- mean[keep]
    lower <- lower[keep]
    upper <- upper[keep]
    p <- length(mean)
  }
  tilt <- tilting_of(Sigma, lower - mean, upper - mean, 0)
  # One coordinate: the bound is the probability itself.
  if (p == 1) return(c(log = tilt$psi, rel_error = 0, log_bound = tilt$psi))
  est <- .Call(QUORB_tilt_prob, tilt$factor, tilt$lower, tilt$upper, tilt$tilt, tilt$psi,
               ceiling(n / prob_shifts), prob_shifts)
  c(est, log_bound = tilt$psi)
}

#' Probability of a box under a multivariate normal
#'
#' Estimates `P(lower <= X <= upper)` for `X ~ N(mean, sigma)` (or with
#' the precision `precision = solve(sigma)`), with its relative error, on the
#' log scale: a probability of 1e-300 is estimated as accurately as one of
#' 0.3.
#'
#' @details
#' The estimate is the mean weight of the tilted sequential proposal of
#' `tmvn_chain(method = "iid")` (Botev 2017, "The normal law under linear
#' restrictions: simulation and estimation via minimax tilting", Journal of
#' the Royal Statistical Society B 79, 125--148): with the variables
#' reordered and the covariance of the reordered normal factored as
#' `L L'`, coordinate k of `Z` (`X = mean + L Z`) is drawn from `N(mu_k, 1)`
#' truncated to the interval the earlier coordinates leave it, and the
#' weight `exp(psi(Z))` of the draw has mean exactly the probability. The
#' tilting `mu` (found once, by Newton's method on a convex minimax problem)
#' makes the weights nearly constant, even for very rare events, so their
#' relative spread, and with it the relative error, stays small however
#' small the probability is.
#'
#' The proposals invert the uniforms of randomly shifted lattices
#' (Richtmyer's lattice of square roots of primes, folded by the baker's
#' transform): `n` points in 10 lattices of `ceiling(n / 10)` points, each
#' shifted by p uniforms from R's generator. Each lattice gives an unbiased
#' estimate; their mean is the estimate, and their spread its relative
#' standard error. On smooth problems the error of a lattice falls nearly as
#' 1 / n rather than the 1 / sqrt(n) of plain Monte Carlo: ten times `n`
#' costs ten times the time and typically divides the error by 5 to 10. The
#' time is O(n p^2) plus an O(p^3) set-up per Newton step. At the same
#' relative error it takes a small part of the time of
#' `TruncatedNormal::pmvnorm()` and `mvtnorm::pmvnorm()` from p = 5 to 100,
#' and keeps its relative error on probabilities of 1e-100, where an
#' absolute error is no guide (`bench/results-iid.md`).
#'
#' Coordinates with both bounds infinite are integrated out first; with one
#' coordinate left the result is exact (from [pnorm()]). A coordinate with
#' `lower == upper` gives probability 0.
#'
#' **Reproducibility.** The estimate is a function of R's random-number
#' state: under the same seed it is the same, and it draws exactly
#' `10 p'` uniforms (p' the coordinates left after those unbounded on both
#' sides are integrated out).
#'
#' **Limits.** The error is an estimate from 10 lattices: on hard problems
#' (many coordinates, some weights far larger than the rest) it can
#' understate the error; the bound `exp(attr(, "log_bound"))` always holds.
#' The covariance is dense, p at most 1000. Bounds may lie thousands of
#' standard deviations from the mean (log probabilities to about -1e7);
#' beyond that the tilting cannot be solved in double precision and the call
#' fails with a `std::runtime_error` saying so.
#'
#' @param lower,upper numeric vectors of length p, or single numbers for every
#'   coordinate: the box, `lower <= upper`, `-Inf` and `Inf` allowed.
#' @param mean finite numeric vector of length p, or a single number (default
#'   0): the mean of the normal.
#' @param sigma p x p symmetric positive definite matrix: the covariance.
#' @param precision p x p symmetric positive definite matrix: the precision
#'   (inverse covariance), in place of `sigma`. Give exactly one.
#' @param n whole number (at least 20, default 10 000): the number of
#'   proposals.
#' @return The estimated probability, a number of class `"tmvn_prob"` with
#'   attributes `log` (the log of the estimate, finite even where the
#'   probability underflows to 0), `rel_error` (its estimated relative
#'   standard error), `log_bound` (`psi*`, a deterministic upper bound on
#'   the log probability) and `n`. It prints as a sentence; `log()` of it is
#'   `attr(, "log")`, and arithmetic or `as.numeric()` gives a plain number.
#' @seealso [dtmvn()] for the density of the truncated normal,
#'   [tmvn_chain()] with `method = "iid"` for draws.
#' @examples
#' S <- matrix(0.5, 3, 3); diag(S) <- 1
#' set.seed(1)
#' # An orthant of an equicorrelated 0.5 normal: exactly 1 / 4.
#' tmvn_prob(0, Inf, sigma = S)
#' # A rare event, on the log scale:
#' P <- tmvn_prob(rep(10, 3), Inf, sigma = S)
#' P
#' log(P)
#' attr(P, "rel_error")
#' @export
tmvn_prob <- function(lower, upper, mean = 0, sigma = NULL, precision = NULL, n = 1e4) {
  fail <- failer(sys.call())
  Sigma <- prob_covariance(sigma, precision, fail)
  p <- nrow(Sigma)
  if (p > iid_max_p) fail("`sigma` must have at most ", iid_max_p, " rows, not ", p)
  box <- prob_box(mean, lower, upper, p, fail)
  n <- check_count(n, "n", 20, fail)
  est <- prob_of(Sigma, box$mean, box$lower, box$upper, n)
  structure(exp(est[["log"]]), log = est[["log"]], rel_error = est[["rel_error"]],
            log_bound = est[["log_bound"]], n = n, class = "tmvn_prob")
}

#' @export
print.tmvn_prob <- function(x, digits = 4, ...) {
  l <- attr(x, "log")
  shown <- unclass(x)[1] > 0 || !is.finite(l)
  cat("P(lower <= X <= upper) = ", if (shown) format(unclass(x)[1], digits = digits)
      else paste0("exp(", format(l, digits = digits + 2), ")"), sep = "")
  if (shown && is.finite(l)) cat(" (log ", format(l, digits = digits + 2), ")", sep = "")
  cat("\nrelative standard error ", format(attr(x, "rel_error"), digits = 2), ", from ",
      format(attr(x, "n"), big.mark = " ", scientific = FALSE), " tilted proposals\n", sep = "")
  invisible(x)
}

# log() of a probability reads its accurate log; other functions and
# arithmetic see a plain number.
#' @export
Math.tmvn_prob <- function(x, ...) {
  if (.Generic == "log" && ...length() == 0) return(attr(x, "log"))
  get(.Generic)(as.numeric(x), ...)
}

#' @export
Ops.tmvn_prob <- function(e1, e2) {
  if (inherits(e1, "tmvn_prob")) e1 <- as.numeric(e1)
  if (!missing(e2) && inherits(e2, "tmvn_prob")) e2 <- as.numeric(e2)
  if (missing(e2)) get(.Generic)(e1) else get(.Generic)(e1, e2)
}

#' Density of a truncated multivariate normal
#'
#' The density at given points of `N(mean, sigma)` truncated to the box
#' `[lower, upper]`: the normal density divided by the probability of the
#' box, which [tmvn_prob()] estimates once per call (so the result carries
#' its error: the log density is off by about `attr(, "rel_error")`, the
#' same amount at every point).
#'
#' @param x numeric vector of length p (one point) or m x p matrix (one
#'   point per row); for p = 1 also a vector of m points.
#' @inheritParams tmvn_prob
#' @param log `TRUE` for the log density; `FALSE` (the default, as for
#'   [dnorm()]) for the density, which overflows to `Inf` where the box has
#'   probability below about 1e-308 at a point near its mode.
#' @param n whole number: the proposals of the estimate of the probability
#'   (see [tmvn_prob()]).
#' @return A numeric vector of length m (1 for a vector `x`): the (log)
#'   density at each point, 0 (`-Inf`) at points outside the box, with
#'   attribute `rel_error`, the relative standard error of the estimated
#'   probability of the box.
#' @seealso [tmvn_prob()].
#' @examples
#' S <- matrix(c(1, 0.8, 0.8, 1), 2)
#' set.seed(2)
#' dtmvn(rbind(c(0.5, 0.5), c(2, 1), c(-1, 1)), sigma = S, lower = 0, log = TRUE)
#' @export
dtmvn <- function(x, mean = 0, sigma = NULL, lower = -Inf, upper = Inf, log = FALSE,
                  precision = NULL, n = 1e4) {
  fail <- failer(sys.call())
  Sigma <- prob_covariance(sigma, precision, fail)
  p <- nrow(Sigma)
  if (p > iid_max_p) fail("`sigma` must have at most ", iid_max_p, " rows, not ", p)
  if (!is.numeric(x) || !(is.matrix(x) && ncol(x) == p || !is.matrix(x) && (length(x) == p || p == 1)))
    fail("`x` must be a numeric vector of length ", p, " or a matrix with ", p,
         " columns (one per coordinate)")
  X <- matrix(own_values(x), ncol = p)
  if (anyNA(X)) fail("`x` must not contain NA or NaN")
  if (!is.logical(log) || length(log) != 1 || is.na(log)) fail("`log` must be TRUE or FALSE")
  box <- prob_box(mean, lower, upper, p, fail)
  n <- check_count(n, "n", 20, fail)
  est <- prob_of(Sigma, box$mean, box$lower, box$upper, n)
  if (!is.finite(est[["log"]])) fail("the box has probability 0 (`lower` equals `upper` in a ",
                                     "coordinate): the truncated normal has no density")
  inside <- colSums(t(X) >= box$lower & t(X) <= box$upper & is.finite(t(X))) == p
  X[!is.finite(X)] <- 0
  R <- chol(Sigma)
  W <- backsolve(R, t(X) - box$mean, transpose = TRUE)
  out <- -0.5 * colSums(W * W) - sum(log(diag(R))) - 0.5 * p * log(2 * pi) - est[["log"]]
  out[!inside] <- -Inf
  out <- if (log) out else exp(out)
  attr(out, "rel_error") <- est[["rel_error"]]
  out
}
