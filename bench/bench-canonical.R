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
for (side in c(30, 100)) {
  Q <- lattice(side)
  f <- canonical_factor(Q)
  calls <- if (side <= 30) 100 else 20
  cases[[sprintf("sparse lattice %d x %d, p = %d", side, side, side^2)]] <- list(
    p = side^2, P = Q, b = rep(1, side^2), calls = if (quick) calls / 5 else calls,
    contenders = list(
      QUORB = function(P, b) rmvn_canonical(P, b),
      QUORB_factor = local({ f <- f; function(P, b) rmvn_canonical(P, b, factor = f) }),
      Matrix_Cholesky_solve = matrix_idiom))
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
  })

rows <- c("| workload | contender | per draw | ratio to QUORB |", "|---|---|---|---|")
for (nm in names(cases))
  for (cn in names(cases[[nm]]$contenders))
    rows <- c(rows, sprintf("| %s | %s | %s | %s |", nm, cn, fmt_t(med(nm, cn)),
                            fmt_r(med(nm, cn) / med(nm, "QUORB"))))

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
  "", "### Targets", "", targets, "", "### Time per draw", "", rows, "")
writeLines(md, file.path(outdir, "results-canonical.md"))
cat(md, sep = "\n")
