# One iteration per call from a prepared precision, as an outer Gibbs
# sampler makes it (the mean changes every call), against an iteration
# inside one long chain of the same target: tmvn_step() for every method,
# and for HMC the before and after of tmvn_chain(1, ...) per call (the
# build of QUORB_BASE_LIB, main's, against this one).
#
# Run by bench/run (`bash bench/run prepared`); usage:
#   [QUORB_BASE_LIB=<library>] Rscript bench/bench-prepared.R <output directory>
# writes <output directory>/results-prepared.md.
#
# Targets: a dense AR(1) 0.9 precision at p = 10, 100, 1000 with the box
# x >= 0, which cuts the mode (the mean is near 0); HMC also with the
# constraints x_j - 0.5 x_(j+1) >= 0 (m = p rows of D); and a sparse 32 x 32
# lattice (p = 1024) for Gibbs and HMC. Per call: the median over rounds of
# the mean time of k calls, each with its own mean 0.1 sin(i) (drawn before
# the timing). In a chain: the median over rounds of
# (time(n) - time(n / 10)) / (0.9 n) for tmvn_chain() with the mean 0, so
# that the set-up (the checks and, for iid, the tilting) is left out, as a
# long chain amortises it. The ratio is the target's measure: at most 1.5.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "bench"
quick <- nzchar(Sys.getenv("QUORB_BENCH_QUICK"))
base_lib <- Sys.getenv("QUORB_BASE_LIB")
rounds <- if (quick) 2L else 5L
suppressPackageStartupMessages({
  library(QUORB)
  library(Matrix)
})
now <- bench::hires_time

ar1 <- function(p, r = 0.9) {
  Q <- diag(1 + r^2, p)
  Q[cbind(1:(p - 1), 2:p)] <- Q[cbind(2:p, 1:(p - 1))] <- -r
  Q[1, 1] <- Q[p, p] <- 1
  Q / (1 - r^2)
}
lattice <- function(side, ridge = 0.1) {
  one <- Matrix::bandSparse(side, k = 0:1, diagonals = list(rep(2, side), rep(-1, side - 1)),
                            symmetric = TRUE)
  I <- Matrix::Diagonal(side)
  Q <- Matrix::kronecker(one, I) + Matrix::kronecker(I, one) + ridge * Matrix::Diagonal(side^2)
  methods::as(Q, "CsparseMatrix")
}
order_D <- function(p) {
  D <- diag(p)
  D[cbind(1:(p - 1), 2:p)] <- -0.5
  D
}

med <- function(f) median(vapply(seq_len(rounds), function(r) f(), 0))

# Seconds per call of `step(i)` over k calls (after a few untimed ones).
per_call <- function(step, k) {
  for (i in 1:3) step(i)
  med(function() {
    t0 <- now()
    for (i in seq_len(k)) step(i)
    (now() - t0) / k
  })
}
# Seconds per iteration inside one chain of n iterations, set-up left out.
in_chain <- function(run, n) {
  run(2)
  med(function() {
    t0 <- now(); run(n); t1 <- now(); run(n / 10); t2 <- now()
    ((t1 - t0) - (t2 - t1)) / (0.9 * n)
  })
}

rows <- list()
add <- function(target, method, p, step_s, chain_s, note = "") {
  rows[[length(rows) + 1]] <<- data.frame(target = target, method = method, p = p,
                                          step_us = 1e6 * step_s, chain_us = 1e6 * chain_s,
                                          ratio = step_s / chain_s, note = note)
  cat(sprintf("%-22s %-18s p = %4d: %9.2f us per call, %9.2f us in a chain, %.2fx %s\n", target,
              method, p, 1e6 * step_s, 1e6 * chain_s, step_s / chain_s, note))
}

scale <- function(p) if (quick) 0.2 else 1
calls_for <- function(p, heavy = FALSE) max(20, round(scale(p) * (if (heavy) 50 else c(`10` = 20000, `100` = 4000, `1000` = 300)[[as.character(p)]])))
iters_for <- function(p) max(200, round(scale(p) * c(`10` = 50000, `100` = 10000, `1000` = 1000)[[as.character(p)]]))

hmc_before <- list()
for (p in c(10, 100, 1000)) {
  Q <- ar1(p)
  P <- tmvn_precision(Q)
  lo <- rep(0, p); up <- rep(Inf, p); x0 <- rep(0.5, p)
  means <- lapply(seq_len(20000), function(i) rep(0.1 * sin(i), p))
  k <- calls_for(p)
  n <- iters_for(p)
  target <- "dense AR(1) 0.9, x >= 0"
  for (method in c("gibbs", "hmc", "overrelaxed", "iid")) {
    x <- x0
    step <- function(i) x <<- tmvn_step(P, x, means[[i]], lo, up, method)
    chain <- function(n) tmvn_chain(n, x0, P, 0, lo, up, method = method, progress = FALSE)
    if (method == "iid") {
      ok <- tryCatch({ chain(2); TRUE }, error = function(e) conditionMessage(e))
      if (!isTRUE(ok)) {
        add(target, method, p, NA, NA, paste("refused:", sub("\\(.*", "", ok)))
        next
      }
      add(target, method, p, per_call(step, calls_for(p, TRUE)),
          in_chain(chain, if (p >= 100) 2000 else 20000))
      next
    }
    add(target, method, p, per_call(step, k), in_chain(chain, n))
  }
  # HMC with D: m = p rows.
  D <- order_D(p)
  dl <- rep(0, p); du <- rep(Inf, p)
  x <- x0
  add("dense AR(1) 0.9, ordered D", "hmc, D", p,
      per_call(function(i) x <<- tmvn_step(P, x, means[[i]], dl, du, "hmc", D), k),
      in_chain(function(n) tmvn_chain(n, x0, P, 0, dl, du, method = "hmc", D = D,
                                      progress = FALSE), n))
  # HMC before and after: tmvn_chain(1, ...) per call with the plain matrix
  # (main's path, unchanged here) and with the prepared precision.
  kc <- max(20, round(k / 10))
  x <- x0
  plain <- per_call(function(i) x <<- tmvn_chain(1, x, Q, means[[i]], lo, up, method = "hmc",
                                                 progress = FALSE)[1, ], kc)
  x <- x0
  prep <- per_call(function(i) x <<- tmvn_chain(1, x, P, means[[i]], lo, up, method = "hmc",
                                                progress = FALSE)[1, ], kc)
  x <- x0
  step <- per_call(function(i) x <<- tmvn_step(P, x, means[[i]], lo, up, "hmc"), k)
  chain <- in_chain(function(n) tmvn_chain(n, x0, Q, 0, lo, up, method = "hmc",
                                           progress = FALSE), n)
  hmc_before[[length(hmc_before) + 1]] <- data.frame(p = p, plain = 1e6 * plain,
                                                     prepared = 1e6 * prep, step = 1e6 * step,
                                                     chain = 1e6 * chain)
}

# The sparse lattice, p = 1024.
Q <- lattice(32)
P <- tmvn_precision(Q)
p <- ncol(Q)
lo <- rep(0, p); up <- rep(Inf, p); x0 <- rep(0.5, p)
means <- lapply(seq_len(2000), function(i) rep(0.1 * sin(i), p))
for (method in c("gibbs", "hmc")) {
  x <- x0
  add("sparse lattice 32 x 32, x >= 0", method, p,
      per_call(function(i) x <<- tmvn_step(P, x, means[[i]], lo, up, method), calls_for(1000)),
      in_chain(function(n) tmvn_chain(n, x0, P, 0, lo, up, method = method, progress = FALSE),
               iters_for(1000)))
}

# Main's tmvn_chain(1, ...) per call, in a child R process on its build.
base <- NULL
if (nzchar(base_lib)) {
  child <- tempfile(fileext = ".R")
  res <- tempfile(fileext = ".rds")
  writeLines(c(
    "a <- commandArgs(trailingOnly = TRUE)",
    ".libPaths(c(a[1], .libPaths()))",
    "suppressPackageStartupMessages(library(QUORB))",
    "rounds <- as.integer(a[3]); quick <- a[4] == 'yes'",
    "ar1 <- function(p, r = 0.9) {",
    "  Q <- diag(1 + r^2, p); Q[cbind(1:(p - 1), 2:p)] <- Q[cbind(2:p, 1:(p - 1))] <- -r",
    "  Q[1, 1] <- Q[p, p] <- 1; Q / (1 - r^2)",
    "}",
    "out <- sapply(c(10, 100, 1000), function(p) {",
    "  Q <- ar1(p); lo <- rep(0, p); up <- rep(Inf, p); x <- rep(0.5, p)",
    "  k <- max(20, round((if (quick) 0.2 else 1) * c(2000, 400, 30)[match(p, c(10, 100, 1000))]))",
    "  means <- lapply(seq_len(k + 3), function(i) rep(0.1 * sin(i), p))",
    "  f <- function(i) x <<- tmvn_chain(1, x, Q, means[[i]], lo, up, method = 'hmc', progress = FALSE)[1, ]",
    "  for (i in 1:3) f(i)",
    "  median(vapply(seq_len(rounds), function(r) { t0 <- bench::hires_time(); for (i in seq_len(k)) f(i); (bench::hires_time() - t0) / k }, 0))",
    "})",
    "saveRDS(1e6 * out, a[2])"), child)
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(child), shQuote(base_lib), shQuote(res), rounds,
                      if (quick) "yes" else "no"))
  if (status == 0 && file.exists(res)) base <- readRDS(res)
}

tab <- do.call(rbind, rows)
before <- do.call(rbind, hmc_before)
if (!is.null(base)) before$main <- base

fmt <- function(x, d = 2) ifelse(is.na(x), "-", formatC(x, format = "f", digits = d))
verdict <- function(r, note) ifelse(nzchar(note), "lost", ifelse(r <= 1.5, "met", "lost"))
fixed <- "the fixed cost of a step (about 3 us: the R call, the call protocol, R's generator state loaded and saved)"
lost_reason <- function(method, p, r) {
  if (is.na(r) || r <= 1.5) return("")
  switch(method,
    iid = "the tilting depends on the mean and the bounds: its O(p^3) set-up is made on every call",
    gibbs = , overrelaxed = paste(fixed, "exceeds half a sweep"),
    hmc = paste(fixed, "and a velocity solved alone (a chain solves 16 at a time) exceed half a trajectory"),
    "hmc, D" = paste("with D, the O(m p) comparison of D with the kept one and D %*% mean on every call,",
                     "a velocity solved alone and, at small p,", fixed))
}
tab$verdict <- verdict(tab$ratio, tab$note)
tab$why <- mapply(function(m, p, r, note) if (nzchar(note)) note else lost_reason(m, p, r),
                  tab$method, tab$p, tab$ratio, tab$note)

lines <- c(
  "# One iteration per call from a prepared precision",
  "",
  paste0("Written by `bench/bench-prepared.R` (`bash bench/run prepared`) on ", format(Sys.Date()),
         ", R ", getRversion(), ", ", rounds, " rounds, medians; one process, side by side."),
  "",
  "Per call: `tmvn_step(P, x, mean_i, lower, upper, method)` with P = `tmvn_precision(Q)` and",
  "a new mean `0.1 sin(i)` each call. In a chain: one iteration inside",
  "`tmvn_chain(n, x0, P, 0, lower, upper, method = )`, its set-up left out",
  "((time(n) - time(n / 10)) / (0.9 n)). Target: per call / in a chain <= 1.5.",
  "",
  "| target | method | p | per call (us) | in a chain (us) | ratio | target | why lost |",
  "|---|---|---:|---:|---:|---:|---|---|",
  sprintf("| %s | %s | %d | %s | %s | %s | %s | %s |", tab$target, tab$method, tab$p,
          fmt(tab$step_us), fmt(tab$chain_us), fmt(tab$ratio), tab$verdict, tab$why),
  "",
  "## HMC: one iteration per call, before and after",
  "",
  "Dense AR(1) 0.9, x >= 0, per call (us, medians): main's `tmvn_chain(1, x, Q, ...)`",
  "(its build in a child process, when QUORB_BASE_LIB is given), this build's",
  "`tmvn_chain(1, x, Q, ...)` (the plain matrix: a factorisation and the covariance on",
  "every call), `tmvn_chain(1, x, P, ...)` with P prepared (the kept factor; the",
  "chain's checks remain), `tmvn_step(P, ...)`, and an iteration inside a long chain.",
  "",
  "| p | main, tmvn_chain(1, Q) | tmvn_chain(1, Q) | tmvn_chain(1, P) | tmvn_step(P) | in a chain | main / tmvn_step |",
  "|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %d | %s | %s | %s | %s | %s | %s |", before$p,
          if (is.null(before$main)) "-" else fmt(before$main), fmt(before$plain),
          fmt(before$prepared), fmt(before$step), fmt(before$chain),
          if (is.null(before$main)) "-" else fmt(before$main / before$step, 1)))
writeLines(lines, file.path(outdir, "results-prepared.md"))
cat(lines, sep = "\n")
