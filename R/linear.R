# The Gibbs chain of tmvn_chain(method = "gibbs", D = D): a normal truncated
# to the polytope lower <= D %*% x <= upper, swept over x for any D, or over
# y = D x for a square invertible D.

# The smallest reciprocal condition number of a square D for which the
# default sweep is over y: below it x = D^-1 y loses more digits than a
# draw can spare.
linear_rcond <- 1e-8

# Checks `D` (dense or sparse), the bounds against it and that every start
# (chains x p) satisfies the constraints, with the messages of the HMC chain;
# then scales each row of D and its bounds by the power of two that puts the
# row's largest entry in [1, 2): the same set exactly, and no row's sums
# near overflow or underflow. Returns the scaled D (a base matrix, or a
# dgCMatrix for a sparse one), its compressed columns, and the bounds.
linear_constraints <- function(D, starts, lower, upper, fail) {
  p <- ncol(starts)
  sparse <- is_sparse(D)
  if (sparse) {
    D <- methods::as(methods::as(methods::as(D, "CsparseMatrix"), "generalMatrix"), "dMatrix")
    D <- Matrix::drop0(D)
  } else {
    D <- own_values(D)
    if (!is.matrix(D) || !is.numeric(D))
      fail("`D` must be a numeric matrix with ", p, " columns (one per coordinate of `x0`)")
  }
  if (ncol(D) != p || nrow(D) < 1)
    fail("`D` must have at least one row and ", p, " columns (one per coordinate of `x0`), not ",
         nrow(D), " x ", ncol(D))
  m <- nrow(D)
  if (!all(is.finite(if (sparse) D@x else D))) fail("`D` must have finite entries")
  if (!sparse) {
    storage.mode(D) <- "double"
    attributes(D) <- list(dim = dim(D))
  }
  zero <- which((if (sparse) tabulate(D@i + 1L, m) else rowSums(D != 0)) == 0)
  if (length(zero)) fail("`D` must have no row of zeros, but row ", zero[1], " is one")
  check_row_bounds(lower, upper, m, fail)
  lower <- as.double(lower)
  upper <- as.double(upper)
  if (any(lower >= upper)) {
    k <- which(lower >= upper)[1]
    fail("`lower` must be below `upper` for every row of `D`, but row ", k, " has lower ",
         format(lower[k]), " and upper ", format(upper[k]),
         if (lower[k] == upper[k])
           paste0(": a Gibbs sweep cannot move along an equality constraint (each coordinate ",
                  "in it is fixed by the others); solve it for one coordinate instead"))
  }
  # D by compressed columns: its entries column by column, rows increasing.
  cols <- if (sparse) list(Dp = D@p, Di = D@i, Dx = D@x) else {
    nz <- which(D != 0)
    list(Dp = as.integer(c(0, cumsum(colSums(D != 0)))), Di = as.integer((nz - 1L) %% m),
         Dx = D[nz])
  }
  # D %*% x0 summed by columns of D, in order, as the sweeps sum it.
  values <- matrix(0, m, nrow(starts))
  for (j in seq_len(p)) {
    at <- seq.int(cols$Dp[j] + 1L, length.out = cols$Dp[j + 1L] - cols$Dp[j])
    rows <- cols$Di[at] + 1L
    values[rows, ] <- values[rows, ] + cols$Dx[at] * matrix(starts[, j], length(at),
                                                            nrow(starts), byrow = TRUE)
  }
  check_feasible(values, lower, upper, nrow(starts), fail)
  # Each row's largest |entry|, and the power of two that puts it in [1, 2).
  big <- numeric(m)
  a <- abs(cols$Dx)
  o <- order(cols$Di, -a)
  first <- !duplicated(cols$Di[o])
  big[cols$Di[o][first] + 1L] <- a[o][first]
  s <- 2^-floor(log2(big))
  # log2() may round across a power of two: put the entry in [1, 2) exactly.
  s[big * s >= 2] <- s[big * s >= 2] / 2
  s[big * s < 1] <- s[big * s < 1] * 2
  cols$Dx <- cols$Dx * s[cols$Di + 1L]
  D <- if (sparse) { D@x <- cols$Dx; D } else D * s
  list(D = D, sparse = sparse, cols = cols, lower = lower * s, upper = upper * s)
}

# The sweep method = "gibbs" takes with `D` when none is asked for: over
# y = D x when D (completed to a square matrix by linear_square()) is dense
# and well conditioned and the precision is dense (the precision of y,
# D^-T Q D^-1, is dense whatever Q is), over x otherwise.
linear_sweep_of <- function(D, precision) {
  dense <- !is_sparse(D) && is.matrix(D) &&
    !is_sparse(precision) && !(is_prepared(precision) && !is.null(precision$sparse))
  if (!dense || nrow(D) > ncol(D)) return("x")
  sq <- tryCatch(linear_square(D), error = function(e) NULL)
  if (is.null(sq)) return("x")
  rc <- tryCatch(rcond(sq$D), error = function(e) 0)
  if (is.finite(rc) && rc >= linear_rcond) "y" else "x"
}

# D with fewer rows than columns made square by rows of the identity, one
# for each coordinate that the first columns of a pivoted QR of D leave out
# (those columns of D are independent, so the square matrix is invertible
# when D has full row rank): list(D, added = those coordinates), or NULL
# when D has more rows than columns or a rank below its rows.
linear_square <- function(D) {
  m <- nrow(D)
  p <- ncol(D)
  if (m > p) return(NULL)
  if (m == p) return(list(D = D, added = integer(0)))
  q <- qr(D)
  if (q$rank < m) return(NULL)
  added <- sort(q$pivot[(m + 1):p])
  list(D = rbind(D, diag(p)[added, , drop = FALSE]), added = added)
}

#' @rdname tmvn_chain
#' @name tmvn_chain
#' @section Gibbs under linear constraints (`method = "gibbs"` with `D`):
#' The normal truncated to the polytope `lower <= D %*% x <= upper`, for any
#' m x p matrix `D` (dense, or a sparse matrix of the Matrix package), with
#' a dense or sparse precision. `x0` is needed and must satisfy every
#' constraint (the error says how to find such a point); `lower < upper` in
#' every row. Two sweeps:
#'
#' *Over x* (any `D`). Coordinate j is drawn from its conditional given the
#' others, the normal of the box chain, on the interval that the rows of `D`
#' with `D[i, j] != 0` leave it: the intersection of
#' `{t : lower[i] <= r[i] - D[i, j] * x[j] + D[i, j] * t <= upper[i]}`, where
#' the row values r, `D %*% x`, are kept up to date draw by draw. D is stored by columns, so
#' a coordinate costs its row of the precision and its column of D, and a
#' sweep O(nonzeros of Q + nonzeros of D). r is summed afresh at the start
#' of every sweep, each bound is moved inward by a few roundings of its row's
#' sum (`4 * .Machine$double.eps * (k + 1) * sum(abs(D[i, ] * x))`, k the
#' entries of the row; nothing at this scale changes the distribution), and
#' a coordinate whose interval is empty by rounding, or whose new row values
#' would round outside the bounds, keeps its value. So every draw satisfies
#' every constraint as R computes `D %*% x`.
#'
#' *Over y = D x* (`D` square and invertible, or of m < p rows and full row
#' rank: it is then made square by rows of the identity, one for each of the
#' p - m coordinates a pivoted QR of `D` leaves out, with bounds
#' `-Inf` and `Inf`). Then y is the normal with mean
#' `D %*% mean` and precision `t(solve(D)) %*% Q %*% solve(D)` (symmetrised)
#' truncated to the box `[lower, upper]`, which is the box chain above; its
#' draws are mapped back by `x = solve(D) %*% y`. A draw whose `D %*% x`
#' rounds outside a bound is mapped back from y moved inward by a few
#' roundings instead. Where the constraints are what makes the coordinates
#' correlated (ordered coordinates, say, with `D = diff(diag(p))`), the box
#' coordinates y can be far less correlated than x, and the chain mixes
#' accordingly; each sweep costs O(p^2).
#'
#' *Speed* (`bench/results-linear.md`, effective samples per second, set-up
#' included). Ordered coordinates under AR(1) correlation 0.9: the sweep over
#' y gives 3.3 to 3.8 times what tmvtnorm's Gibbs sampler with D gives at
#' p = 100, 1.5 times at p = 20 (runs of 4 ms, where set-up weighs), while
#' the sweep over x crawls (1/150 of tmvtnorm's). A random polytope of 2p
#' rows: the sweep over x gives 7 (p = 10) and 1.3 (p = 50) times hdtg's
#' harmonic HMC, and `method = "hmc"` 15 to 18 times.
#'
#' *Which.* `method = "gibbs"` sweeps over y when `D` has at most p rows and
#' is dense, the square matrix made from it well conditioned
#' (`rcond() >= 1e-8`), the precision dense and the
#' precision of y with a positive diagonal (as a positive definite Q gives
#' it), over x otherwise: a rule of the arguments alone.
#'
#' Each row of `D` and its bounds are first scaled by the power of two that
#' puts the row's largest entry in \[1, 2), as for HMC: the same set, and
#' the same draws as for rows already in that range. A precision that is not
#' positive definite is taken only when the constraints bound every
#' direction in the way the checks can tell: every bound finite and `D` of
#' rank p. `draw = "kernel"` and `"fast"` choose the univariate draws as for
#' the box; the draws are reproducible from [set.seed()], the same however
#' the chain is cut into calls, and under every [future::plan()]. A chain
#' swept over x continues exactly from its last draw, as the box chain does;
#' one swept over y continues from `D %*% x` of that draw, which can differ
#' from the y it came from in the last bits, so the continued chain is the
#' same in distribution but not draw for draw.
#' @examples
#'
#' # Ordered coordinates x1 <= x2 <= x3 <= x4 under strong correlation: the
#' # three differences, and the same with a free first row (both swept over
#' # y = D x, the first completed by a row of the identity).
#' S <- 0.9^abs(outer(1:4, 1:4, "-"))
#' D <- diff(diag(4))
#' set.seed(4)
#' gx <- tmvn_chain(1000, c(-1, 0, 1, 2), solve(S), lower = rep(0, 3),
#'                  upper = rep(Inf, 3), D = D)
#' Dy <- rbind(c(1, 0, 0, 0), D)
#' gy <- tmvn_chain(1000, c(-1, 0, 1, 2), solve(S), lower = c(-Inf, 0, 0, 0),
#'                  upper = rep(Inf, 4), D = Dy)
#' all(gx %*% t(D) >= 0) && all(gy %*% t(D) >= 0)
#' colMeans(gy)
NULL

# The plan of a Gibbs chain under linear constraints (see gibbs_plan()), over
# x or over y = D x, with `cost`: the expected nanoseconds of one sweep (and,
# over y, of mapping its point back) on this kind of machine.
linear_gibbs_plan <- function(precision, prepared, D, starts, mean, lower, upper, fast,
                              progress, fail, over = NULL) {
  p <- ncol(starts)
  chosen <- is.null(over)
  if (chosen) over <- linear_sweep_of(D, precision)
  over <- match.arg(over, c("x", "y"))
  K <- linear_constraints(D, starts, lower, upper, fail)
  m <- nrow(K$D)
  pd <- if (prepared) precision$positive_definite else is_positive_definite(precision)
  if (!isTRUE(pd)) {
    open <- which(!is.finite(K$lower) | !is.finite(K$upper))
    rank <- if (length(open)) p else qr(if (K$sparse) as.matrix(K$D) else K$D)$rank
    if (length(open) || rank < p)
      fail("`precision` must be positive definite when the constraints leave a direction ",
           "unbounded (here ",
           if (length(open)) paste0("row ", open[1], " of `D` has an infinite bound")
           else paste0("`D` has rank ", rank, ", below its ", p, " columns"),
           "): otherwise the chain can diverge. Give every row of `D` finite bounds with ",
           "`D` of rank p, or a positive definite `precision`")
  }
  if (over == "y") {
    # Left to the rule, a precision of y without a positive diagonal means
    # the sweep over x.
    plan <- linear_y_plan(precision, prepared, K, p, mean, fast, progress,
                          if (chosen) function(...) NULL else fail)
    if (!is.null(plan)) return(plan)
  }
  if (!prepared) precision <- tmvn_precision_of(precision)
  sparse <- !is.null(precision$sparse)
  rows <- precision$sparse
  stored <- if (sparse) length(rows$col) else p * (p - 1)
  cost <- linear_cost(stored, length(K$cols$Dx), p, !sparse)
  list(make_chunk = "linear_chunk",
       chunk_args = list(if (!sparse) precision$matrix, rows$start, rows$col, rows$val,
                         K$cols$Dp, K$cols$Di, K$cols$Dx, mean, precision$multiplier,
                         precision$sd, K$lower, K$upper, fast),
       per_call = if (isTRUE(progress)) max(1, floor(2e7 / cost)) else Inf,
       cost = cost)
}

# Expected nanoseconds per sweep over x: per stored entry of the precision
# off its diagonal (a dense row is read in order, a sparse one through its
# column indices), per entry of D (its part of the fresh row sums, of the
# interval and of the update of the row values) and per coordinate (its
# draw). Fitted to sweeps timed on the development machine (p = 10 to 800,
# m = p to 4p, dense and sparse: within 10%, and 25% at 2.5e6 entries of
# D; see also the last table of bench/results-linear.md).
linear_cost <- function(stored, entries, p, dense)
  (if (dense) 0.33 else 1) * stored + 2.7 * entries + 44 * p + 100

# The chunk function of the sweep over x.
linear_chunk <- function(Q, start, col, val, Dp, Di, Dx, mean, multiplier, sd, lower, upper,
                         fast) {
  force(Q); force(start); force(col); force(val); force(Dp); force(Di); force(Dx)
  force(mean); force(multiplier); force(sd); force(lower); force(upper); force(fast)
  function(x, n, thin, burn) {
    .Call(QUORB_linear_chain, Q, start, col, val, Dp, Di, Dx, x, mean, multiplier, sd, lower,
          upper, n, thin, burn, fast)
  }
}

# The plan of the sweep over y = D x: the box chain of y, whose chunk the
# chunk of this plan wraps.
linear_y_plan <- function(precision, prepared, K, p, mean, fast, progress, fail) {
  if (K$sparse || nrow(K$D) > p)
    return(fail("the sweep over y = D x needs a dense `D` of at most p rows, not ", nrow(K$D),
                " x ", p))
  sq <- linear_square(K$D)
  if (is.null(sq)) return(fail("the sweep over y = D x needs `D` of full row rank"))
  D <- sq$D
  K$lower <- c(K$lower, rep(-Inf, length(sq$added)))
  K$upper <- c(K$upper, rep(Inf, length(sq$added)))
  Dinv <- tryCatch(solve(D), error = function(e) NULL)
  if (is.null(Dinv)) return(fail("the sweep over y = D x needs an invertible `D`"))
  Q <- if (prepared) {
    if (is.null(precision$sparse)) precision$matrix else NULL
  } else precision
  if (is.null(Q)) return(fail("the sweep over y = D x needs the precision as a matrix, not prepared"))
  if (is_sparse(Q)) Q <- as.matrix(Q)
  P <- crossprod(Dinv, Q %*% Dinv)
  P <- (P + t(P)) / 2
  if (!all(is.finite(P)) || !all(diag(P) > 0))
    return(fail("the sweep over y = D x needs a precision of y, t(solve(D)) %*% Q %*% solve(D), ",
         "with a positive diagonal; use the sweep over x"))
  ym <- drop(D %*% mean)
  inner <- gibbs_plan(P, FALSE, p, ym, K$lower, K$upper, fast, progress)
  list(make_chunk = "linear_y_chunk",
       chunk_args = list(make_inner = inner$make_chunk, inner_args = inner$chunk_args, D = D,
                         Dinv = Dinv, lower = K$lower, upper = K$upper),
       per_call = inner$per_call,
       cost = linear_y_cost(p))
}

# Expected nanoseconds per sweep over y, with its point mapped back (thin =
# 1): the dense box sweep and the product x = D^-1 y, fitted as for
# linear_cost() (within 25% from p = 10 to 800, ordered coordinates and
# random square D).
linear_y_cost <- function(p) 0.39 * p * p + 50 * p + 630

# The sum D %*% x by columns of D, in order (as the start was checked).
column_sum <- function(D, x) {
  r <- numeric(nrow(D))
  for (j in seq_along(x)) r <- r + D[, j] * x[j]
  r
}

# The chunk function of the sweep over y: the box chain's chunk run on y,
# its kept points mapped back to x. The chunk keeps the y of the last point
# it returned, so that a chain continued from that point goes on from the
# very same y, however it is cut into calls.
linear_y_chunk <- function(make_inner, inner_args, D, Dinv, lower, upper) {
  inner <- do.call(make_inner, inner_args)
  p <- ncol(D)
  slack <- 8 * p * .Machine$double.eps * max(rowSums(abs(D) %*% abs(Dinv)))
  last_x <- NULL
  last_y <- NULL
  function(x, n, thin, burn) {
    y <- if (!is.null(last_x) && identical(x, last_x)) last_y else column_sum(D, x)
    Y <- inner(y, n, thin, burn)
    # D %*% x differs from y by at most 2 gamma_p (|D| |D^-1| |y|)_i, in any
    # order of summation (gamma_p = p eps / (1 - p eps)): only a draw that
    # comes that close to a bound needs D %*% x computed and checked.
    X <- .Call(QUORB_linear_map, Y, Dinv, lower, upper, slack)
    near <- attr(X, "near")
    attr(X, "near") <- NULL
    if (length(near)) {
      Vt <- D %*% t(X[near, , drop = FALSE])
      for (k in near[colSums(Vt < lower | Vt > upper) > 0])
        X[k, ] <- linear_map_inside(Y[k, ], D, Dinv, lower, upper, x)
    }
    last_x <<- X[n, ]
    last_y <<- Y[n, ]
    X
  }
}

# x = D^-1 y for a y whose image rounds outside a bound: y moved inward by a
# growing number of roundings until D x holds; `fallback`, a point that
# satisfies the constraints, if none does.
linear_map_inside <- function(y, D, Dinv, lower, upper, fallback) {
  for (k in 2:52) {
    tol <- 2^k * .Machine$double.eps * max(abs(y), 1)
    z <- pmin(pmax(y, lower + tol), upper - tol)
    narrow <- upper - lower <= 2 * tol
    z[narrow] <- (lower[narrow] + upper[narrow]) / 2
    x <- drop(Dinv %*% z)
    v <- drop(D %*% x)
    if (all(v >= lower & v <= upper)) return(x)
  }
  fallback
}
