# Fixtures for the sparse-precision tests: small matrices in every storage
# the wrappers accept, each with its dense twin.

# The 4-neighbour precision of an nr x nc lattice: degree + `ridge` on the
# diagonal, -1 between neighbours; built from index vectors.
lattice_precision <- function(nr, nc, ridge = 0.1) {
  id <- matrix(seq_len(nr * nc), nr, nc)
  h <- cbind(c(id[-nr, ]), c(id[-1, ]))
  v <- cbind(c(id[, -nc]), c(id[, -1]))
  e <- rbind(h, v)
  deg <- tabulate(c(e), nr * nc)
  Matrix::sparseMatrix(i = c(e[, 1], e[, 2], seq_len(nr * nc)),
                       j = c(e[, 2], e[, 1], seq_len(nr * nc)),
                       x = c(rep(-1, 2 * nrow(e)), deg + ridge), dims = c(nr * nc, nr * nc))
}

# A dgCMatrix from its parts, stored exactly as given (explicit zeros kept).
dgc <- function(nr, nc, p, i, x) {
  methods::new("dgCMatrix", Dim = as.integer(c(nr, nc)), p = as.integer(p),
               i = as.integer(i), x = as.double(x))
}

# Named sparse matrices of order p = 6 (and a few others), each with the
# dense matrix the dense sweep is given.
sparse_fixtures <- function() {
  set.seed(101)
  sym <- Matrix::forceSymmetric(Matrix::rsparsematrix(6, 6, 0.4) + Matrix::Diagonal(6, 4))
  gen <- Matrix::rsparsematrix(6, 6, 0.45, rand.x = function(n) runif(n, -1, 1)) +
    Matrix::Diagonal(6, 3)
  # Column 3 holds an explicit zero on the diagonal and one off it; row 5 has
  # no entry at all.
  zeros <- dgc(6, 6, c(0, 2, 3, 6, 7, 7, 9), c(0, 3, 1, 0, 2, 3, 3, 1, 5),
               c(2, -0.5, 1, 0.7, 0, 0, 3, 0.25, 4))
  tu <- methods::as(Matrix::triu(gen, 1), "generalMatrix")
  unit <- methods::new("dtCMatrix", Dim = tu@Dim, p = tu@p, i = tu@i, x = tu@x, uplo = "U",
                       diag = "U")
  wide <- as.matrix(Matrix::rsparsematrix(8, 6, 0.4)) # rows after the 6th are ignored
  list(
    "symmetric, both triangles" = methods::as(sym, "generalMatrix"),
    "symmetric, upper triangle" = Matrix::forceSymmetric(sym, "U"),
    "symmetric, lower triangle" = Matrix::forceSymmetric(sym, "L"),
    "symmetric, triplets" = methods::as(sym, "TsparseMatrix"),
    "general" = gen,
    "general, by rows" = methods::as(gen, "RsparseMatrix"),
    "general, triplets" = methods::as(gen, "TsparseMatrix"),
    "explicit zeros and an empty row" = zeros,
    "diagonal only" = Matrix::Diagonal(6, c(1, 2, 3, 4, 5, 6)),
    "unit triangular" = unit,
    "pattern" = methods::as(gen != 0, "nMatrix"),
    "more rows than columns" = Matrix::Matrix(wide, sparse = TRUE)
  )
}

# Bounds of mixed kinds around the mean for a point of p coordinates.
mixed_box <- function(m) {
  p <- length(m)
  kind <- rep_len(1:4, p)
  lower <- ifelse(kind %in% c(2, 4), m - 0.3, -Inf)
  upper <- ifelse(kind == 3, m + 0.2, ifelse(kind == 4, m + 1, Inf))
  list(lower = lower, upper = upper, start = ifelse(is.finite(lower), lower + 0.1,
                                                    ifelse(is.finite(upper), upper - 0.1, m)))
}

sp_class <- function(type) c(type, "C++Error", "error", "condition")
