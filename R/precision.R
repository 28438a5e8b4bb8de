# A precision prepared once for many sweeps, and what the sweeps' wrappers
# derive from a precision: the default scalings, the start, the columns.

#' A precision matrix prepared once for many sweeps
#'
#' Checks a precision once and keeps what every sweep derives from it: the
#' matrix symmetrised as [tmvn_chain()] takes it, the scalings
#' `1 / diag(precision)` and `1 / sqrt(diag(precision))`, whether it is
#' positive definite, and for a sparse matrix its compressed arrays as plain
#' vectors, so that no sweep looks at the Matrix classes again. Pass it to
#' [rcpptno()], [rcpptnm()], [tmvn_chain()] (every method) and [tmvn_step()]
#' in place of the matrix, as an outer Gibbs sampler does thousands of times
#' with one precision while the mean and the bounds change.
#'
#' @details
#' The draws are those of the matrix itself: `rcpptno(tmvn_precision(Q),
#' ...)` gives exactly what `rcpptno(Q, ...)` gives, and leaves
#' `.Random.seed` in the same state, for a symmetric Q (a Q symmetric only up
#' to rounding is symmetrised, as [tmvn_chain()] does, so its draws are those
#' of `(Q + t(Q)) / 2`); [tmvn_chain()] gives the draws it gives for Q.
#'
#' The object is a classed list of plain R vectors and a seal, so it can be
#' saved, sent to worker processes and read back. It does not change when
#' Q does: prepare it again for new values.
#'
#' **An altered object is an error.** The seal (element `seal`, an external
#' pointer) holds the very vectors the object was made with. While it does,
#' R copies a vector before any replacement function changes it
#' (`P$matrix[1, 2] <- NaN`, `P$sparse$val[1] <- 0`, `P$multiplier <- ...`),
#' so an altered object holds a vector that is not the sealed one, and every
#' use (each [rcpptno()], [rcpptnm()] and [tmvn_chain()] call, and
#' [tmvn_precision()] itself) compares the object's parts with the seal's
#' by address, and p and `positive_definite` by value, before anything is
#' drawn: O(1), about 0.2 microseconds, where a fingerprint of the contents
#' would cost as much as a sweep and a Cholesky test far more. A pointer does
#' not survive saving, so an object read back with [readRDS()] (or received
#' by a worker) is compared with its seal's copies value by value at its
#' first use, O(size of the matrix) once, and sealed again. The check is
#' against accidents and casual edits, not against code that writes into R's
#' vectors in place.
#'
#' **What is kept for each method.** Whatever a method derives from the
#' precision alone is made once, at its first use, and kept with the object;
#' what depends on the mean or the bounds is made on every call.
#' \itemize{
#'   \item Gibbs (`method = "gibbs"`): the scalings and, for a sparse matrix,
#'     the rows, made by `tmvn_precision()` itself.
#'   \item HMC: the Cholesky factor (dense: the bits of [chol()]; sparse: the
#'     factor with its fill-reducing ordering), and for a dense matrix up to
#'     p = 2000 the whole covariance (p^3 operations once: at p = 1000 it is
#'     most of a call of `tmvn_chain(1, ...)` on the plain matrix). For a
#'     sparse one, or beyond p = 2000, the covariance columns of the walls
#'     met so far (up to 256 MB) are kept too: a column depends on the
#'     precision only, so every chain and every call with any mean and box
#'     shares them and gets the draws it would get alone. With `D`, its rows
#'     scaled as the chain scales them and the columns of its walls are kept
#'     for the last `D` given, and made afresh for another. The mean and the
#'     bounds are set up on every call: O(p + m), and O(m p) with `D`.
#'   \item iid: the dense covariance, the one HMC keeps (the bits of
#'     `chol2inv(chol(Q))`). Its minimax tilting (the ordering of the
#'     coordinates, the Cholesky factor in that order and the Newton solve
#'     for the tilting) depends on the mean and the bounds and is made on
#'     every call, O(p^3): the i.i.d. sampler pays a set-up per call that a
#'     long run pays once.
#'   \item overrelaxed: the rows the sparse sweeps read, which for a dense
#'     matrix are made from its nonzero entries at the first use.
#' }
#' The draws are those of the plain matrix in every case (the same values
#' and random-number state). What is kept lives in the seal (below), out of
#' reach of R code: it is made from the very vectors the object was sealed
#' with, and an object whose parts were changed is refused before anything
#' kept is used, so it cannot give the draws of other values. A copy read
#' back with [readRDS()], or sent to a worker process, makes its own at its
#' first use. The memory it takes is that of the factor (p^2 doubles dense,
#' the factor's entries sparse) and the covariance (p^2 doubles), freed with
#' the object.
#'
#' **Cost.** Building it costs the checks of [tmvn_chain()] (a positive
#' definiteness test included) and, for a sparse Q, one pass that lays out
#' the rows; a sweep through it then skips the class tests, the conversion
#' and the building of the rows that a sparse Q costs on every call, so that
#' an outer sampler calling [rcpptno()] once per iteration pays about what a
#' sweep costs inside [tmvn_chain()]. For a sparse Q it takes 12 bytes per
#' entry off the diagonal (both triangles) and 16 per coordinate.
#'
#' @param precision p x p symmetric matrix with finite entries and a positive
#'   diagonal: a base numeric matrix or a sparse matrix of the Matrix package
#'   (any class: see [quorb-sparse]). A prepared precision is returned as it
#'   is.
#' @param hmc `TRUE` to make HMC's factor (and covariance) now rather than at
#'   the first HMC use, for instance before the timed loop of an outer
#'   sampler; a precision that is not positive definite is then an error, as
#'   for [tmvn_chain()] with `method = "hmc"`. `FALSE` (the default) makes
#'   nothing beyond the checks until a method asks.
#' @return An object of class `quorb_precision`: a list with `p`,
#'   `multiplier` and `sd` (length-p vectors), `positive_definite` (`TRUE`
#'   or `FALSE`), either `matrix` (the dense p x p matrix) or `sparse`:
#'   the rows as the sweeps read them, a list of `start` (p + 1 offsets),
#'   `col` (0-based columns) and `val` (the entries off the diagonal, row by
#'   row), `diag` and `shape` (`c(p, p)`), and `seal` (see Details). A
#'   sparse sweep also checks these arrays before it reads them (in
#'   O(nonzeros)), so rows handed to its kernel directly are an error, not a
#'   crash, too.
#' @section Errors:
#' Plain R errors: `` `precision` must be a numeric matrix or a sparse matrix of the Matrix package ``,
#' `` `precision` must be 3 x 3, not 3 x 4 (a square matrix) ``, and the
#' finite, diagonal and symmetry messages of [tmvn_chain()]. An altered
#' object, wherever it is used:
#' `` `precision` is not a valid prepared precision (it was altered after tmvn_precision() made it): make it again with tmvn_precision() ``
#' (a plain R error from [tmvn_chain()] and [tmvn_precision()], first class
#' `std::invalid_argument` from the sweeps, as their other errors).
#' @seealso [quorb-sparse]
#' @examples
#' Q <- Matrix::bandSparse(100, k = 0:1, diagonals = list(rep(2.1, 100), rep(-1, 99)),
#'                         symmetric = TRUE)
#' prep <- tmvn_precision(Q)
#' lower <- rep(0, 100); upper <- rep(Inf, 100)
#' x <- rep(1, 100)
#' set.seed(1)
#' for (i in 1:50) x <- rcpptno(prep, x, numeric(100), lower = lower, upper = upper)
#' set.seed(1); y <- rep(1, 100)
#' for (i in 1:50) y <- rcpptno(Q, y, numeric(100), lower = lower, upper = upper)
#' identical(x, y)
#' @export
tmvn_precision <- function(precision, hmc = FALSE) {
  fail <- failer(sys.call())
  if (!(isTRUE(hmc) || isFALSE(hmc))) fail("`hmc` must be TRUE or FALSE")
  if (inherits(precision, "quorb_precision")) {
    check_prepared(precision, fail)
    if (hmc) hmc_prepared_factor(precision, fail)
    return(invisible(precision))
  }
  p <- precision_order(precision, fail)
  P <- check_precision(precision, p, fail, "a square matrix")
  out <- tmvn_precision_of(P, is_positive_definite(P))
  if (hmc) hmc_prepared_factor(out, fail)
  out
}

# The prepared form of a checked precision P (as check_precision() returns
# it); `pd` is left NA where no one asks.
tmvn_precision_of <- function(P, pd = NA) {
  sparse <- is_sparse(P)
  dg <- if (sparse) Matrix::diag(P) else diag(P)
  out <- list(p = nrow(P), multiplier = 1 / dg, sd = 1 / sqrt(dg), positive_definite = pd)
  if (sparse) {
    S <- sparse_slots(P)
    out$sparse <- .Call(QUORB_sparse_rows, S$dim, S$colptr, S$rowind, S$values, S$storage)
  } else {
    out$matrix <- P
  }
  out$seal <- .Call(QUORB_prepared_seal, out)
  structure(out, class = "quorb_precision")
}

# Fails unless the prepared precision `x` holds what tmvn_precision() made
# (see its seal in src/prepared.cpp): O(1) per use. Returns x.
check_prepared <- function(x, fail = cpp_failer()) {
  why <- .Call(QUORB_prepared_check, x)
  if (!is.null(why))
    fail("`precision` is not a valid prepared precision (", why, "): make it again with ",
         "tmvn_precision()")
  invisible(x)
}

#' @export
print.quorb_precision <- function(x, ...) {
  cat("<tmvn_precision: ", x$p, " x ", x$p, ", ",
      if (is.null(x$sparse)) "dense" else paste0("sparse, ", length(x$sparse$col),
                                                 " entries off the diagonal"),
      if (!isTRUE(x$positive_definite)) ", not positive definite", ">\n", sep = "")
  invisible(x)
}

is_prepared <- function(x) inherits(x, "quorb_precision")

# The first sweep's point when none is given: the mean moved into the box.
# Lengths are left to the kernels' checks (a short bound gives NA here and is
# refused there before any draw).
start_in_box <- function(mean, lower, upper) {
  p <- length(mean)
  # Copies first: pmin() and pmax() would clear the ALTREP marks (sortedness)
  # of the caller's own vectors.
  pmin(pmax(own_values(mean), own_values(lower)[seq_len(p)]), own_values(upper)[seq_len(p)])
}

# rcpptno()'s start when `state` is missing: the mean moved into the box,
# once `mean`, `lower` and `upper` are known to have one entry per
# coordinate of `precision` (the kernel would take the start's length for p
# and report the precision's width in its own terms).
default_state <- function(precision, mean, lower, upper) {
  p <- if (is_prepared(precision)) check_prepared(precision)$p
       else if ((is.matrix(precision) && is.numeric(precision)) || is_sparse(precision))
         ncol(precision)
  if (!is.null(p)) {
    # The kernel reads only the first p entries of the bounds.
    for (arg in list(list(mean, "mean", ""), list(lower, "lower", "at least "),
                     list(upper, "upper", "at least "))) {
      n <- length(arg[[1]])
      if (is.numeric(arg[[1]]) && is.null(dim(arg[[1]])) &&
          (n < p || (n > p && !nzchar(arg[[3]]))))
        cpp_failer()("`", arg[[2]], "` must have ", arg[[3]], p, " entries (one per column of ",
                     "`precision`) to start from the mean moved into the box, not ", n,
                     "; or give `state`")
    }
  }
  start_in_box(mean, lower, upper)
}

# 1 / diag(precision) and 1 / sqrt(diag(precision)) for whatever the sweeps
# take, read through Matrix's namespace for a sparse one; NULL where the
# kernel is to refuse the precision itself.
default_scalings <- function(precision) {
  dg <- if (is_prepared(precision)) return(precision[c("multiplier", "sd")])
        else if (isS4(precision) && is_sparse(precision)) Matrix::diag(as_csparse(precision))
        else if (is.matrix(precision) && is.numeric(precision)) diag(precision)
        else return(NULL)
  ok <- !is.na(dg) & dg > 0
  if (!all(ok)) {
    j <- which(!ok)[1]
    cpp_failer()("`precision` must have a positive diagonal for the default `multiplier` and ",
                 "`sd` (1 / diag and 1 / sqrt(diag)), but entry [", j, ", ", j, "] is ",
                 format(dg[j]))
  }
  list(multiplier = 1 / dg, sd = 1 / sqrt(dg))
}

# A sweep of rcpptno() or rcpptnm() (`entry` "tno" or "tnm") through the
# slower path: a prepared or sparse precision, or scalings to derive.
sweep_call <- function(entry, precision, state, mean, multiplier, sd, lower, upper) {
  if (is_prepared(precision)) check_prepared(precision)
  if (is.null(multiplier) || is.null(sd)) {
    sc <- default_scalings(precision)
    if (is.null(multiplier)) multiplier <- if (is.null(sc)) numeric(0) else sc$multiplier
    if (is.null(sd)) sd <- if (is.null(sc)) numeric(0) else sc$sd
  }
  many <- entry == "tnm"
  # The sparse kernels name a mismatch themselves; the dense ones would not.
  if (is_prepared(precision) && is.null(precision$sparse)) {
    width <- if (many) nrow(state) else length(state)
    if (!is.null(width) && width != precision$p)
      cpp_failer()("`state` must have ", precision$p, if (many) " rows" else " entries",
                   ", not ", width, " (one per row and column of `precision`)")
  }
  if (many) {
    cols <- recycle_columns(state, mean, lower, upper, multiplier, sd)
    mean <- cols$mean
    lower <- cols$lower
    upper <- cols$upper
  }
  if (is_prepared(precision) && !is.null(precision$sparse)) {
    R <- precision$sparse
    if (many) return(.Call(QUORB_rcpptnm_rows, R, state, mean, multiplier, sd, lower, upper))
    return(.Call(QUORB_rcpptno_rows, R, state, mean, multiplier, sd, lower, upper))
  }
  if (isS4(precision) && is_sparse(precision)) {
    S <- as_csparse(precision)
    u <- sparse_storage(S)
    if (many)
      return(.Call(QUORB_rcpptnm_sparse, S@Dim, S@p, S@i, S@x, u, state, mean, multiplier, sd,
                   lower, upper))
    return(.Call(QUORB_rcpptno_sparse, S@Dim, S@p, S@i, S@x, u, state, mean, multiplier, sd,
                 lower, upper))
  }
  if (is_prepared(precision)) precision <- precision$matrix
  if (many) return(.Call(QUORB_rcpptnm, precision, state, mean, multiplier, sd, lower, upper))
  .Call(QUORB_rcpptno, precision, state, mean, multiplier, sd, lower, upper)
}

# rcpptnm()'s mean, lower and upper given as plain vectors: one column used
# for every column of `state`. Their lengths are checked here, naming them,
# once everything the kernel converts before them has the type it needs (so
# that an earlier argument's failure stays the kernel's).
recycle_columns <- function(state, mean, lower, upper, multiplier, sd) {
  out <- list(mean = mean, lower = lower, upper = upper)
  if (!is.matrix(state) || !is.numeric(state)) return(out)
  n <- nrow(state)
  p <- length(sd)
  ready <- is.numeric(multiplier) && is.numeric(sd)
  want <- c(mean = n, lower = p, upper = p)
  what <- c(mean = "one per row of `state`", lower = "one per coordinate, as `sd` has",
            upper = "one per coordinate, as `sd` has")
  for (nm in names(out)) {
    x <- out[[nm]]
    if (!is.null(dim(x)) || !is.numeric(x) || is.object(x)) next
    if (length(x) != want[[nm]]) {
      if (!ready) next
      cpp_failer()("`", nm, "` must be a matrix, or a vector of length ", want[[nm]],
                   " used for every column (", what[[nm]], "), not a vector of length ",
                   length(x))
    }
    out[[nm]] <- matrix(as.double(own_values(x)), want[[nm]], ncol(state))
  }
  out
}

# The compressed arrays of a dgCMatrix or dsCMatrix as plain vectors.
sparse_slots <- function(S) {
  list(dim = S@Dim, colptr = S@p, rowind = S@i, values = S@x, storage = sparse_storage(S))
}
