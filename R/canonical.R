# Draws from a normal given in canonical form: precision P and linear term b.

#' Draws from a normal in canonical form, N(P^-1 b, P^-1)
#'
#' Draws from the multivariate normal with precision matrix `precision` (P)
#' and mean `solve(P, b)`: the full conditional of the coefficients of every
#' Gaussian linear model, where P is the prior precision plus the data's and
#' b the prior's linear term plus the precision-weighted data.
#'
#' @details
#' **Draw order and reproducibility.** Every draw takes `rnorm(p)` from R's
#' generator, coordinate 1 first, draw after draw, so `n` draws take exactly
#' the deviates of `rnorm(n * p)`, and leave `.Random.seed` where that call
#' leaves it. With the Cholesky factor P = L L' the draw is
#' `x = solve(P, b) + solve(t(L), z)` for `z = rnorm(p)`, whose covariance is
#' `solve(t(L)) %*% solve(L) = solve(P)`.
#'
#' A dense P is factorised once per call by LAPACK (`dpotrf` on its upper
#' triangle, so `t(L)` is R's `chol(P)`); the mean comes from two triangular
#' solves, and each draw from one more. That is, for `U <- chol(P)`, draw k is
#' `backsolve(U, backsolve(U, b, transpose = TRUE)) + backsolve(U, rnorm(p))`,
#' up to rounding.
#'
#' A sparse P (any sparse matrix of the Matrix package) is factorised in
#' compiled code, P\[perm, perm\] = L L', with a fill-reducing ordering
#' `perm`: nested dissection (George, 1973), or the matrix's own order or
#' minimum degree where either fills less (a band; a graph without small
#' separators). A draw is `x[perm] = solve(t(L), solve(L, b[perm]) + z)`,
#' the mean and the draw sharing the solve with `t(L)`. Its numbers differ
#' from the dense factor's for the same deviates (another factor of the same
#' matrix), but the deviates, and `.Random.seed`, are the same. Nothing is
#' cached in your matrix. The factorisation polls for interrupts as it goes,
#' so a long one can be stopped with Ctrl-C or [setTimeLimit()], within
#' about a second: a 1000 x 1000 lattice takes 11 s, against 15 s for
#' Matrix's `Cholesky(super = FALSE)` (which QUORB 0.3.0 used) and 7.5 s for
#' its supernodal `super = TRUE` with the reference BLAS, neither of which
#' can be stopped (`bench/results-canonical.md`). A factor kept with
#' [canonical_factor()] refactorises in about half the time of Matrix's
#' `update()` on a 100 x 100 lattice. On a graph without small
#' separators the ordering's minimum-degree pass is given up when it would
#' cost more than a third of the factorisation; the factor may then have more
#' entries than CHOLMOD's approximate minimum degree gives.
#'
#' **Many iterations, one pattern.** In a Gibbs sampler P usually changes its
#' values every iteration but not where its nonzeros are. Make a factor once
#' with `f <- canonical_factor(P)` and pass it as `factor = f`: each call then
#' redoes only the numerical factorisation for the new values (the ordering
#' and the structure of L are kept), or uses the factor as it is when the
#' values are those it holds, and keeps the result in `f` for the next call.
#' A precision whose pattern differs from the factor's is factorised afresh
#' (and kept). The pattern and the values compared are those the compiled
#' factor holds, not anything stored in `f`. The draws with and without
#' `factor` are the same bits: a kept ordering is the one a fresh
#' factorisation of the same pattern finds, and the numerical factorisation
#' is the same code.
#'
#' @param precision p x p symmetric positive definite matrix with finite
#'   entries: P. A base numeric matrix (symmetric up to rounding, a relative
#'   1e-8, is taken as symmetric and read from its upper triangle), or a
#'   sparse matrix of the Matrix package (symmetrised as in [tmvn_chain()]).
#' @param b length-p finite numeric vector (a p x 1 matrix is taken as one):
#'   the linear term. Its length sets p.
#' @param n whole number (at least 1): the number of draws.
#' @param factor `NULL`, or what [canonical_factor()] returned for a sparse
#'   precision of the same pattern: updated and kept for the next call.
#' @return For `n = 1` a plain numeric vector of length p; for `n > 1` an
#'   n x p matrix whose row k is draw k.
#'
#' @section Errors:
#' Nothing is printed when a call fails, and nothing is drawn unless said
#' otherwise below. Plain R errors
#' from the call:
#' `` `b` must be a finite numeric vector ``,
#' `` `precision` must be 3 x 3, not 2 x 2 (one row and column per entry of `b`) ``,
#' `` `n` must be a whole number of at least 1, not 0 ``,
#' `` `factor` must be NULL or made by canonical_factor() for a sparse `precision` ``,
#' and for a sparse precision the checks and messages of [tmvn_chain()]
#' (finite, symmetric, a positive diagonal) and
#' `` `precision` is not positive definite (the sparse Cholesky factorisation failed: pivot k of the reordered matrix is not positive) ``.
#' A dense precision is tested in compiled code: a non-finite entry or an
#' asymmetry fail with first class `std::invalid_argument`
#' (`` `precision` must have finite entries ``,
#' `` `precision` must be symmetric, but [1, 2] and [2, 1] differ by ... ``),
#' and a matrix that is not positive definite with `std::runtime_error`,
#' `` `precision` is not positive definite (its leading minor of order k is not positive) ``.
#' A precision so close to singular (or of entries so small, such as
#' `diag(3) * 1e-320`) that the mean or a draw is beyond the range of a
#' double fails with `std::runtime_error`,
#' `` `precision` is too close to singular for doubles: ... ``, instead of
#' returning `Inf` or `NaN` (when only a draw is, `.Random.seed` keeps the
#' deviates drawn up to it). A long factorisation
#' stops at an interrupt or a time limit (R's own error).
#'
#' @seealso [rcppng()] for many columns with a diagonal update of one
#'   precision; [canonical_factor()].
#' @examples
#' # The coefficient step of a Bayesian linear regression with known noise
#' # precision tau and a N(0, 100 I) prior: P = X'X tau + I / 100, b = X'y tau.
#' set.seed(1)
#' X <- cbind(1, rnorm(50)); y <- X %*% c(1, 2) + rnorm(50)
#' tau <- 1
#' P <- crossprod(X) * tau + diag(0.01, 2)
#' b <- drop(crossprod(X, y)) * tau
#' beta <- rmvn_canonical(P, b)          # a plain vector of 2
#' draws <- rmvn_canonical(P, b, n = 2000)
#' colMeans(draws); solve(P, b)          # close
#'
#' # The draw order, in plain R:
#' set.seed(2); a <- rmvn_canonical(P, b)
#' set.seed(2); U <- chol(P)
#' all.equal(a, backsolve(U, backsolve(U, b, transpose = TRUE)) + backsolve(U, rnorm(2)))
#'
#' # A sparse precision (a first-order random walk with a ridge), its factor
#' # made once and updated as the values change:
#' p <- 200
#' Q <- Matrix::bandSparse(p, k = 0:1, diagonals = list(rep(2.01, p), rep(-1, p - 1)),
#'                         symmetric = TRUE)
#' f <- canonical_factor(Q)
#' for (tau in c(1, 2, 4)) x <- rmvn_canonical(Q * tau, rep(1, p), factor = f)
#' length(x)
#' @export
rmvn_canonical <- function(precision, b, n = 1, factor = NULL) {
  call <- sys.call()
  fail <- function(...) stop(simpleError(paste0(...), call))
  # A copy: R's tests of the values would clear the ALTREP marks of the caller's.
  b <- own_values(b)
  if (is.matrix(b) && ncol(b) == 1) b <- b[, 1]
  if (!is.numeric(b) || is.object(b) || !all(is.finite(b)))
    fail("`b` must be a finite numeric vector")
  if (!identical(n, 1)) check_count(n, "n", 1, fail)
  p <- length(b)
  per <- "one row and column per entry of `b`"
  if (!isS4(precision) || !is_sparse(precision)) {
    if (!is.null(factor))
      fail("`factor` must be NULL or made by canonical_factor() for a sparse `precision`")
    # The kernel tests finiteness and symmetry, faster than R would.
    if (!is.matrix(precision) || !is.numeric(precision))
      fail("`precision` must be a numeric ", p, " x ", p, " matrix or a sparse matrix")
    d <- dim(precision)
    if (d[1] != p || d[2] != p)
      fail("`precision` must be ", p, " x ", p, ", not ", d[1], " x ", d[2], " (", per, ")")
    return(.Call(QUORB_rmvn_canonical, precision, b, n))
  }
  S <- check_precision(precision, p, fail, per)
  if (is.null(factor)) factor <- new_factor()
  else if (!inherits(factor, "quorb_canonical_factor") || !is.environment(factor))
    fail("`factor` must be NULL or made by canonical_factor() for a sparse `precision`")
  factor_update(factor, S, fail)
  .Call(QUORB_rmvn_canonical_sparse, factor$ptr, b, n)
}

#' A reusable sparse Cholesky factor for rmvn_canonical()
#'
#' Factorises a sparse precision once (a fill-reducing ordering, the
#' structure of the factor and the numbers; see [rmvn_canonical()]) and
#' holds the factor, so that [rmvn_canonical()] with `factor =` only redoes
#' the numerical factorisation when the values change and the pattern does
#' not.
#'
#' The object is an environment: calls of [rmvn_canonical()] update it in
#' place, and copies of it are the same factor. The factor, with the pattern
#' and values it was made from, lives in compiled code behind an external
#' pointer (`$ptr`); it is never stored in the matrix. A pointer does not
#' survive [saveRDS()] or a trip to a worker process: such a copy holds no
#' factor, and its first use factorises afresh (the same draws). Replacing
#' `$ptr` by hand can only make a call factorise afresh.
#'
#' @param precision sparse p x p symmetric positive definite matrix of the
#'   Matrix package; `NULL` gives an empty factor that the first call fills.
#' @return An object of class `quorb_canonical_factor`.
#' @seealso [rmvn_canonical()]
#' @examples
#' Q <- Matrix::Diagonal(3, 2)
#' f <- canonical_factor(Q)
#' set.seed(1); a <- rmvn_canonical(Q, c(1, 2, 3), factor = f)
#' set.seed(1); identical(a, rmvn_canonical(Q, c(1, 2, 3)))
#' @export
canonical_factor <- function(precision = NULL) {
  call <- sys.call()
  fail <- function(...) stop(simpleError(paste0(...), call))
  f <- new_factor()
  if (is.null(precision)) return(f)
  if (!is_sparse(precision)) fail("`precision` must be a sparse matrix of the Matrix package")
  S <- check_precision(precision, nrow(precision), fail, "a square matrix")
  factor_update(f, S, fail)
  f
}

#' @export
print.quorb_canonical_factor <- function(x, ...) {
  size <- .Call(QUORB_sparse_factor_size, x$ptr)
  cat("<canonical_factor: ", if (is.null(size)) "empty" else
        paste0(size[1], " x ", size[1], ", ", format(size[2], big.mark = ","),
               " stored entries"), ">\n", sep = "")
  invisible(x)
}

new_factor <- function() structure(new.env(parent = emptyenv()), class = "quorb_canonical_factor")

# The factor of S (checked, a dgCMatrix or dsCMatrix) held in `f$ptr`, in
# compiled code (src/sparse_factor.cpp): kept when S has the values it was
# made from, updated numerically when only the values differ, made afresh
# otherwise, and when `f$ptr` holds no live factor (read back from a file,
# or replaced by hand). The pattern and values compared are those the
# compiled factor keeps, not anything in `f`, so no edit of `f` can make it
# reuse the factor of another matrix.
factor_update <- function(f, S, fail) {
  A <- upper_triangle(S)
  res <- .Call(QUORB_sparse_factor, f$ptr, A@Dim, A@p, A@i, A@x)
  if (is.integer(res))
    fail("`precision` is not positive definite (the sparse Cholesky factorisation failed: ",
         "pivot ", res, " of the reordered matrix is not positive)")
  f$ptr <- res
  invisible(f)
}

# The upper triangle of a checked sparse precision as a dsCMatrix.
upper_triangle <- function(S) {
  A <- Matrix::forceSymmetric(S, "U")
  if (!methods::is(A, "CsparseMatrix")) A <- methods::as(A, "CsparseMatrix")
  A
}
