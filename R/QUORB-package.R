#' QUORB: fast, reproducible kernels for MCMC updates
#'
#' Four compiled kernels for samplers written in R. Each takes the current
#' values and returns new ones; nothing is kept between calls.
#'
#' \describe{
#'   \item{[rcpptno()]}{one Gibbs sweep of a box-truncated multivariate normal
#'     over one point.}
#'   \item{[rcpptnm()]}{the same sweep over every column of a matrix of points,
#'     each with its own mean and bounds.}
#'   \item{[rcppng()]}{per column, a draw from the normal with precision
#'     `A + s * diag(d_i)` and mean `solve(A + s * diag(d_i), b_i)`, given
#'     standard normal deviates.}
#'   \item{[rcppcomdel()]}{two sums over columns built from a diagonal matrix
#'     per column and a fixed square matrix.}
#' }
#'
#' The two sweeps draw from R's generator in a fixed order, so a chain is
#' reproducible from [set.seed()]. `rcppng()` and `rcppcomdel()` draw nothing.
#'
#' Errors are R conditions whose first class names the failure (for instance
#' `"std::logic_error"` for a size mismatch). Failures of a size, index or
#' numerical check are also echoed on the console output as a blank line,
#' `error: <message>` and a blank line; wrap a call in
#' `invisible(capture.output(...))` to silence the echo.
#'
#' @keywords internal
#' @useDynLib QUORB, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
