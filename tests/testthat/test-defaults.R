# What the sweeps and the chain derive for the user: tmvn_precision(), the
# default scalings and start, per-column vectors, the chain's defaults and
# its covariance argument.

prepared_cases <- function() {
  set.seed(31)
  L <- lattice_precision(3, 4)
  A <- spd(5)
  list("lattice, both triangles" = L,
       "lattice, upper triangle" = Matrix::forceSymmetric(L, "U"),
       "lattice, lower triangle" = Matrix::forceSymmetric(L, "L"),
       "dense" = A,
       "sparse from dense" = Matrix::Matrix(A, sparse = TRUE))
}

test_that("a prepared precision gives the draws of the matrix, in every sweep and the chain", {
  for (label in names(cases <- prepared_cases())) {
    Q <- cases[[label]]
    D <- as.matrix(Q)
    p <- nrow(D)
    prep <- tmvn_precision(Q)
    set.seed(2)
    m <- rnorm(p)
    box <- mixed_box(m)
    mult <- 1 / diag(D)
    sd <- 1 / sqrt(diag(D))
    # One sweep: prepared, with defaults, against the plain-R sweep.
    got <- with_seed_state(5, function() rcpptno(prep, box$start, m, lower = box$lower, upper = box$upper))
    want <- with_seed_state(5, function() ref_sweep(D, box$start, m, mult, sd, box$lower, box$upper))
    expect_equal(c(got$value), want$value, tolerance = 1e-12, label = label)
    expect_identical(got$seed, want$seed, label = label)
    # Bit for bit what the matrix itself gives, default scalings or given ones.
    for (P in list(Q, D)) {
      again <- with_seed_state(5, function() rcpptno(P, box$start, m, mult, sd, box$lower, box$upper))
      expect_identical(got, again, label = label)
      expect_identical(got, with_seed_state(5, function()
        rcpptno(P, box$start, m, lower = box$lower, upper = box$upper)), label = label)
    }
    # Many columns, and fewer coordinates redrawn than rows (p < n).
    N <- 3
    M <- matrix(m, p, N)
    X <- matrix(box$start, p, N)
    lo <- matrix(box$lower, p, N)
    up <- matrix(box$upper, p, N)
    got <- with_seed_state(6, function() rcpptnm(prep, X, M, lower = lo, upper = up))
    want <- with_seed_state(6, function() ref_sweep_cols(D, X, M, mult, sd, lo, up))
    expect_equal(got$value, want$value, tolerance = 1e-12, label = label)
    expect_identical(got$seed, want$seed, label = label)
    expect_identical(got, with_seed_state(6, function() rcpptnm(Q, X, M, mult, sd, lo, up)), label = label)
    short <- function(P) rcpptnm(P, X, M, mult, sd[1:2], lo[1:2, ], up[1:2, ])
    expect_identical(with_seed_state(6, function() short(prep)), with_seed_state(6, function() short(Q)),
                     label = label)
    # The chain, prepared or not, and after a trip through serialize().
    chain <- function(P) tmvn_chain(method = "gibbs", 20, box$start, P, m, box$lower, box$upper, thin = 2, burn = 3,
                                    progress = FALSE, draw = "kernel")
    want <- with_seed_state(8, function() chain(Q))
    expect_identical(with_seed_state(8, function() chain(prep)), want, label = label)
    expect_identical(with_seed_state(8, function() chain(unserialize(serialize(prep, NULL)))), want,
                     label = label)
    expect_identical(with_seed_state(8, function()
      loop_chain(20, box$start, D, m, box$lower, box$upper, thin = 2, burn = 3))$value,
      unname(want$value), label = label)
  }
})

test_that("a prepared precision keeps the scalings and the checks, and refuses what it is not", {
  Q <- lattice_precision(2, 3)
  prep <- tmvn_precision(Q)
  expect_identical(prep$multiplier, 1 / Matrix::diag(Q))
  expect_identical(prep$sd, 1 / sqrt(Matrix::diag(Q)))
  expect_true(prep$positive_definite)
  expect_identical(tmvn_precision(prep), prep)
  expect_output(print(prep), "<tmvn_precision: 6 x 6, sparse")
  expect_false(tmvn_precision(matrix(c(1, 2, 2, 1), 2))$positive_definite)
  # A precision symmetric up to rounding is symmetrised once, as the chain does.
  A <- matrix(c(2, 1, 1 + 1e-12, 3), 2)
  expect_identical(tmvn_precision(A)$matrix, (A + t(A)) / 2)
  fails <- list(
    list(quote(tmvn_precision("a")),
         "`precision` must be a numeric matrix or a sparse matrix of the Matrix package"),
    list(quote(tmvn_precision(matrix(1, 2, 3))), "`precision` must be 2 x 2, not 2 x 3 (a square matrix)"),
    list(quote(tmvn_precision(matrix(c(1, 0.5, 0, 1), 2))), "`precision` must be symmetric"),
    list(quote(tmvn_precision(diag(c(1, -1)))),
         "`precision` must have a positive diagonal, but entry [2, 2] is -1")
  )
  for (f in fails) {
    err <- tryCatch(eval(f[[1]]), error = function(e) e)
    expect_true(startsWith(conditionMessage(err), f[[2]]), label = deparse(f[[1]]))
  }
})

test_that("an altered prepared object is an error before any draw, never a crash", {
  prep <- tmvn_precision(lattice_precision(2, 3))
  x <- rep(0.5, 6)
  alter <- list(
    "offsets decrease" = function(r) { r$start[3] <- r$start[2] - 1; r },
    "offsets past the entries" = function(r) { r$start[7] <- 1e6; r },
    "a column outside" = function(r) { r$col[1] <- 6L; r },
    "a negative column" = function(r) { r$col[2] <- -1L; r },
    "columns as doubles" = function(r) { r$col <- as.double(r$col); r },
    "values cut short" = function(r) { r$val <- r$val[-1]; r },
    "a shape too small" = function(r) { r$shape <- c(2L, 6L); r },
    "a part missing" = function(r) r[-5]
  )
  for (label in names(alter)) {
    bad <- prep
    bad$sparse <- alter[[label]](prep$sparse)
    set.seed(1)
    before <- .Random.seed
    calls <- list(function() rcpptno(bad, x, numeric(6), lower = rep(0, 6), upper = rep(1, 6)),
                  function() rcpptnm(bad, matrix(x), numeric(6), lower = rep(0, 6), upper = rep(1, 6)),
                  function() tmvn_chain(method = "gibbs", 2, x, bad, 0, 0, 1, progress = FALSE))
    # The sweeps fail as their kernels do; tmvn_chain() as its other checks.
    classes <- list(sp_class("std::invalid_argument"), sp_class("std::invalid_argument"),
                    c("simpleError", "error", "condition"))
    for (k in seq_along(calls)) {
      err <- tryCatch(calls[[k]](), error = function(e) e)
      expect_identical(class(err), classes[[k]], label = label)
      expect_match(conditionMessage(err), "^`precision` is not a valid prepared precision \\(",
                   label = label)
      expect_identical(.Random.seed, before, label = label)
    }
    # The kernels themselves, called with the rows directly, check them too.
    err <- tryCatch(.Call(QUORB:::QUORB_rcpptno_rows, bad$sparse, x, numeric(6),
                          prep$multiplier, prep$sd, rep(0, 6), rep(1, 6)),
                    error = function(e) e)
    expect_identical(class(err), sp_class("std::invalid_argument"), label = label)
  }
  # A point that does not fit: the sparse kernels' own messages, and the R
  # function's for a dense prepared precision (whose kernel would not name it).
  dense <- tmvn_precision(as.matrix(lattice_precision(2, 3)))
  cases <- list(
    list(function(P) rcpptno(P, 1:2, c(0, 0), lower = c(0, 0), upper = c(1, 1)),
         "`precision` is 6 x 6, but it needs 2 columns (one per entry of `state`)",
         "`state` must have 6 entries, not 2 (one per row and column of `precision`)"),
    list(function(P) rcpptnm(P, matrix(0, 2, 1), c(0, 0), c(1, 1), c(1, 1), c(0, 0), c(1, 1)),
         "`precision` is 6 x 6, but it needs 2 columns (one per row of `state`)",
         "`state` must have 6 rows, not 2 (one per row and column of `precision`)"))
  for (cs in cases) {
    f <- catch_failure(cs[[1]](prep))
    expect_identical(class(f$cond), sp_class("std::logic_error"))
    expect_identical(conditionMessage(f$cond), cs[[2]])
    f <- catch_failure(cs[[1]](dense))
    expect_identical(class(f$cond), sp_class("std::invalid_argument"))
    expect_identical(conditionMessage(f$cond), cs[[3]])
  }
})

test_that("any altered part of a prepared precision is an error; a saved and restored one is not", {
  # Once used as given: NaN draws, a negative diagonal, and an indefinite
  # matrix marked positive definite that let the chain diverge.
  indefinite <- matrix(c(1, 2, 2, 1), 2)
  dense <- tmvn_precision(matrix(c(2, -0.8, -0.8, 1), 2))
  sparse <- tmvn_precision(Matrix::Matrix(matrix(c(2, -0.8, -0.8, 1), 2), sparse = TRUE))
  alter <- list(
    "a NaN value" = function(P) {
      if (is.null(P$sparse)) P$matrix[1, 2] <- NaN else P$sparse$val[1] <- NaN
      P
    },
    "a negative diagonal" = function(P) {
      if (is.null(P$sparse)) P$matrix[1, 1] <- -2 else P$sparse$diag[1] <- -2
      P
    },
    "a scaling" = function(P) { P$multiplier[1] <- -1; P },
    "the sd" = function(P) { P$sd <- P$sd * 2; P },
    "p" = function(P) { P$p <- 3L; P },
    "positive definite claimed" = function(P) {
      P$positive_definite <- TRUE
      if (is.null(P$sparse)) P$matrix <- indefinite else P$sparse$val <- c(2, 2)
      P
    },
    "the flag alone" = function(P) { P$positive_definite <- FALSE; P },
    "the seal taken away" = function(P) { P$seal <- NULL; P },
    "another object's seal" = function(P) { P$seal <- tmvn_precision(diag(2))$seal; P })
  for (base in list(dense = dense, sparse = sparse)) for (label in names(alter)) {
    bad <- alter[[label]](base)
    lab <- paste(if (is.null(base$sparse)) "dense:" else "sparse:", label)
    out <- capture.output(errs <- list(
      tryCatch(rcpptno(bad, c(0.5, 0.5), c(0, 0), lower = c(0, 0), upper = c(1, 1)),
               error = function(e) e),
      tryCatch(tmvn_chain(method = "gibbs", 5, c(0.5, 0.5), bad, 0, -Inf, Inf, progress = FALSE),
               error = function(e) e),
      tryCatch(tmvn_precision(bad), error = function(e) e)))
    expect_identical(out, character(0), label = lab)
    for (err in errs) {
      expect_s3_class(err, "error")
      expect_match(conditionMessage(err), "^`precision` is not a valid prepared precision \\(",
                   label = lab)
    }
  }
  # Saved, sent to another process and read back: the same object, used as it
  # is (and altered after that, refused).
  f <- tempfile(fileext = ".rds")
  on.exit(unlink(f))
  for (P in list(dense, sparse)) {
    saveRDS(P, f)
    back <- readRDS(f)
    set.seed(2); a <- rcpptno(P, c(0.5, 0.5), c(0, 0), lower = c(0, 0), upper = c(1, 1))
    set.seed(2); b <- rcpptno(back, c(0.5, 0.5), c(0, 0), lower = c(0, 0), upper = c(1, 1))
    expect_identical(a, b)
    expect_identical(tmvn_precision(back), back)
    back$sd[1] <- 1
    expect_error(rcpptno(back, c(0.5, 0.5), c(0, 0), lower = c(0, 0), upper = c(1, 1)),
                 "it was altered after tmvn_precision() made it", fixed = TRUE)
  }
})

test_that("default scalings, start and per-column vectors are those written out by hand", {
  set.seed(12)
  D <- spd(4)
  m <- rnorm(4)
  lo <- c(-Inf, 0, -1, 0.5)
  up <- c(Inf, Inf, 0, 0.5)
  for (Q in list(D, Matrix::Matrix(D, sparse = TRUE))) {
    mult <- 1 / diag(D)
    sd <- 1 / sqrt(diag(D))
    start <- pmin(pmax(m, lo), up)
    expect_identical(with_seed_state(1, function() rcpptno(Q, mean = m, lower = lo, upper = up)),
                     with_seed_state(1, function() rcpptno(Q, start, m, mult, sd, lo, up)))
    X <- matrix(rep(start, 3), 4)
    expect_identical(with_seed_state(1, function() rcpptnm(Q, X, m, lower = lo, upper = up)),
                     with_seed_state(1, function() rcpptnm(Q, X, matrix(m, 4, 3), mult, sd,
                                                           matrix(lo, 4, 3), matrix(up, 4, 3))))
  }
  # Vectors of the wrong length, and diagonals the defaults cannot use, are
  # named; what reaches the kernel keeps the kernel's message.
  X <- matrix(0, 4, 2)
  cases <- list(
    list(quote(rcpptnm(D, X, m[1:3], lower = lo, upper = up)),
         "`mean` must be a matrix, or a vector of length 4 used for every column (one per row of `state`), not a vector of length 3"),
    list(quote(rcpptnm(D, X, m, lower = lo[1:2], upper = up)),
         "`lower` must be a matrix, or a vector of length 4 used for every column (one per coordinate, as `sd` has), not a vector of length 2"),
    list(quote(rcpptnm(D, X, m, rep(1, 4), rep(1, 3), lo[1:3], up)),
         "`upper` must be a matrix, or a vector of length 3 used for every column (one per coordinate, as `sd` has), not a vector of length 4"),
    list(quote(rcpptno(diag(c(1, 0)), c(0, 0), c(0, 0), lower = c(0, 0), upper = c(1, 1))),
         "`precision` must have a positive diagonal for the default `multiplier` and `sd` (1 / diag and 1 / sqrt(diag)), but entry [2, 2] is 0"),
    list(quote(rcpptno(Matrix::Diagonal(2, c(NA, 1)), c(0, 0), c(0, 0), lower = c(0, 0), upper = c(1, 1))),
         "`precision` must have a positive diagonal for the default `multiplier` and `sd` (1 / diag and 1 / sqrt(diag)), but entry [1, 1] is NA")
  )
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = function(e) e)
    expect_identical(class(err), sp_class("std::invalid_argument"), label = deparse(cs[[1]]))
    expect_identical(conditionMessage(err), cs[[2]])
  }
  err <- tryCatch(invisible(capture.output(rcpptno("a", c(0, 0), c(0, 0), lower = c(0, 0), upper = c(1, 1)))),
                  error = function(e) e)
  expect_identical(class(err)[1], "Rcpp::not_a_matrix")
})

test_that("defaults work for a sparse precision with only QUORB attached, as the user met them", {
  out <- run_child(c(
    "Q <- Matrix::sparseMatrix(i = c(1, 2, 1, 2), j = c(1, 2, 2, 1), x = c(2, 1, -0.8, -0.8))",
    "cat('base diag:', inherits(try(1 / diag(Q), silent = TRUE), 'try-error'), '\\n')",
    "set.seed(1); a <- rcpptno(Q, c(0.5, 0.5), c(0, 0), lower = c(0, 0), upper = c(Inf, 1))",
    "set.seed(1); b <- rcpptno(as.matrix(Q), c(0.5, 0.5), c(0, 0), c(0.5, 1), 1 / sqrt(c(2, 1)), c(0, 0), c(Inf, 1))",
    "cat('same:', identical(a, b), '\\n')",
    "d <- tmvn_chain(5, precision = Q, lower = 0, progress = FALSE)",
    "cat('chain:', all(d >= 0), '\\n')",
    "cat('attached:', 'package:Matrix' %in% search(), '\\n')"))
  expect_true("same: TRUE " %in% out, label = paste(out, collapse = "\n"))
  expect_true("chain: TRUE " %in% out)
  expect_true("attached: FALSE " %in% out)
})

test_that("rcpptno() without `state` names a mean or bound that does not fit the precision", {
  # Once "as_scalar(): incompatible dimensions", echoed, from the kernel.
  Q <- matrix(c(2, -0.8, -0.8, 1), 2)
  prep <- tmvn_precision(Q)
  sparse <- Matrix::Matrix(Q, sparse = TRUE)
  cases <- list(
    list(quote(rcpptno(Q, mean = 0, lower = -1, upper = 1)),
         "`mean` must have 2 entries (one per column of `precision`) to start from the mean moved into the box, not 1; or give `state`"),
    list(quote(rcpptno(sparse, mean = c(0, 0), lower = -1, upper = c(1, 1))),
         "`lower` must have at least 2 entries (one per column of `precision`) to start from the mean moved into the box, not 1; or give `state`"),
    list(quote(rcpptno(prep, mean = c(0, 0, 0), lower = c(-1, -1), upper = c(1, 1))),
         "`mean` must have 2 entries (one per column of `precision`) to start from the mean moved into the box, not 3; or give `state`"))
  for (cs in cases) {
    out <- capture.output(err <- tryCatch(eval(cs[[1]]), error = function(e) e))
    expect_identical(class(err), sp_class("std::invalid_argument"), label = deparse1(cs[[1]]))
    expect_identical(conditionMessage(err), cs[[2]], label = deparse1(cs[[1]]))
    expect_identical(out, character(0), label = deparse1(cs[[1]]))
  }
  # Bounds longer than p are read up to p, as with `state` given.
  set.seed(1)
  a <- rcpptno(Q, mean = c(0, 0), lower = c(-1, -1, 5), upper = c(1, 1))
  set.seed(1)
  expect_identical(a, rcpptno(Q, c(0, 0), c(0, 0), lower = c(-1, -1), upper = c(1, 1)))
  # With `state` given, the kernel's own message stays.
  out <- capture.output(err <- tryCatch(rcpptno(Q, 0, 0, 1, 1, -1, 1), error = function(e) e))
  expect_identical(conditionMessage(err), "as_scalar(): incompatible dimensions")
  expect_true(any(grepl("error: as_scalar", out, fixed = TRUE)))
})

test_that("tmvn_chain() defaults: mean 0, the whole line, scalars recycled, a start in the box", {
  fx <- chain_fixture()
  p <- 4
  chain <- function(...) tmvn_chain(30, ..., burn = 2, progress = FALSE, method = "gibbs")
  cases <- list(
    "all defaults" = list(list(precision = fx$Q),
                          list(rep(0, p), fx$Q, rep(0, p), rep(-Inf, p), rep(Inf, p))),
    "scalar mean and bounds" = list(list(x0 = rep(0.5, p), precision = fx$Q, mean = 1, lower = 0, upper = 2),
                                    list(rep(0.5, p), fx$Q, rep(1, p), rep(0, p), rep(2, p))),
    "start from the mean moved into the box" = list(
      list(precision = fx$Q, mean = fx$mu, lower = fx$lower, upper = fx$upper),
      list(pmin(pmax(fx$mu, fx$lower), fx$upper), fx$Q, fx$mu, fx$lower, fx$upper)))
  for (label in names(cases)) {
    got <- with_seed_state(3, function() do.call(chain, cases[[label]][[1]]))
    want <- with_seed_state(3, function() do.call(chain, cases[[label]][[2]]))
    expect_identical(got, want, label = label)
  }
  # A named mean names the start and the columns.
  got <- chain(precision = fx$Q, mean = c(a = 0, b = 0, c = 0, d = 0))
  expect_identical(colnames(got), c("a", "b", "c", "d"))
})

test_that("a covariance as `sigma` gives the chain of its inverse", {
  fx <- chain_fixture()
  S <- solve(fx$Q)
  chain <- function(...) tmvn_chain(50, fx$x0, ..., mean = fx$mu, progress = FALSE, method = "gibbs")
  got <- with_seed_state(4, function() chain(sigma = S))
  want <- with_seed_state(4, function() chain(precision = fx$Q))
  # The inverse of the inverse differs from Q in its last bits; on the whole
  # line every draw is continuous in Q.
  expect_equal(got$value, want$value, tolerance = 1e-8)
  expect_identical(got$seed, want$seed)
  # The moments of a short unbounded chain against the exact ones.
  set.seed(9)
  d <- tmvn_chain(method = "gibbs", 4000, rep(0, 2), sigma = matrix(c(1, 0.5, 0.5, 2), 2), mean = c(1, -1),
                  progress = FALSE)
  expect_lt(max(abs(colMeans(d) - c(1, -1))), 0.15)
  fails <- list(
    list(quote(tmvn_chain(method = "gibbs", 5, fx$x0)),
         "give exactly one of `precision` (the inverse covariance) and `sigma` (the covariance)"),
    list(quote(tmvn_chain(method = "gibbs", 5, fx$x0, fx$Q, sigma = S)),
         "give exactly one of `precision` (the inverse covariance) and `sigma` (the covariance), not both"),
    list(quote(tmvn_chain(method = "gibbs", 5, fx$x0, sigma = S[, 1:3])),
         "`sigma` must be a numeric square matrix: the covariance of the untruncated normal"),
    list(quote(tmvn_chain(method = "gibbs", 5, fx$x0, sigma = S + upper.tri(S) * 0.1)), "`sigma` must be symmetric"),
    list(quote(tmvn_chain(method = "gibbs", 5, fx$x0, sigma = -S)),
         "`sigma` must be positive definite (its Cholesky factorisation failed)"),
    list(quote(tmvn_chain(method = "gibbs", 5, 1:3, sigma = S)),
         "`precision` must be 3 x 3, not 4 x 4 (one row and column per coordinate of `x0`)"),
    list(quote(tmvn_chain(method = "gibbs", 5, 1:3, tmvn_precision(fx$Q))),
         "`precision` must be 3 x 3, not 4 x 4 (one row and column per coordinate of `x0`)"),
    list(quote(tmvn_chain(method = "gibbs", 5, precision = "a")),
         "`precision` must be a numeric matrix or a sparse matrix of the Matrix package")
  )
  for (f in fails) {
    err <- tryCatch(eval(f[[1]]), error = function(e) e)
    expect_s3_class(err, "simpleError")
    expect_identical(conditionMessage(err), f[[2]], label = deparse(f[[1]]))
  }
})

test_that("parallel workers find QUORB where the session found it and print nothing", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if(Sys.which("bash") == "", "bash is not available")
  # The session finds QUORB through .libPaths() alone (as after
  # .libPaths("~/private")), not through R_LIBS, which workers would inherit.
  f <- child_script(c(
    "Q <- Matrix::sparseMatrix(i = c(1, 2, 1, 2), j = c(1, 2, 2, 1), x = c(2, 1, -0.8, -0.8))",
    "said <- character(0)",
    "run <- function(P) withCallingHandlers(",
    "  { set.seed(1); tmvn_chain(30, c(0.5, 0.5), P, lower = 0, upper = c(Inf, 1), chains = 2) },",
    "  message = function(m) { said <<- c(said, conditionMessage(m)); invokeRestart('muffleMessage') })",
    "future::plan(future::multisession, workers = 2)",
    "out <- capture.output(par <- lapply(list(Q, as.matrix(Q), tmvn_precision(Q)), run))",
    "future::plan(future::sequential)",
    "seq <- lapply(list(Q, as.matrix(Q), tmvn_precision(Q)), run)",
    "cat('same:', identical(par, seq), '\\n')",
    "cat('printed:', length(out) + length(said), '\\n')",
    "writeLines(c(out, said))"))
  on.exit(unlink(f))
  cmd <- paste("env -u R_LIBS -u R_LIBS_USER -u R_LIBS_SITE", shQuote(rscript), "--vanilla",
               shQuote(f), "2>&1")
  got <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE, timeout = 120))
  expect_true("same: TRUE " %in% got, label = paste(got, collapse = "\n"))
  expect_true("printed: 0 " %in% got, label = paste(got, collapse = "\n"))
})

test_that("a sparse chain over prepared rows split into calls gives the loop's draws", {
  fx <- chain_fixture()
  prep <- tmvn_precision(Matrix::Matrix(fx$Q, sparse = TRUE))
  ch <- QUORB:::sparse_chunk(prep$sparse, fx$mu, prep$multiplier, prep$sd, fx$lower, fx$upper)
  quiet <- QUORB:::chain_progress(1, FALSE)
  expect_gte(QUORB:::sparse_sweeps_per_call(prep$sparse, TRUE), 1)
  for (per_call in c(1, 4, 1000)) {
    got <- with_seed_state(3, function() QUORB:::run_chain(ch, fx$x0, 6, 3, 5, quiet, per_call))
    want <- with_seed_state(3, function() loop_chain(6, fx$x0, fx$Q, fx$mu, fx$lower, fx$upper, 3, 5))
    expect_identical(got, want, label = paste(per_call, "sweeps per call"))
  }
})
