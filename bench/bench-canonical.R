# Draws from N(P^-1 b, P^-1): rmvn_canonical() against what a user writes
# instead: the R idiom (chol() and backsolve(), or Matrix's Cholesky() and
# solve() for a sparse P) and rcppng() with one column and a zero update.
#
# Run by bench/run; usage: Rscript bench/bench-canonical.R <output directory>
# writes <output directory>/results-canonical.md.
#
# A sampler calls this once per iteration with a new P, so every contender
# factorises in every call (the factor-reusing one numerically only). The
# cost of a call is the time of k calls over k; each round times every
# contender of every workload once, in an order that rotates from round to
# round; the figure kept is the median over rounds.

outdir <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(outdir)) outdir <- "bench"
quick <- nzchar(Sys.getenv("QUORB_BENCH_QUICK"))
suppressPackageStartupMessages(library(QUORB))
now <- bench::hires_time
rounds <- if (quick) 3L else 9L
started <- now()

r_idiom <- function(P, b) {
  U <- chol(P)
  backsolve(U, backsolve(U, b, transpose = TRUE)) + backsolve(U, rnorm(length(b)))
}
ng_column <- function(P, b) {
  p <- length(b)
  rcppng(P, 0, 0, matrix(0, p, 1), matrix(b), matrix(rnorm(p), p, 1))
}
# Matrix's idiom: a fresh factor each call (on a copy, as Matrix would
# otherwise hand back the factor it cached in P), the mean and one draw.
matrix_idiom <- function(P, b) {
  P@factors <- list()
  L <- Matrix::Cholesky(P, perm = TRUE, LDL = FALSE, super = FALSE)
  mu <- Matrix::solve(L, b, system = "A")
  as.numeric(mu + Matrix::solve(L, Matrix::solve(L, rnorm(length(b)), system = "Lt"), system = "Pt"))
}

# What a user who keeps Matrix's factor writes: Matrix::update() of a factor
# made once (numerical factorisation only), the mean and one draw.
matrix_update_idiom <- function(L0) {
  force(L0)
  function(P, b) {
    L <- Matrix::update(L0, P)
    mu <- Matrix::solve(L, b, system = "A")
    as.numeric(mu + Matrix::solve(L, Matrix::solve(L, rnorm(length(b)), system = "Lt"),
                                  system = "Pt"))
  }
}

dense_case <- function(p) {
  set.seed(p)
  A <- crossprod(matrix(rnorm(p * p), p)) + diag(p)
  list(label = sprintf("dense, p = %d", p), p = p, P = A, b = rnorm(p))
}
lattice <- function(side) {
  id <- matrix(seq_len(side * side), side, side)
  e <- rbind(cbind(c(id[-side, ]), c(id[-1, ])), cbind(c(id[, -side]), c(id[, -1])))
  p <- side * side
  Matrix::forceSymmetric(Matrix::sparseMatrix(
    i = c(e[, 1], seq_len(p)), j = c(e[, 2], seq_len(p)),
    x = c(rep(-1, nrow(e)), tabulate(c(e), p) + 0.1), dims = c(p, p)), "U")
}

# Each contender: a function of one call, with the values of P scaled by a
# factor that changes from call to call, as a noise precision does.
cases <- list()
for (p in c(5, 50, 200)) {
  w <- dense_case(p)
  calls <- if (p <= 50) 2000 else 200
  cases[[w$label]] <- c(w, list(calls = if (quick) calls / 10 else calls, contenders = list(
    QUORB = function(P, b) rmvn_canonical(P, b),
    R_chol_backsolve = r_idiom,
    rcppng_one_column = ng_column)))
}
for (side in c(30, 100, 300)) {
  Q <- lattice(side)
  f <- canonical_factor(Q)
  Q0 <- Q
  Q0@factors <- list()
  L0 <- Matrix::Cholesky(Q0, perm = TRUE, LDL = FALSE, super = FALSE)
  calls <- if (side <= 30) 100 else if (side <= 100) 20 else 3
  cases[[sprintf("sparse lattice %d x %d, p = %d", side, side, side^2)]] <- list(
    p = side^2, P = Q, b = rep(1, side^2), calls = if (quick) max(2, calls / 5) else calls,
    contenders = list(
      QUORB = function(P, b) rmvn_canonical(P, b),
      QUORB_factor = local({ f <- f; function(P, b) rmvn_canonical(P, b, factor = f) }),
      Matrix_Cholesky_solve = matrix_idiom,
      Matrix_update_solve = matrix_update_idiom(L0)))
}
times <- lapply(cases, function(cs) lapply(cs$contenders, function(f) numeric(0)))

for (r in seq_len(rounds)) {
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    order <- names(cs$contenders)
    order <- order[(seq_along(order) + r - 2) %% length(order) + 1]
    for (cn in order) {
      f <- cs$contenders[[cn]]
      set.seed(r)
      scales <- 1 + runif(cs$calls)
      Ps <- lapply(scales[1:2], function(s) cs$P * s)  # two sets of values, alternating
      t0 <- now()
      for (k in seq_len(cs$calls)) f(Ps[[1 + k %% 2]], cs$b)
      times[[nm]][[cn]] <- c(times[[nm]][[cn]], (now() - t0) / cs$calls)
    }
  }
  invisible(gc())
}

# One factorisation of a large lattice, as canonical_factor() makes it (in
# polled compiled code) and as Matrix's CHOLMOD makes it (simplicial, as
# QUORB 0.3.0 did, and supernodal), rounds interleaved; then how long a
# setTimeLimit(elapsed = 1) takes to end each.
big_side <- if (quick) 300 else 1000
big <- lattice(big_side)
big_rounds <- if (quick) 2L else 3L
factorise <- list(
  QUORB_canonical_factor = function(P) canonical_factor(P),
  Matrix_Cholesky_simplicial = function(P) {
    P@factors <- list()
    Matrix::Cholesky(P, perm = TRUE, LDL = FALSE, super = FALSE)
  },
  Matrix_Cholesky_supernodal = function(P) {
    P@factors <- list()
    Matrix::Cholesky(P, perm = TRUE, LDL = FALSE, super = TRUE)
  })
big_times <- lapply(factorise, function(f) numeric(0))
limit_times <- lapply(factorise, function(f) numeric(0))
for (r in seq_len(big_rounds)) {
  for (cn in names(factorise)) {
    t0 <- now()
    fac <- factorise[[cn]](big)
    big_times[[cn]] <- c(big_times[[cn]], now() - t0)
    rm(fac)
    invisible(gc())
    t0 <- now()
    setTimeLimit(elapsed = 1, transient = TRUE)
    try(factorise[[cn]](big), silent = TRUE)
    setTimeLimit()
    limit_times[[cn]] <- c(limit_times[[cn]], now() - t0)
    invisible(gc())
  }
}
fq <- canonical_factor(big)
size_ours <- .Call(QUORB:::QUORB_sparse_factor_size, fq$ptr)[2]
big@factors <- list()
size_matrix <- length(methods::as(Matrix::Cholesky(big, perm = TRUE, LDL = FALSE, super = FALSE),
                                  "CsparseMatrix")@x)
rm(fq)
elapsed <- as.numeric(now() - started)

med <- function(nm, cn) median(times[[nm]][[cn]])
fmt_t <- function(s) ifelse(s >= 1e-3, sprintf("%.3g ms", s * 1e3), sprintf("%.3g µs", s * 1e6))
fmt_r <- function(x) if (x >= 10) sprintf("%.0f", x) else sprintf("%.2f", x)
tg <- function(what, value, goal, ok)
  sprintf("| %s | %s | %s | %s |", what, fmt_r(value), goal, if (ok) "yes" else "**no**")
ratio <- function(nm, a, b) med(nm, a) / med(nm, b)
dn <- function(p) sprintf("dense, p = %d", p)
sp <- "sparse lattice 100 x 100, p = 10000"
targets <- c(
  "| target | measured | goal | met |", "|---|---|---|---|",
  vapply(c(5, 50, 200), function(p) {
    v <- ratio(dn(p), "QUORB", "R_chol_backsolve")
    tg(sprintf("`rmvn_canonical()` / R's `chol()` + `backsolve()`, one draw, p = %d", p), v, "<= 0.8", v <= 0.8)
  }, ""),
  vapply(c(5, 200), function(p) {
    v <- ratio(dn(p), "QUORB", "rcppng_one_column")
    tg(sprintf("`rmvn_canonical()` / `rcppng()` on one column, p = %d", p), v, "<= 1", v <= 1)
  }, ""),
  {
    v <- ratio(sp, "QUORB_factor", "Matrix_Cholesky_solve")
    tg("`rmvn_canonical(factor =)` / Matrix `Cholesky()` + `solve()` afresh, one draw, p = 10000", v, "<= 0.8", v <= 0.8)
  },
  {
    v <- ratio(sp, "QUORB", "Matrix_Cholesky_solve")
    tg("`rmvn_canonical()` without a factor / Matrix `Cholesky()` + `solve()`, p = 10000", v, "<= 1.2", v <= 1.2)
  },
  {
    v <- ratio(sp, "QUORB_factor", "Matrix_update_solve")
    tg("`rmvn_canonical(factor =)` / Matrix `update()` of a kept factor + `solve()`, one draw, p = 10000", v, "<= 1", v <= 1)
  },
  {
    v <- median(big_times$QUORB_canonical_factor) / median(big_times$Matrix_Cholesky_simplicial)
    tg(sprintf("`canonical_factor()` / Matrix `Cholesky(super = FALSE)`, lattice %d x %d", big_side, big_side), v, "<= 1.2", v <= 1.2)
  },
  {
    v <- median(big_times$QUORB_canonical_factor) / median(big_times$Matrix_Cholesky_supernodal)
    tg(sprintf("`canonical_factor()` / Matrix `Cholesky(super = TRUE)` (not interruptible), lattice %d x %d", big_side, big_side), v, "<= 1.2", v <= 1.2)
  },
  {
    v <- median(limit_times$QUORB_canonical_factor)
    tg(sprintf("seconds for `setTimeLimit(elapsed = 1)` to end `canonical_factor()`, lattice %d x %d", big_side, big_side), v, "<= 1.5", v <= 1.5)
  })

rows <- c("| workload | contender | per draw | ratio to QUORB |", "|---|---|---|---|")
for (nm in names(cases))
  for (cn in names(cases[[nm]]$contenders))
    rows <- c(rows, sprintf("| %s | %s | %s | %s |", nm, cn, fmt_t(med(nm, cn)),
                            fmt_r(med(nm, cn) / med(nm, "QUORB"))))

big_rows <- c("| contender | one factorisation | ended by a 1 s time limit after | entries of the factor |",
              "|---|---|---|---|")
for (cn in names(factorise))
  big_rows <- c(big_rows, sprintf("| %s | %.2f s | %.2f s | %s |", cn, median(big_times[[cn]]),
                                  median(limit_times[[cn]]),
                                  if (cn == "QUORB_canonical_factor") format(size_ours, big.mark = ",")
                                  else if (cn == "Matrix_Cholesky_simplicial") format(size_matrix, big.mark = ",")
                                  else "-"))

source("bench/machine.R")
cpu <- cpu_name()
md <- c(
  "## Canonical normal draws (bench/bench-canonical.R)", "",
  "Generated by `bash bench/run`; do not edit by hand.", "",
  sprintf("- Machine: %s, %s cores shared with other work; one thread. %s; Matrix %s; R's BLAS and LAPACK (`%s`).",
          cpu, tryCatch(system("nproc", intern = TRUE), error = function(e) "?"), R.version.string,
          packageVersion("Matrix"), basename(extSoftVersion()[["BLAS"]])),
  sprintf("- Medians over %d rounds of many calls each, contenders interleaved within each round; total %.0f s.", rounds, elapsed),
  "- One call: one draw from N(P^-1 b, P^-1) for a P whose values change from call to call (two scalings alternate), factorisation included. QUORB: `rmvn_canonical(P, b)`; QUORB_factor: the same with `factor = canonical_factor(P0)` made once, so each call refactorises numerically only; R_chol_backsolve: `U <- chol(P); backsolve(U, backsolve(U, b, transpose = TRUE)) + backsolve(U, rnorm(p))`; rcppng_one_column: `rcppng(P, 0, 0, matrix(0, p, 1), matrix(b), matrix(rnorm(p), p, 1))` (it inverts P explicitly and factorises the inverse); Matrix_Cholesky_solve: `Matrix::Cholesky()` of a copy without cached factors, then `solve()` for the mean and the draw.",
  "- Sparse workload: the 2-D lattice precision (4 neighbours, diagonal = degree + 0.1) as a dsCMatrix.",
  "- QUORB's sparse factor (0.4.0) is its own: nested dissection (or the matrix's own order, or minimum degree, where they fill less) and an up-looking factorisation that polls for interrupts; Matrix_update_solve keeps CHOLMOD's factor and calls `Matrix::update()` each time.",
  "", "### Targets", "", targets, "", "### Time per draw", "", rows, "",
  sprintf("### One factorisation of the %d x %d lattice (p = %s), median of %d rounds", big_side, big_side,
          format(big_side^2, big.mark = ",", scientific = FALSE), big_rounds), "", big_rows, "")
writeLines(md, file.path(outdir, "results-canonical.md"))
cat(md, sep = "\n")
