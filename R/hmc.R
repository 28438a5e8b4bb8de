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
  D <- if (is_sparse(D)) as.matrix(D) else own_values(D)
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
  check_row_bounds(lower, upper, m, fail)
  if (any(lower >= upper)) {
    k <- which(lower >= upper)[1]
    fail("`lower` must be below `upper` for every row of `D`, but row ", k, " has lower ",
         format(lower[k]), " and upper ", format(upper[k]),
         if (lower[k] == upper[k]) ": an equality constraint cannot be sampled by HMC")
  }
  # D %*% x0 summed as the compiled chain sums it (by columns of D, in
  # order), so that a start this check lets through is one it takes too.
  values <- matrix(0, m, nrow(starts))
  for (j in seq_len(p)) values <- values + D[, j] * matrix(starts[, j], m, nrow(starts), byrow = TRUE)
  check_feasible(values, lower, upper, nrow(starts), fail)
  D
}

# `lower` and `upper` of constraints D %*% x: one number per row of D, no NA.
check_row_bounds <- function(lower, upper, m, fail) {
  for (b in list(list(lower, "lower"), list(upper, "upper"))) {
    if (!is.numeric(b[[1]]) || length(b[[1]]) != m)
      fail("`", b[[2]], "` must be a numeric vector of length ", m,
           " (one entry per row of `D`), not ", length(b[[1]]))
    if (anyNA(b[[1]])) fail("`", b[[2]], "` must not contain NA or NaN")
  }
}

# The error for a start outside the constraints: `values` is the m x k
# matrix of D %*% x0 for the k starts.
check_feasible <- function(values, lower, upper, starts, fail) {
  outside <- values < lower | values > upper
  if (!any(outside)) return(invisible())
  at <- which(outside, arr.ind = TRUE)[1, ]
  k <- at[[1]]
  fail("`x0` must satisfy the constraints, but ",
       if (starts > 1) paste0("for row ", at[[2]], " "), "row ", k, " of D %*% x0 is ",
       format(values[k, at[[2]]]), ", outside [", format(lower[k]), ", ", format(upper[k]),
       "]. A feasible start solves a linear programme: for instance minimise 0 subject to ",
       "lower <= D x <= upper (lpSolve::lp() or any LP solver), or take a point you know ",
       "satisfies every constraint")
}

# The plan of an HMC chain (see gibbs_plan()): `D` and the start checked
# against the constraints, the factor made once.
hmc_plan <- function(precision, D, starts, mean, lower, upper, fail) {
  p <- ncol(starts)
  D <- hmc_constraints(D, starts, lower, upper, fail)
  if (is_prepared(precision)) {
    # The factor kept with the prepared precision (made here at its first
    # use): the chunks of every chain and call share it. Worker processes
    # get the object itself and make their own.
    hmc_prepared_factor(precision, fail)
    stored <- if (is.null(precision$sparse)) p^2 else 4 * length(precision$sparse$col) + p
    return(list(make_chunk = "hmc_prepared_chunk",
                chunk_args = list(precision, D, mean, lower, upper),
                per_call = hmc_per_call(p, length(lower), stored), summarise = hmc_summary))
  }
  chunk_args <- c(hmc_factor(precision, fail), list(D, mean, lower, upper))
  list(make_chunk = "hmc_chunk", chunk_args = chunk_args,
       per_call = hmc_per_call(p, length(lower),
                               length(chunk_args$lx) + is.null(chunk_args$lx) * p^2),
       summarise = hmc_summary)
}

# Share of refused trajectories above which a chain is said not to move.
hmc_refused_warning <- 0.1

# What the counts of an HMC run say (see ?tmvn_chain): the iterations, the
# share of trajectories refused at the bounce cap and the mean walls met per
# trajectory; with a warning when so many were refused that the chain
# barely moved.
hmc_summary <- function(counts) {
  it <- counts[["iterations"]]
  out <- list(iterations = it, refused = if (it > 0) counts[["refused"]] / it else 0,
              bounces = if (it > 0) counts[["bounces"]] / it else 0)
  if (out$refused > hmc_refused_warning)
    warning("method = \"hmc\": ", format(round(100 * out$refused, 1)), "% of the ", it,
            " trajectories were refused (each would have bounced off the walls more than ",
            "1000 + 10 m times), so the chain barely moves and its draws are not a sample ",
            "to rely on: use method = \"gibbs\" for this target (attr(x, \"quorb\") has the counts)",
            call. = FALSE)
  out
}

# The arguments of hmc_chunk(): the factor of the precision (the upper R of
# chol() when dense; the lower sparse factor and its permutation otherwise),
# made once per call.
hmc_factor <- function(precision, fail) {
  not_pd <- function(why = NULL)
    fail("method = \"hmc\" needs a positive definite `precision` (its trajectories are ",
         "those of the untruncated normal); this one is not", why)
  if (!is_sparse(precision)) {
    R <- .Call(QUORB_dense_factor, precision)
    if (is.null(R)) not_pd()
    # Up to this size the whole covariance (p^3 / 3 more operations than the
    # factor) is cheaper than solving for the columns of the walls met,
    # which a chain of strongly correlated coordinates soon meets nearly all
    # of; beyond it they are solved for as needed. The sampler forms it from
    # the factor.
    return(list(factor = R, covariance = nrow(R) <= hmc_full_covariance, lp = NULL, li = NULL,
                lx = NULL, perm = NULL))
  }
  # The factor of src/sparse_factor.cpp, which polls for interrupts (and
  # caches nothing in the caller's matrix).
  A <- upper_triangle(precision)
  f <- .Call(QUORB_sparse_factor, NULL, A@Dim, A@p, A@i, A@x)
  if (is.integer(f))
    not_pd(paste0(" (the sparse Cholesky factorisation failed: pivot ", f,
                  " of the reordered matrix is not positive)"))
  L <- .Call(QUORB_sparse_factor_parts, f)
  list(factor = NULL, covariance = FALSE, lp = L$lp, li = L$li, lx = L$lx, perm = L$perm)
}

# The HMC factor kept with a prepared precision (src/prepared.cpp), made at
# the first call from the sealed values: an external pointer. Refuses a
# precision that is not positive definite as hmc_factor() does.
hmc_prepared_factor <- function(precision, fail) {
  f <- .Call(QUORB_prepared_hmc, precision, precision$p <= hmc_full_covariance)
  if (is.logical(f)) hmc_not_pd(fail)
  if (is.integer(f))
    hmc_not_pd(fail, paste0(" (the sparse Cholesky factorisation failed: pivot ", f,
                            " of the reordered matrix is not positive)"))
  f
}

hmc_not_pd <- function(fail, why = NULL)
  fail("method = \"hmc\" needs a positive definite `precision` (its trajectories are ",
       "those of the untruncated normal); this one is not", why)

# hmc_chunk() for a prepared precision: a sampler on its kept factor.
hmc_prepared_chunk <- function(precision, D, mean, lower, upper) {
  f <- hmc_prepared_factor(precision, cpp_failer())
  sampler <- .Call(QUORB_hmc_setup_shared, f, D, mean, lower, upper, hmc_time)
  function(x, n, thin, burn) .Call(QUORB_hmc_run, sampler, x, n, thin, burn)
}

# The chunk function of an HMC chain: the sampler (factor, constraints and
# the cache of covariance columns) is made once, here, and lives as long as
# the chunk does; each call runs iterations from the point it is given and
# reports its counts (attr "counts") for hmc_summary().
hmc_chunk <- function(factor, covariance, lp, li, lx, perm, D, mean, lower, upper) {
  sampler <- .Call(QUORB_hmc_setup, factor, covariance, lp, li, lx, perm, D, mean, lower, upper,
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

#' @rdname tmvn_chain
#' @name tmvn_chain
#' @section Exact Hamiltonian Monte Carlo (`method = "hmc"`):
#' The chain of Pakman and Paninski (2014), "Exact Hamiltonian Monte Carlo
#' for truncated multivariate Gaussians" (Journal of Computational and
#' Graphical Statistics 23, 518--542). With the normal's own potential the
#' Hamiltonian motion is known in closed form: from x with velocity
#' v ~ N(0, Q^-1) the point moves on the ellipse
#' `x(t) = mean + (x - mean) cos(t) + v sin(t)`. Each iteration draws v,
#' follows that ellipse exactly, finds the first time a constraint would be
#' crossed, reflects the velocity off that wall (which keeps the energy) and
#' goes on until its time is spent. There is no step size, nothing is
#' rejected, and each draw is a Markov step from the last, so a chain of
#' strongly correlated coordinates, which the Gibbs chain crosses in tiny
#' steps, moves across the whole set in a few iterations.
#'
#' *What a run reports.* The draws carry `attr(x, "quorb")`, a list of
#' `method` (`"hmc"`), `iterations` (all of them, burn-in included, summed
#' over the chains), `refused` (the share of those whose trajectory was
#' refused at the bounce cap below, so that the chain stayed where it was)
#' and `bounces` (the mean number of walls met per trajectory). When more
#' than a tenth of the trajectories were refused the chain barely moves, and
#' a warning says so and names `method = "gibbs"`: a start far out in a
#' tail of a small box, a coordinate whose spread is far larger than its
#' box, a slab much thinner than the normal's spread. The Gibbs chains carry
#' no such attribute.
#'
#' *Tuning.* The time of a trajectory is pi / 2 times a uniform factor in
#' \[0.8, 1.2\], drawn anew each iteration. A quarter period is where a
#' trajectory that meets no wall ends at a draw independent of its start;
#' the random factor keeps a chain off periodic orbits, which a fixed time
#' can fall into. A trajectory that would bounce more than 1000 + 10 m times
#' (m constraints), as one pinned to a wall by a near-zero normal velocity or
#' inside a very thin slab would, is refused and the chain stays where it is
#' for that iteration. The trajectory back from the end point bounces as
#' often as the one there, so this is a Metropolis step and the chain stays
#' exact; but in a slab much thinner than the spread of the normal the HMC
#' chain barely moves: use `method = "gibbs"` there.
#'
#' *Coordinates and cost.* The work is done in the original coordinates. A
#' constraint value `d_k' x(t)` is `d_k' mean + A_k cos(t) + B_k sin(t)`, so
#' the time it meets its wall is closed-form (one square root per wall that
#' could be met, pruned by how fast the value can move; one arctangent per
#' bounce), and a reflection off wall k changes the velocity by a multiple
#' of `Q^-1 d_k` (a column of the covariance for the box): O(p + m) per
#' bounce. The velocity takes one triangular solve with the Cholesky factor
#' of Q per iteration (solved 16 iterations at a time for a dense precision,
#' which reads the factor once per block; the random numbers are still
#' drawn in the order of the iterations). Whitened coordinates would make
#' the velocity free but every bounce O(m p), with the constraints turned
#' into a dense m x p matrix; for a box that is a dense p x p matrix even
#' when Q is sparse. A precision prepared with [tmvn_precision()] keeps its
#' factor, covariance and covariance columns from its first HMC use on
#' (see there), so that many calls with other means and bounds pay them
#' once; a matrix is factorised once per call. A dense precision is factorised as
#' [chol()] does it (the same LAPACK call up to p = 1024, and beyond it the
#' same factorisation in blocks with interrupt polls between them); up to
#' p = 2000 the whole covariance is then formed from the factor, as
#' [chol2inv()] does it (in polled blocks beyond p = 1024), and beyond that
#' the covariance columns of the walls met are solved for when first needed
#' and cached (up to 256 MB). A sparse
#' precision of the Matrix package is factorised once per call as in
#' [rmvn_canonical()] (a fill-reducing ordering, in compiled code that polls
#' for interrupts; nothing is cached in the caller's object), and every
#' iteration then costs O(nonzeros of the factor) plus its bounces. With
#' many walls near the draws, as an orthant of a large lattice, a
#' trajectory meets O(p) walls and an iteration costs O(p^2): the Gibbs
#' chain is then much faster per effective sample (see the README).
#'
#' *Scale.* Each row of `D` and its bounds are multiplied at set-up by the
#' power of two that puts the row's largest entry in \[1, 2): the same set,
#' exactly (a power of two changes no bit but the exponent), and the same
#' draws for rows already in that range, while rows of entries near 1e100 or
#' 1e-90 no longer overflow or underflow the wall-crossing test.
#'
#' *Constraints.* Either the box `lower <= x <= upper` (as for Gibbs, with
#' `lower < upper` in every coordinate: condition on a fixed coordinate
#' instead) or, with `D`, the linear constraints `lower <= D %*% x <= upper`
#' (one entry of `lower` and `upper` per row of `D`, `-Inf` and `Inf`
#' allowed, no equality rows). Every kept draw satisfies every constraint:
#' the point is put exactly on the wall at each bounce, a box coordinate that
#' rounds out is put back on its bound, and with `D` a move that rounds out
#' is shortened until every constraint holds. `x0` must satisfy the
#' constraints; the error says so and how to find a feasible start (a
#' linear programme).
#'
#' *Reproducibility.* The draws come from R's generator only (per
#' iteration one uniform for the time, then p normals for the velocity), so
#' a chain is reproducible from [set.seed()], the same however it is cut into
#' calls (progress bar included), and `chains = k` gives the same draws under
#' every [future::plan()]. A long run is interruptible, and within a call the
#' random numbers of up to 16 iterations are drawn ahead: after an interrupt
#' `.Random.seed` may be up to 16 iterations past the last finished one.
#' The trajectories use the C library's sine, cosine and arctangent, whose
#' last bit can differ between C libraries, and bounces amplify such
#' differences (a billiard is chaotic): builds on different C libraries
#' agree in distribution, not necessarily draw for draw.
#'
#' @param method `"auto"` (the default): the method expected to give the
#'   most effective samples per second for this target, chosen by short
#'   pilot runs (section "Choosing the method"); or one named:
#'   `"gibbs"`: the Gibbs sweeps described above, `"hmc"`: exact
#'   Hamiltonian Monte Carlo, `"iid"`: exact independent draws by minimax
#'   tilting, or `"overrelaxed"`: overrelaxed sweeps, each described below.
#'   Gibbs tends to win for weakly correlated coordinates, HMC for strongly
#'   correlated ones of moderate p whose trajectories meet few walls, iid for
#'   small p in far tails or under very strong correlation, the overrelaxed
#'   sweeps for large strongly coupled sparse precisions; the README's table
#'   gives the measured rows.
#' @param D `NULL` (the box) or, with `method = "hmc"` or `"gibbs"`, an
#'   m x p numeric matrix of finite entries and no zero row: the constraints
#'   `lower <= D %*% x <= upper`, with `lower` and `upper` of length m
#'   (`lower < upper` in every row) and `x0` inside them. For HMC a sparse
#'   matrix is read as a dense one; the Gibbs chain keeps it sparse (section
#'   "Gibbs under linear constraints"). With `method = "iid"`, a square
#'   invertible p x p matrix only.
#' @examples
#'
#' # Exact HMC on strongly correlated coordinates, and on ordered ones
#' # through D (x1 <= x2 <= x3 <= x4, that is D %*% x >= 0):
#' S <- matrix(0.9, 4, 4); diag(S) <- 1
#' set.seed(3)
#' h <- tmvn_chain(500, rep(0.5, 4), solve(S), numeric(4), rep(0, 4), rep(Inf, 4),
#'                 method = "hmc")
#' colMeans(h)
#' D <- diff(diag(4))
#' o <- tmvn_chain(500, 1:4, solve(S), numeric(4), rep(0, 3), rep(Inf, 3),
#'                 method = "hmc", D = D)
#' all(o %*% t(D) >= 0)
NULL
