# Sweeps and chains with a sparse precision from the Matrix package.

test_that("a sparse sweep draws what the dense sweep draws on as.matrix(), in every storage", {
  set.seed(5)
  m <- rnorm(6)
  mult <- runif(6, 0.2, 1)
  sd <- runif(6, 0.5, 1.5)
  box <- mixed_box(m)
  for (label in names(fx <- sparse_fixtures())) {
    S <- fx[[label]]
    D <- as.matrix(S)
    for (seed in c(1, 17)) {
      sweeps <- function(P) function() {
        x <- box$start
        for (k in 1:15) x <- rcpptno(P, x, m, mult, sd, box$lower, box$upper)
        x
      }
      got <- with_seed_state(seed, sweeps(S))
      want <- with_seed_state(seed, sweeps(D))
      expect_equal(got$value, want$value, tolerance = 1e-12, label = label)
      expect_identical(got$seed, want$seed, label = paste(label, "random state"))
      # And against the plain-R sweep, one call from the start.
      one <- with_seed_state(seed, function() rcpptno(S, box$start, m, mult, sd, box$lower, box$upper))
      ref <- with_seed_state(seed, function() {
        ref_sweep(D, box$start, m, mult, sd, box$lower, box$upper)
      })
      expect_equal(c(one$value), ref$value, tolerance = 1e-12, label = paste(label, "reference"))
      expect_identical(one$seed, ref$seed, label = paste(label, "reference state"))
    }
  }
})

test_that("the sparse sweep adds the terms in the dense sweep's order: same bits", {
  set.seed(8)
  Q <- lattice_precision(7, 9)
  D <- as.matrix(Q)
  p <- nrow(Q)
  m <- rnorm(p, sd = 3)
  box <- mixed_box(m)
  cases <- list(Q, Matrix::forceSymmetric(Q, "U"), Matrix::forceSymmetric(Q, "L"))
  for (S in cases) {
    got <- with_seed_state(3, function() rcpptno(S, box$start, m, 1 / diag(D), 1 / sqrt(diag(D)),
                                        box$lower, box$upper))
    want <- with_seed_state(3, function() rcpptno(D, box$start, m, 1 / diag(D), 1 / sqrt(diag(D)),
                                         box$lower, box$upper))
    expect_identical(got, want)
  }
})

test_that("1 x 1 and empty precisions", {
  one <- Matrix::sparseMatrix(1, 1, x = 2)
  got <- with_seed_state(2, function() rcpptno(one, 0.5, 0, 0.5, 1, 0, Inf))
  want <- with_seed_state(2, function() rcpptno(matrix(2), 0.5, 0, 0.5, 1, 0, Inf))
  expect_identical(got, want)
  # A 1 x 1 matrix with nothing stored: the mean is the mean itself.
  empty1 <- dgc(1, 1, c(0, 0), integer(0), numeric(0))
  got <- with_seed_state(2, function() rcpptno(empty1, 3, 1, 1, 2, -Inf, Inf))
  expect_equal(c(got$value), with_seed_state(2, function() 1 + 2 * rnorm(1))$value)
  expect_identical(got$seed, seed_after(2, rnorm(1)))
  none <- dgc(0, 0, 0, integer(0), numeric(0))
  got <- with_seed_state(2, function() rcpptno(none, numeric(0), numeric(0), 1, 1, 0, 1))
  expect_identical(dim(got$value), c(1L, 0L))
  expect_identical(got$seed, seed_after(2, NULL))
})

test_that("non-finite entries: stored ones act as in the dense sweep, unstored ones are not read", {
  Q <- lattice_precision(2, 2)  # 1 - 2, 1 - 3, 2 - 4, 3 - 4 are neighbours; 1 and 4 are not
  D <- as.matrix(Q)
  x <- c(0.5, -0.5, 0.5, -0.5)
  run <- function(P, x) with_seed_state(3, function() {
    rcpptno(P, x, rep(0, 4), rep(0.5, 4), rep(0.7, 4), rep(-Inf, 4), rep(Inf, 4))
  })
  nan_entry <- Q
  nan_entry[1, 2] <- NaN
  inf_diag <- Q
  inf_diag[3, 3] <- Inf
  for (P in list(nan_entry, inf_diag)) {
    got <- run(P, x)
    want <- run(as.matrix(P), x)
    expect_identical(got, want)
    expect_true(anyNA(got$value))
  }
  # An infinite coordinate 4 reaches only its neighbours 2 and 3 in the sparse
  # sweep; the dense one also multiplies Q[1, 4] = 0 by it and gets NaN.
  far <- replace(x, 4, Inf)
  got <- run(Q, far)$value
  expect_true(is.finite(got[1]))
  expect_true(is.nan(run(D, far)$value[1]))
})

test_that("the column sweep with a sparse precision draws what the dense one draws", {
  set.seed(21)
  fx <- sparse_fixtures()
  shapes <- list(c(p = 6, N = 1), c(p = 6, N = 4), c(p = 3, N = 3), c(p = 1, N = 2))
  for (label in c("symmetric, upper triangle", "general", "explicit zeros and an empty row")) {
    S <- fx[[label]]
    D <- as.matrix(S)
    for (sh in shapes) {
      p <- sh[["p"]]; N <- sh[["N"]]
      lab <- sprintf("%s, p = %d, N = %d", label, p, N)
      M <- matrix(rnorm(6 * N), 6)
      box <- rand_box(M)
      X0 <- pmin(pmax(M + rnorm(6 * N, sd = 0.3), box$lower), box$upper)
      mult <- runif(6, 0.2, 1)
      sd <- runif(p, 0.5, 1.5)
      run <- function(P) function() {
        X <- X0
        for (k in 1:5) X <- rcpptnm(P, X, M, mult, sd, box$lower, box$upper)
        X
      }
      got <- with_seed_state(p * N, run(S))
      want <- with_seed_state(p * N, run(D))
      expect_equal(got$value, want$value, tolerance = 1e-12, label = lab)
      expect_identical(got$seed, want$seed, label = paste(lab, "random state"))
      ref <- with_seed_state(7, function() ref_sweep_cols(D, X0, M, mult, sd, box$lower, box$upper))
      one <- with_seed_state(7, function() rcpptnm(S, X0, M, mult, sd, box$lower, box$upper))
      expect_equal(one$value, ref$value, tolerance = 1e-12, label = paste(lab, "reference"))
      expect_identical(one$seed, ref$seed, label = paste(lab, "reference state"))
    }
  }
})

test_that("a sparse matrix handed straight to the dense entry points is still refused", {
  S <- Matrix::Diagonal(2, 1)
  for (entry in c("QUORB_rcpptno", "QUORB_rcpptnm")) {
    f <- catch_failure(.Call(entry, S, matrix(0, 2, 1), matrix(0, 2, 1), c(1, 1), c(1, 1),
                             matrix(-1, 2, 1), matrix(1, 2, 1), PACKAGE = "QUORB"))
    expect_identical(class(f$cond), sp_class("Rcpp::not_a_matrix"), label = entry)
    expect_identical(conditionMessage(f$cond), "not a matrix")
    expect_identical(f$output, "")
  }
})

test_that("bad input to the sparse sweeps is refused before any draw, naming the argument", {
  S <- lattice_precision(2, 2)
  x <- c(0.5, -0.5, 0.5, -0.5)
  lo <- c(0, -Inf, 0, -Inf)
  up <- c(Inf, 0, Inf, 0)
  one <- list(precision = S, state = x, mean = rep(0, 4), multiplier = rep(1, 4),
              sd = rep(1, 4), lower = lo, upper = up)
  X <- matrix(x, 4, 2)
  many <- list(precision = S, state = X, mean = matrix(0, 4, 2), multiplier = rep(1, 4),
               sd = rep(1, 4), lower = matrix(lo, 4, 2), upper = matrix(up, 4, 2))
  echoed <- "std::logic_error"
  cases <- list(
    list(rcpptno, one, list(mean = c(0, 0)), echoed, "`mean` has 2 entries, but `state` has 4"),
    list(rcpptno, one, list(precision = S[, 1:3]), echoed,
         "`precision` is 4 x 3, but it needs 4 columns (one per entry of `state`)"),
    list(rcpptno, one, list(precision = S[1:3, ]), echoed,
         "`precision` is 3 x 4, but it needs at least 4 rows (one per entry of `state`)"),
    list(rcpptno, one, list(sd = c(1, 1)), "std::invalid_argument",
         "`sd` has length 2, but the sweep needs at least 4 entries (one per coordinate)"),
    list(rcpptno, one, list(upper = 1), "std::invalid_argument",
         "`upper` has length 1, but the sweep needs at least 4 entries (one per coordinate)"),
    list(rcpptno, one, list(state = "a"), "Rcpp::not_compatible",
         "not compatible with requested type"),
    list(rcpptnm, many, list(sd = rep(1, 5)), echoed,
         "`sd` has 5 entries, but `state` has only 4 rows (one per coordinate)"),
    list(rcpptnm, many, list(mean = matrix(0, 4, 1)), echoed,
         "`mean` is 4 x 1, but it needs 4 rows and at least 2 columns (those of `state`)"),
    list(rcpptnm, many, list(lower = matrix(0, 3, 2)), echoed,
         "`lower` is 3 x 2, but it needs at least 4 rows (one per entry of `sd`) and 2 columns (those of `state`)"),
    list(rcpptnm, many, list(precision = lattice_precision(1, 3)), echoed,
         "`precision` is 3 x 3, but it needs 4 columns (one per row of `state`)"),
    list(rcpptnm, many, list(multiplier = 1), "std::invalid_argument",
         "`multiplier` has length 1, but the sweep needs at least 4 entries (one per coordinate)"),
    list(rcpptnm, many, list(state = x), "Rcpp::not_a_matrix", "not a matrix")
  )
  for (cs in cases) {
    args <- utils::modifyList(cs[[2]], cs[[3]])
    set.seed(4)
    before <- .Random.seed
    f <- catch_failure(do.call(cs[[1]], args))
    expect_identical(class(f$cond), sp_class(cs[[4]]), label = cs[[5]])
    expect_identical(conditionMessage(f$cond), cs[[5]])
    expect_identical(f$output, if (cs[[4]] == echoed) echo_of(cs[[5]]) else "", label = cs[[5]])
    expect_identical(.Random.seed, before, label = cs[[5]])
  }
})

test_that("an interval the sampler cannot draw from names the coordinate and column", {
  S <- lattice_precision(2, 2)
  lo <- c(0, -Inf, 2, -Inf)
  up <- c(Inf, 0, 1, 0)
  msg <- function(where, mu) {
    paste0(where, ": cannot draw from the normal with mean ", mu,
           " and sd 1 truncated to [2, 1]: lower is above upper")
  }
  dense <- catch_failure(rcpptno(as.matrix(S), c(0, 0, 0, 0), rep(0, 4), rep(0, 4), rep(1, 4),
                                 lo, up))
  f <- catch_failure(rcpptno(S, c(0, 0, 0, 0), rep(0, 4), rep(0, 4), rep(1, 4), lo, up))
  expect_identical(class(f$cond), sp_class("std::domain_error"))
  expect_identical(conditionMessage(f$cond), msg("coordinate 3", 0))
  expect_identical(conditionMessage(f$cond), conditionMessage(dense$cond))
  f <- catch_failure(rcpptnm(S, matrix(0, 4, 2), matrix(0, 4, 2), rep(0, 4), rep(1, 4),
                             cbind(c(0, -Inf, 0, -Inf), lo), cbind(c(Inf, 0, Inf, 0), up)))
  expect_identical(conditionMessage(f$cond), msg("coordinate 3 of column 2", 0))
  expect_identical(f$output, "")
})

test_that("a malformed compressed matrix is refused by the sparse entry points", {
  ok <- list(dim = c(2L, 2L), p = c(0L, 2L, 3L), i = c(0L, 1L, 1L), x = c(2, -1, 2),
             uplo = "G")
  call_tno <- function(s) {
    .Call("QUORB_rcpptno_sparse", s$dim, s$p, s$i, s$x, s$uplo, c(0, 0), c(0, 0), c(1, 1),
          c(1, 1), c(-1, -1), c(1, 1), PACKAGE = "QUORB")
  }
  expect_identical(dim(call_tno(ok)), c(1L, 2L))
  # Compact sequences (ALTREP) are read like any integer vector.
  diag2 <- list(dim = c(2L, 2L), p = c(0L, 1L, 2L), i = c(0L, 1L), x = c(2, 3), uplo = "L")
  compact <- utils::modifyList(diag2, list(p = 0:2, i = 0:1))
  expect_identical(with_seed_state(1, function() call_tno(compact)),
                   with_seed_state(1, function() call_tno(diag2)))
  lead <- "`precision` is not a valid compressed sparse matrix: "
  cases <- list(
    list(list(dim = 2L), "its dimensions must be two integers"),
    list(list(dim = c(-1L, 2L)), "its dimensions must not be negative"),
    list(list(uplo = "X"), "its storage must be one of \"G\", \"U\" or \"L\""),
    list(list(uplo = NA_character_), "its storage must be one of \"G\", \"U\" or \"L\""),
    list(list(p = c(0, 2, 3)), "its column pointers must be an integer vector"),
    list(list(p = c(0L, 2L)), "it needs 3 column pointers, not 2"),
    list(list(p = c(0L, 2L, 2L)), "its column pointers must run from 0 to the number of row indices"),
    list(list(p = c(0L, 3L, 3L)), "the row indices of column 1 must increase"),
    list(list(p = c(0L, 1L, 0L)), "its column pointers must run from 0 to the number of row indices"),
    list(list(i = c(0L, 2L, 1L)), "row index 2 in column 1 lies outside 0 .. 1"),
    list(list(dim = c(0L, 2L)), "row index 0 in column 1 but there are no rows"),
    list(list(i = c(1L, 0L, 1L)), "the row indices of column 1 must increase"),
    list(list(x = c(2, -1)), "it needs one value per row index"),
    list(list(uplo = "U"), "a symmetric matrix stored as \"U\" must keep to that triangle"),
    list(list(uplo = "L", dim = c(2L, 3L), p = c(0L, 2L, 3L, 3L)),
         "a symmetric matrix must be square")
  )
  for (cs in cases) {
    f <- catch_failure(call_tno(utils::modifyList(ok, cs[[1]])))
    expect_identical(class(f$cond), sp_class("std::invalid_argument"), label = cs[[2]])
    expect_identical(conditionMessage(f$cond), paste0(lead, cs[[2]]))
  }
  # Pointers that go down, or past the row indices, before the last one.
  for (p in list(c(0L, 3L, 2L, 3L), c(0L, 5L, 2L, 3L))) {
    f <- catch_failure(call_tno(utils::modifyList(ok, list(p = p, dim = c(3L, 3L),
                                                           i = c(0L, 1L, 2L)))))
    expect_identical(conditionMessage(f$cond),
                     paste0(lead, "its column pointers must not decrease"))
  }
})

# --- the chain ------------------------------------------------------------------

chain_args <- function() {
  S <- lattice_precision(3, 4)
  p <- nrow(S)
  list(x0 = rep(c(0.5, -0.5), length.out = p), precision = S, mean = seq(-1, 1, length.out = p),
       lower = rep(c(0, -Inf), length.out = p), upper = rep(c(Inf, 0), length.out = p))
}

test_that("the sparse chain is the loop over rcpptno() on the dense matrix, in every storage", {
  a <- chain_args()
  D <- as.matrix(a$precision)
  forms <- list(general = a$precision, upper = Matrix::forceSymmetric(a$precision, "U"),
                lower = Matrix::forceSymmetric(a$precision, "L"),
                triplets = methods::as(a$precision, "TsparseMatrix"))
  # 150 kept points fill the blocks of 64 that go into the result twice over.
  cases <- data.frame(n = c(1, 30, 12, 25, 150), thin = c(1, 1, 3, 2, 1), burn = c(0, 5, 0, 33, 2),
                      progress = c(FALSE, FALSE, TRUE, TRUE, FALSE))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    want <- with_seed_state(9, function() loop_chain(cs$n, a$x0, D, a$mean, a$lower, a$upper, cs$thin,
                                            cs$burn))
    for (form in names(forms)) {
      label <- sprintf("%s: n = %d, thin = %d, burn = %d, progress = %s", form, cs$n, cs$thin,
                       cs$burn, cs$progress)
      got <- with_seed_state(9, function() {
        tmvn_chain(method = "gibbs", cs$n, a$x0, forms[[form]], a$mean, a$lower, a$upper, thin = cs$thin,
                   burn = cs$burn, draw = "kernel", progress = cs$progress)
      })
      expect_equal(unname(got$value), want$value, tolerance = 1e-12, label = label)
      expect_identical(got$seed, want$seed, label = paste(label, "random state"))
    }
  }
})

test_that("a long sparse chain in chunks (with a progress bar) is the chain in one call", {
  a <- chain_args()
  run <- function(progress) with_seed_state(6, function() {
    tmvn_chain(method = "gibbs", 70, a$x0, a$precision, a$mean, a$lower, a$upper, thin = 3, burn = 45,
               draw = "kernel", progress = progress)
  })
  expect_identical(run(TRUE), run(FALSE))
  got <- run(FALSE)$value
  expect_true(all(t(got) >= a$lower & t(got) <= a$upper))
  named <- tmvn_chain(method = "gibbs", 2, setNames(a$x0, letters[1:12]), a$precision, a$mean, a$lower, a$upper,
                      draw = "kernel", progress = FALSE)
  expect_identical(colnames(named), letters[1:12])
})

test_that("the sparse chain refuses what the dense chain refuses, with the same message", {
  a <- chain_args()
  S <- a$precision
  neg <- S
  neg[2, 2] <- -1
  asym <- S
  asym[1, 2] <- 0.5
  inf <- S
  inf[3, 3] <- Inf
  indefinite <- lattice_precision(3, 4, ridge = -0.5)
  free <- list(lower = rep(-Inf, 12), upper = rep(Inf, 12))
  good <- c(list(n = 5), a, list(progress = FALSE))
  cases <- list(
    list(list(precision = S[, 1:11]),
         "`precision` must be 12 x 12, not 12 x 11 (one row and column per coordinate of `x0`)"),
    list(list(precision = inf), "`precision` must have finite entries"),
    list(list(precision = neg), "`precision` must have a positive diagonal, but entry [2, 2] is -1"),
    list(list(precision = asym),
         paste("`precision` must be symmetric, but [1, 2] and [2, 1] differ by 1.5, 0.366 times",
               "its largest entry (up to 1e-08 times is taken as rounding and symmetrised);",
               "use (Q + t(Q)) / 2 to symmetrise it")),
    list(list(mean = c(1, 1)), "`mean` must have length 12, not 2 (one entry per coordinate of `x0`)"),
    list(list(lower = rep(1, 12)),
         "`lower` must not be above `upper` in any coordinate, but coordinate 2 has lower 1 and upper 0"),
    list(list(x0 = rep(0.5, 12)),
         "`x0` must lie inside the box, but coordinate 2 is 0.5, outside [-Inf, 0]"),
    list(list(thin = 0), "`thin` must be a whole number of at least 1, not 0"),
    list(c(list(precision = indefinite), free),
         paste("`precision` must be positive definite when a coordinate is unbounded (here",
               "coordinate 1): otherwise the chain can diverge. Give every coordinate finite",
               "bounds, or a positive definite `precision`"))
  )
  for (cs in cases) {
    args <- utils::modifyList(good, cs[[1]])
    set.seed(2)
    before <- .Random.seed
    out <- capture.output(err <- tryCatch(do.call(tmvn_chain, args), error = function(e) e))
    expect_identical(out, character(0), label = cs[[2]])
    expect_identical(class(err), c("simpleError", "error", "condition"), label = cs[[2]])
    expect_identical(conditionMessage(err), cs[[2]])
    expect_identical(.Random.seed, before, label = cs[[2]])
    args$precision <- as.matrix(args$precision)
    dense <- tryCatch(do.call(tmvn_chain, args), error = function(e) e)
    expect_identical(conditionMessage(err), conditionMessage(dense), label = cs[[2]])
  }
  # Indefinite but bounded: allowed, as for a dense precision.
  box <- list(lower = rep(c(0, -2), 6), upper = rep(c(2, 0), 6))
  got <- with_seed_state(2, function() {
    tmvn_chain(method = "gibbs", 30, a$x0, indefinite, a$mean, box$lower, box$upper, draw = "kernel", progress = FALSE)
  })
  want <- with_seed_state(2, function() {
    tmvn_chain(method = "gibbs", 30, a$x0, as.matrix(indefinite), a$mean, box$lower, box$upper, draw = "kernel", progress = FALSE)
  })
  expect_equal(got$value, want$value, tolerance = 1e-12)
  expect_identical(got$seed, want$seed)
})

test_that("a sparse precision symmetric up to rounding is symmetrised as a dense one is", {
  a <- chain_args()
  near <- a$precision
  near[1, 2] <- near[1, 2] * (1 + 1e-12)
  near[5, 4] <- near[5, 4] + 1e-10
  got <- with_seed_state(6, function() {
    tmvn_chain(method = "gibbs", 40, a$x0, near, a$mean, a$lower, a$upper, thin = 2, draw = "kernel", progress = FALSE)
  })
  want <- with_seed_state(6, function() {
    tmvn_chain(method = "gibbs", 40, a$x0, as.matrix(near), a$mean, a$lower, a$upper, thin = 2, draw = "kernel", progress = FALSE)
  })
  expect_equal(got$value, want$value, tolerance = 1e-12)
  expect_identical(got$seed, want$seed)
})

test_that("several chains with a sparse precision are the dense chains", {
  skip_if_not_installed("future.apply")
  a <- chain_args()
  run <- function(P) with_seed_state(12, function() {
    tmvn_chain(method = "gibbs", 20, a$x0, P, a$mean, a$lower, a$upper, thin = 2, burn = 3, draw = "kernel", progress = FALSE,
               chains = 3)
  })
  got <- run(Matrix::forceSymmetric(a$precision, "L"))
  want <- run(as.matrix(a$precision))
  expect_identical(dim(got$value), c(20L, 3L, 12L))
  expect_equal(got$value, want$value, tolerance = 1e-12)
  expect_identical(got$seed, want$seed)
})

test_that("an interrupted sparse chain stops within a second and the session carries on", {
  skip_on_os("windows")
  res <- interrupt_chain(
    "Q <- Matrix::sparseMatrix(i = c(1, 2, 1, 2), j = c(1, 1, 2, 2), x = c(2, -0.8, -0.8, 1))",
    c("want <- tmvn_chain(20, c(0.5, 0.5), as.matrix(Q), c(0, 0), c(0, -Inf), c(Inf, 1), draw = 'kernel',",
      "                   progress = FALSE, method = 'gibbs')"))
  expect_identical(res$r, "interrupted")
  expect_lt(res$caught - res$sent, 1)
  expect_true(res$same)
})

test_that("the sparse chain entry point checks its own arguments", {
  S <- lattice_precision(2, 2)
  good <- list(dim = S@Dim, p = S@p, i = S@i, x = S@x, uplo = "G", x0 = rep(0, 4),
               mean = rep(0, 4), multiplier = rep(0.5, 4), sd = rep(0.7, 4),
               lower = rep(-1, 4), upper = rep(1, 4), n = 3, thin = 1, burn = 0)
  call_chain <- function(a) do.call(.Call, c(list("QUORB_chain_sparse"), unname(a),
                                              list(PACKAGE = "QUORB")))
  expect_identical(dim(call_chain(good)), c(3L, 4L))
  expect_identical(dim(call_chain(utils::modifyList(good, list(n = 0)))), c(0L, 4L))
  cases <- list(
    list(list(n = -1), "std::invalid_argument", "`n` must be a whole number from 0 to 2147483647"),
    list(list(thin = 0), "std::invalid_argument", "`thin` must be a whole number from 1 to 2147483647"),
    list(list(burn = 0.5), "std::invalid_argument",
         "`burn` must be a whole number from 0 to 9007199254740992"),
    # The same messages and classes as the dense chain's entry point.
    list(list(mean = 0), "std::invalid_argument", "`mean` has 1 entries, but `x0` has 4"),
    list(list(x0 = rep(0, 3), mean = rep(0, 3)), "std::invalid_argument",
         "`precision` must be 3 x 3, not 4 x 4"),
    list(list(lower = -1), "std::invalid_argument",
         "`lower` has length 1, but the sweep needs at least 4 entries (one per coordinate)")
  )
  for (cs in cases) {
    set.seed(1)
    before <- .Random.seed
    f <- catch_failure(call_chain(utils::modifyList(good, cs[[1]])))
    expect_identical(class(f$cond), sp_class(cs[[2]]), label = cs[[3]])
    expect_identical(conditionMessage(f$cond), cs[[3]])
    expect_identical(.Random.seed, before, label = cs[[3]])
  }
})
