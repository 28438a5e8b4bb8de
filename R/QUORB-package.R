#' QUORB: fast, reproducible kernels for MCMC updates
#'
#' Compiled inner loops for Bayesian Markov chain Monte Carlo samplers
#' written in R. Each function takes the current values and returns new ones;
#' nothing is kept between calls, so the sampler's state stays in R.
#'
#' @section Which function for what:
#' \describe{
#'   \item{[tmvn_chain()]}{a whole Gibbs chain for a multivariate normal
#'     truncated to a box, from a precision matrix, a mean and the box, with
#'     thinning, burn-in, argument checks and a progress bar. Start here to
#'     sample a truncated normal.}
#'   \item{[probit_chain()], [tobit_chain()], [oprobit_chain()]}{whole
#'     chains of the binary probit, censored (Tobit) and ordinal probit
#'     regressions from a formula and data, in compiled code, with samplers
#'     that mix faster than plain data augmentation.}
#'   \item{[mvprobit_chain()]}{whole chains of the multivariate probit
#'     (correlated binary outcomes, such as choice data in bayesm's shape),
#'     in compiled code, reporting the identified quantities.}
#'   \item{[rcpptno()]}{one Gibbs sweep over one point of a box-truncated
#'     normal: the step to call inside your own sampler when the truncated
#'     vector is one block among others (its mean or bounds change between
#'     sweeps).}
#'   \item{[rcpptnm()]}{the same sweep over every column of a matrix of
#'     points, each with its own mean and bounds and a shared precision
#'     matrix: many latent vectors at once (for instance the utilities of a
#'     multivariate probit model).}
#'   \item{sparse precisions}{[tmvn_chain()], [rcpptno()] and [rcpptnm()]
#'     also take a sparse precision from the Matrix package (a Gaussian
#'     Markov random field on a lattice or graph): a sweep then costs
#'     O(nonzeros + p) with the dense sweep's draws; see [quorb-sparse].}
#'   \item{[tmvn_precision()]}{a precision checked and prepared once, for
#'     the thousands of sweeps of an outer Gibbs loop with one precision: the
#'     same draws, without the per-call work a sparse matrix costs.}
#'   \item{[rmvn_canonical()]}{a draw from N(P^-1 b, P^-1) for a dense or
#'     sparse P, vectors in and out: the coefficient step of a Gaussian linear
#'     model; [canonical_factor()] reuses a sparse factor across iterations.}
#'   \item{[rtnorm()]}{independent draws from univariate truncated normals,
#'     the parameters recycled as in [rnorm()]: the building block of probit
#'     and censored-data samplers. Its sampler is also callable from other
#'     packages' C++ code (header `QUORB.h`, `LinkingTo: QUORB`).}
#'   \item{[rcppng()]}{per column, a draw from the normal with precision
#'     `A + s1 * s2 * diag(d_i)` and mean `solve(A + s1 * s2 * diag(d_i), b_i)`
#'     from the standard normal deviates you pass: the full conditional of a
#'     Gaussian vector whose data precision is diagonal (weights, missing
#'     values, scale mixtures).}
#'   \item{[rcppcomdel()]}{the two sums `sum_i diag(d_i) C v_i` and
#'     `sum_i diag(d_i) C diag(d_i)`: the sufficient statistics of a
#'     multi-outcome regression with a diagonal design per observation and a
#'     shared error precision C.}
#' }
#'
#' @section Reproducibility:
#' [rcpptno()], [rcpptnm()], [rtnorm()], [tmvn_chain()] and [rmvn_canonical()] draw from R's own generator
#' (the streams of [rnorm()], [rexp()] and [runif()]) in a fixed order,
#' coordinate by coordinate and column by column, so a chain is reproducible
#' from [set.seed()]: the same seed and arguments give the same draws and
#' leave `.Random.seed` in the same state, in any session of the same build.
#' Another platform or compiler may round `exp`, `sqrt` or a product
#' differently in the last bit, which can very rarely flip an acceptance
#' test.
#' [tmvn_chain()] gives exactly the draws of the loop over [rcpptno()].
#' [rcppng()] and [rcppcomdel()] draw nothing; pass the deviates to
#' [rcppng()] yourself. There are no threads and no options.
#'
#' @section Errors:
#' Input of the wrong shape or type is an R error, never a crash. NA and NaN
#' values are not rejected by the compiled functions (each page says what
#' they lead to); [tmvn_chain()] refuses them. The conditions of the compiled functions have four classes,
#' the kind of failure first: for instance
#' `c("std::logic_error", "C++Error", "error", "condition")` for a size
#' mismatch, `"Rcpp::not_a_matrix"` for a vector given where a matrix is
#' needed, `"std::runtime_error"` for a precision that is not positive
#' definite, `"std::domain_error"` for an interval that cannot be sampled.
#' Size, index and numerical failures are first echoed on the console
#' output, as an empty line, `error: <message>` and an empty line:
#' \preformatted{> rcpptno(diag(2), c(0, 0, 0), c(0, 0), 1, 1, 0, 1)
#'
#' error: subtraction: incompatible matrix dimensions: 1x3 and 1x2
#'
#' Error: subtraction: incompatible matrix dimensions: 1x3 and 1x2}
#' The echo is ordinary console output: `invisible(capture.output(...))`
#' silences it, [suppressMessages()] does not. [tmvn_chain()] checks its
#' arguments in R first, with messages that name the argument at fault. Each
#' help page lists the errors its function can raise. Long calls can be
#' interrupted, and a limit set with [setTimeLimit()] ends them with R's
#' ordinary time-limit error; either way the call's storage is released and
#' R's random-number state keeps the draws made so far. No call changes its
#' arguments, ALTREP objects (sorted vectors, compact sequences) included, and
#' a matrix whose `dim` does not match its length is refused as
#' `not a matrix`.
#'
#' @section Getting started:
#' `vignette("QUORB", package = "QUORB")` samples a truncated normal with
#' [tmvn_chain()], then builds a complete Gibbs sampler for a multivariate
#' probit model from [rcpptnm()], [rcppcomdel()] and [rcppng()] and checks it
#' against samplers from other packages. The sampler's code is installed
#' with the package: `system.file("models", "mvprobit.R", package = "QUORB")`.
#' The same model as QUORB ships it, compiled from end to end, is
#' [mvprobit_chain()].
#'
#' @section The kernels' names:
#' The prefix `rcpp` marks a compiled kernel; the rest says what it does.
#' \describe{
#'   \item{`tno`}{truncated normal, one point: a Gibbs sweep over one point.}
#'   \item{`tnm`}{truncated normal, matrix: a sweep over every column of a
#'     matrix of points.}
#'   \item{`ng`}{normal (Gaussian) draw, one per column.}
#'   \item{`comdel`}{the combined sums of the terms with the diagonal
#'     matrices \eqn{D_i}{D_i}: it returns `termd1`, the sum of
#'     \eqn{D_i C v_i}{D_i C v_i}, and `termd2`, the sum of
#'     \eqn{D_i C D_i}{D_i C D_i}.}
#' }
#' The names are short labels for these jobs, not abbreviations of anything
#' else.
#'
#' @examples
#' Q <- matrix(c(2, -0.8, -0.8, 1), 2)   # precision of the untruncated normal
#' set.seed(1)
#' draws <- tmvn_chain(1000, x0 = c(0.5, 0.5), precision = Q, mean = c(0, 0),
#'                     lower = c(0, 0), upper = c(Inf, 1))
#' colMeans(draws)
#' @keywords internal
#' @useDynLib QUORB, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

# The build's self-check (src/selfcheck.cpp): a build whose arithmetic would
# change the draws (contraction on, -ffast-math) refuses to load, saying why.
.onLoad <- function(libname, pkgname) {
  refuse_build(.Call(QUORB_self_check, character()))
}

# Stops with the self-check's message, if it has one.
refuse_build <- function(message) {
  if (!is.null(message)) stop(message, call. = FALSE)
  invisible()
}
