# The exact Hamiltonian Monte Carlo chain of tmvn_chain(method = "hmc"):
# checks of what only it needs, the factor of the precision, and the chunk
# function that run_chain() drives.

# Base integration time: a quarter period of the untruncated motion, after
# which a trajectory that meets no wall ends at an independent draw. Each
# trajectory's time is this times a uniform factor in [0.8, 1.2].
hmc_time <- pi / 2

# The largest p for which the dense chain computes the whole covariance.
hmc_full_covariance <- 2000

# Checks `D` and the bounds against it, and that x0 (chains x p) satisfies
# the constraints; returns D as a double matrix, or NULL for the box.
hmc_constraints <- function(D, starts, lower, upper, fail) {
  p <- ncol(starts)
  if (is.null(D)) {
    fixed <- which(lower == upper)
    if (length(fixed))
      fail("method = \"hmc\" needs lower < upper, but coordinate ", fixed[1], " has both ",
           format(lower[fixed[1]]), ": leave a fixed coordinate out (condition on it) ",
           "or use method = \"gibbs\"")
    return(NULL)
  }
  if (is_sparse(D)) D <- as.matrix(D)
  if (!is.matrix(D) || !is.numeric(D))
    fail("`D` must be a numeric matrix with ", p, " columns (one per coordinate of `x0`)")
  if (ncol(D) != p || nrow(D) < 1)
    fail("`D` must have at least one row and ", p, " columns (one per coordinate of `x0`), not ",
         nrow(D), " x ", ncol(D))
  if (!all(is.finite(D))) fail("`D` must have finite entries")
  storage.mode(D) <- "double"
  attributes(D) <- list(dim = dim(D))
  zero <- which(rowSums(D != 0) == 0)
  if (length(zero)) fail("`D` must have no row of zeros, but row ", zero[1], " is one")
  m <- nrow(D)
  for (b in list(list(lower, "lower"), list(upper, "upper"))) {
    if (!is.numeric(b[[1]]) || length(b[[1]]) != m)
      fail("`", b[[2]], "` must be a numeric vector of length ", m,
           " (one entry per row of `D`), not ", length(b[[1]]))
    if (anyNA(b[[1]])) fail("`", b[[2]], "` must not contain NA or NaN")
  }
  if (any(lower >= upper)) {
    k <- which(lower >= upper)[1]
    fail("`lower` must be below `upper` for every row of `D`, but row ", k, " has lower ",
         format(lower[k]), " and upper ", format(upper[k]),
         if (lower[k] == upper[k]) ": an equality constraint cannot be sampled by HMC")
  }
  values <- D %*% t(starts)
  outside <- values < lower | values > upper
  if (any(outside)) {
    at <- which(outside, arr.ind = TRUE)[1, ]
    k <- at[[1]]
    fail("`x0` must satisfy the constraints, but ",
         if (nrow(starts) > 1) paste0("for row ", at[[2]], " "), "row ", k, " of D %*% x0 is ",
         format(values[k, at[[2]]]), ", outside [", format(lower[k]), ", ", format(upper[k]),
         "]. A feasible start solves a linear programme: for instance minimise 0 subject to ",
         "lower <= D x <= upper (lpSolve::lp() or any LP solver), or take a point you know ",
         "satisfies every constraint")
  }
  D
}

# The arguments of hmc_chunk(): the factor of the precision (upper R of
# chol() when dense; the lower sparse factor and its permutation otherwise),
# made once per call.
hmc_factor <- function(precision, fail) {
  not_pd <- function()
    fail("method = \"hmc\" needs a positive definite `precision` (its trajectories are ",
         "those of the untruncated normal); this one is not")
  if (!is_sparse(precision)) {
    R <- tryCatch(chol(precision), error = function(e) NULL)
    if (is.null(R)) not_pd()
    attributes(R) <- list(dim = dim(R))
    # Up to this size the whole covariance (one LAPACK call, p^3 / 3 more
    # operations than the factor) is cheaper than solving for the columns
    # of the walls met, which a chain of strongly correlated coordinates
    # soon meets nearly all of; beyond it they are solved for as needed.
    cov <- if (nrow(R) <= hmc_full_covariance) chol2inv(R)
    return(list(factor = R, cov = cov, lp = NULL, li = NULL, lx = NULL, perm = NULL))
  }
  # A copy without cached factors, so that Cholesky() caches its factor in
  # the copy and not in the caller's object.
  S <- Matrix::forceSymmetric(precision)
  S@factors <- list()
  ch <- tryCatch(withCallingHandlers(
    Matrix::Cholesky(S, LDL = FALSE, super = FALSE, perm = TRUE),
    warning = function(w) stop(w)), error = function(e) NULL)
  if (is.null(ch)) not_pd()
  L <- methods::as(ch, "CsparseMatrix")
  list(factor = NULL, cov = NULL, lp = L@p, li = L@i, lx = L@x, perm = ch@perm)
}

# The chunk function of an HMC chain: the sampler (factor, constraints and
# the cache of covariance columns) is made once, here, and lives as long as
# the chunk does; each call runs iterations from the point it is given.
hmc_chunk <- function(factor, cov, lp, li, lx, perm, D, mean, lower, upper) {
  sampler <- .Call(QUORB_hmc_setup, factor, cov, lp, li, lx, perm, D, mean, lower, upper,
                   hmc_time)
  function(x, n, thin, burn) .Call(QUORB_hmc_run, sampler, x, n, thin, burn)
}

# Iterations per compiled call: about 20 ms of work each, from a rough cost
# of an iteration (the velocity's triangular solve and some bounces of
# O(p + m) each). The draws do not depend on it.
hmc_per_call <- function(p, m, stored) {
  ns <- 2 * stored + 40 * (p + m) * 4 + if (m != p) 4 * m * p else 0
  max(1, floor(2e7 / (ns + 200)))
}
