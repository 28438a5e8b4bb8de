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

# tmvn_chain() for a sparse precision: the same checks with O(nonzeros)
# work, then the chain in compiled calls that build the row structure once
# each.
tmvn_chain_sparse <- function(n, x0, precision, mean, lower, upper, thin, burn, progress,
                              call) {
  fail <- function(...) stop(simpleError(paste0(...), call))

  check_count(n, "n", 1, fail)
  if (!is.numeric(x0) || length(x0) == 0)
    fail("`x0` must be a numeric vector with at least one entry")
  p <- length(x0)
  if (anyNA(x0) || !all(is.finite(x0)))
    fail("`x0` must be finite, but entry ", which(!is.finite(x0))[1], " is ",
         format(x0[!is.finite(x0)][1]))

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
  if (!methods::is(S, "symmetricMatrix") && !Matrix::isSymmetric(S))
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
  # Without bounds the chain has a law only if the normal has one; a sparse
  # Cholesky factor tells, at a cost near that of the factor's nonzeros.
  if (all(lower == -Inf & upper == Inf) && !sparse_pd(S))
    fail("`precision` must be positive definite when no coordinate is bounded")

  multiplier <- 1 / dg
  sd <- 1 / sqrt(dg)
  storage <- sparse_storage(S)
  run <- function(x, k, thin, burn) {
    .Call(QUORB_chain_sparse, S@Dim, S@p, S@i, S@x, storage, x, mean, multiplier, sd,
          lower, upper, k, thin, burn)
  }
  names <- if (!is.null(names(x0))) names(x0) else names(mean)

  if (!progress) {
    out <- run(as.double(x0), n, thin, burn)
  } else {
    # Chunks long enough that building the rows once per call costs little,
    # and short enough for the bar to move; the stream is that of one call.
    total <- burn + n * thin
    chunk <- max(20, ceiling(total / 100))
    bar <- chain_progress(total, TRUE)
    on.exit(bar$finish())
    x <- as.double(x0)
    done <- 0
    left <- burn
    while (left > 0) {
      b <- min(left, chunk)
      x <- run(x, 1, b, 0)[1, ]
      left <- left - b
      done <- done + b
      bar$update(done)
    }
    out <- matrix(NA_real_, n, p)
    per <- max(1, chunk %/% thin)
    k <- 0
    while (k < n) {
      m <- min(per, n - k)
      rows <- run(x, m, thin, 0)
      out[k + seq_len(m), ] <- rows
      x <- rows[m, ]
      k <- k + m
      done <- done + m * thin
      bar$update(done)
    }
  }
  if (!is.null(names)) colnames(out) <- names
  out
}

# Whether a symmetric sparse matrix is positive definite, by a sparse
# Cholesky factorisation (which warns or fails when it is not).
sparse_pd <- function(S) {
  S <- Matrix::forceSymmetric(S)
  ok <- TRUE
  tryCatch(
    withCallingHandlers(Matrix::Cholesky(S, LDL = FALSE),
                        warning = function(w) {
                          ok <<- FALSE
                          invokeRestart("muffleWarning")
                        }),
    error = function(e) ok <<- FALSE)
  ok
}
