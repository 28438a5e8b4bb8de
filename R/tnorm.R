#' One Gibbs sweep of a box-truncated multivariate normal
#'
#' Redraws the coordinates of one point in turn, j = 1, ..., p. Coordinate j
#' is drawn from the normal with mean
#' `mean[j] - sum(precision[j, -j] * (x[-j] - mean[-j])) * multiplier[j]` and
#' standard deviation `sd[j]`, truncated to `[lower[j], upper[j]]`, where `x`
#' holds the coordinates already redrawn in this sweep at their new values and
#' the others at their values in `state`.
#'
#' With `precision` the precision matrix Q of a multivariate normal,
#' `multiplier = 1 / diag(Q)` and `sd = 1 / sqrt(diag(Q))`, this is one
#' systematic-scan Gibbs sweep for that normal truncated to the box. The
#' arguments are not checked for that form.
#'
#' @details
#' Draws come from R's generator, coordinate by coordinate, so a chain is
#' reproducible from [set.seed()]. An interval containing the conditional mean
#' is sampled by normal rejection, one side of it with exponential proposals,
#' and an interval on one side of the mean with exponential or uniform
#' proposals, whichever accepts more often. A failure part-way through the
#' sweep returns nothing, but the random-number state keeps the draws made
#' before it.
#'
#' @param precision p x p numeric matrix (more rows are allowed and ignored);
#'   row j is dotted with the current difference from `mean`.
#' @param state length-p numeric vector: the current point. Its length sets p.
#' @param mean length-p numeric vector: the mean of the untruncated normal.
#' @param multiplier numeric vector of at least p entries: the factor applied
#'   to the dot product for coordinate j.
#' @param sd numeric vector of at least p entries: the conditional standard
#'   deviation of coordinate j.
#' @param lower,upper numeric vectors of at least p entries: the box; `-Inf`
#'   and `Inf` are allowed.
#' @return 1 x p numeric matrix holding the new point, never a plain vector.
#' @section Errors:
#' A `mean` of the wrong length, a `precision` with too few rows or the wrong
#' number of columns, and short `multiplier`, `sd`, `lower` or `upper` vectors
#' are errors; so is an empty interval or a NaN bound that the sampler would
#' have to draw from.
#' @examples
#' Q <- matrix(c(2, -0.8, -0.8, 1), 2)   # precision matrix
#' x <- c(0.5, 0.5)
#' set.seed(1)
#' draws <- matrix(NA_real_, 1000, 2)
#' for (i in 1:1000) {
#'   x <- rcpptno(Q, x, c(0, 0), 1 / diag(Q), 1 / sqrt(diag(Q)),
#'                lower = c(0, 0), upper = c(Inf, 1))
#'   draws[i, ] <- x
#' }
#' colMeans(draws)
#' @export
rcpptno <- function(precision, state, mean, multiplier, sd, lower, upper) {
  .Call(QUORB_rcpptno, precision, state, mean, multiplier, sd, lower, upper)
}

#' Gibbs sweeps over the columns of a matrix of points
#'
#' Gives each column of `state` one sweep as [rcpptno()] does, column after
#' column, each with its own mean and bounds (the columns of `mean`, `lower`
#' and `upper`) and sharing `precision`, `multiplier` and `sd`.
#'
#' @details
#' The number of coordinates redrawn in each column is p = `length(sd)`,
#' which may be less than the number of rows n of `state`: rows p + 1, ..., n
#' keep their values but still enter every conditional mean. Draws are made
#' column by column, coordinate by coordinate, from R's generator, so a call
#' is reproducible from [set.seed()]; a one-column call draws exactly what
#' [rcpptno()] draws for that point.
#'
#' @param precision numeric matrix with at least p rows and exactly n columns.
#' @param state n x N numeric matrix: column i is point i.
#' @param mean numeric matrix with n rows and at least N columns.
#' @param multiplier numeric vector of at least p entries.
#' @param sd numeric vector of p entries (p <= n): the conditional standard
#'   deviations; its length sets p.
#' @param lower,upper numeric matrices with at least p rows and N columns:
#'   the bounds of coordinate j of point i at `[j, i]`.
#' @return n x N numeric matrix of the new points.
#' @examples
#' Q <- matrix(c(1, 0.5, 0.5, 1), 2)
#' N <- 5
#' state <- matrix(0.1, 2, N)
#' set.seed(2)
#' rcpptnm(Q, state, matrix(0, 2, N), 1 / diag(Q), 1 / sqrt(diag(Q)),
#'         lower = matrix(0, 2, N), upper = matrix(Inf, 2, N))
#' @export
rcpptnm <- function(precision, state, mean, multiplier, sd, lower, upper) {
  .Call(QUORB_rcpptnm, precision, state, mean, multiplier, sd, lower, upper)
}
