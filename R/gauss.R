#' Per-column Gaussian draws with a diagonal update of the precision
#'
#' For every column i of `dcols`, computes
#' \deqn{x_i = \Sigma_i b_i + L_i z_i,}{x_i = Sigma_i b_i + L_i z_i,}
#' \deqn{\Sigma_i = (A + s_1 s_2 \, \mathrm{diag}(d_i))^{-1}, \quad L_i L_i^T = \Sigma_i,}{Sigma_i = (A + s1 * s2 * diag(d_i))^-1,  L_i L_i' = Sigma_i,}
#' with A = `amat`, \eqn{d_i}{d_i}, \eqn{b_i}{b_i} and \eqn{z_i}{z_i} column
#' i of `dcols`, `bcols` and `zcols`, and \eqn{L_i}{L_i} the lower-triangular
#' Cholesky factor of \eqn{\Sigma_i}{Sigma_i}. When `zcols` holds independent
#' standard normal deviates, column i is a draw from the multivariate normal
#' with precision matrix \eqn{P_i = A + s_1 s_2 \mathrm{diag}(d_i)}{P_i = A + s1 * s2 * diag(d_i)}
#' and mean \eqn{\Sigma_i b_i}{Sigma_i b_i}, the usual full conditional of a
#' vector of coefficients f with prior precision A and Gaussian data whose
#' precision is diagonal: \eqn{b_i}{b_i} is then the precision-weighted data
#' (plus the prior's linear term).
#'
#' @details
#' The kernel draws no random numbers: pass the deviates in `zcols`, for
#' instance `matrix(rnorm(n * m), n, m)`, so the result is reproducible from
#' [set.seed()] through that one call of [rnorm()]. With `zcols` all zero the
#' result is the matrix of means \eqn{\Sigma_i b_i}{Sigma_i b_i}.
#'
#' **`.Random.seed`.** Like every kernel, the call runs inside Rcpp's
#' random-number scope, which loads R's generator state before the call and
#' saves it after: where `.Random.seed` exists it is left exactly as it was,
#' but in a session that has not drawn a random number yet the call creates
#' it (seeded from the time and the process id, as R's first draw would).
#' Call [set.seed()] first for a state that depends on nothing else.
#'
#' Each column is computed on its own: \eqn{P_i}{P_i} is inverted through its
#' Cholesky factor (LAPACK `dpotrf` and `dpotri` on the upper triangle),
#' \eqn{\Sigma_i}{Sigma_i} is made exactly symmetric, the mean is the product
#' of that explicit inverse with \eqn{b_i}{b_i}, and \eqn{L_i}{L_i} is the lower
#' Cholesky factor of \eqn{\Sigma_i}{Sigma_i} (not the inverse of the factor
#' of \eqn{P_i}{P_i}, which gives the same distribution but other numbers for
#' the same `zcols`). Only the diagonal and the upper triangle of `amat` are
#' read, so a non-symmetric `amat` acts as the symmetric matrix with its upper
#' triangle. A column costs O(n^3); the product `s1 * s2` is formed once.
#' A NA or NaN in `bcols` or `zcols` is not an error: it makes that column
#' of the result NaN where it reaches.
#'
#' **Interrupts and time limits.** The kernel checks for a user interrupt
#' (Ctrl-C) and for a limit set with [setTimeLimit()] after every LAPACK
#' call and between columns. A LAPACK call itself cannot be stopped, so
#' either takes effect within one `dpotrf` or `dpotri` on an n x n matrix
#' (about n^3 / 3 and 2 n^3 / 3 floating-point operations; roughly 0.5 s at
#' n = 1200 with R's reference BLAS) plus a few milliseconds. An interrupt is
#' R's interrupt condition and a time limit R's ordinary error (which
#' `tryCatch(error = )` catches); either way the call returns nothing and
#' the session goes on.
#'
#' @param amat n x n numeric matrix: A, the fixed part of every precision
#'   (for instance a prior precision).
#' @param s1,s2 numeric scalars (length 1): their product s scales every
#'   diagonal, for instance a noise precision times a temperature. A 1 x 1
#'   matrix is accepted.
#' @param dcols n x m numeric matrix: column i is the diagonal \eqn{d_i}{d_i}
#'   of column i's update, for instance per-observation weights. Its shape
#'   sets n and m.
#' @param bcols numeric matrix with n rows and at least m columns: column i is
#'   \eqn{b_i}{b_i}; extra columns are ignored.
#' @param zcols numeric matrix with n rows and at least m columns: column i is
#'   \eqn{z_i}{z_i}, usually standard normal deviates; extra columns are
#'   ignored.
#' @return n x m numeric matrix whose column i is \eqn{x_i}{x_i} (an n x 0
#'   matrix when m = 0).
#'
#' @section Errors:
#' Conversion failures come first: `"not a matrix"` (first class
#' `Rcpp::not_a_matrix`) for a matrix argument without a `dim` of two
#' non-negative counts whose product is its length,
#' `"expecting a single value"` (`Rcpp::not_compatible`) for an `s1` or `s2`
#' whose length is not 1, and `"not compatible with requested type"` for a
#' non-numeric argument. The others are echoed on the console output
#' (an empty line, `error: <message>`, an empty line) before the error;
#' columns are taken in order and the first failure ends the call with no
#' result. Each is given as cause: first class, message.
#'
#' - `amat` is not n x n: `std::logic_error`,
#'   `"addition: incompatible matrix dimensions: 2x2 and 3x3"` (here `amat`
#'   2 x 2, n = 3).
#' - \eqn{P_i}{P_i} is not positive definite, or has a NaN on or above its
#'   diagonal: `std::runtime_error`,
#'   `"inv_sympd(): matrix appears to be singular"`.
#' - `zcols` or `bcols` has fewer than m columns: `std::logic_error`,
#'   `"Mat::col(): index out of bounds"`.
#' - `bcols` or `zcols` does not have n rows: `std::logic_error`,
#'   `"matrix multiplication: incompatible matrix dimensions: nxn and rx1"`.
#' - \eqn{\Sigma_i}{Sigma_i} cannot be factorised (for instance an infinite
#'   diagonal): `std::runtime_error`, `"chol(): failed to converge"`.
#'
#' @seealso [rcppcomdel()] for accumulating the sums that such a precision
#'   and linear term are often built from.
#' @examples
#' # Bayesian smoothing of m = 3 noisy series on a grid of n = 40 points,
#' # each observation with its own weight (0 for a missing one):
#' #   y_i = f_i + e_i,  e_i[k] ~ N(0, 1 / (tau * w_i[k])),
#' #   f_i ~ N(0, A^-1) with A a second-difference smoothness precision.
#' # Given tau, the full conditional of f_i is normal with precision
#' # A + tau * diag(w_i) and mean solve(A + tau * diag(w_i), tau * w_i * y_i).
#' n <- 40; m <- 3
#' grid <- seq(0, 1, length.out = n)
#' set.seed(4)
#' f <- cbind(sin(2 * pi * grid), cos(2 * pi * grid), grid^2)
#' w <- matrix(runif(n * m, 0.5, 2), n, m)     # per-observation weights
#' w[sample(n * m, 20)] <- 0                   # 20 missing observations
#' tau <- 25                                   # noise precision
#' y <- f + matrix(rnorm(n * m), n, m) / sqrt(tau * w)  # Inf where w = 0
#' y[w == 0] <- NA                           # not observed
#' A <- 200 * crossprod(diff(diag(n), differences = 2)) + diag(1e-6, n)
#' b <- tau * w * ifelse(is.na(y), 0, y)       # precision-weighted data
#'
#' draw <- rcppng(A, tau, 1, w, b, matrix(rnorm(n * m), n, m))
#' dim(draw)                                   # n x m: one draw per series
#'
#' # zcols = 0 gives the posterior means; compare with a direct solve:
#' post <- rcppng(A, tau, 1, w, b, matrix(0, n, m))
#' all.equal(post[, 2], solve(A + tau * diag(w[, 2]), b[, 2]))
#' round(sqrt(colMeans((post - f)^2)), 3)      # close to the true curves
#'
#' # An indefinite precision is an error; the echo is console output:
#' z <- matrix(0, 2, 1)
#' err <- tryCatch(invisible(capture.output(
#'   rcppng(diag(2), -1, 2, matrix(1, 2, 1), z, z))), error = function(e) e)
#' class(err)[1]
#' conditionMessage(err)
#' @export
rcppng <- function(amat, s1, s2, dcols, bcols, zcols) {
  .Call(QUORB_rcppng, amat, s1, s2, dcols, bcols, zcols)
}

#' Column sums of diagonally scaled products
#'
#' With \eqn{D_i = \mathrm{diag}(d_i)}{D_i = diag(d_i)} for column
#' \eqn{d_i}{d_i} of `dcols`, \eqn{v_i}{v_i} column i of `vcols` and C =
#' `cmat`, returns
#' \deqn{\mathrm{termd1} = \sum_{i=1}^{n} D_i C v_i, \qquad \mathrm{termd2} = \sum_{i=1}^{n} D_i C D_i,}{termd1 = sum_{i=1}^n D_i C v_i,   termd2 = sum_{i=1}^n D_i C D_i,}
#' summed over the n columns of `vcols`. These are the two sufficient
#' statistics of a multi-outcome regression in which observation i has the
#' design matrix \eqn{D_i}{D_i} (outcome r depends on its own covariate
#' \eqn{d_i[r]}{d_i[r]}) and the errors share the precision matrix C: with
#' data \eqn{v_i}{v_i}, the log-likelihood of the coefficients
#' \eqn{\beta}{beta} is
#' \eqn{\beta^T \mathrm{termd1} - \beta^T \mathrm{termd2} \, \beta / 2}{beta' termd1 - beta' termd2 beta / 2}
#' plus a constant.
#'
#' @details
#' In entries, with \eqn{(D_i C)[r, c] = d_i[r] C[r, c]}{(D_i C)[r, c] = d_i[r] C[r, c]}:
#' `termd1[r]` is the sum over i of
#' \eqn{\sum_c d_i[r] C[r, c] v_i[c]}{sum_c d_i[r] C[r, c] v_i[c]} and
#' `termd2[r, c]` is the sum over i of
#' \eqn{d_i[r] C[r, c] d_i[c]}{d_i[r] C[r, c] d_i[c]}, added in column order
#' i = 1, ..., n. The product \eqn{D_i C}{D_i C} is formed once per column and
#' used for both terms. Nothing is drawn, but the call runs inside Rcpp's
#' random-number scope as every kernel does: an existing `.Random.seed` is
#' left exactly as it was, and in a session that has not drawn a random
#' number yet the call creates one (seeded from the time and the process id,
#' as R's first draw would). The cost is O(n q^2) for finite inputs.
#'
#' Non-finite entries are not rejected; an infinite entry in `cmat` or
#' `dcols` spreads as in the dense products (an infinity times a zero of
#' \eqn{D_i}{D_i} is NaN). Such a column costs O(q^3).
#'
#' A user interrupt or a limit set with [setTimeLimit()] takes effect within
#' a few milliseconds (the kernel checks by work done, every few million
#' products), as R's interrupt condition or R's ordinary error.
#'
#' @param vcols q x n numeric matrix, n >= 1: column i is \eqn{v_i}{v_i} (the
#'   data of observation i). Its column count n is the number of terms summed.
#' @param dcols numeric matrix with q rows and at least n columns: column i is
#'   the diagonal \eqn{d_i}{d_i}; columns after the n-th are ignored.
#' @param cmat q x q numeric matrix: C, shared by all columns (for instance an
#'   error precision).
#' @return A list of two elements, in this order: `termd1`, a q x 1 matrix,
#'   and `termd2`, a q x q matrix.
#'
#' @section Errors:
#' Conversion failures as for [rcppng()] (`"not a matrix"` for an argument
#' without a `dim` that matches its length). The others are echoed on the
#' console output first and
#' have first class `std::logic_error`; they are checked in this order, so a
#' wrong `cmat` is reported before a missing `vcols` column (each given as
#' cause: message):
#'
#' - `dcols` has no columns: `"Mat::col(): index out of bounds"`.
#' - `cmat` does not have q rows:
#'   `"matrix multiplication: incompatible matrix dimensions: 3x3 and 2x2"`
#'   (here q = 3, `cmat` 2 x 2).
#' - `vcols` has no columns: `"Mat::col(): index out of bounds"`.
#' - `vcols` does not have as many rows as `cmat` has columns:
#'   `"matrix multiplication: incompatible matrix dimensions: qxs and rx1"`.
#' - `cmat` is q x s with s != q:
#'   `"matrix multiplication: incompatible matrix dimensions: qxs and qxq"`.
#' - `dcols` has fewer columns than `vcols` (raised at the first missing
#'   one): `"Mat::col(): index out of bounds"`.
#'
#' @seealso [rcppng()] to draw from a normal whose precision has a diagonal
#'   update.
#' @examples
#' # n = 300 observations of q = 3 outcomes; outcome r of observation i is
#' # beta[r] * x[r, i] plus correlated noise with precision C:
#' #   y_i = D_i beta + e_i,  D_i = diag(x_i),  e_i ~ N(0, C^-1).
#' q <- 3; n <- 300
#' set.seed(5)
#' S <- matrix(c(1, 0.5, 0.2, 0.5, 1, 0.3, 0.2, 0.3, 1), 3) # error covariance
#' C <- solve(S)
#' beta <- c(1, -2, 0.5)
#' X <- matrix(rnorm(q * n), q, n)              # column i: covariates x_i
#' Y <- X * beta + t(chol(S)) %*% matrix(rnorm(q * n), q, n)
#'
#' s <- rcppcomdel(Y, X, C)
#' str(s)                                       # termd1 3 x 1, termd2 3 x 3
#' drop(solve(s$termd2, s$termd1))              # GLS estimate, near beta
#'
#' # The same sums in plain R:
#' D <- function(i) diag(X[, i])
#' t1 <- Reduce(`+`, lapply(1:n, function(i) D(i) %*% C %*% Y[, i]))
#' t2 <- Reduce(`+`, lapply(1:n, function(i) D(i) %*% C %*% D(i)))
#' all.equal(s$termd1, t1)
#' all.equal(s$termd2, t2)
#'
#' # With a N(0, diag(100, 3)) prior, the posterior of beta has precision
#' # diag(0.01, 3) + termd2 and linear term termd1; rcppng() draws from it
#' # (a zero diagonal update, so s1 * s2 plays no part):
#' rcppng(diag(0.01, 3) + s$termd2, 0, 0, matrix(0, 3, 1), s$termd1,
#'        matrix(rnorm(3), 3, 1))
#' @export
rcppcomdel <- function(vcols, dcols, cmat) {
  .Call(QUORB_rcppcomdel, vcols, dcols, cmat)
}
