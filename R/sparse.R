# Sparse precision matrices: the conversion the wrappers share and the chain
# over a sparse precision.

# TRUE for a sparse matrix of the Matrix package, of any storage.
is_sparse <- function(x) isS4(x) && methods::is(x, "sparseMatrix")

# The matrix as a dgCMatrix or a dsCMatrix: compressed columns of doubles,
# with both triangles or one of a symmetric matrix. Other storage is coerced
# once here (a triangular matrix with a unit diagonal gets that diagonal).
as_csparse <- function(x) {
  cl <- class(x)
  if (identical(cl[1], "dgCMatrix") || identical(cl[1], "dsCMatrix")) return(x)
  x <- methods::as(x, "CsparseMatrix")
  if (!methods::is(x, "dMatrix")) x <- methods::as(x, "dMatrix")
  if (!methods::is(x, "symmetricMatrix")) x <- methods::as(x, "generalMatrix")
  cl <- class(x)[1]
  if (!cl %in% c("dgCMatrix", "dsCMatrix"))
    stop("`precision` of class ", cl, " cannot be read as a compressed sparse matrix",
         call. = FALSE)
  x
}

# "G" for both triangles stored, else the triangle a symmetric matrix keeps.
sparse_storage <- function(x) if (methods::is(x, "symmetricMatrix")) x@uplo else "G"

# check_precision() for a sparse precision, in O(nonzeros): the same checks
# and messages, and the same symmetrisation of a matrix symmetric only up to
# rounding. Returns the matrix as a dgCMatrix or dsCMatrix.
check_sparse_precision <- function(precision, p, fail) {
  S <- as_csparse(precision)
  if (!identical(dim(S), c(p, p)))
    fail("`precision` must be ", p, " x ", p, ", not ", nrow(S), " x ", ncol(S),
         " (one row and column per coordinate of `x0`)")
  if (!all(is.finite(S@x)))
    fail("`precision` must have finite entries")
  dg <- Matrix::diag(S)
  if (any(dg <= 0)) {
    j <- which(dg <= 0)[1]
    fail("`precision` must have a positive diagonal, but entry [", j, ", ", j, "] is ",
         format(dg[j]))
  }
  if (methods::is(S, "symmetricMatrix")) return(S)
  tS <- Matrix::t(S)
  if (identical(S@p, tS@p) && identical(S@i, tS@i) && identical(S@x, tS@x)) return(S)
  gap <- methods::as(abs(S - tS), "TsparseMatrix")
  big <- max(gap@x, 0)
  rel <- big / max(abs(S@x))
  if (!(rel <= symmetry_tolerance)) {
    # The first largest gap in column order, as for a dense matrix.
    k <- which.max(gap@x)
    at <- sort(c(gap@i[k], gap@j[k]) + 1L)
    fail("`precision` must be symmetric, but [", at[1], ", ", at[2], "] and [", at[2], ", ",
         at[1], "] differ by ", format(big, digits = 3), ", ", format(rel, digits = 3),
         " times its largest entry (up to ", format(symmetry_tolerance), " times is taken ",
         "as rounding and symmetrised); use (Q + t(Q)) / 2 to symmetrise it")
  }
  s <- (S + tS) / 2
  if (!all(is.finite(s@x))) s <- S / 2 + tS / 2
  as_csparse(s)
}

# Whether a symmetric sparse matrix with a positive diagonal is positive
# definite. Strict diagonal dominance proves it in O(nonzeros) (lattice and
# graph precisions with a ridge have it); otherwise a sparse Cholesky
# factorisation decides, warning or failing when the matrix is not.
sparse_pd <- function(S) {
  dg <- Matrix::diag(S)
  if (all(Matrix::rowSums(abs(S)) - abs(dg) < dg)) return(TRUE)
  ok <- TRUE
  tryCatch(
    withCallingHandlers(Matrix::Cholesky(Matrix::forceSymmetric(S), LDL = FALSE),
                        warning = function(w) {
                          ok <<- FALSE
                          invokeRestart("muffleWarning")
                        }),
    error = function(e) ok <<- FALSE)
  ok
}

# dense_chunk() for a sparse precision S (a dgCMatrix or dsCMatrix): each
# call builds the rows once and then runs its sweeps over them.
sparse_chunk <- function(S, mean, multiplier, sd, lower, upper) {
  dim <- S@Dim; cp <- S@p; ri <- S@i; v <- S@x; storage <- sparse_storage(S)
  force(mean); force(multiplier); force(sd); force(lower); force(upper)
  function(x, n, thin, burn) {
    .Call(QUORB_chain_sparse, dim, cp, ri, v, storage, x, mean, multiplier, sd, lower, upper,
          n, thin, burn)
  }
}

# Sweeps per compiled call for a sparse precision: about 20 ms of work each,
# from a rough cost per stored entry and per coordinate, and never fewer than
# 50, so that building the rows in each call costs a few per cent at most.
sparse_sweeps_per_call <- function(S) {
  stored <- length(S@x) * if (methods::is(S, "symmetricMatrix")) 2 else 1
  ns <- 1.5 * stored + 40 * nrow(S) + 50
  max(50, floor(2e7 / ns))
}
