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
#' A sparse P (any sparse matrix of the Matrix package) is factorised by
#' CHOLMOD through [Matrix::Cholesky()] with a fill-reducing permutation
#' Pm, P = Pm' L L' Pm; a draw is `solve(P, b) + Pm' solve(t(L), z)`,
#' computed as `Pm' solve(t(L), solve(L, Pm b) + z)`. Its
#' numbers differ from the dense factor's for the same deviates (another
#' factor of the same matrix), but the deviates, and `.Random.seed`, are the
#' same. The factor is never cached in your matrix (Matrix caches
#' factorisations in a matrix's `factors` slot; the call works on a copy).
#'
#' **Many iterations, one pattern.** In a Gibbs sampler P usually changes its
#' values every iteration but not where its nonzeros are. Make a factor once
#' with `f <- canonical_factor(P)` and pass it as `factor = f`: each call then
#' updates the factor to the new values (`Matrix::update()`: the numerical
#' factorisation only, without the ordering and the symbolic analysis), or
#' uses it as it is when the values are those it holds, and keeps the result
#' in `f` for the next call. A precision whose pattern differs from the
#' factor's is factorised afresh (and kept). The draws are the same with and
#' without `factor`.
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
#' Nothing is drawn when a call fails. Plain R errors from the call:
#' `` `b` must be a finite numeric vector ``,
#' `` `precision` must be 3 x 3, not 2 x 2 (one row and column per entry of `b`) ``,
#' `` `n` must be a whole number of at least 1, not 0 ``,
#' `` `factor` must be NULL or made by canonical_factor() for a sparse `precision` ``,
#' and for a sparse precision the checks and messages of [tmvn_chain()]
#' (finite, symmetric, a positive diagonal) and
#' `` `precision` is not positive definite (the sparse Cholesky factorisation failed: ...) ``.
#' A dense precision is tested in compiled code: a non-finite entry or an
#' asymmetry fail with first class `std::invalid_argument`
#' (`` `precision` must have finite entries ``,
#' `` `precision` must be symmetric, but [1, 2] and [2, 1] differ by ... ``),
#' and a matrix that is not positive definite with `std::domain_error`,
#' `` `precision` is not positive definite (its leading minor of order k is not positive) ``;
#' none of these is echoed on the console.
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
  else if (!inherits(factor, "quorb_canonical_factor"))
    fail("`factor` must be NULL or made by canonical_factor() for a sparse `precision`")
  L <- factor_update(factor, S, fail)
  # x = Pm' L^-T (L^-1 Pm b + z): the mean and the draw share one solve with
  # L' (two triangular solves in all, where the mean alone would take two).
  u <- as.numeric(Matrix::solve(L, Matrix::solve(L, b, system = "P"), system = "L"))
  z <- matrix(stats::rnorm(p * n), p, n)
  x <- as.matrix(Matrix::solve(L, Matrix::solve(L, z + u, system = "Lt"), system = "Pt"))
  if (n == 1) as.numeric(x) else t(x)
}

#' A reusable sparse Cholesky factor for rmvn_canonical()
#'
#' Factorises a sparse precision once (CHOLMOD's fill-reducing ordering, its
#' symbolic analysis and the numbers) and holds the factor, so that
#' [rmvn_canonical()] with `factor =` only redoes the numerical factorisation
#' when the values change and the pattern does not.
#'
#' The object is an environment: calls of [rmvn_canonical()] update it in
#' place, and copies of it are the same factor. It holds the factor and the
#' pattern and values it was made from; it is never stored in the matrix.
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
  cat("<canonical_factor: ", if (is.null(x$L)) "empty" else
        paste0(x$L@Dim[1], " x ", x$L@Dim[1], ", ", length(x$L@x), " stored entries"),
      ">\n", sep = "")
  invisible(x)
}

new_factor <- function() structure(new.env(parent = emptyenv()), class = "quorb_canonical_factor")

# The factor of S (checked, a dgCMatrix or dsCMatrix) held in `f`: kept when S
# has the values it was made from, updated numerically when only the values
# differ, made afresh otherwise.
factor_update <- function(f, S, fail) {
  A <- if (methods::is(S, "symmetricMatrix")) S else Matrix::forceSymmetric(S, "U")
  A <- methods::as(A, "CsparseMatrix")
  # Matrix caches a factorisation in the matrix it factorises, and would hand
  # a cached one back for a matrix copied from it: work on a clean copy.
  A@factors <- list()
  same_pattern <- !is.null(f$L) && identical(A@uplo, f$uplo) && identical(A@p, f$p) &&
    identical(A@i, f$i)
  if (same_pattern && identical(A@x, f$x)) return(f$L)
  why <- NULL
  L <- withCallingHandlers(
    tryCatch(if (same_pattern) Matrix::update(f$L, A)
             else Matrix::Cholesky(A, perm = TRUE, LDL = FALSE, super = FALSE),
             error = function(e) { why <<- conditionMessage(e); NULL }),
    warning = function(w) {
      why <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
  if (!is.null(why))
    fail("`precision` is not positive definite (the sparse Cholesky factorisation failed: ",
         why, ")")
  f$L <- L; f$uplo <- A@uplo; f$p <- A@p; f$i <- A@i; f$x <- A@x
  L
}
