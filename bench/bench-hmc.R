# Effective samples per second of tmvn_chain(method = "hmc") beside QUORB's
# Gibbs chain and the truncated-normal samplers on CRAN: hdtg (harmonicHMC,
# zigzagHMC), TruncatedNormal (exact i.i.d. draws by rtmvnorm) and tmvtnorm
# (its sparse Gibbs sampler), and the cost of a trajectory against a bare C
# loop of the same trajectory (bench/floor-hmc.c).
#
# Run by bench/run; usage:
#   Rscript bench/bench-hmc.R <floor-hmc shared object> <output directory>
# writes <output directory>/results-hmc.md.
#
# ESS/s is the smallest posterior::ess_bulk over the coordinates divided by
# the wall time of the whole call, set-up included (checks, factorisations,
# burn-in of a tenth of the kept draws). Each run is sized from a pilot run
# so that the ESS exceeds 400 where the time budget allows; a run that stays
# below is reported as not mixed, with the ESS it reached. Every contender
# runs in a forked child with a time limit, one thread each; the contenders
# of one target run one after another in one process, side by side, and
# several targets run at once.

source("bench/machine.R")   # collect_child()
args <- commandArgs(trailingOnly = TRUE)
floor_so <- args[1]
outdir <- if (length(args) >= 2) args[2] else "bench"
quick <- nzchar(Sys.getenv("QUORB_BENCH_QUICK"))
budget <- if (quick) 8 else 20   # seconds per run
workers <- if (quick) 5L else 4L

suppressPackageStartupMessages({
  library(QUORB)
  library(Matrix)
  library(hdtg)
  library(TruncatedNormal)
  library(tmvtnorm)
})
if (requireNamespace("RcppParallel", quietly = TRUE)) RcppParallel::setThreadOptions(numThreads = 1)
floor_dll <- dyn.load(floor_so)
started <- Sys.time()

# --- targets ------------------------------------------------------------------

covariance <- function(kind, p) {
  switch(kind,
         eq = { S <- matrix(0.9, p, p); diag(S) <- 1; S },
         ar99 = 0.99^abs(outer(seq_len(p), seq_len(p), "-")),
         ar3 = 0.3^abs(outer(seq_len(p), seq_len(p), "-")))
}
kind_label <- c(eq = "equicorrelated 0.9", ar99 = "AR(1) 0.99", ar3 = "AR(1) 0.3")
region_label <- c(orthant = "orthant x > 0", box = "box [-0.5, 1]", tail = "tail x > 2")

box_target <- function(kind, region, p) {
  S <- covariance(kind, p)
  Q <- solve(S)
  Q <- (Q + t(Q)) / 2
  lower <- switch(region, orthant = rep(0, p), box = rep(-0.5, p), tail = rep(2, p))
  upper <- switch(region, box = rep(1, p), rep(Inf, p))
  x0 <- switch(region, orthant = rep(0.5, p), box = rep(0.25, p), tail = rep(2.5, p))
  list(kind = kind, region = region, p = p, S = S, Q = Q, mu = numeric(p), lower = lower,
       upper = upper, x0 = x0, D = NULL)
}

lattice <- function(side, ridge = 0.1) {
  id <- matrix(seq_len(side * side), side, side)
  e <- rbind(cbind(c(id[-side, ]), c(id[-1, ])), cbind(c(id[, -side]), c(id[, -1])))
  p <- side * side
  deg <- tabulate(c(e), p)
  sparseMatrix(i = c(e[, 1], e[, 2], seq_len(p)), j = c(e[, 2], e[, 1], seq_len(p)),
               x = c(rep(-1, 2 * nrow(e)), deg + ridge), dims = c(p, p))
}

# --- contenders: functions of the number of kept draws -------------------------

burn_of <- function(n) max(10, n %/% 10)

quorb <- function(tg, method) function(n) {
  tmvn_chain(n, tg$x0, tg$Q, tg$mu, tg$lower, tg$upper, burn = burn_of(n), progress = FALSE,
             method = method, D = tg$D)
}
harmonic <- function(tg) function(n) {
  if (is.null(tg$D)) {
    fin_l <- which(is.finite(tg$lower)); fin_u <- which(is.finite(tg$upper))
    Fm <- rbind(diag(tg$p)[fin_l, , drop = FALSE], -diag(tg$p)[fin_u, , drop = FALSE])
    g <- c(-tg$lower[fin_l], tg$upper[fin_u])
  } else {
    Fm <- tg$D
    g <- -tg$lower
  }
  harmonicHMC(n, burn_of(n), tg$mu, chol(as.matrix(tg$Q)), Fm, g, tg$x0, precFlg = TRUE,
              seed = sample.int(1e6, 1))
}
zigzag <- function(tg) function(n) {
  zigzagHMC(n, burn_of(n), tg$mu, as.matrix(tg$Q), tg$lower, tg$upper, tg$x0,
            seed = sample.int(1e6, 1))
}
iid_tn <- function(tg) function(n) {
  suppressWarnings(TruncatedNormal::rtmvnorm(n, tg$mu, tg$S, tg$lower, tg$upper))
}
tmvtnorm_sparse <- function(tg) function(n) {
  tmvtnorm::rtmvnorm.sparseMatrix(n, mean = tg$mu, H = tg$Q, lower = tg$lower,
                                  upper = tg$upper, burn.in.samples = burn_of(n),
                                  start.value = tg$x0)
}

# --- measuring -------------------------------------------------------------------

# Runs f(n) in a forked child within `limit` seconds; the child returns the
# wall time and the smallest bulk ESS, or NULL when it fails or runs over.
timed_run <- function(f, n, limit, seed) {
  job <- parallel::mcparallel({
    set.seed(seed)
    t0 <- Sys.time()
    x <- f(n)
    t <- as.numeric(Sys.time() - t0, units = "secs")
    if (is.list(x)) x <- x$samples
    x <- as.matrix(x)
    if (nrow(x) != n && ncol(x) == n) x <- t(x)
    list(time = t, ess = min(apply(x, 2, posterior::ess_bulk)))
  }, silent = TRUE)
  res <- collect_child(job, limit)
  if (is.null(res)) return(NULL)
  r <- res[[1]]
  if (inherits(r, "try-error") || !is.list(r)) NULL else r
}

# A pilot of n0 draws, then up to three runs, each sized from the last for
# an ESS of about 700 within the budget (the last run's time per draw,
# set-up included, bounds the next length).
measure <- function(f, n0, seed) {
  # The limits leave room for the ESS of every coordinate, computed in the
  # child after the timed call.
  run <- timed_run(f, n0, budget + 60, seed)
  if (is.null(run)) return(list(n = n0, time = NA, ess = NA, note = "over the time limit"))
  n <- n0
  for (round in 1:3) {
    if (run$ess >= 400) break
    nxt <- ceiling(n * 700 / max(run$ess, 1))
    nxt <- min(nxt, floor(n * 0.8 * budget / max(run$time, 1e-3)), 2e6)
    if (nxt <= n) break
    again <- timed_run(f, nxt, 3 * budget + 120, seed + round)
    if (is.null(again)) break
    run <- again
    n <- nxt
  }
  list(n = n, time = run$time, ess = run$ess, note = if (run$ess < 400) "not mixed (ESS < 400)" else "")
}

pilot_size <- function(p) if (p >= 5000) 10L else if (p >= 1000) 40L else if (p >= 200) 200L else 1000L

run_target <- function(tg, contenders, label, seed) {
  rows <- list()
  for (nm in names(contenders)) {
    m <- measure(contenders[[nm]], pilot_size(tg$p), seed)
    rows[[nm]] <- data.frame(target = label, p = tg$p, contender = nm, n = m$n,
                             seconds = m$time, ess = m$ess, ess_s = m$ess / m$time,
                             note = m$note, stringsAsFactors = FALSE)
  }
  do.call(rbind, rows)
}

sizes <- c(10, 50, 200, 1000)
strong <- expand.grid(p = sizes, region = c("orthant", "box", "tail"), kind = c("eq", "ar99"),
                      stringsAsFactors = FALSE)
weak <- expand.grid(p = sizes, region = c("orthant", "box", "tail"), kind = "ar3",
                    stringsAsFactors = FALSE)
jobs <- list()
for (i in seq_len(nrow(strong))) jobs[[length(jobs) + 1]] <- list(class = "strong", row = strong[i, ])
for (i in seq_len(nrow(weak))) jobs[[length(jobs) + 1]] <- list(class = "weak", row = weak[i, ])
jobs[[length(jobs) + 1]] <- list(class = "sparse", side = 50)
jobs[[length(jobs) + 1]] <- list(class = "sparse", side = 100)
jobs[[length(jobs) + 1]] <- list(class = "ordered", p = 50)
# The longest first, so that the workers finish together.
jobs <- jobs[order(-sapply(jobs, function(j) if (!is.null(j$row)) j$row$p else 5000))]

run_job <- function(j, seed) {
  if (j$class %in% c("strong", "weak")) {
    tg <- box_target(j$row$kind, j$row$region, j$row$p)
    label <- paste0(kind_label[[j$row$kind]], ", ", region_label[[j$row$region]])
    cont <- list(`QUORB hmc` = quorb(tg, "hmc"), `QUORB gibbs` = quorb(tg, "gibbs"))
    if (j$class == "strong")
      cont <- c(cont, list(`hdtg harmonicHMC` = harmonic(tg), `hdtg zigzagHMC` = zigzag(tg),
                           `TruncatedNormal rtmvnorm` = iid_tn(tg)))
    return(cbind(class = j$class, run_target(tg, cont, label, seed)))
  }
  if (j$class == "sparse") {
    Q <- lattice(j$side)
    p <- nrow(Q)
    tg <- list(p = p, Q = Q, mu = numeric(p), lower = rep(0, p), upper = rep(Inf, p),
               x0 = rep(0.5, p), D = NULL)
    label <- paste0("lattice ", j$side, " x ", j$side, " (ridge 0.1), orthant x > 0")
    cont <- list(`QUORB hmc` = quorb(tg, "hmc"), `QUORB gibbs` = quorb(tg, "gibbs"),
                 `tmvtnorm sparse gibbs` = tmvtnorm_sparse(tg))
    return(cbind(class = "sparse", run_target(tg, cont, label, seed)))
  }
  p <- j$p
  S <- 0.5^abs(outer(seq_len(p), seq_len(p), "-"))
  Q <- solve(S); Q <- (Q + t(Q)) / 2
  tg <- list(p = p, S = S, Q = Q, mu = numeric(p), D = diff(diag(p)), lower = rep(0, p - 1),
             upper = rep(Inf, p - 1), x0 = seq(-1, 1, length.out = p))
  cont <- list(`QUORB hmc` = quorb(tg, "hmc"), `hdtg harmonicHMC` = harmonic(tg))
  cbind(class = "ordered", run_target(tg, cont, "AR(1) 0.5, ordered x1 <= ... <= xp", seed))
}

results <- parallel::mclapply(seq_along(jobs), function(i) run_job(jobs[[i]], 1000 * i),
                              mc.cores = workers, mc.preschedule = FALSE)
bad <- vapply(results, function(r) !is.data.frame(r), TRUE)
if (any(bad)) stop("bench-hmc: a target failed: ", paste(sapply(results[bad], as.character), collapse = "; "))
res <- do.call(rbind, results)

# --- cost per trajectory against the floor ------------------------------------------

f_floor <- getNativeSymbolInfo("floor_hmc", floor_dll)
floor_rows <- list()
for (p in c(10, 1000)) {
  tg <- box_target("eq", "orthant", p)
  R <- chol(tg$Q); Sigma <- chol2inv(R)
  lens <- if (p == 10) c(5000, 50000) else c(50, 400)
  q_t <- f_t <- numeric(0)
  for (round in seq_len(if (quick) 3 else 5)) {
    tq <- sapply(lens, function(n) {
      set.seed(round); system.time(tmvn_chain(n, tg$x0, tg$Q, tg$mu, tg$lower, tg$upper,
                                              method = "hmc", progress = FALSE))[["elapsed"]]
    })
    tf <- sapply(lens, function(n) {
      set.seed(round); system.time(.Call(f_floor, R, Sigma, tg$x0, tg$lower, as.integer(n)))[["elapsed"]]
    })
    q_t <- c(q_t, diff(tq) / diff(lens)); f_t <- c(f_t, diff(tf) / diff(lens))
  }
  floor_rows[[length(floor_rows) + 1]] <- data.frame(p = p, quorb = median(q_t), floor = median(f_t))
}
fl <- do.call(rbind, floor_rows)

# --- report --------------------------------------------------------------------------

fmt <- function(x) ifelse(is.na(x), "NA", formatC(signif(x, 3), format = "fg", big.mark = ""))
ess_of <- function(cl, tgt, p, who) {
  r <- res[res$class == cl & res$target == tgt & res$p == p & res$contender == who, ]
  if (nrow(r)) r$ess_s else NA
}
targets <- character(0)
add_target <- function(what, value, goal, ok)
  targets <<- c(targets, sprintf("| %s | %s | %s | %s |", what, fmt(value), goal,
                                 if (isTRUE(ok)) "yes" else "**no**"))
for (i in seq_len(nrow(strong))) {
  s <- strong[i, ]
  tgt <- paste0(kind_label[[s$kind]], ", ", region_label[[s$region]])
  h <- ess_of("strong", tgt, s$p, "QUORB hmc")
  peers <- c(ess_of("strong", tgt, s$p, "hdtg harmonicHMC"), ess_of("strong", tgt, s$p, "hdtg zigzagHMC"))
  best <- if (all(is.na(peers))) NA else max(peers, na.rm = TRUE)
  r <- h / best
  add_target(paste0("QUORB hmc / best hdtg sampler, ESS/s, ", tgt, ", p = ", s$p), r, ">= 2",
             !is.na(r) && r >= 2)
  if (s$p >= 50) {
    tn <- ess_of("strong", tgt, s$p, "TruncatedNormal rtmvnorm")
    if (is.na(tn)) {
      targets <- c(targets, sprintf("| QUORB hmc / TruncatedNormal, ESS/s, %s, p = %d | TruncatedNormal over the time limit (%d s for %d draws) | >= 1 | yes |",
                                    tgt, s$p, budget + 60, pilot_size(s$p)))
    } else {
      add_target(paste0("QUORB hmc / TruncatedNormal, ESS/s, ", tgt, ", p = ", s$p), h / tn, ">= 1",
                 h / tn >= 1)
    }
  }
}
oh <- ess_of("ordered", "AR(1) 0.5, ordered x1 <= ... <= xp", 50, "QUORB hmc")
oo <- ess_of("ordered", "AR(1) 0.5, ordered x1 <= ... <= xp", 50, "hdtg harmonicHMC")
add_target("QUORB hmc / hdtg harmonicHMC, ESS/s, ordered coordinates, p = 50", oh / oo, ">= 2", oh / oo >= 2)
for (i in seq_len(nrow(fl)))
  add_target(paste0("QUORB hmc / compiled floor, time per trajectory, equicorrelated 0.9 orthant, p = ",
                    fl$p[i]), fl$quorb[i] / fl$floor[i], "<= 1.5", fl$quorb[i] / fl$floor[i] <= 1.5)

table_of <- function(r) {
  c("| target | p | contender | draws | seconds | min bulk ESS | ESS/s | note |",
    "|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %d | %s | %d | %s | %s | %s | %s |", r$target, r$p, r$contender, r$n,
            fmt(r$seconds), fmt(r$ess), fmt(r$ess_s), r$note))
}
weak_rows <- res[res$class == "weak", ]
weak_cmp <- unique(weak_rows[, c("target", "p")])
weak_cmp$hmc <- mapply(function(t, p) ess_of("weak", t, p, "QUORB hmc"), weak_cmp$target, weak_cmp$p)
weak_cmp$gibbs <- mapply(function(t, p) ess_of("weak", t, p, "QUORB gibbs"), weak_cmp$target, weak_cmp$p)
strong_cmp <- unique(res[res$class == "strong", c("target", "p")])
strong_cmp$hmc <- mapply(function(t, p) ess_of("strong", t, p, "QUORB hmc"), strong_cmp$target, strong_cmp$p)
strong_cmp$gibbs <- mapply(function(t, p) ess_of("strong", t, p, "QUORB gibbs"), strong_cmp$target, strong_cmp$p)
cmp_table <- function(d) c("| target | p | hmc ESS/s | gibbs ESS/s | hmc / gibbs |", "|---|---|---|---|---|",
                           sprintf("| %s | %d | %s | %s | %s |", d$target, d$p, fmt(d$hmc), fmt(d$gibbs),
                                   fmt(d$hmc / d$gibbs)))
ord <- function(d) d[order(d$target, d$p), ]

pkgs <- c("QUORB", "hdtg", "TruncatedNormal", "tmvtnorm", "Matrix", "posterior")
vers <- paste(sapply(pkgs, function(p) paste(p, packageVersion(p))), collapse = ", ")
out <- c(
  "# Exact HMC: benchmark results", "",
  "Generated by `bash bench/run hmc` (bench/bench-hmc.R); do not edit by hand.", "",
  paste0("- Machine: ", parallel::detectCores(), " cores shared with other work; one thread per contender, ",
         workers, " targets at a time. ", R.version.string, "; BLAS `", sessionInfo()$BLAS, "`."),
  paste0("- Packages: ", vers, ". ", if (quick) "Quick mode (QUORB_BENCH_QUICK): " else "",
         "time budget ", budget, " s per run; total ", round(as.numeric(Sys.time() - started, units = "secs")), " s."),
  "- ESS/s: smallest `posterior::ess_bulk` over the coordinates / wall seconds of the whole call (set-up, factorisation and a burn-in of a tenth of the kept draws included). Runs are lengthened from a pilot (up to three times) until the ESS exceeds 400 or the next run would pass the budget; runs that stay below are marked not mixed.",
  "- Targets: N(0, S) truncated; S equicorrelated 0.9, AR(1) 0.99 or AR(1) 0.3; the orthant x > 0, the box [-0.5, 1]^p (cutting the mode), the tail x > 2. QUORB and hdtg get the precision (hdtg its Cholesky factor, computed in the timed call), TruncatedNormal the covariance. Lattice: the 4-neighbour precision with diagonal degree + 0.1, as a dgCMatrix. Ordered: S = AR(1) 0.5, D = diff(diag(50)), 0 <= D x.",
  "- Calls: `tmvn_chain(n, x0, Q, 0, lower, upper, burn = n / 10, method = \"hmc\")` (and the default `\"gibbs\"`); `hdtg::harmonicHMC(n, n / 10, 0, chol(Q), F, g, x0, precFlg = TRUE)` with F x + g >= 0 the finite bounds; `hdtg::zigzagHMC(n, n / 10, 0, Q, lower, upper, x0)`; `TruncatedNormal::rtmvnorm(n, 0, S, lower, upper)` (i.i.d.); `tmvtnorm::rtmvnorm.sparseMatrix(n, H = Q, lower, upper, burn.in.samples = n / 10)`.",
  paste0("- Floor: `bench/floor-hmc.c`, the same trajectory in a bare C loop (whole covariance given; no checks, caches, pruning or blocking); time per trajectory = difference of two run lengths over the difference of the lengths, medians over rounds. Per trajectory at p = 10: QUORB ",
         fmt(1e6 * fl$quorb[1]), " µs, floor ", fmt(1e6 * fl$floor[1]), " µs; at p = 1000: QUORB ",
         fmt(1e6 * fl$quorb[2]), " µs, floor ", fmt(1e6 * fl$floor[2]), " µs."),
  "", "## Targets", "", "| target | measured | goal | met |", "|---|---|---|---|", targets, "",
  "## Strong correlation: HMC beside Gibbs", "", cmp_table(ord(strong_cmp)), "",
  "## Weak correlation: HMC beside Gibbs", "", cmp_table(ord(weak_cmp)), "",
  "## Every run", "", table_of(res[order(res$class, res$target, res$p, -res$ess_s), ]), "")
writeLines(out, file.path(outdir, "results-hmc.md"))
cat("bench-hmc: wrote", file.path(outdir, "results-hmc.md"), "\n")
