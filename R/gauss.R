#' Per-column Gaussian draws with a diagonal update of the precision
#'
#' For every column i of `dcols`, computes
#' `x_i = Sigma_i %*% b_i + L_i %*% z_i` with
#' `Sigma_i = solve(amat + s1 * s2 * diag(dcols[, i]))` and `L_i` the lower
#' Cholesky factor of `Sigma_i`. With standard normal `zcols`, column i is a
#' draw from the normal with precision `amat + s1 * s2 * diag(dcols[, i])`
#' and mean `Sigma_i %*% b_i`.
#'
#' @details
#' Only the diagonal and the upper triangle of `amat` are read. The kernel
#' draws no random numbers: pass the deviates in `zcols` (for instance
#' `matrix(rnorm(n * m), n)`).
#'
#' @param amat n x n numeric matrix A.
#' @param s1,s2 numeric scalars whose product scales the diagonal.
#' @param dcols n x m numeric matrix: column i is the diagonal d_i.
#' @param bcols numeric matrix with n rows and at least m columns.
#' @param zcols numeric matrix with n rows and at least m columns.
#' @return n x m numeric matrix whose column i is x_i.
#' @section Errors:
#' A precision that is not positive definite fails with
#' "inv_sympd(): matrix appears to be singular"; shape mismatches fail with
#' the dimensions involved.
#' @examples
#' # Bayesian regression with a per-observation weight: one draw of the
#' # coefficients for each of 3 weight vectors.
#' set.seed(3)
#' X <- cbind(1, rnorm(20))
#' y <- X %*% c(1, 2) + rnorm(20)
#' A <- diag(0.01, 2)                 # prior precision
#' XtX <- crossprod(X)
#' d <- matrix(diag(XtX), 2, 3)       # per-column diagonal update
#' b <- matrix(crossprod(X, y), 2, 3)
#' rcppng(A + XtX - diag(diag(XtX)), 1, 1, d, b, matrix(rnorm(6), 2))
#' @export
rcppng <- function(amat, s1, s2, dcols, bcols, zcols) {
  .Call(QUORB_rcppng, amat, s1, s2, dcols, bcols, zcols)
}

#' Column sums of diagonally scaled products
#'
#' With `D_i = diag(dcols[, i])` and `E_i = D_i %*% cmat`, returns the sums
#' over the columns i of `vcols` of `E_i %*% vcols[, i]` and of `E_i %*% D_i`.
#'
#' @param vcols q x n numeric matrix (n >= 1).
#' @param dcols numeric matrix with q rows and at least n columns.
#' @param cmat q x q numeric matrix.
#' @return A list with elements `termd1` (q x 1 matrix) and `termd2`
#'   (q x q matrix), in that order.
#' @examples
#' C <- matrix(c(1, 3, 2, 4), 2)
#' rcppcomdel(vcols = cbind(c(1, 1), c(2, 0)), dcols = cbind(c(1, 2), c(0, 1)),
#'            cmat = C)
#' @export
rcppcomdel <- function(vcols, dcols, cmat) {
  .Call(QUORB_rcppcomdel, vcols, dcols, cmat)
}
