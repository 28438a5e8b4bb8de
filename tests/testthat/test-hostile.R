# The chains, rtnorm() and the sparse sweeps given anything at all, through
# their registered entry points and through their R functions.

hostile_cases <- c(".Call rtnorm" = 300, ".Call rcppchain" = 300, ".Call rcpptno_sparse" = 300,
                   ".Call rcpptnm_sparse" = 300, ".Call chain_sparse" = 300, "rtnorm" = 150,
                   "rcpptno" = 250, "rcpptnm" = 250, "tmvn_chain" = 150,
                   ".Call rcpptno_rows" = 200, ".Call rcpptnm_rows" = 200, ".Call chain_rows" = 200,
                   "rmvn_canonical" = 150)

test_that("hostile calls of the new entry points end in documented outcomes, in a child process", {
  skip_if_not_installed("Matrix")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  helpers <- normalizePath(test_path(c("helper-reliability.R", "helper-hostile.R")))
  done <- file.path(dir, "done.rds")
  at <- file.path(dir, "at")
  out <- run_child(c(
    sprintf("for (f in %s) source(f)", paste(deparse(helpers), collapse = "")),
    "if (requireNamespace('future', quietly = TRUE)) future::plan(future::sequential)",
    sprintf("cases <- %s", paste(deparse(hostile_cases), collapse = "")),
    "limit <- 2 * slowdown",
    "set.seed(20261222)",
    "tally <- list(); problems <- character(0)",
    "for (target in names(cases)) for (k in seq_len(cases[[target]])) {",
    "  args <- new_hostile_args(target)",
    sprintf("  cat(target, k, '\\n', file = %s)", deparse(at)),
    "  r <- new_hostile_call(target, args, limit)",
    "  tally[[target]] <- c(tally[[target]], r$outcome)",
    "  if (!is.null(r$problems)) problems <- c(problems, sprintf('%s case %d: %s', target, k, r$problems))",
    "}",
    sprintf("saveRDS(list(tally = tally, problems = problems), %s)", deparse(done))))
  last <- if (file.exists(at)) readLines(at) else "before the first case"
  expect_true(file.exists(done),
              label = paste0("child ended at ", last, ":\n", paste(tail(out, 20), collapse = "\n")))
  skip_if_not(file.exists(done))
  res <- readRDS(done)
  expect_identical(head(res$problems, 10), character(0))
  for (target in names(hostile_cases)) {
    outcomes <- table(res$tally[[target]])
    # Not vacuous: each target both succeeds and fails in several ways.
    expect_gt(outcomes[["value"]], hostile_cases[[target]] / 20, label = target)
    expect_gte(length(outcomes), if (target == "tmvn_chain") 2 else 3, label = target)
  }
})

test_that("a hand-made sparse precision whose slots disagree is refused before Matrix code reads it", {
  skip_if_not_installed("Matrix")
  S <- methods::new("dgCMatrix", Dim = c(3L, 3L), p = 0:3, i = 0:2, x = c(2, 2, 2))
  spoil <- function(M, slot, value) {
    methods::slot(M, slot, check = FALSE) <- value
    M
  }
  bad <- list(
    "a column pointer past the indices" = spoil(S, "p", c(0L, 1L, 2L, 30L)),
    "a row index out of range" = spoil(S, "i", c(0L, 5L, 2L)),
    "too few values" = spoil(S, "x", c(1, 2)),
    "a dim without its columns" = spoil(S, "Dim", c(3L, 300L)),
    "triplets with a row out of range" = spoil(methods::as(S, "TsparseMatrix"), "i", c(0L, 7L, 2L)),
    "a symmetric matrix storing no triangle" = spoil(methods::as(S, "symmetricMatrix"), "uplo", "X")
  )
  x <- c(0.5, 0.5, 0.5)
  set.seed(3)
  seed <- .Random.seed
  for (case in names(bad)) {
    M <- bad[[case]]
    copy <- serialize(M, NULL)
    why <- paste0("`precision` is not a valid sparse matrix: ", methods::validObject(M, test = TRUE))
    # tmvn_chain() checks in R, with its own class of error.
    out <- capture.output(e <- tryCatch(tmvn_chain(method = "gibbs", 2, x, M, numeric(3), numeric(3), rep(1, 3),
                                                   progress = FALSE), error = identity))
    expect_identical(class(e), c("simpleError", "error", "condition"), label = case)
    expect_identical(conditionMessage(e), why, label = case)
    expect_identical(out, character(0), label = case)
    # The sweeps: a compressed-column matrix goes to the entry point's own
    # checks; any other class is checked before it is coerced.
    out <- capture.output(e <- tryCatch(rcpptno(M, x, numeric(3), rep(1, 3), rep(1, 3),
                                                numeric(3), rep(1, 3)), error = identity))
    expect_identical(class(e), c("std::invalid_argument", "C++Error", "error", "condition"),
                     label = case)
    if (!class(M)[1] %in% c("dgCMatrix", "dsCMatrix"))
      expect_identical(conditionMessage(e), why, label = case)
    else
      expect_match(conditionMessage(e), "`precision` is not a valid compressed sparse matrix: ",
                   fixed = TRUE, label = case)
    expect_identical(out, character(0), label = case)
    expect_identical(serialize(M, NULL), copy, label = case)
    expect_identical(.Random.seed, seed, label = case)
  }
})

test_that("a sparse chain of no coordinates returns at once, however many sweeps it is asked for", {
  # Before, its loop of empty sweeps never reached an interrupt poll: run
  # in a child that can be abandoned.
  out <- run_child(c(
    "set.seed(5); s <- .Random.seed; e <- numeric(0)",
    "calls <- list(sparse_burn = function() .Call(QUORB:::QUORB_chain_sparse, c(0L, 0L), 0L, integer(0), e, 'G', e, e, e, e, e, e, 2, 1, 9e15),",
    "  sparse_n = function() .Call(QUORB:::QUORB_chain_sparse, c(0L, 0L), 0L, integer(0), e, 'G', e, e, e, e, e, e, 2147483647, 3, 0),",
    "  dense_burn = function() .Call(QUORB:::QUORB_rcppchain, matrix(0, 0, 0), e, e, e, e, e, e, 2, 1, 9e15))",
    "for (k in names(calls)) { v <- calls[[k]](); cat('RESULT', k, paste(dim(v), collapse = 'x'), is.double(v), identical(.Random.seed, s), '\\n') }"),
    timeout = 60 * slowdown)
  expect_identical(grep("^RESULT", out, value = TRUE),
                   c("RESULT sparse_burn 2x0 TRUE TRUE ", "RESULT sparse_n 2147483647x0 TRUE TRUE ",
                     "RESULT dense_burn 2x0 TRUE TRUE "))
})

test_that("the new entry points give intact results and errors with a collection at every allocation", {
  # The entry points themselves: the R code around them (Matrix's coercions,
  # tmvn_chain()'s checks) runs for minutes under gctorture.
  ns <- asNamespace("QUORB")
  Q <- matrix(c(2, -0.8, -0.8, 1), 2)
  m <- 1 / diag(Q)
  s <- 1 / sqrt(diag(Q))
  # Q in compressed columns, both triangles; and with a row index past the end.
  slots <- list(c(2L, 2L), c(0L, 2L, 4L), c(0L, 1L, 0L, 1L), c(2, -0.8, -0.8, 1))
  broken <- slots
  broken[[3]] <- c(0L, 1L, 0L, 2L)
  chain <- function(...) .Call(ns$QUORB_rcppchain, ...)
  sparse <- function(symbol, slots, storage, ...)
    .Call(ns[[symbol]], slots[[1]], slots[[2]], slots[[3]], slots[[4]], storage, ...)
  upper <- list(c(2L, 2L), c(0L, 1L, 3L), c(0L, 0L, 1L), c(2, -0.8, 1))
  cases <- list(
    "rtnorm, success" = function() rtnorm(4, c(0, 1), 1, c(-1, 2), c(1, Inf)),
    "rtnorm, refused count" = function() rtnorm(-1),
    "rtnorm, not numeric" = function() rtnorm(2, "a"),
    "rtnorm, empty interval at draw 2" = function() rtnorm(3, 0, 1, c(0, 2, 0), c(1, 1, 1)),
    "rcppchain, success" = function() chain(Q, c(0.5, 0.5), c(0, 0), m, s, c(0, 0), c(Inf, 1), 3, 2, 1),
    "rcppchain, refused thin" = function() chain(Q, c(0.5, 0.5), c(0, 0), m, s, c(0, 0), c(Inf, 1), 3, 0, 1),
    "rcppchain, empty interval part-way" = function()
      chain(Q, c(0.5, 0.5), c(0, 0), m, s, c(0, 2), c(Inf, 1), 3, 1, 0),
    "chain_sparse, success" = function()
      sparse("QUORB_chain_sparse", slots, "G", c(0.5, 0.5), c(0, 0), m, s, c(0, 0), c(Inf, 1), 3, 2, 1),
    "chain_sparse, short sd" = function()
      sparse("QUORB_chain_sparse", slots, "G", c(0.5, 0.5), c(0, 0), m, 1, c(0, 0), c(Inf, 1), 3, 2, 1),
    "rcpptno_sparse, success" = function()
      sparse("QUORB_rcpptno_sparse", upper, "U", c(0.5, 0.5), c(0, 0), m, s, c(0, 0), c(Inf, 1)),
    "rcpptno_sparse, malformed" = function()
      sparse("QUORB_rcpptno_sparse", broken, "G", c(0.5, 0.5), c(0, 0), m, s, c(0, 0), c(Inf, 1)),
    "rcpptnm_sparse, success" = function()
      sparse("QUORB_rcpptnm_sparse", slots, "G", matrix(0.5, 2, 3), matrix(0, 2, 3), m, s,
             matrix(0, 2, 3), matrix(Inf, 2, 3)),
    "rcpptnm_sparse, too few columns of mean" = function()
      sparse("QUORB_rcpptnm_sparse", slots, "G", matrix(0.5, 2, 3), matrix(0, 2, 1), m, s,
             matrix(0, 2, 3), matrix(Inf, 2, 3))
  )
  for (case in names(cases)) {
    plain <- run_outcome(cases[[case]], FALSE, seed = 11)
    expect_identical(run_outcome(cases[[case]], TRUE, seed = 11), plain, label = case)
  }
  # The cases do reach both paths.
  kinds <- vapply(cases, function(f) is.double(run_outcome(f, FALSE, seed = 11)$value), TRUE)
  expect_identical(unname(kinds), grepl("success", names(cases)))
})

test_that("rtnorm() takes the number of draws only from a vector", {
  # An environment's length is its number of variables: it once counted
  # draws, giving an empty result where rnorm() refuses.
  e2 <- new.env()
  assign("a", 1, e2)
  assign("b", 2, e2)
  set.seed(4)
  seed <- .Random.seed
  for (n in list(new.env(), e2, sum, as.name("n"))) {
    out <- capture.output(e <- tryCatch(rtnorm(n), error = identity))
    expect_identical(class(e), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
    expect_identical(conditionMessage(e), "not compatible with requested type")
    expect_identical(out, character(0))
  }
  expect_identical(.Random.seed, seed)
  # Lists count by their length, as in rnorm().
  set.seed(4)
  three <- rtnorm(3)
  set.seed(4)
  expect_identical(rtnorm(list(1, 2, 3)), three)
})
