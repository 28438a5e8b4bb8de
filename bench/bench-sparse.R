# Sweeps with a sparse precision: QUORB against tmvtnorm's sparse Gibbs
# sampler, against a compiled floor, and against QUORB's own dense sweep.
#
# Run by bench/run; usage:
#   Rscript bench/bench-sparse.R <floor-sparse shared object> <output directory> [memory log]
# writes <output directory>/results-sparse.md. The memory log is the output
# of /usr/bin/time -v around bench/memory-sparse.R, whose peak it reports.
#
# Every contender runs many sweeps in one call, as a chain does; the cost of
# a sweep is the difference of the times of two run lengths divided by the
# difference of the lengths, so set-up (checks, conversions, building the
# rows) drops out. Each round times every contender of every workload once,
# in an order that rotates from round to round; the figure kept is the
# median over rounds.

args <- commandArgs(trailingOnly = TRUE)
floor_so <- args[1]
outdir <- if (length(args) >= 2) args[2] else "bench"
memlog <- if (length(args) >= 3) args[3] else ""
quick <- nzchar(Sys.getenv("QUORB_BENCH_QUICK"))

suppressPackageStartupMessages({
  library(QUORB)
  library(Matrix)
  library(tmvtnorm)
})
floor_dll <- dyn.load(floor_so)
f_sweeps <- getNativeSymbolInfo("floor_sparse_sweeps", floor_dll)
now <- bench::hires_time
rounds <- if (quick) 3L else 5L
started <- now()

# The 4-neighbour lattice precision of a side x side grid: degree + 0.1 on
# the diagonal, -1 between neighbours, from index vectors.
lattice <- function(side, kappa = 0.1) {
  id <- matrix(seq_len(side * side), side, side)
  e <- rbind(cbind(c(id[-side, ]), c(id[-1, ])), cbind(c(id[, -side]), c(id[, -1])))
  p <- side * side
  deg <- tabulate(c(e), p)
  sparseMatrix(i = c(e[, 1], e[, 2], seq_len(p)), j = c(e[, 2], e[, 1], seq_len(p)),
               x = c(rep(-1, 2 * nrow(e)), deg + kappa), dims = c(p, p))
}

workload <- function(side) {
  Q <- lattice(side)
  p <- side * side
  list(side = side, p = p, Q = Q, nnz = length(Q@x), mean = numeric(p),
       lower = rep(c(0, -Inf), length.out = p), upper = rep(c(Inf, 0), length.out = p),
       x0 = rep(c(0.5, -0.5), length.out = p), dg = diag(Q))
}

# A contender: a function of the number of sweeps; `lengths` are the two run
# lengths whose difference gives the cost of a sweep.
ct <- function(f, lengths) list(f = f, lengths = lengths, times = numeric(0))

quorb_chain <- function(w, P = w$Q, box = TRUE, draw = "fast") {
  force(w)
  force(P)
  lower <- if (box) w$lower else rep(-Inf, w$p)
  upper <- if (box) w$upper else rep(Inf, w$p)
  function(k) tmvn_chain(method = "gibbs", k, w$x0, P, w$mean, lower, upper, progress = FALSE, draw = draw)
}
peer <- function(w) {
  force(w)
  function(k) rtmvnorm.sparseMatrix(k, mean = w$mean, H = w$Q, lower = w$lower,
                                    upper = w$upper, start.value = w$x0)
}
floor_run <- function(w) {
  mult <- 1 / w$dg
  sd <- 1 / sqrt(w$dg)
  function(k) .Call(f_sweeps, w$Q@p, w$Q@i, w$Q@x, w$x0, w$mean, mult, sd, as.integer(k))
}
# One sweep per call of rcpptno(), the way a sampler with other blocks uses
# it: each call converts and builds the rows again.
quorb_per_call <- function(w) {
  mult <- 1 / w$dg
  sd <- 1 / sqrt(w$dg)
  function(k) {
    x <- w$x0
    for (s in seq_len(k)) x <- rcpptno(w$Q, x, w$mean, mult, sd, w$lower, w$upper)
    x
  }
}

# The same through a precision prepared once with tmvn_precision(), as an
# outer sampler holding one precision would call it.
quorb_prepared <- function(w) {
  prep <- tmvn_precision(w$Q)
  function(k) {
    x <- w$x0
    for (s in seq_len(k)) x <- rcpptno(prep, x, w$mean, lower = w$lower, upper = w$upper)
    x
  }
}

sc <- function(a, b) if (quick) pmax(1, ceiling(c(a, b) / 4)) else c(a, b)
cases <- list()
w <- workload(50)
cases[["p = 2500"]] <- list(w = w, contenders = list(
  QUORB = ct(quorb_chain(w), sc(40, 440)),
  QUORB_kernel = ct(quorb_chain(w, draw = "kernel"), sc(40, 440)),
  QUORB_dense = ct(quorb_chain(w, as.matrix(w$Q)), sc(10, 110)),
  QUORB_per_call = ct(quorb_per_call(w), sc(20, 220)),
  QUORB_prepared = ct(quorb_prepared(w), sc(20, 220)),
  tmvtnorm = ct(peer(w), sc(40, 440)),
  floor = ct(floor_run(w), sc(40, 440))))
w <- workload(100)
cases[["p = 10000"]] <- list(w = w, contenders = list(
  QUORB = ct(quorb_chain(w), sc(20, 220)),
  QUORB_kernel = ct(quorb_chain(w, draw = "kernel"), sc(20, 220)),
  QUORB_per_call = ct(quorb_per_call(w), sc(10, 60)),
  QUORB_unbounded = ct(quorb_chain(w, box = FALSE), sc(20, 220)),
  tmvtnorm = ct(peer(w), sc(20, 220)),
  floor = ct(floor_run(w), sc(20, 220))))
w <- workload(300)
cases[["p = 90000"]] <- list(w = w, contenders = list(
  QUORB = ct(quorb_chain(w), sc(5, 45)),
  QUORB_kernel = ct(quorb_chain(w, draw = "kernel"), sc(5, 45)),
  tmvtnorm = ct(peer(w), sc(5, 45)),
  floor = ct(floor_run(w), sc(5, 45))))
w <- workload(1000)
cases[["p = 1000000"]] <- list(w = w, contenders = list(
  QUORB = ct(quorb_chain(w), sc(2, 12)),
  QUORB_unbounded = ct(quorb_chain(w, box = FALSE), sc(2, 12)),
  tmvtnorm = ct(peer(w), sc(2, 8)),
  floor = ct(floor_run(w), sc(2, 12))))
rm(w)

time_of <- function(f, k) {
  t0 <- now()
  f(k)
  now() - t0
}

for (r in seq_len(rounds)) {
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    order <- names(cs$contenders)
    order <- order[(seq_along(order) + r - 2) %% length(order) + 1]
    for (cn in order) {
      c <- cs$contenders[[cn]]
      set.seed(r)
      t1 <- time_of(c$f, c$lengths[1])
      set.seed(r)
      t2 <- time_of(c$f, c$lengths[2])
      cases[[nm]]$contenders[[cn]]$times <- c(c$times, (t2 - t1) / diff(c$lengths))
    }
  }
  invisible(gc())
}
elapsed <- as.numeric(now() - started)

med <- function(nm, cn) median(cases[[nm]]$contenders[[cn]]$times)
fmt_t <- function(s) {
  ifelse(is.na(s), "-", ifelse(s >= 1e-3, sprintf("%.3g ms", s * 1e3), sprintf("%.3g µs", s * 1e6)))
}
fmt_r <- function(x) ifelse(x >= 10, sprintf("%.0f", x), ifelse(x >= 1, sprintf("%.2f", x), sprintf("%.2f", x)))

# The sweep QUORB times is the sweep the dense kernel makes: check it here.
same <- local({
  w <- cases[["p = 2500"]]$w
  a <- { set.seed(3); x <- tmvn_chain(method = "gibbs", 5, w$x0, w$Q, w$mean, w$lower, w$upper, progress = FALSE); list(x, .Random.seed) }
  b <- { set.seed(3); x <- tmvn_chain(method = "gibbs", 5, w$x0, as.matrix(w$Q), w$mean, w$lower, w$upper, progress = FALSE); list(x, .Random.seed) }
  identical(a, b)
})

peak <- NA_real_
base <- NA_real_
if (nzchar(memlog) && file.exists(memlog)) {
  l <- readLines(memlog)
  kb <- as.numeric(sub(".*:\\s*", "", grep("Maximum resident set size", l, value = TRUE)))
  if (length(kb) >= 1) peak <- kb[1] / 1024
  if (length(kb) >= 2) base <- kb[2] / 1024
  # The script's own figure covers the part before it reset the peak.
  own <- grep("^process peak: ", l, value = TRUE)
  if (length(own)) peak <- max(peak, as.numeric(gsub("[^0-9.]", "", own[1])), na.rm = TRUE)
  mem_line <- grep("^p = ", l, value = TRUE)
} else mem_line <- character(0)

# --- effective samples per second on strongly coupled lattices -------------

# The applied user's run, timed whole (set-up included): one chain from the
# same start, 200 sweeps of burn-in, the smallest bulk ESS
# (posterior::ess_bulk) over 400 evenly spaced sites per second; the tail
# ESS beside it. Targets: the ridge kappa = 0.01 and 0.1 on the diagonal,
# the positive orthant and the box [-2, 2] around the field's mean (0).
ess_lattice <- function(side, kappa) lattice(side, kappa)
ess_cases <- expand.grid(side = c(50, 100, 300), kappa = c(0.01, 0.1), box = c("orthant", "box"),
                         stringsAsFactors = FALSE)
ess_cases <- ess_cases[!(ess_cases$side == 300 & ess_cases$box == "box"), ]
if (quick) ess_cases <- ess_cases[ess_cases$side == 50, ]
ess_rows <- list()
for (k in seq_len(nrow(ess_cases))) {
  cs <- ess_cases[k, ]
  Q <- ess_lattice(cs$side, cs$kappa)
  p <- cs$side^2
  lo <- rep(if (cs$box == "orthant") 0 else -2, p)
  up <- rep(if (cs$box == "orthant") Inf else 2, p)
  x0 <- rep(if (cs$box == "orthant") 0.5 else 0, p)
  sites <- unique(round(seq(1, p, length.out = 400)))
  # Kept points: 3000 (thin 1) up to p = 10^4; at p = 9 x 10^4, 1000 kept of
  # 4000 sweeps, so that the result fits in memory.
  n <- if (quick) 500 else if (p > 1e4) 1000 else 3000
  thin <- if (p > 1e4 && !quick) 4 else 1
  runs <- list(
    gibbs = function() tmvn_chain(method = "gibbs", n, x0, Q, 0, lo, up, burn = 200, thin = thin, progress = FALSE),
    overrelaxed = function() tmvn_chain(n, x0, Q, 0, lo, up, burn = 200, thin = thin,
                                        progress = FALSE, method = "overrelaxed"),
    tmvtnorm = function() as.matrix(rtmvnorm.sparseMatrix(n, mean = numeric(p), H = Q, lower = lo,
                                                          upper = up, start.value = x0,
                                                          burn.in.samples = 200, thinning = thin)))
  # Exact HMC where a run fits in this benchmark's time (p = 2500).
  if (p <= 2500) runs$hmc <- function() tmvn_chain(n, x0, Q, 0, lo, up, burn = 200, thin = thin,
                                                  progress = FALSE, method = "hmc")
  for (nm in names(runs)) {
    set.seed(k)
    t0 <- now()
    x <- runs[[nm]]()
    t <- as.numeric(now() - t0)
    eb <- min(apply(x[, sites], 2, posterior::ess_bulk))
    et <- min(apply(x[, sites], 2, posterior::ess_tail))
    ess_rows[[length(ess_rows) + 1]] <- data.frame(p = p, kappa = cs$kappa, box = cs$box,
      contender = nm, kept = n, thin = thin, time = t, bulk = eb, tail = et, bulk_s = eb / t,
      tail_s = et / t)
    rm(x)
    invisible(gc())
  }
}
ess_tab <- do.call(rbind, ess_rows)
ess_of <- function(p_, kappa_, box_, who) {
  v <- ess_tab$bulk_s[ess_tab$p == p_ & ess_tab$kappa == kappa_ & ess_tab$box == box_ &
                      ess_tab$contender == who]
  if (length(v)) v[1] else NA_real_
}
ess_best <- function(p_, kappa_, box_) {
  r <- ess_tab[ess_tab$p == p_ & ess_tab$kappa == kappa_ & ess_tab$box == box_ &
               ess_tab$contender != "tmvtnorm", ]
  if (!nrow(r)) return(list(bulk_s = NA_real_, contender = "-"))
  r[which.max(r$bulk_s), ]
}

r <- function(nm, a, b) med(nm, a) / med(nm, b)
tg <- function(what, value, goal, ok) {
  sprintf("| %s | %s | %s | %s |", what, if (is.na(value)) "-" else fmt_r(value), goal,
          if (is.na(ok)) "-" else if (ok) "yes" else "**no**")
}
targets <- c(
  "| target | measured | goal | met |", "|---|---|---|---|",
  unlist(lapply(c("p = 10000", "p = 90000"), function(nm) {
    v <- r(nm, "QUORB", "tmvtnorm")
    k <- r(nm, "QUORB_kernel", "tmvtnorm")
    c(tg(sprintf("QUORB / tmvtnorm `rtmvnorm.sparseMatrix()`, per sweep, %s", nm), v, "<= 0.6", v <= 0.6),
      tg(sprintf("QUORB, draw = \"kernel\" / tmvtnorm, per sweep, %s (the earlier method, for comparison)", nm),
         k, "-", NA))
  })),
  vapply(c("p = 10000", "p = 90000", "p = 1000000"), function(nm) {
    v <- r(nm, "QUORB", "floor")
    tg(sprintf("QUORB / compiled floor, per sweep, %s", nm), v, "<= 1.3", v <= 1.3)
  }, ""),
  {
    v <- r("p = 2500", "QUORB_prepared", "QUORB_kernel")
    tg("one `rcpptno()` call per sweep through `tmvn_precision()` / a sweep inside `tmvn_chain(draw = \"kernel\")` (the same draws), p = 2500", v, "<= 1.1", v <= 1.1)
  },
  {
    v <- r("p = 2500", "QUORB", "QUORB_dense")
    tg("QUORB sparse / QUORB dense, per sweep, p = 2500", v, "<= 0.1", v <= 0.1)
  },
  unlist(lapply(seq_len(nrow(ess_cases)), function(k) {
    cs <- ess_cases[k, ]
    p <- cs$side^2
    b <- ess_best(p, cs$kappa, cs$box)
    v <- b$bulk_s / ess_of(p, cs$kappa, cs$box, "tmvtnorm")
    tg(sprintf("ESS per second, lattice p = %d, kappa = %g, %s: best QUORB method (%s) / tmvtnorm's sparse Gibbs",
               p, cs$kappa, cs$box, b$contender), v, ">= 10", v >= 10)
  })),
  {
    b <- ess_best(1e4, 0.01, "orthant")
    today <- ess_of(1e4, 0.01, "orthant", "gibbs")
    v <- b$bulk_s / today
    tg(sprintf("ESS per second, lattice p = 10000, kappa = 0.01, orthant: best QUORB method (%s) / today's best (Gibbs)",
               b$contender), v, ">= 10", v >= 10)
  },
  tg(sprintf("peak resident memory of a process that builds the 1000 x 1000 lattice and runs `tmvn_chain()` of 5 sweeps, p = 1e6 (MB; R with the packages loaded alone: %s MB)",
             if (is.na(base)) "-" else sprintf("%.0f", base)),
     peak, "< 1024", if (is.na(peak)) NA else peak < 1024)
)

rows <- c("| lattice | p | stored entries | contender | per sweep | ns per coordinate | ratio to QUORB |",
          "|---|---|---|---|---|---|---|")
for (nm in names(cases)) {
  w <- cases[[nm]]$w
  for (cn in names(cases[[nm]]$contenders)) {
    t <- med(nm, cn)
    rows <- c(rows, sprintf("| %d x %d | %d | %d | %s | %s | %.0f | %s |", w$side, w$side, w$p, w$nnz,
                            cn, fmt_t(t), t / w$p * 1e9, fmt_r(t / med(nm, "QUORB"))))
  }
}

source("bench/machine.R")
cpu <- cpu_name()
md <- c(
  "## Sparse precision (bench/bench-sparse.R)", "",
  "Generated by `bash bench/run`; do not edit by hand.", "",
  sprintf("- Machine: %s, %s cores shared with other work; one thread per contender. %s; Matrix %s, tmvtnorm %s.",
          cpu, tryCatch(system("nproc", intern = TRUE), error = function(e) "?"), R.version.string,
          packageVersion("Matrix"), packageVersion("tmvtnorm")),
  sprintf("- Medians over %d rounds, contenders interleaved within each round; total %.0f s.", rounds, elapsed),
  "- Workload of the sweeps: the 2-D lattice precision (4 neighbours, diagonal = degree + 0.1, off-diagonal -1) as a dgCMatrix, mean 0, bounds alternating (0, Inf) and (-Inf, 0) coordinate by coordinate.",
  "- Per sweep: the difference of the times of two run lengths over the difference of the lengths, so set-up drops out. QUORB: `tmvn_chain()` (compiled chain, `draw = \"fast\"`, the default); QUORB_kernel: the same with `draw = \"kernel\"`; tmvtnorm: `rtmvnorm.sparseMatrix(n, H = Q, ...)`; floor: `bench/floor-sparse.c`, one pass over the stored entries of each column and one `norm_rand()` per coordinate, no truncation; QUORB_dense: `tmvn_chain()` on `as.matrix(Q)`; QUORB_per_call: one `rcpptno()` call per sweep, which converts and builds the rows in every call; QUORB_prepared: one `rcpptno()` call per sweep on `tmvn_precision(Q)`, made once, with the default scalings; QUORB_unbounded: `tmvn_chain()` with every bound infinite, so that each coordinate takes one normal draw, as in the floor: the gap between it and QUORB is the truncated sampler's extra draws and tests.",
  sprintf("- At p = 2500 the sparse and the dense chain give identical draws and random-number state: %s.", if (same) "yes" else "**no**"),
  if (length(mem_line)) sprintf("- Memory run (`/usr/bin/time -v Rscript bench/memory-sparse.R`): %s.", mem_line),
  "", "### Targets", "", targets, "", "### Time per sweep", "", rows, "",
  "### Effective samples per second, strongly coupled lattices", "",
  "The lattice with ridge kappa on the diagonal, mean 0; the positive orthant, or the box [-2, 2]. One chain per contender from the same start (0.5 in the orthant, 0 in the box) after 200 sweeps of burn-in, timed whole (set-up included); the smallest `posterior::ess_bulk` and `ess_tail` over 400 evenly spaced sites; one seed per row (the chains are long: the figures move by some 10% between seeds). gibbs: `tmvn_chain()`; overrelaxed: `tmvn_chain(method = \"overrelaxed\")`; hmc: `tmvn_chain(method = \"hmc\")`; tmvtnorm: `rtmvnorm.sparseMatrix()`.", "",
  "| p | kappa | bounds | contender | kept (thin) | time | min bulk ESS | min tail ESS | bulk ESS / s | tail ESS / s | bulk ESS / s, ratio to tmvtnorm |",
  "|---|---|---|---|---|---|---|---|---|---|---|",
  vapply(seq_len(nrow(ess_tab)), function(i) with(ess_tab[i, ], sprintf(
    "| %d | %g | %s | %s | %d (%d) | %s | %.0f | %.0f | %.0f | %.0f | %s |", p, kappa, box, contender,
    kept, thin, fmt_t(time), bulk, tail, bulk_s, tail_s,
    fmt_r(bulk_s / ess_of(p, kappa, box, "tmvtnorm")))), ""), "")
writeLines(md, file.path(outdir, "results-sparse.md"))
cat(md, sep = "\n")
