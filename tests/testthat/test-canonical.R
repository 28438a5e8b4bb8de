# rmvn_canonical() and canonical_factor(): draws from N(P^-1 b, P^-1).

canonical_cases <- function() {
  set.seed(11)
  A <- spd(5)
  ar <- Matrix::bandSparse(7, k = 0:1, diagonals = list(rep(2.5, 7), rep(-1, 6)),
                           symmetric = TRUE)
  list(
    "dense 1 x 1" = list(P = matrix(4), b = 2),
    "dense 5 x 5" = list(P = A, b = rnorm(5)),
    "dense, integer storage" = list(P = diag(2L), b = c(1L, -1L)),
    "dense, symmetric up to rounding" = list(P = solve(solve(A)), b = rnorm(5)),
    "sparse dsCMatrix, upper" = list(P = ar, b = rnorm(7)),
    "sparse dsCMatrix, lower" = list(P = Matrix::forceSymmetric(ar, "L"), b = rnorm(7)),
    "sparse dgCMatrix" = list(P = methods::as(Matrix::Matrix(A, sparse = TRUE), "generalMatrix"),
                              b = rnorm(5)),
    "sparse diagonal" = list(P = Matrix::Diagonal(3, c(1, 2, 4)), b = c(1, 1, 1))
  )
}

test_that("draws, shapes and .Random.seed follow the plain-R reference", {
  for (label in names(cases <- canonical_cases())) {
    P <- cases[[label]]$P
    b <- cases[[label]]$b
    D <- as.matrix(P)
    sparse <- is(P, "sparseMatrix")
    ref <- if (sparse) {
      perm <- factor_perm(P)
      function(n) ref_canonical_perm(D, b, perm, n)
    } else function(n) ref_canonical(D, b, n)
    for (n in c(1, 4)) {
      got <- with_seed_state(9, function() rmvn_canonical(P, b, n))
      want <- with_seed_state(9, function() ref(n))
      expect_equal(got$value, want$value, tolerance = 1e-10, label = paste(label, n))
      expect_identical(got$seed, want$seed, label = paste(label, n, "random state"))
      expect_identical(got$seed, seed_after(9, rnorm(n * length(b))), label = label)
      if (n == 1) expect_null(dim(got$value)) else expect_identical(dim(got$value), c(4L, length(b)))
    }
    # A p x 1 matrix b is the vector.
    expect_identical(with_seed_state(3, function() rmvn_canonical(P, matrix(b)))$value,
                     with_seed_state(3, function() rmvn_canonical(P, b))$value, label = label)
  }
})

test_that("moments match the exact mean and covariance, dense and sparse", {
  set.seed(21)
  Q <- matrix(c(2, -0.9, 0.3, -0.9, 1.5, -0.4, 0.3, -0.4, 1), 3)
  b <- c(1, -2, 0.5)
  mu <- solve(Q, b)
  V <- solve(Q)
  n <- 1e4
  for (P in list(Q, Matrix::Matrix(Q, sparse = TRUE))) {
    x <- rmvn_canonical(P, b, n)
    expect_lt(max(abs(colMeans(x) - mu) / sqrt(diag(V))), 5 / sqrt(n))
    expect_lt(max(abs(cov(x) - V)), 5 * max(V) / sqrt(n) * sqrt(2))
  }
})

test_that("a factor is updated across value changes and gives the bits of a fresh one", {
  set.seed(4)
  p <- 30
  Q <- Matrix::bandSparse(p, k = 0:2, diagonals = list(rep(4, p), rep(-1, p - 1), rep(0.5, p - 2)),
                          symmetric = TRUE)
  b <- rnorm(p)
  f <- canonical_factor(Q)
  first <- f$ptr
  for (tau in c(1, 2, 0.5, 2)) {
    got <- with_seed_state(tau * 10, function() rmvn_canonical(Q * tau, b, 2, factor = f))
    want <- with_seed_state(tau * 10, function() rmvn_canonical(Q * tau, b, 2))
    expect_identical(got, want, label = paste("tau", tau))
    # Updated in place: the same object holds the new factor.
    expect_identical(f$ptr, first)
  }
  # A factor made empty is filled by its first call; another pattern is
  # factorised afresh.
  g <- canonical_factor()
  expect_output(print(g), "empty")
  Q2 <- Q + Matrix::sparseMatrix(1, p, x = 0.1, dims = c(p, p), symmetric = TRUE)
  got <- with_seed_state(1, function() rmvn_canonical(Q2, b, factor = g))
  expect_identical(got, with_seed_state(1, function() rmvn_canonical(Q2, b)))
  got <- with_seed_state(1, function() rmvn_canonical(Q, b, factor = g))
  expect_identical(got, with_seed_state(1, function() rmvn_canonical(Q, b)))
  expect_output(print(g), paste0("<canonical_factor: ", p, " x ", p, ", "))
})

test_that("no edit of a factor object makes it draw from another matrix", {
  # A factor once kept the pattern and values it was made from in the
  # object, and an edit of them made it reuse the factor of another matrix.
  p <- 12
  Q <- Matrix::bandSparse(p, k = 0:1, diagonals = list(rep(3, p), rep(-1, p - 1)),
                          symmetric = TRUE)
  other <- Matrix::bandSparse(p, k = 0:1, diagonals = list(rep(9, p), rep(2, p - 1)),
                              symmetric = TRUE)
  b <- seq_len(p)
  want <- with_seed_state(5, function() rmvn_canonical(Q, b))
  edits <- list(
    "pointer of another matrix's factor" = function(f) f$ptr <- canonical_factor(other)$ptr,
    "pointer removed" = function(f) rm("ptr", envir = f),
    "pointer replaced" = function(f) f$ptr <- 1:3,
    "old fields written" = function(f) { f$x <- Q@x; f$p <- Q@p; f$i <- Q@i },
    "saved and read back" = function(f) {
      path <- tempfile(fileext = ".rds")
      saveRDS(f, path)
      back <- readRDS(path)
      unlink(path)
      f$ptr <- back$ptr
    })
  for (label in names(edits)) {
    f <- canonical_factor(other)
    edits[[label]](f)
    got <- with_seed_state(5, function() rmvn_canonical(Q, b, factor = f))
    expect_identical(got, want, label = label)
  }
})

test_that("a long sparse factorisation and a long dense draw stop at a time limit", {
  # Once 27-32 s in CHOLMOD on a 1000 x 1000 lattice, and 45 s in one LAPACK
  # call for a dense p = 6000, with no poll in between.
  k <- 500
  Q <- Matrix::bandSparse(k * k, k = c(0, 1, k), symmetric = TRUE,
                          diagonals = list(rep(4.1, k * k), rep(-1, k * k - 1), rep(-1, k * k - k)))
  dense <- matrix(0.5, 3000, 3000)
  diag(dense) <- 1
  calls <- list(sparse = function() canonical_factor(Q),
                dense = function() rmvn_canonical(dense, rep(1, 3000)))
  for (label in names(calls)) {
    t0 <- proc.time()[["elapsed"]]
    setTimeLimit(elapsed = 0.3, transient = TRUE)
    err <- tryCatch(calls[[label]](), error = function(e) e)
    setTimeLimit()
    took <- proc.time()[["elapsed"]] - t0
    # A fast BLAS may finish the dense draw before the limit.
    if (inherits(err, "error")) expect_match(conditionMessage(err), "time limit", label = label)
    expect_lt(took, 1.5, label = label)
  }
})

test_that("no factor is cached in the caller's matrix, and a stale cache is not used", {
  Q <- Matrix::bandSparse(4, k = 0:1, diagonals = list(rep(3, 4), rep(-1, 3)), symmetric = TRUE)
  b <- 1:4
  rmvn_canonical(Q, b)
  canonical_factor(Q)
  expect_length(Q@factors, 0)
  # A matrix copied from one whose factor Matrix cached, with other values:
  # the draws are those of its own values.
  Matrix::Cholesky(Q, LDL = FALSE)
  expect_gt(length(Q@factors), 0)
  Q2 <- Q
  Q2@x <- Q2@x * 4
  got <- with_seed_state(2, function() rmvn_canonical(Q2, b))
  perm <- factor_perm(Q2)
  want <- with_seed_state(2, function() ref_canonical_perm(as.matrix(Q2), b, perm))
  expect_equal(got$value, want$value, tolerance = 1e-10)
})

test_that("bad arguments are clear errors before any draw", {
  Q <- diag(2)
  S <- Matrix::Diagonal(2)
  cases <- list(
    list(quote(rmvn_canonical(Q, "a")), "`b` must be a finite numeric vector"),
    list(quote(rmvn_canonical(Q, c(1, NA))), "`b` must be a finite numeric vector"),
    list(quote(rmvn_canonical(Q, 1:3)),
         "`precision` must be 3 x 3, not 2 x 2 (one row and column per entry of `b`)"),
    list(quote(rmvn_canonical(S, 1:3)),
         "`precision` must be 3 x 3, not 2 x 2 (one row and column per entry of `b`)"),
    list(quote(rmvn_canonical(matrix(c(1, 0.5, 0, 1), 2), 1:2)),
         "`precision` must be symmetric, but [1, 2] and [2, 1] differ by 0.5"),
    list(quote(rmvn_canonical(matrix(c(1, NaN, NaN, 1), 2), 1:2)),
         "`precision` must have finite entries"),
    list(quote(rmvn_canonical(Matrix::Matrix(c(1, 0.5, 0, 1), 2, sparse = TRUE), 1:2)),
         "`precision` must be symmetric"),
    list(quote(rmvn_canonical(data.frame(1), 1)), "`precision` must be a numeric 1 x 1 matrix"),
    list(quote(rmvn_canonical(Q, 1:2, n = 0)), "`n` must be a whole number of at least 1, not 0"),
    list(quote(rmvn_canonical(Q, 1:2, factor = canonical_factor())),
         "`factor` must be NULL or made by canonical_factor() for a sparse `precision`"),
    list(quote(rmvn_canonical(S, 1:2, factor = list())),
         "`factor` must be NULL or made by canonical_factor() for a sparse `precision`"),
    list(quote(rmvn_canonical(Matrix::Matrix(c(1, 2, 2, 1), 2, sparse = TRUE), 1:2)),
         "`precision` is not positive definite"),
    list(quote(canonical_factor(Q)), "`precision` must be a sparse matrix of the Matrix package"),
    # Once NaN NaN Inf: a mean past the largest double.
    list(quote(rmvn_canonical(diag(3) * 1e-320, 1:3)),
         "`precision` is too close to singular for doubles"),
    list(quote(rmvn_canonical(Matrix::Diagonal(3, 1e-320), 1:3)),
         "`precision` is too close to singular for doubles")
  )
  for (case in cases) {
    before <- seed_after(5, NULL)
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(err, "error")
    expect_true(startsWith(conditionMessage(err), case[[2]]), label = deparse(case[[1]]))
    expect_identical(.Random.seed, before, label = deparse(case[[1]]))
  }
  # A dense matrix that is not positive definite fails in the kernel.
  err <- tryCatch(rmvn_canonical(matrix(c(1, 2, 2, 1), 2), 1:2), error = function(e) e)
  expect_identical(class(err), c("std::runtime_error", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err),
                   "`precision` is not positive definite (its leading minor of order 2 is not positive)")
})

test_that("the canonical draw's entry points refuse malformed calls quietly", {
  # A size mismatch once echoed "error: rmvn_canonical: incompatible ..." on
  # the console, where capture.output() alone could silence it.
  ns <- asNamespace("QUORB")
  Q <- Matrix::bandSparse(3, k = 0:1, diagonals = list(rep(2, 3), rep(-1, 2)), symmetric = TRUE)
  f <- canonical_factor(Q)
  cases <- list(
    list(quote(.Call(ns$QUORB_rmvn_canonical, diag(2), 1:3, 1)),
         "`precision` must be 3 x 3, not 2 x 2 (one row and column per entry of `b`)"),
    list(quote(.Call(ns$QUORB_rmvn_canonical, diag(2), c(1, NA), 1)),
         "`b` must be a finite numeric vector"),
    list(quote(.Call(ns$QUORB_rmvn_canonical_sparse, f$ptr, 1:2, 1)),
         "`b` must have 3 entries, one per row of `precision`"),
    list(quote(.Call(ns$QUORB_rmvn_canonical_sparse, NULL, 1:2, 1)),
         "`factor` holds no factor: make it with canonical_factor()"),
    list(quote(.Call(ns$QUORB_sparse_factor, NULL, c(2L, 2L), c(0L, 1L, 3L), c(0L, 1L, 0L),
                     c(1, 1, 1))),
         "`precision` is not a valid sparse matrix (its rows are not increasing)"),
    list(quote(.Call(ns$QUORB_sparse_factor, NULL, c(2L, 2L), c(0L, 1L, 2L), c(0L, 0L), c(1, 1))),
         "`precision` must have its diagonal stored, but [2, 2] is not"),
    list(quote(.Call(ns$QUORB_sparse_factor, NULL, c(2L, 2L), c(0L, 1L, 9L), c(0L, 1L), c(1, 1))),
         "`precision` is not a valid sparse matrix (its row indices do not agree with its size)"))
  for (cs in cases) {
    out <- capture.output(err <- tryCatch(eval(cs[[1]]), error = function(e) e))
    expect_identical(class(err), c("std::invalid_argument", "C++Error", "error", "condition"),
                     label = deparse1(cs[[1]]))
    expect_identical(conditionMessage(err), cs[[2]], label = deparse1(cs[[1]]))
    expect_identical(out, character(0), label = deparse1(cs[[1]]))
  }
})
