# The argument checks of the R functions: they leave the caller's objects as
# they were, and they give one message for one mistake.

# An ALTREP wrapper of v carrying the marks R's sort() leaves: sorted when it
# is (known unsorted otherwise) and free of NA.
marked <- function(v) .Internal(wrap_meta(v, if (is.unsorted(v)) 0L else 1L, 1L))

# The sparse matrix S with slot `slot` replaced by a marked wrapper of it.
marked_slot <- function(S, slot) {
  methods::slot(S, slot, check = FALSE) <- marked(methods::slot(S, slot))
  S
}

# m as a sparse matrix of class "dgC", "dgT" or (m symmetric) "dsC".
sparse_as <- function(m, form) {
  G <- methods::as(Matrix::Matrix(m, sparse = TRUE), "generalMatrix")
  switch(form, dgC = G, dgT = methods::as(G, "TsparseMatrix"), dsC = Matrix::forceSymmetric(G))
}

chain_args <- list(n = 3, x0 = c(0.1, 0.2, 0.3),
                   precision = matrix(c(2, 1.2, 0, 1.2, 2, 1.2, 0, 1.2, 2), 3),
                   mean = c(0, 0.5, 1), lower = c(-1, -Inf, 0), upper = c(1, 2, Inf),
                   thin = 2, burn = 1, progress = FALSE, chains = 1)

test_that("no argument of the R functions loses its ALTREP marks", {
  dense <- chain_args$precision
  sparse <- sapply(c("dsC", "dgC", "dgT"), sparse_as, m = dense, simplify = FALSE)
  sweep_args <- function(precision) {
    list(precision = precision, state = c(0.1, 0.2, 0.3), mean = c(0, 0.5, 1),
         multiplier = rep(0.5, 3), sd = rep(0.7, 3), lower = c(-1, -Inf, 0), upper = c(1, 2, Inf))
  }
  many_args <- function(precision) {
    list(precision = precision, state = matrix(0.5, 3, 2), mean = matrix(0, 3, 2),
         multiplier = rep(0.5, 3), sd = rep(0.7, 3), lower = matrix(0, 3, 2),
         upper = matrix(1, 3, 2))
  }
  # Each case: the function, its arguments, and the argument (or sparse slot)
  # to pass marked.
  cases <- list()
  for (name in names(chain_args))
    cases[[paste("tmvn_chain", name)]] <- list(tmvn_chain, chain_args, name)
  cases[["tmvn_chain, chains"]] <- list(tmvn_chain, replace(chain_args, "chains", 2), "chains")
  cases[["tmvn_chain, x0 per chain"]] <- list(
    tmvn_chain, utils::modifyList(chain_args, list(chains = 2, x0 = rbind(c(0, 0, 0.5), c(0.5, 1, 1)))),
    "x0")
  for (cl in names(sparse)) for (slot in c("x", "i", if (cl == "dgT") "j" else "p")) {
    S <- marked_slot(sparse[[cl]], slot)
    cases[[paste("tmvn_chain", cl, slot)]] <- list(tmvn_chain, replace(chain_args, "precision", list(S)), NULL)
    cases[[paste("rcpptno", cl, slot)]] <- list(rcpptno, sweep_args(S), NULL)
    cases[[paste("rcpptnm", cl, slot)]] <- list(rcpptnm, many_args(S), NULL)
  }
  for (name in names(sweep_args(dense))) {
    cases[[paste("rcpptno", name)]] <- list(rcpptno, sweep_args(dense), name)
    cases[[paste("rcpptnm", name)]] <- list(rcpptnm, many_args(dense), name)
  }
  tn <- list(n = c(2, 5, 9), mean = c(0, 1, 2), sd = c(1, 0.5, 2), lower = c(-1, 0, 3),
             upper = c(1, 2, Inf))
  for (name in names(tn)) cases[[paste("rtnorm", name)]] <- list(rtnorm, tn, name)
  for (label in names(cases)) {
    cs <- cases[[label]]
    args <- cs[[2]]
    if (!is.null(cs[[3]])) args[[cs[[3]]]] <- marked(args[[cs[[3]]]])
    before <- lapply(args, serialize, connection = NULL)
    set.seed(1)
    do.call(cs[[1]], args)
    expect_identical(lapply(args, serialize, connection = NULL), before, label = label)
  }
})

test_that("a sparse chain caches no Cholesky factor in the caller's precision", {
  # Not diagonally dominant, so that the check of positive definiteness
  # factorises; the last one is not positive definite.
  Q <- matrix(c(2, 1.2, 0, 1.2, 2, 1.2, 0, 1.2, 2), 3)
  Qn <- matrix(c(1, 1.5, 0, 1.5, 1, 0, 0, 0, 1), 3)
  for (case in list(list(Q, "U"), list(Q, "L"), list(Qn, "U"))) {
    S <- sparse_as(case[[1]], "dsC")
    if (case[[2]] == "L") S <- Matrix::t(S)
    expect_identical(S@uplo, case[[2]])
    before <- serialize(S, NULL)
    try(tmvn_chain(method = "gibbs", 2, c(0.1, 0.2, 0.3), S, numeric(3), c(-1, -Inf, 0), c(1, 2, Inf),
                   progress = FALSE), silent = TRUE)
    expect_identical(serialize(S, NULL), before, label = toString(case))
    expect_length(S@factors, 0)
  }
})

test_that("one mistake in a precision reads the same for a dense and a sparse one", {
  Q <- chain_args$precision
  asym <- Q
  asym[1, 2] <- 1.5
  with_inf <- Q
  with_inf[1, 2] <- with_inf[2, 1] <- Inf
  cases <- list(
    list(list(precision = diag(2)),
         "`precision` must be 3 x 3, not 2 x 2 (one row and column per coordinate of `x0`)"),
    list(list(precision = with_inf), "`precision` must have finite entries"),
    list(list(precision = replace(Q, 5, -1)),
         "`precision` must have a positive diagonal, but entry [2, 2] is -1"),
    list(list(precision = asym),
         paste("`precision` must be symmetric, but [1, 2] and [2, 1] differ by 0.3, 0.15 times",
               "its largest entry (up to 1e-08 times is taken as rounding and symmetrised);",
               "use (Q + t(Q)) / 2 to symmetrise it")),
    list(list(precision = matrix(c(1, 1.5, 0, 1.5, 1, 0, 0, 0, 1), 3)),
         paste("`precision` must be positive definite when a coordinate is unbounded (here",
               "coordinate 2): otherwise the chain can diverge. Give every coordinate finite",
               "bounds, or a positive definite `precision`")),
    list(list(chains = 3, x0 = matrix(0.5, 3, 1)),
         paste("`x0` must have one column per coordinate (3, as `precision` is 3 x 3), not 1:",
               "give one point as a vector, or one row per chain")),
    list(list(chains = 2, x0 = matrix(0.5, 2, 2)),
         paste("`x0` must have one column per coordinate (3, as `precision` is 3 x 3), not 2:",
               "give one point as a vector, or one row per chain"))
  )
  for (cs in cases) {
    args <- utils::modifyList(chain_args, cs[[1]])
    forms <- list(dense = args$precision, dgC = sparse_as(args$precision, "dgC"),
                  dgT = sparse_as(args$precision, "dgT"))
    if (isSymmetric(args$precision)) forms$dsC <- sparse_as(args$precision, "dsC")
    for (form in names(forms)) {
      label <- paste(form, cs[[2]])
      set.seed(3)
      out <- capture.output(err <- tryCatch(do.call(tmvn_chain, replace(args, "precision", forms[form])),
                                            error = identity))
      expect_identical(class(err), c("simpleError", "error", "condition"), label = label)
      expect_identical(conditionMessage(err), cs[[2]], label = label)
      expect_identical(out, character(0), label = label)
      expect_identical(.Random.seed, seed_after(3, NULL), label = label)
    }
  }
})

test_that("rtnorm() names a parameter too long to recycle, echoing nothing", {
  long <- 1:5e9  # a compact sequence: nothing is allocated
  for (name in c("mean", "sd", "lower", "upper")) {
    args <- list(1, 0, 1, -Inf, Inf)
    names(args) <- c("n", "mean", "sd", "lower", "upper")
    args[[name]] <- long
    set.seed(4)
    f <- catch_failure(do.call(rtnorm, args))
    expect_identical(class(f$cond), c("std::invalid_argument", "C++Error", "error", "condition"),
                     label = name)
    expect_identical(conditionMessage(f$cond),
                     paste0("`", name, "` has 5000000000 values, more than the 4294967295 ",
                            "that can be recycled over the draws"))
    expect_identical(f$output, "")
    expect_identical(.Random.seed, seed_after(4, NULL), label = name)
  }
})
