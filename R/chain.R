#' A Gibbs chain for a box-truncated multivariate normal in one call
#'
#' Runs `burn + n * thin` sweeps of [rcpptno()] for the normal with precision
#' matrix `precision` and mean `mean` truncated to the box
#' `[lower, upper]`, starting from `x0`, and keeps every `thin`-th point after
#' the first `burn` sweeps.
#'
#' @details
#' Each sweep is the call
#' \preformatted{x <- rcpptno(precision, x, mean, 1 / diag(precision),
#'              1 / sqrt(diag(precision)), lower, upper)}
#' so coordinate j is redrawn from its exact conditional distribution given
#' the others, the normal with mean
#' `mean[j] - sum(precision[j, -j] * (x[-j] - mean[-j])) / precision[j, j]`
#' and variance `1 / precision[j, j]`, truncated to `[lower[j], upper[j]]`.
#'
#' Reproducibility: under the same seed, `tmvn_chain()` returns exactly the
#' draws of the plain R loop over [rcpptno()] written out in the example, and
#' leaves `.Random.seed` exactly where that loop leaves it; the progress bar
#' draws nothing. The last sweep is always kept, so
#' `tmvn_chain(n2, x0 = out[n1, ], ...)` right after
#' `out <- tmvn_chain(n1, ...)` continues the same chain: the two pieces
#' together are the draws of `tmvn_chain(n1 + n2, ...)` (with `burn = 0` for
#' the second piece).
#'
#' The arguments are checked in R before the first sweep, with messages that
#' name the argument at fault. The chain is an R loop, so it can be
#' interrupted (Ctrl-C or Esc) between sweeps. With `progress = TRUE` a
#' text progress bar ([utils::txtProgressBar()]) appears on the console once a
#' run has taken more than a second; short runs print nothing.
#'
#' @param n whole number (at least 1): the number of points kept.
#' @param x0 length-p numeric vector: the starting point, inside the box. Its
#'   length sets the dimension p, and its names, if any, name the columns of
#'   the result.
#' @param precision p x p symmetric numeric matrix with finite entries and a
#'   positive diagonal: the precision (inverse covariance) matrix Q of the
#'   untruncated normal. It need not be positive definite when the box is
#'   bounded, but every diagonal entry must be positive.
#' @param mean length-p finite numeric vector: the mean of the untruncated
#'   normal. Its names name the columns when `x0` has none.
#' @param lower,upper length-p numeric vectors with `lower < upper`
#'   coordinate by coordinate: the box. `-Inf` and `Inf` are allowed.
#' @param thin whole number (at least 1): keep every `thin`-th sweep.
#' @param burn whole number (at least 0): sweeps run and discarded before the
#'   first kept one.
#' @param progress `TRUE` or `FALSE`: show a progress bar for long runs. On
#'   by default only in interactive sessions.
#' @return n x p numeric matrix whose row k is the point after sweep
#'   `burn + k * thin`; its column names come from `names(x0)`, else
#'   `names(mean)`, else there are none.
#' @seealso [rcpptno()] for one sweep, [rcpptnm()] for many points at once.
#' @examples
#' Q <- matrix(c( 2.0, -0.8,  0.3,
#'               -0.8,  1.5, -0.4,
#'                0.3, -0.4,  1.0), 3)
#' mu <- c(a = 0.5, b = -0.2, c = 1)
#' lower <- c(0, -1, -Inf)
#' upper <- c(Inf, 1, 1.5)
#'
#' set.seed(42)
#' draws <- tmvn_chain(2000, x0 = c(1, 0, 0.5), Q, mu, lower, upper,
#'                     thin = 2, burn = 100)
#' dim(draws)                # 2000 x 3, columns named after `mu`
#' colMeans(draws)
#' apply(draws, 2, range)    # every draw lies inside the box
#'
#' # The same chain as a plain loop over rcpptno(): identical draws and
#' # identical random-number state afterwards.
#' set.seed(42)
#' x <- c(1, 0, 0.5)
#' loop <- matrix(NA_real_, 2000, 3)
#' for (s in seq_len(100 + 2000 * 2)) {
#'   x <- rcpptno(Q, x, mu, 1 / diag(Q), 1 / sqrt(diag(Q)), lower, upper)
#'   if (s > 100 && (s - 100) %% 2 == 0) loop[(s - 100) / 2, ] <- x
#' }
#' identical(unname(draws), loop)
#'
#' # Arguments are checked before anything is drawn:
#' try(tmvn_chain(10, c(1, 0, 0.5), Q, mu, lower = c(0, -1), upper))
#' @export
tmvn_chain <- function(n, x0, precision, mean, lower, upper, thin = 1, burn = 0,
                       progress = interactive()) {
  call <- sys.call()
  if (is_sparse(precision))
    return(tmvn_chain_sparse(n, x0, precision, mean, lower, upper, thin, burn, progress, call))
  fail <- function(...) stop(simpleError(paste0(...), call))

  check_count(n, "n", 1, fail)
  if (!is.numeric(x0) || length(x0) == 0)
    fail("`x0` must be a numeric vector with at least one entry")
  p <- length(x0)
  if (anyNA(x0) || !all(is.finite(x0)))
    fail("`x0` must be finite, but entry ", which(!is.finite(x0))[1], " is ",
         format(x0[!is.finite(x0)][1]))

  if (!is.matrix(precision) || !is.numeric(precision))
    fail("`precision` must be a numeric ", p, " x ", p, " matrix")
  if (!identical(dim(precision), c(p, p)))
    fail("`precision` must be ", p, " x ", p, ", not ", nrow(precision), " x ", ncol(precision),
         " (one row and column per coordinate of `x0`)")
  if (!all(is.finite(precision)))
    fail("`precision` must have finite entries")
  dg <- diag(precision)
  if (any(dg <= 0)) {
    j <- which(dg <= 0)[1]
    fail("`precision` must have a positive diagonal, but entry [", j, ", ", j, "] is ",
         format(dg[j]))
  }
  if (!isSymmetric(unname(precision)))
    fail("`precision` must be symmetric")

  check_vector(mean, "mean", p, fail)
  if (!all(is.finite(mean)))
    fail("`mean` must be finite, but entry ", which(!is.finite(mean))[1], " is ",
         format(mean[!is.finite(mean)][1]))
  check_vector(lower, "lower", p, fail)
  check_vector(upper, "upper", p, fail)
  if (anyNA(lower)) fail("`lower` must not contain NA or NaN")
  if (anyNA(upper)) fail("`upper` must not contain NA or NaN")
  if (any(lower >= upper)) {
    j <- which(lower >= upper)[1]
    fail("`lower` must be below `upper` in every coordinate, but coordinate ", j,
         " has lower ", format(lower[j]), " and upper ", format(upper[j]))
  }
  if (any(x0 < lower | x0 > upper)) {
    j <- which(x0 < lower | x0 > upper)[1]
    fail("`x0` must lie inside the box, but coordinate ", j, " is ", format(x0[j]),
         ", outside [", format(lower[j]), ", ", format(upper[j]), "]")
  }
  check_count(thin, "thin", 1, fail)
  check_count(burn, "burn", 0, fail)
  if (!is.logical(progress) || length(progress) != 1 || is.na(progress))
    fail("`progress` must be TRUE or FALSE")

  multiplier <- 1 / dg
  sd <- 1 / sqrt(dg)
  names <- if (!is.null(names(x0))) names(x0) else names(mean)
  out <- matrix(NA_real_, n, p)
  if (!is.null(names)) colnames(out) <- names

  total <- burn + n * thin
  step <- max(1, total %/% 100)
  bar <- chain_progress(total, progress)
  on.exit(bar$finish())
  done <- 0
  x <- x0
  sweep <- function() {
    x <<- rcpptno(precision, x, mean, multiplier, sd, lower, upper)
    done <<- done + 1
    if (progress && done %% step == 0) bar$update(done)
  }
  for (s in seq_len(burn)) sweep()
  for (k in seq_len(n)) {
    for (t in seq_len(thin)) sweep()
    out[k, ] <- x
  }
  out
}

# A whole number at least `min`, given as a single finite numeric value.
check_count <- function(x, name, min, fail) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x != round(x) || x < min ||
      x > .Machine$integer.max)
    fail("`", name, "` must be a whole number of at least ", min, ", not ",
         if (is.numeric(x) && length(x) == 1) format(x) else deparse1(x, nlines = 1))
}

check_vector <- function(x, name, p, fail) {
  if (!is.numeric(x)) fail("`", name, "` must be a numeric vector")
  if (length(x) != p)
    fail("`", name, "` must have length ", p, ", not ", length(x),
         " (one entry per coordinate of `x0`)")
}

# A progress bar that appears only once a run has taken `show_after` seconds,
# so that short runs print nothing. It draws no random numbers.
chain_progress <- function(total, enabled, show_after = 1) {
  start <- proc.time()[["elapsed"]]
  bar <- NULL
  list(
    update = function(done) {
      if (!enabled) return(invisible())
      if (is.null(bar)) {
        if (proc.time()[["elapsed"]] - start < show_after) return(invisible())
        bar <<- utils::txtProgressBar(min = 0, max = total, initial = done, style = 3)
      }
      utils::setTxtProgressBar(bar, done)
    },
    finish = function() if (!is.null(bar)) close(bar)
  )
}
