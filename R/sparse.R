# Sparse precision matrices: the conversion the wrappers share and the chain
# over a sparse precision.

#' Sparse precision matrices
#'
#' [rcpptno()], [rcpptnm()] and [tmvn_chain()] take the precision as a sparse
#' matrix of the Matrix package as well as a dense matrix. A sweep then reads
#' only the stored entries: it costs O(nonzeros + p) time instead of
#' O(p^2), and no p x p matrix is ever formed, so spatial probit models,
#' truncated Gaussian Markov random fields on lattices and graphs, and banded
#' precisions run with p in the millions.
#'
#' @section Classes:
#' A `dgCMatrix` (compressed columns) and a `dsCMatrix` (symmetric, storing
#' either triangle: `uplo = "U"` or `"L"`) are read as they are. Any other
#' sparse class of the Matrix package (triplets such as `dgTMatrix` and
#' `dsTMatrix`, compressed rows such as `dgRMatrix`, diagonal matrices from
#' [Matrix::Diagonal()], triangular ones, a unit diagonal included, and
#' pattern or logical ones) is coerced to one of those two once per call with
#' [methods::as()]. A base `matrix` takes the dense path, unchanged.
#'
#' @section Same draws as the dense sweep:
#' For a sparse matrix S each function returns what it returns for
#' `as.matrix(S)`, and leaves `.Random.seed` in the same state, wherever the
#' state and the means are finite. Like the dense sweep, the sparse one dots
#' row j of the precision with `x - mean`, so a general (non-symmetric)
#' matrix is read by rows: each call builds the rows once from the compressed
#' columns, both triangles for a symmetric matrix that stores one. The terms
#' of each dot product are added in the dense sweep's order, so on one build
#' the values agree to the last bit. Entries that are not stored are never
#' read: where the dense sweep multiplies an unstored zero by an infinite or
#' NaN entry of `x - mean` and gets NaN, the sparse one does not. Explicitly
#' stored zeros are read like any other entry.
#'
#' @section Preparing a precision once:
#' Each call with a sparse matrix tests its class, reads its slots and lays
#' out its rows (O(nonzeros)), which for a lattice costs about a third of a
#' sweep. [tmvn_precision()] does that once and keeps the rows as plain R
#' vectors; a sweep through it costs about what a sweep inside
#' [tmvn_chain()] costs (`bench/results-sparse.md`), with the same draws.
#'
#' @section What a call allocates:
#' Beyond its arguments and its result, a call that redraws p coordinates
#' allocates the rows it reads, 12 bytes per stored entry off the diagonal
#' (an entry of a stored triangle counts twice) and 16 bytes per coordinate,
#' another 16 bytes per coordinate while it builds them, and 16 bytes per
#' coordinate of the point (the copy it sweeps and its difference from the
#' mean), plus what coercing another class makes. For the 1000 x 1000
#' lattice below (p = 10^6, about 5 x 10^6 stored entries) that is about
#' 60 MB for the rows and 48 MB for the rest. [tmvn_chain()] fills its
#' n x p result as it runs, through a block of up to 64 points
#' (512 bytes per coordinate); without a progress bar the chain is one
#' compiled call, with one it runs in calls of about 20 ms whose points are
#' then copied into the result. Its checks make a few vectors as long as the
#' stored entries (a copy of the slots, so that Matrix's code never writes
#' to the caller's, the finite test, and for a general matrix its transpose,
#' to test symmetry). When a coordinate is unbounded it tests positive definiteness:
#' in O(nonzeros) when the matrix is strictly diagonally dominant (as a
#' lattice with a ridge is), else by a sparse Cholesky factorisation
#' ([Matrix::Cholesky()]), whose fill-in can need much more memory than the
#' matrix. A whole R process that builds the 1000 x 1000 lattice and runs
#' `tmvn_chain()` of 5 sweeps on it peaks at about 0.6 GB resident, R with
#' the packages loaded taking 0.2 GB of it; the chain itself, checks
#' included, raises the resident memory by about 0.2 GB
#' (`bench/memory-sparse.R`).
#'
#' @section Errors:
#' The sparse sweeps check every shape before the first draw (the dense
#' [rcpptno()] draws the coordinates it has rows for before it refuses a
#' precision with too few rows; the sparse one draws nothing) and refuse
#' with messages of their own that name the argument:
#'
#' | cause | first class | message |
#' |---|---|---|
#' | [rcpptno()]: `mean` of q != p entries | `std::logic_error` | ``` `mean` has q entries, but `state` has p ``` |
#' | `precision` without a column per coordinate | `std::logic_error` | ``` `precision` is r x c, but it needs p columns (one per entry of `state`) ``` |
#' | `precision` with too few rows | `std::logic_error` | ``` `precision` is r x c, but it needs at least p rows (one per entry of `state`) ``` |
#' | [rcpptnm()]: `sd` longer than `state` has rows | `std::logic_error` | ``` `sd` has p entries, but `state` has only n rows (one per coordinate) ``` |
#' | [rcpptnm()]: `mean`, `lower` or `upper` too small | `std::logic_error` | ``` `mean` is r x c, but it needs n rows and at least N columns (those of `state`) ``` and the like |
#' | `multiplier`, `sd`, `lower` or `upper` too short | `std::invalid_argument` | as for the dense sweep |
#' | an interval the sampler cannot draw from | `std::domain_error` | as for the dense sweep: ``` coordinate j [of column i]: cannot draw ... ``` |
#' | compressed arrays that do not form a matrix (only a hand-made object can have them) | `std::invalid_argument` | ``` `precision` is not a valid compressed sparse matrix: <what is wrong> ``` |
#' | another sparse class whose slots disagree (checked with [methods::validObject()] before it is coerced) | `std::invalid_argument` | ``` `precision` is not a valid sparse matrix: <what validObject() finds> ``` |
#'
#' The `std::logic_error` ones are echoed on the console output first, as the
#' dense sweep's are. The registered entry points of the dense sweeps still
#' refuse a sparse matrix handed to them directly (`not a matrix`): the R
#' functions choose the sparse entry points themselves. [tmvn_chain()]
#' checks a sparse precision as it checks a dense one, with the same
#' messages.
#'
#' @examples
#' # A truncated Gaussian Markov random field: the latent field of a spatial
#' # probit model on a 30 x 30 lattice, positive where y = 1 (inside a disc)
#' # and negative elsewhere.
#' side <- 30
#' p <- side^2
#' id <- matrix(seq_len(p), side)
#' edges <- rbind(cbind(c(id[-side, ]), c(id[-1, ])),   # vertical neighbours
#'                cbind(c(id[, -side]), c(id[, -1])))   # horizontal neighbours
#' degree <- tabulate(edges, p)
#' Q <- Matrix::sparseMatrix(i = c(edges[, 1], edges[, 2], 1:p),
#'                           j = c(edges[, 2], edges[, 1], 1:p),
#'                           x = c(rep(-1, 2 * nrow(edges)), degree + 0.1))
#' y <- c((row(id) - 15)^2 + (col(id) - 15)^2 < 80)
#' lower <- ifelse(y, 0, -Inf)
#' upper <- ifelse(y, Inf, 0)
#' set.seed(1)
#' draws <- tmvn_chain(20, x0 = ifelse(y, 0.5, -0.5), Q, numeric(p), lower, upper,
#'                     thin = 5, burn = 100)
#' dim(draws)                                # 20 x 900
#' all((draws[20, ] > 0) == y)               # the signs are the observed ones
#' image(matrix(draws[20, ], side), asp = 1, main = "one draw of the field")
#'
#' # The same sweep as on the dense matrix, draw for draw (the scalings
#' # 1 / diag(Q) and 1 / sqrt(diag(Q)) are derived, through Matrix::diag()):
#' set.seed(2); a <- rcpptno(Q, draws[20, ], numeric(p), lower = lower, upper = upper)
#' set.seed(2); b <- rcpptno(as.matrix(Q), draws[20, ], numeric(p), lower = lower, upper = upper)
#' identical(a, b)
#'
#' # Prepared once for the many sweeps of an outer sampler: the same draws,
#' # without rebuilding the rows in every call.
#' prep <- tmvn_precision(Q)
#' set.seed(2); identical(a, rcpptno(prep, draws[20, ], numeric(p), lower = lower, upper = upper))
#' @name quorb-sparse
NULL


# TRUE for a sparse matrix of the Matrix package, of any storage.
is_sparse <- function(x) isS4(x) && methods::is(x, "sparseMatrix")

# The matrix as a dgCMatrix or a dsCMatrix: compressed columns of doubles,
# with both triangles or one of a symmetric matrix. Other storage is coerced
# once here (a triangular matrix with a unit diagonal gets that diagonal).
as_csparse <- function(x, checked = FALSE, fail = cpp_failer()) {
  cl <- class(x)
  if (identical(cl[1], "dgCMatrix") || identical(cl[1], "dsCMatrix")) return(x)
  # The sweeps check compressed columns themselves; every other class goes
  # through Matrix's coercions first, which trust the slots.
  if (!checked) {
    x <- own_slots(x)
    check_sparse_valid(x, fail)
  }
  x <- methods::as(x, "CsparseMatrix")
  if (!methods::is(x, "dMatrix")) x <- methods::as(x, "dMatrix")
  if (!methods::is(x, "symmetricMatrix")) x <- methods::as(x, "generalMatrix")
  cl <- class(x)[1]
  if (!cl %in% c("dgCMatrix", "dsCMatrix"))
    fail("`precision` of class ", cl, " cannot be read as a compressed sparse matrix")
  x
}

# NULL for a sparse matrix whose slots agree with each other, else what is
# wrong. Matrix's coercions and arithmetic read the slots as they are: a
# hand-made object (slot<- with check = FALSE, a corrupt file) whose column
# pointers or indices run past its arrays would make them read past them.
# The class's own validity checks, O(nonzeros).
sparse_invalid <- function(x) {
  why <- tryCatch(methods::validObject(x, test = TRUE), error = conditionMessage)
  if (isTRUE(why)) NULL else paste(why, collapse = "; ")
}

# "G" for both triangles stored, else the triangle a symmetric matrix keeps.
sparse_storage <- function(x) if (methods::is(x, "symmetricMatrix")) x@uplo else "G"

# check_precision() for a sparse precision, in O(nonzeros): the same checks
# and messages, and the same symmetrisation of a matrix symmetric only up to
# rounding. Returns the matrix as a dgCMatrix or dsCMatrix.
check_sparse_precision <- function(precision, p, fail, per) {
  precision <- own_slots(precision)
  check_sparse_valid(precision, fail)
  S <- as_csparse(precision, checked = TRUE, fail = fail)
  check_precision_dim(dim(S), p, fail, per)
  check_precision_entries(S@x, Matrix::diag(S), fail)
  if (methods::is(S, "symmetricMatrix")) return(S)
  tS <- Matrix::t(S)
  if (identical(S@p, tS@p) && identical(S@i, tS@i) && identical(S@x, tS@x)) return(S)
  gap <- methods::as(abs(S - tS), "TsparseMatrix")
  big <- max(gap@x, 0)
  # The first largest gap in column order, as for a dense matrix.
  k <- which.max(gap@x)
  check_symmetry_gap(gap@i[k] + 1L, gap@j[k] + 1L, big, big / max(abs(S@x)), fail)
  s <- (S + tS) / 2
  if (!all(is.finite(s@x))) s <- S / 2 + tS / 2
  as_csparse(s, checked = TRUE, fail = fail)
}

# Whether a symmetric sparse matrix with a positive diagonal is positive
# definite. Strict diagonal dominance proves it in O(nonzeros) (lattice and
# graph precisions with a ridge have it); otherwise the sparse Cholesky
# factorisation of src/sparse_factor.cpp decides (it polls for interrupts
# and caches nothing in the matrix).
sparse_pd <- function(S) {
  dg <- Matrix::diag(S)
  if (all(Matrix::rowSums(abs(S)) - abs(dg) < dg)) return(TRUE)
  A <- upper_triangle(S)
  !is.integer(.Call(QUORB_sparse_factor, NULL, A@Dim, A@p, A@i, A@x))
}

# dense_chunk() for a sparse precision given by its prepared rows (the
# `sparse` part of tmvn_precision()); `fast` chooses the chains' fast draw.
sparse_chunk <- function(rows, mean, multiplier, sd, lower, upper, fast = FALSE) {
  force(rows); force(mean); force(multiplier); force(sd); force(lower); force(upper)
  force(fast)
  function(x, n, thin, burn) {
    .Call(QUORB_chain_rows, rows, x, mean, multiplier, sd, lower, upper, n, thin, burn, fast)
  }
}

# Sweeps per compiled call for a sparse precision (its prepared rows).
# Without a progress bar the whole chain is one call: the kernel polls for
# interrupts itself, and the kept points go straight into the result instead
# of being copied there call by call. With a bar, calls of about 20 ms of
# work (from a rough cost per stored entry and per coordinate).
sparse_sweeps_per_call <- function(rows, progress = FALSE) {
  if (!isTRUE(progress)) return(Inf)
  ns <- 1.5 * length(rows$col) + 40 * length(rows$diag) + 50
  max(1, floor(2e7 / ns))
}
