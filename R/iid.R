# The exact independent draws of tmvn_chain(method = "iid"): the covariance
# and the constraints checked, the tilting found once per call (src/tilting.cpp)
# and the chunk function that run_chain() drives.

# Lattice points of the deterministic estimate of the acceptance rate made
# with the tilting; no random numbers are drawn for it.
iid_pilot <- 512

# Expected acceptance rates below this are refused: more than 10 000
# proposals per draw.
iid_min_acceptance <- 1e-4

# The largest p for which a precision or covariance is taken (sparse ones made
# dense): the set-up is O(p^3) per Newton step and a proposal O(p^2), and
# well before this size the acceptance of correlated targets falls below
# iid_min_acceptance (bench/results-iid.md).
iid_max_p <- 1000

# The covariance of the untruncated normal as a dense symmetric matrix, from
# `sigma` (already checked by precision_from_sigma()) or the checked
# precision.
iid_covariance <- function(precision, prepared, sigma, fail) {
  if (!is.null(sigma)) {
    S <- if (is_sparse(sigma)) as.matrix(sigma) else own_values(sigma)
    storage.mode(S) <- "double"
    attributes(S) <- list(dim = dim(S))
    return((S + t(S)) / 2)
  }
  if (prepared && !is.null(precision$sparse))
    fail("method = \"iid\" takes a sparse `precision` as the matrix itself, not prepared ",
         "with tmvn_precision()")
  p <- if (prepared) precision$p else nrow(precision)
  if (p > iid_max_p)
    fail("method = \"iid\" works with the dense covariance and takes p up to ", iid_max_p,
         ", not ", p, ": use method = \"gibbs\" or \"hmc\"")
  not_pd <- function()
    fail("method = \"iid\" needs a positive definite `precision` (its draws are those of the ",
         "untruncated normal, accepted or rejected); this one is not")
  if (prepared) {
    # The covariance HMC keeps with the prepared precision: the bits of
    # chol2inv(chol(Q)) up to p = 1024 (the same LAPACK calls), made once.
    f <- .Call(QUORB_prepared_hmc, precision, p <= hmc_full_covariance)
    if (!is.null(f) && typeof(f) != "externalptr") not_pd()
    return(.Call(QUORB_hmc_factor_covariance, f))
  }
  Q <- if (is_sparse(precision)) as.matrix(precision) else precision
  R <- tryCatch(chol(Q), error = function(e) NULL)
  if (is.null(R)) not_pd()
  S <- chol2inv(R)
  (S + t(S)) / 2
}

# Checks D (p x p, finite, invertible) and the bounds of D x against it;
# returns D as a double matrix with its inverse.
iid_constraints <- function(D, p, lower, upper, fail) {
  D <- if (is_sparse(D)) as.matrix(D) else own_values(D)
  if (!is.matrix(D) || !is.numeric(D) || nrow(D) != p || ncol(D) != p)
    fail("method = \"iid\" takes linear constraints through a square invertible `D` only ",
         "(here ", p, " x ", p, "; then y = D x is a normal truncated to a box); for other ",
         "`D` use method = \"hmc\"")
  if (!all(is.finite(D))) fail("`D` must have finite entries")
  storage.mode(D) <- "double"
  attributes(D) <- list(dim = dim(D))
  if (!(rcond(D) > 1e-12))
    fail("`D` must be invertible for method = \"iid\" (its reciprocal condition number is ",
         format(rcond(D), digits = 3), "); for other `D` use method = \"hmc\"")
  for (b in list(list(lower, "lower"), list(upper, "upper"))) {
    if (!is.numeric(b[[1]]) || length(b[[1]]) != p)
      fail("`", b[[2]], "` must be a numeric vector of length ", p,
           " (one entry per row of `D`), not ", length(b[[1]]))
    if (anyNA(b[[1]])) fail("`", b[[2]], "` must not contain NA or NaN")
  }
  if (any(lower > upper)) {
    k <- which(lower > upper)[1]
    fail("`lower` must not be above `upper` for any row of `D`, but row ", k, " has lower ",
         format(lower[k]), " and upper ", format(upper[k]))
  }
  list(D = D, Dinv = solve(D))
}

# The tilting of N(0, Sigma) truncated to [lo, hi] (bounds centred on the
# mean), as tilt_setup() returns it.
tilting_of <- function(Sigma, lo, hi, pilot) {
  .Call(QUORB_tilt_setup, Sigma, as.double(lo), as.double(hi), pilot)
}

# The plan of tmvn_chain(method = "iid") (see gibbs_plan()): the tilting made
# once, its expected acceptance rate, and the chunk maker's arguments.
iid_plan <- function(precision, prepared, sigma, D, mean, lower, upper, fail) {
  Sigma <- iid_covariance(precision, prepared, sigma, fail)
  p <- nrow(Sigma)
  Dinv <- NULL
  centre <- mean
  if (!is.null(D)) {
    dd <- iid_constraints(D, p, lower, upper, fail)
    D <- dd$D
    Dinv <- dd$Dinv
    Sigma <- D %*% Sigma %*% t(D)
    Sigma <- (Sigma + t(Sigma)) / 2
    centre <- drop(D %*% mean)
  }
  fixed <- which(lower == upper)
  if (length(fixed))
    fail("method = \"iid\" needs lower < upper, but ", if (is.null(D)) "coordinate " else
         "row ", fixed[1], " has both ", format(lower[fixed[1]]), ": leave a fixed coordinate ",
         "out (condition on it) or use method = \"gibbs\"")
  tilt <- tilting_of(Sigma, lower - centre, upper - centre, iid_pilot)
  acceptance <- tilt$acceptance
  if (!(acceptance >= iid_min_acceptance))
    fail("method = \"iid\" would accept about ", format(acceptance, digits = 2),
         " of its proposals here (the tilting's estimate), more than ",
         format(1 / iid_min_acceptance, big.mark = " "), " proposals per draw: use ",
         "method = \"hmc\" or \"gibbs\"")
  list(make_chunk = "iid_chunk",
       chunk_args = list(factor = tilt$factor, lo = tilt$lower, hi = tilt$upper,
                         tilt = tilt$tilt, psi = tilt$psi, perm = tilt$perm, mean = mean,
                         lower = lower, upper = upper, D = D, Dinv = Dinv),
       per_call = max(1, floor(2e7 / iid_ns_per_draw(p, acceptance, !is.null(D)))),
       p = p, linear = !is.null(D), acceptance = acceptance,
       summarise = function(counts)
         list(acceptance = counts[["accepted"]] / counts[["proposals"]],
              proposals = counts[["proposals"]], expected_acceptance = acceptance))
}

# The chunk function of the i.i.d. sampler: each call makes burn + n * thin
# accepted draws and keeps every thin-th after the burn; the point it is
# given plays no part (the draws are independent).
iid_chunk <- function(factor, lo, hi, tilt, psi, perm, mean, lower, upper, D, Dinv) {
  force(factor); force(lo); force(hi); force(tilt); force(psi); force(perm); force(mean)
  force(lower); force(upper); force(D); force(Dinv)
  function(x, n, thin, burn)
    .Call(QUORB_tilt_draw, factor, lo, hi, tilt, psi, perm, mean, lower, upper, D, Dinv, n,
          thin, burn)
}

# A rough cost of one accepted draw in nanoseconds (measured on the targets
# of bench/bench-iid.R): a proposal costs a univariate draw and a bound per
# coordinate and the triangular product, and 1 / acceptance proposals make a
# draw.
iid_ns_per_draw <- function(p, acceptance, linear = FALSE) {
  per_proposal <- 60 + 70 * p + 0.5 * p^2
  (per_proposal + if (linear) 2 * p^2 else 0) / acceptance
}

#' How efficient the i.i.d. sampler of a plan is expected to be
#'
#' For choosing among the methods without drawing: the acceptance rate that
#' the tilting of `plan` (as `iid_plan()` returns it) gives, estimated once
#' on a fixed lattice of 512 points (deterministic: no random numbers are
#' drawn, and the same target always gives the same figure), and the
#' draws per second that follow from a rough cost model of a proposal
#' (`iid_ns_per_draw()`, measured on one machine; a guide to compare
#' methods by, not a promise). Each draw is exact and independent, so it is
#' also one effective sample.
#'
#' @param plan the list `iid_plan()` returns.
#' @return A named numeric vector: `acceptance` (in (0, 1]), `proposals`
#'   (expected proposals per draw, 1 / acceptance) and `draws_per_second`.
#' @noRd
iid_efficiency <- function(plan) {
  ns <- iid_ns_per_draw(plan$p, plan$acceptance, plan$linear)
  c(acceptance = plan$acceptance, proposals = 1 / plan$acceptance, draws_per_second = 1e9 / ns)
}

#' @rdname tmvn_chain
#' @name tmvn_chain
#' @section Exact independent draws (`method = "iid"`):
#' Minimax exponential tilting, Botev (2017), "The normal law under linear
#' restrictions: simulation and estimation via minimax tilting" (Journal of
#' the Royal Statistical Society B 79, 125--148). The variables are first
#' reordered (Genz and Bretz's order: each in turn the one whose interval,
#' given the truncated means of those before, has the least mass) and the
#' covariance of the reordered normal factored as `L L'`, so that `X = L Z`
#' with Z standard and coordinate k of Z truncated to an interval that the
#' earlier ones set. A proposal draws `Z_k` from `N(mu_k, 1)` truncated to that
#' interval, one coordinate after the other; its weight against the
#' truncated target is `exp(psi(Z))`, whose mean is the probability of the
#' box. The tilting `mu` is chosen once per call, by Newton's method on a
#' convex minimax problem (the saddle point of `psi`, solved in compiled
#' code), so that the largest weight `exp(psi*)` is as small as it can be;
#' a proposal is then accepted with probability `exp(psi(Z) - psi*)`, and
#' every accepted draw is an exact, independent draw from the truncated
#' normal (ESS 1 per draw by construction).
#'
#' *Acceptance.* The acceptance rate is the probability of the box divided
#' by `exp(psi*)`. It is estimated once, with the tilting, on a fixed lattice
#' (no random numbers), and the call is refused when that estimate is below
#' 1e-4 (more than 10 000 proposals per draw), with a message naming the
#' other methods. The draws carry `attr(, "quorb")`, a list with `method`,
#' the `acceptance` rate met, the number of `proposals` and the
#' `expected_acceptance` of the estimate.
#'
#' *Where it pays.* Small and moderate p with strong correlation or far
#' tails, where the chains mix slowly. On the targets of
#' `bench/results-iid.md` (orthants and tails beyond 3 of equicorrelated
#' 0.9 to 0.999, AR(1) 0.99 and random correlations) it accepts from 0.85 to
#' 0.99 of its proposals at p = 2 to 0.35 to 0.94 at p = 50 (random
#' correlations: 0.1 at p = 20, 0.015 at p = 50), and makes 3 to 13 times
#' as many draws per second as TruncatedNormal's sampler of the same method.
#' Beside QUORB's chains it gives the most effective samples per second up
#' to p of about 20 to 50 (in far tails of very strong correlation, where
#' the Gibbs chain crawls and HMC's trajectories are short, 6 to 15 times
#' HMC's at p <= 5); from p = 100 on, HMC gives 1.3 to 6 times more: the
#' acceptance keeps falling with p and a proposal costs O(p^2). The
#' covariance is dense (a sparse precision is made dense), p at most 1000;
#' bounds may lie thousands of standard deviations from the mean, not more
#' (the tilting then fails with a `std::runtime_error` saying so).
#'
#' *Constraints.* The box, with `lower < upper` in every coordinate, or with
#' `D` a square invertible p x p matrix: `y = D x` is then normal with mean
#' `D %*% mean` and covariance `D Sigma D'`, truncated to the box
#' `[lower, upper]`, and the draw is `x = D^-1 y`; a draw whose `D %*% x`
#' rounds out of the bounds is rejected. Other `D` are refused (use
#' `method = "hmc"`). Every draw lies in the constraint set. `x0` is not
#' needed (given, it is checked as for the chains) and plays no part in the
#' draws; `thin` and `burn` are honoured as for a chain
#' (the kept draws are the `(burn + k thin)`-th accepted ones), though for
#' independent draws they change nothing but the time taken.
#'
#' *Reproducibility.* The draws come from R's generator only: per proposal
#' each coordinate drawn by the fast method of [rtnorm()] (with mean
#' `mu_k`, sd 1 and the interval given by the earlier coordinates), then
#' one uniform for the acceptance. They are reproducible from [set.seed()],
#' do not depend on how the draws are cut into calls, and `chains = k`
#' (independent batches here) gives the same draws under every
#' [future::plan()].
#' @examples
#'
#' # Exact independent draws in a far tail of strongly correlated
#' # coordinates, where the chains crawl; the acceptance rate is reported:
#' S <- matrix(0.99, 3, 3); diag(S) <- 1
#' set.seed(4)
#' x <- tmvn_chain(1000, sigma = S, lower = rep(3, 3), method = "iid")
#' attr(x, "quorb")$acceptance
#' colMeans(x)
NULL
