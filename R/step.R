#' One iteration of a chain from a point, for an outer sampler
#'
#' Makes one iteration of `method` from `x` for the normal with the prepared
#' precision `precision` and mean `mean` truncated to `[lower, upper]` (or,
#' for HMC, to `lower <= D %*% x <= upper`), and returns the new point. It
#' is the step an outer Gibbs sampler takes once per iteration while the
#' mean and the bounds change: its draws are exactly those of
#' `tmvn_chain(1, x, precision, mean, lower, upper, method = method, D = D)`
#' (the same values and the same `.Random.seed` afterwards), at a fraction of
#' the cost of that call.
#'
#' @details
#' **Why a function of its own.** [tmvn_chain()] checks everything on every
#' call (tens of microseconds), which is nothing next to a long chain but far
#' more than one HMC trajectory or one Gibbs sweep at small p. Here the
#' precision was checked when [tmvn_precision()] made it, and what the
#' methods derive from it alone is made once and kept with it (see
#' "What is kept" in [tmvn_precision()]); each call checks only what changes:
#' the lengths of `x`, `mean`, `lower` and `upper`, that `x` and `mean` are
#' finite and that `x` lies inside the box (or the constraints), and then
#' goes to compiled code. The seal of the prepared precision is checked too
#' (O(1)), so an altered object is an error here as everywhere.
#'
#' **What each method costs per call.** Every call pays a fixed cost of
#' about 3 microseconds on the machine of `bench/results-prepared.md`: the
#' R call, the call protocol around compiled code, and R's generator state
#' loaded and saved (R's own `runif(1)` costs 1 microsecond). `"hmc"`: the
#' factor and, up to p = 2000, the covariance are kept with the precision
#' (for a sparse one, or a larger dense one, the covariance columns of the
#' walls met so far), so a call costs its trajectory plus O(p + m) set-up
#' for the mean and the bounds; with `D`, its scaled rows and the columns of
#' its walls are kept for the last `D` given (compared entry by entry, so a
#' call costs O(m p) more), and another `D` starts them afresh. One velocity
#' per call is solved alone, where a long chain solves 16 at a time.
#' `"gibbs"` and `"overrelaxed"`: a sweep, which at p = 10 costs far less
#' than the fixed cost. `"iid"`: the covariance is kept, but the minimax
#' tilting (its ordering, its Cholesky factor and its Newton solve) depends
#' on the mean and the bounds and is made on every call, O(p^3): the step
#' pays a set-up that a long run pays once. The measured ratios to an
#' iteration inside a long chain are in `bench/results-prepared.md`: about
#' 1 at p = 1000 for HMC and Gibbs, about 1.5 for HMC at p = 100, and the
#' fixed cost over the iteration's below.
#'
#' With `method = "iid"` the draw does not depend on `x`, which need only lie
#' inside the box. A trajectory refused at HMC's bounce cap returns `x`
#' itself (as a chain stays where it is); [tmvn_chain()] counts and reports
#' those, the step does not.
#'
#' @param precision a prepared precision ([tmvn_precision()]), dense or
#'   sparse. A plain matrix is prepared on every call, which costs the
#'   checks the step avoids.
#' @param x numeric vector of length p: the current point, inside the box
#'   (or the constraints).
#' @param mean finite numeric vector of length p: the mean of the
#'   untruncated normal.
#' @param lower,upper numeric vectors of length p (with `D`: of length m,
#'   one per row of `D`), `-Inf` and `Inf` allowed.
#' @param method `"gibbs"` (the default, with the fast draws of
#'   `draw = "fast"`), `"hmc"`, `"iid"` or `"overrelaxed"`, as for
#'   [tmvn_chain()].
#' @param D `NULL` (the box) or, with `method = "hmc"`, the m x p matrix of
#'   the constraints `lower <= D %*% x <= upper`; with `method = "iid"`, a
#'   square invertible one.
#' @param draw `"fast"` or `"kernel"`: the Gibbs sweep's univariate draws, as
#'   for [tmvn_chain()].
#' @return The new point: a numeric vector of length p, without names.
#' @section Errors:
#' A `simpleError` before anything is drawn, naming the argument: `x`,
#' `mean`, `lower` or `upper` not numeric or of the wrong length, `x` or
#' `mean` not finite, a bound NA, `x` outside the box ("`x` must lie inside
#' the box, but coordinate 2 is 0.5, outside \[1, Inf\]"; for HMC "`x` must
#' lie inside the constraints, but coordinate 2 is outside its bounds", or
#' "row 2 of D %*% x" with `D`), `lower[j] >= upper[j]` for HMC, `D` not a
#' finite matrix of p columns without a zero row, `method` not one of the
#' four; an altered prepared precision
#' (as in [tmvn_precision()]); and the errors of [tmvn_chain()] for what
#' the method refuses (a precision that is not positive definite for HMC, a
#' fixed coordinate for HMC and iid, a sparse precision for iid).
#' @seealso [tmvn_precision()], [tmvn_chain()]
#' @examples
#' p <- 10
#' Q <- diag(1.81, p)
#' Q[cbind(1:(p - 1), 2:p)] <- Q[cbind(2:p, 1:(p - 1))] <- -0.9
#' Q[1, 1] <- Q[p, p] <- 1
#' P <- tmvn_precision(Q)
#' lower <- rep(0, p); upper <- rep(Inf, p)
#' x <- rep(1, p)
#' set.seed(1)
#' for (i in 1:100) {
#'   m <- rep(sin(i / 10), p)            # the mean an outer sampler would update
#'   x <- tmvn_step(P, x, m, lower, upper, method = "hmc")
#' }
#' # The same draw as a chain of one iteration:
#' set.seed(2); a <- tmvn_step(P, x, m, lower, upper, method = "hmc")
#' set.seed(2); b <- tmvn_chain(1, x, P, m, lower, upper, method = "hmc")
#' identical(a, as.vector(b))
#' @export
tmvn_step <- function(precision, x, mean, lower, upper, method = "gibbs", D = NULL,
                      draw = "fast") {
  # Straight to compiled code, which checks the seal and what changes
  # between calls and returns the point, or why not (a string), or NULL for
  # what it leaves to R (iid, and arguments to refuse).
  r <- .Call(QUORB_prepared_step, precision, method, draw, x, D, mean, lower, upper,
             step_constants)
  if (is.double(r)) return(r)
  step_slow(r, precision, x, mean, lower, upper, method, D, draw, sys.call())
}

# HMC's covariance limit and time, the overrelaxed sweep's coefficient and
# within, as the compiled step takes them.
step_constants <- c(hmc_full_covariance, hmc_time, overrelaxed_alpha, overrelaxed_within)

# What tmvn_step() does past its compiled fast path: a precision to
# prepare, integers to take as doubles, the iid draw, and every refusal.
step_slow <- function(r, precision, x, mean, lower, upper, method, D, draw, call) {
  fail <- failer(call)
  if (!(is.character(method) && length(method) == 1 &&
        method %in% c("gibbs", "hmc", "iid", "overrelaxed")))
    fail("`method` must be one of \"gibbs\", \"hmc\", \"iid\" and \"overrelaxed\"")
  if (!is.null(D) && method %in% c("gibbs", "overrelaxed"))
    fail("linear constraints (`D`) need method = \"hmc\" or \"iid\"")
  if (method == "gibbs" && !(identical(draw, "fast") || identical(draw, "kernel")))
    fail("`draw` must be \"fast\" or \"kernel\"")
  if (!is_prepared(precision))
    return(tmvn_step(tmvn_precision(precision), x, mean, lower, upper, method, D, draw))
  check_prepared(precision, fail)
  if (method == "hmc" && (is.logical(r) || is.integer(r))) hmc_prepared_factor(precision, fail)
  if (method != "iid") {
    # Integers and logicals are taken as doubles, as tmvn_chain() takes them.
    nums <- list(x, mean, lower, upper)
    if (all(vapply(nums, function(v) (is.numeric(v) || is.logical(v)) && is.null(dim(v)), TRUE)) &&
        any(vapply(nums, function(v) !is.double(v), TRUE)))
      return(tmvn_step(precision, as.double(x), as.double(mean), as.double(lower),
                       as.double(upper), method, D, draw))
    fail(r)
  }
  why <- step_box_problem(precision$p, x, mean, lower, upper, inside = is.null(D))
  if (!is.null(why)) fail(why)
  plan <- iid_plan(precision, TRUE, NULL, D, as.double(mean), as.double(lower),
                   as.double(upper), fail)
  r <- do.call(plan$make_chunk, plan$chunk_args)(x, 1, 1, 0)
  attr(r, "counts") <- NULL
  dim(r) <- NULL
  r
}

# Why x, mean and the box are not fit for a step (lengths, finiteness, x
# inside), or NULL: a few vector operations, no copies of the caller's
# vectors.
step_box_problem <- function(p, x, mean, lower, upper, inside = TRUE) {
  for (a in list(list(x, "x"), list(mean, "mean"), list(lower, "lower"), list(upper, "upper"))) {
    if (!inside && a[[2]] %in% c("lower", "upper")) next
    v <- a[[1]]
    if (!is.numeric(v) || !is.null(dim(v)) || length(v) != p)
      return(paste0("`", a[[2]], "` must be a numeric vector of length ", p,
                    " (one per coordinate), not ",
                    if (is.numeric(v)) paste("one of length", length(v)) else class(v)[1]))
  }
  if (!all(is.finite(x))) {
    j <- which(!is.finite(x))[1]
    return(paste0("`x` must be finite, but entry ", j, " is ", format(x[j])))
  }
  if (!all(is.finite(mean))) {
    j <- which(!is.finite(mean))[1]
    return(paste0("`mean` must be finite, but entry ", j, " is ", format(mean[j])))
  }
  if (inside && !isTRUE(all(x >= lower & x <= upper))) {
    j <- which(!(x >= lower & x <= upper))[1]
    if (is.na(lower[j]) || is.na(upper[j]))
      return(paste0("`", if (is.na(lower[j])) "lower" else "upper", "` must not be NA or NaN, ",
                    "but entry ", j, " is"))
    return(paste0("`x` must lie inside the box, but coordinate ", j, " is ", format(x[j]),
                  ", outside [", format(lower[j]), ", ", format(upper[j]), "]"))
  }
  NULL
}

