# Exact independent draws (tmvn_chain(method = "iid")) against
# TruncatedNormal::rtmvnorm(), the same method written largely in R; the
# far-tail rows of issue 27 as effective samples per second beside QUORB's
# chains; and tmvn_prob() against TruncatedNormal::pmvnorm() and
# mvtnorm::pmvnorm() at the same relative error.
#
# Run by bench/run; usage:
#   Rscript bench/bench-iid.R <output directory>
# writes <output directory>/results-iid.md.
#
# One target at a time, its contenders one after another in the same
# process, the whole repeated (rounds); figures are medians over the rounds
# and ratios of medians measured side by side. Every call is timed whole
# (checks, ordering and tilting included), in a forked child with a time
# limit so that a contender that does not finish loses its row instead of
# stopping the run.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "bench"
quick <- nzchar(Sys.getenv("QUORB_BENCH_QUICK"))
rounds <- if (quick) 1L else 3L
limit <- if (quick) 30 else 120   # seconds per call

suppressPackageStartupMessages({
  library(QUORB)
  library(TruncatedNormal)
  library(mvtnorm)
})
started <- Sys.time()
# QUORB_BENCH_REPORT: the measurements of an earlier run (as saved to
# QUORB_BENCH_KEEP), to write the report again without measuring.
saved <- if (nzchar(Sys.getenv("QUORB_BENCH_REPORT"))) readRDS(Sys.getenv("QUORB_BENCH_REPORT"))
source("bench/machine.R")

# --- targets --------------------------------------------------------------------

correlation <- function(kind, p) {
  switch(kind,
         eq9 = , eq99 = , eq999 = {
           r <- c(eq9 = 0.9, eq99 = 0.99, eq999 = 0.999)[[kind]]
           S <- matrix(r, p, p)
           diag(S) <- 1
           S
         },
         ar99 = 0.99^abs(outer(seq_len(p), seq_len(p), "-")),
         random = {
           # A Wishart(p) correlation, the same for every run of a given p.
           old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
           set.seed(1000 + p)
           A <- matrix(rnorm(p * p), p)
           if (!is.null(old)) assign(".Random.seed", old, globalenv())
           cov2cor(crossprod(A) + diag(0.01, p))
         })
}
kind_label <- c(eq9 = "equicorrelated 0.9", eq99 = "equicorrelated 0.99",
                eq999 = "equicorrelated 0.999", ar99 = "AR(1) 0.99", random = "random correlation")
region_label <- c(orthant = "orthant x > 0", tail = "tail x >= 3")

# --- timing ---------------------------------------------------------------------

# f() in a forked child within `limit` seconds: list(time, value = keep(the
# value of the first call), note), time NA when it fails or runs over. keep()
# runs after the timing (the ESS of the draws, say). A call of under 0.05 s
# is repeated until 0.2 s have passed (at least 3 calls) and its median time
# taken: the first call in a fresh child also pays for loading and compiling
# R code.
timed <- function(f, seed, keep = identity) {
  job <- parallel::mcparallel({
    set.seed(seed)
    t0 <- Sys.time()
    v <- f()
    times <- as.numeric(Sys.time() - t0, units = "secs")
    while (times[1] < 0.05 && (sum(times) < 0.2 || length(times) < 3)) {
      t0 <- Sys.time()
      f()
      times <- c(times, as.numeric(Sys.time() - t0, units = "secs"))
    }
    list(time = if (length(times) > 1) median(times[-1]) else times, value = keep(v))
  }, silent = TRUE)
  res <- parallel::mccollect(job, wait = FALSE, timeout = limit)
  if (is.null(res)) {
    tools::pskill(job$pid, tools::SIGKILL)
    parallel::mccollect(job, wait = TRUE)
    return(list(time = NA, value = NULL, note = paste0("over the time limit (", limit, " s)")))
  }
  r <- res[[1]]
  if (inherits(r, "try-error"))
    return(list(time = NA, value = NULL, note = paste0("failed: ", trimws(sub("^Error[^:]*: ", "",
                                                                         as.character(r))))))
  c(r, note = "")
}

med <- function(x) if (all(is.na(x))) NA else median(x, na.rm = TRUE)

# Runs the named contenders (functions of no argument) `rounds` times
# interleaved; `keep(value)` reduces a result to a named list of numbers,
# untimed. Returns one row per contender.
side_by_side <- function(contenders, keep, seed) {
  got <- lapply(contenders, function(f) list())
  for (r in seq_len(rounds))
    for (nm in names(contenders)) got[[nm]][[r]] <- timed(contenders[[nm]], seed + r, keep)
  rows <- lapply(names(contenders), function(nm) {
    runs <- got[[nm]]
    times <- vapply(runs, function(x) x$time, 0)
    ok <- which(!is.na(times))
    kept <- if (length(ok)) runs[[ok[1]]]$value else list()
    note <- if (length(ok) < length(runs)) runs[[which(is.na(times))[1]]]$note else ""
    c(list(contender = nm, seconds = med(times), note = note), kept)
  })
  rows
}

# --- draws per second -------------------------------------------------------------

sizes <- if (quick) c(2, 5, 20) else c(2, 3, 5, 10, 20, 50)
draws_n <- function(p) if (quick) 2e4 else if (p <= 5) 1e5 else if (p <= 10) 5e4 else if (p <= 20) 2e4 else 1e4
grid <- expand.grid(p = sizes, region = names(region_label), kind = names(kind_label),
                    stringsAsFactors = FALSE)
min_ess <- function(x) min(apply(x, 2, posterior::ess_bulk))
if (is.null(saved)) {
  draw_rows <- list()
  for (i in seq_len(nrow(grid))) {
    g <- grid[i, ]
    p <- g$p
    S <- correlation(g$kind, p)
    lo <- rep(if (g$region == "tail") 3 else 0, p)
    n <- draws_n(p)
    cont <- list(
      `QUORB iid` = function() tmvn_chain(n, sigma = S, lower = lo, method = "iid", progress = FALSE),
      `TruncatedNormal rtmvnorm` = function()
        suppressWarnings(TruncatedNormal::rtmvnorm(n, rep(0, p), S, lo, rep(Inf, p))))
    keep <- function(x) {
      a <- attr(x, "quorb")$acceptance
      list(ess = min_ess(as.matrix(x)), acceptance = if (is.null(a)) NA else a)
    }
    rows <- side_by_side(cont, keep, 100 * i)
    for (r in rows)
      draw_rows[[length(draw_rows) + 1]] <- data.frame(
        target = paste0(kind_label[[g$kind]], ", ", region_label[[g$region]]), p = p,
        contender = r$contender, n = n, seconds = r$seconds,
        ess = if (is.null(r$ess)) NA else r$ess,
        acceptance = if (is.null(r$acceptance)) NA else r$acceptance,
        note = r$note, stringsAsFactors = FALSE)
    cat(sprintf("draws: %d / %d\n", i, nrow(grid)))
  }
  draws <- do.call(rbind, draw_rows)
} else draws <- saved$draws
draws$draws_s <- draws$n / draws$seconds
draws$ess_s <- draws$ess / draws$seconds

# --- the far-tail rows of the issue: ESS/s beside QUORB's chains --------------------------

tail_grid <- expand.grid(p = if (quick) c(2, 5) else c(2, 3, 5), kind = c("eq99", "eq999"),
                         stringsAsFactors = FALSE)
chain_n <- if (quick) 5000 else 20000
if (is.null(saved)) {
  tail_rows <- list()
  for (i in seq_len(nrow(tail_grid))) {
    p <- tail_grid$p[i]
    S <- correlation(tail_grid$kind[i], p)
    lo <- rep(3, p)
    Q <- solve(S)
    Q <- (Q + t(Q)) / 2
    chain <- function(method) function()
      tmvn_chain(chain_n, rep(3.5, p), Q, lower = lo, burn = chain_n / 10, method = method,
                 progress = FALSE)
    cont <- list(
      `QUORB iid` = function() tmvn_chain(1e5, sigma = S, lower = lo, method = "iid", progress = FALSE),
      `QUORB hmc` = chain("hmc"), `QUORB gibbs` = chain("gibbs"),
      `TruncatedNormal rtmvnorm` = function()
        suppressWarnings(TruncatedNormal::rtmvnorm(1e5, rep(0, p), S, lo, rep(Inf, p))))
    keep <- function(x) list(ess = min_ess(as.matrix(x)), n = nrow(as.matrix(x)))
    for (r in side_by_side(cont, keep, 5000 + 100 * i))
      tail_rows[[length(tail_rows) + 1]] <- data.frame(
        target = paste0(kind_label[[tail_grid$kind[i]]], ", tail x >= 3"), p = p,
        contender = r$contender, n = if (is.null(r$n)) NA else r$n, seconds = r$seconds,
        ess = if (is.null(r$ess)) NA else r$ess, note = r$note, stringsAsFactors = FALSE)
  }
  tails <- do.call(rbind, tail_rows)
} else tails <- saved$tails
tails$ess_s <- tails$ess / tails$seconds

# --- where the i.i.d. sampler stops paying: ESS/s beside the chains as p grows -------------

reach_grid <- expand.grid(p = if (quick) c(20, 100) else c(20, 50, 100, 200),
                          kind = c("eq9", "ar99"), region = names(region_label),
                          stringsAsFactors = FALSE)
reach_n <- if (quick) 2000 else 10000
if (is.null(saved) || is.null(saved$reach)) {
  reach_rows <- list()
  for (i in seq_len(nrow(reach_grid))) {
    g <- reach_grid[i, ]
    p <- g$p
    S <- correlation(g$kind, p)
    lo <- rep(if (g$region == "tail") 3 else 0, p)
    Q <- solve(S)
    Q <- (Q + t(Q)) / 2
    x0 <- lo + 0.5
    chain <- function(method) function()
      tmvn_chain(reach_n, x0, Q, lower = lo, burn = reach_n / 10, method = method, progress = FALSE)
    cont <- list(
      `QUORB iid` = function() tmvn_chain(reach_n, sigma = S, lower = lo, method = "iid",
                                          progress = FALSE),
      `QUORB hmc` = chain("hmc"), `QUORB gibbs` = chain("gibbs"))
    keep <- function(x) {
      a <- attr(x, "quorb")$acceptance
      list(ess = min_ess(as.matrix(x)), acceptance = if (is.null(a)) NA else a)
    }
    for (r in side_by_side(cont, keep, 7000 + 100 * i))
      reach_rows[[length(reach_rows) + 1]] <- data.frame(
        target = paste0(kind_label[[g$kind]], ", ", region_label[[g$region]]), p = p,
        contender = r$contender, n = reach_n, seconds = r$seconds,
        ess = if (is.null(r$ess)) NA else r$ess,
        acceptance = if (is.null(r$acceptance)) NA else r$acceptance, note = r$note,
        stringsAsFactors = FALSE)
    cat(sprintf("reach: %d / %d\n", i, nrow(reach_grid)))
  }
  reach <- do.call(rbind, reach_rows)
} else reach <- saved$reach
reach$ess_s <- reach$ess / reach$seconds

# --- probabilities --------------------------------------------------------------------

# Exact references for equicorrelated rho >= 0 as integrals over the common
# factor: log P(a <= X_i <= b for all i).
eq_log_prob <- function(p, rho, a, b) {
  s <- sqrt(1 - rho)
  # log(Phi(hb) - Phi(ha)), each from the side of its tail.
  lmass <- function(ha, hb) {
    up <- ha > 0
    la <- ifelse(up, pnorm(ha, lower.tail = FALSE, log.p = TRUE), pnorm(hb, log.p = TRUE))
    lb <- ifelse(up, pnorm(hb, lower.tail = FALSE, log.p = TRUE), pnorm(ha, log.p = TRUE))
    la + log1p(-exp(pmin(lb - la, 0)))
  }
  g <- function(w) dnorm(w, log = TRUE) + p * lmass((a - sqrt(rho) * w) / s, (b - sqrt(rho) * w) / s)
  # g is concave (a log-concave integrand): one maximum, and the mass within
  # 40 of it.
  top <- suppressWarnings(optimize(g, c(-300, 300), maximum = TRUE, tol = 1e-10))
  m <- top$maximum
  # Its width from the curvature at the top: the integrand is negligible
  # beyond 40 widths.
  e <- 1e-4
  width <- min(40, 1 / sqrt(max(-(g(m + e) - 2 * g(m) + g(m - e)) / e^2, 1e-12)))
  h <- function(w) exp(g(w) - top$objective)
  v <- integrate(h, m - 40 * width, m + 40 * width, rel.tol = 1e-11, subdivisions = 2000L)$value
  log(v) + top$objective
}
# The lower bound a of the tail [a, inf)^p whose probability is `target`.
tail_for <- function(p, rho, target)
  uniroot(function(a) eq_log_prob(p, rho, a, Inf) - log(target), c(0, 30), tol = 1e-10)$root

prob_sizes <- if (quick) c(5, 20) else c(5, 20, 50, 100)
prob_targets <- list()
for (p in prob_sizes) {
  prob_targets[[length(prob_targets) + 1]] <- list(label = "equicorrelated 0.5, orthant x > 0",
                                                   p = p, rho = 0.5, a = 0, b = Inf)
  prob_targets[[length(prob_targets) + 1]] <- list(label = "equicorrelated 0.8, box [-1, 1]",
                                                   p = p, rho = 0.8, a = -1, b = 1)
  for (target in c(1e-20, 1e-100))
    prob_targets[[length(prob_targets) + 1]] <- list(
      label = paste0("equicorrelated 0.5, tail of probability ", format(target)), p = p,
      rho = 0.5, a = tail_for(p, 0.5, target), b = Inf)
}
qn <- if (quick) c(1e3, 1e4) else c(500, 1e3, 2e3, 5e3, 1e4, 2e4, 5e4, 1e5)
if (is.null(saved)) {
  prob_rows <- list()
  for (i in seq_along(prob_targets)) {
    tg <- prob_targets[[i]]
    p <- tg$p
    S <- matrix(tg$rho, p, p)
    diag(S) <- 1
    lo <- rep(tg$a, p)
    hi <- rep(tg$b, p)
    ref <- eq_log_prob(p, tg$rho, tg$a, tg$b)
    cont <- list(
      `mvtnorm pmvnorm` = function() {
        v <- mvtnorm::pmvnorm(lo, hi, sigma = S)
        list(log = log(as.numeric(v)), rel = if (v > 0) attr(v, "error") / as.numeric(v) else NA)
      },
      `TruncatedNormal pmvnorm` = function() {
        v <- TruncatedNormal::pmvnorm(rep(0, p), S, lo, hi)
        list(log = log(as.numeric(v)), rel = attr(v, "relerr"))
      },
      `TruncatedNormal pmvnorm qmc` = function() {
        v <- TruncatedNormal::pmvnorm(rep(0, p), S, lo, hi, type = "qmc")
        list(log = log(as.numeric(v)), rel = attr(v, "relerr"))
      })
    for (n in qn) {
      force(n)
      cont[[paste0("QUORB tmvn_prob n = ", format(n, scientific = FALSE))]] <- local({
        nn <- n
        function() {
          v <- tmvn_prob(lo, hi, sigma = S, n = nn)
          list(log = log(v), rel = attr(v, "rel_error"))
        }
      })
    }
    for (r in side_by_side(cont, function(v) v, 9000 + 100 * i))
      prob_rows[[length(prob_rows) + 1]] <- data.frame(
        target = tg$label, p = p, log_ref = ref, contender = r$contender, seconds = r$seconds,
        log_est = if (is.null(r$log)) NA else r$log, rel = if (is.null(r$rel)) NA else r$rel,
        note = r$note, stringsAsFactors = FALSE)
    cat(sprintf("prob: %d / %d\n", i, length(prob_targets)))
  }
  probs <- do.call(rbind, prob_rows)
} else probs <- saved$probs
probs$actual <- exp(probs$log_est - probs$log_ref) - 1
if (nzchar(Sys.getenv("QUORB_BENCH_KEEP")))
  saveRDS(list(draws = draws, tails = tails, reach = reach, probs = probs), Sys.getenv("QUORB_BENCH_KEEP"))

# --- report -----------------------------------------------------------------------------

fmt <- function(x) ifelse(is.na(x), "NA", formatC(signif(x, 3), format = "fg", big.mark = ""))
fmt_e <- function(x) ifelse(is.na(x), "NA", formatC(x, format = "e", digits = 2))
targets <- character(0)
add_target <- function(what, value, goal, ok, shown = fmt(value))
  targets <<- c(targets, sprintf("| %s | %s | %s | %s |", what, shown, goal,
                                 if (isTRUE(ok)) "yes" else "**no**"))

pick <- function(d, t, p, who, col) {
  r <- d[d$target == t & d$p == p & d$contender == who, ]
  if (nrow(r)) r[[col]][1] else NA
}
for (i in seq_len(nrow(grid))) {
  g <- grid[i, ]
  t <- paste0(kind_label[[g$kind]], ", ", region_label[[g$region]])
  q <- pick(draws, t, g$p, "QUORB iid", "draws_s")
  tn <- pick(draws, t, g$p, "TruncatedNormal rtmvnorm", "draws_s")
  what <- paste0("QUORB iid / TruncatedNormal rtmvnorm, draws per second, ", t, ", p = ", g$p)
  if (is.na(tn)) {
    add_target(what, NA, ">= 5 where TruncatedNormal finishes", !is.na(q),
               shown = paste0("TruncatedNormal: ", pick(draws, t, g$p, "TruncatedNormal rtmvnorm", "note")))
  } else add_target(what, q / tn, ">= 5", !is.na(q) && q / tn >= 5)
}
for (i in seq_len(nrow(tail_grid))) {
  t <- paste0(kind_label[[tail_grid$kind[i]]], ", tail x >= 3")
  p <- tail_grid$p[i]
  q <- max(vapply(c("QUORB iid", "QUORB hmc", "QUORB gibbs"), function(w) pick(tails, t, p, w, "ess_s"), 0),
           na.rm = TRUE)
  tn <- pick(tails, t, p, "TruncatedNormal rtmvnorm", "ess_s")
  add_target(paste0("QUORB best (iid) / TruncatedNormal, ESS/s, ", t, ", p = ", p), q / tn, ">= 2",
             q / tn >= 2)
}
# tmvn_prob() at the same relative error as a peer: the smallest n whose
# reported relative error is at most the peer's, against the peer's time.
quorb_rows <- function(t, p) probs[probs$target == t & probs$p == p & startsWith(probs$contender, "QUORB"), ]
match_rows <- list()
for (tg in prob_targets) {
  qr <- quorb_rows(tg$label, tg$p)
  for (peer in c("TruncatedNormal pmvnorm", "mvtnorm pmvnorm")) {
    pr <- probs[probs$target == tg$label & probs$p == tg$p & probs$contender == peer, ]
    goal <- if (peer == "mvtnorm pmvnorm") 1 else 0.2
    if (nrow(pr) != 1) next
    err <- pr$rel
    what <- paste0("tmvn_prob() / ", peer, ", time at the same relative error, ", tg$label,
                   ", p = ", tg$p)
    # A peer that reports no relative error (a value of 0) has no digit to
    # match: what it returned is the row.
    if (is.na(err) || !is.finite(pr$log_est))
      targets <- c(targets, sprintf("| %s | %s returns %s in %s s | <= %s | n/a |", what, peer,
                                    format(exp(pr$log_est)), fmt(pr$seconds), goal))
    # Where the peer reports an error of 100% or more (an absolute error far
    # above the probability), or none it can divide by the value (0), any n
    # is as accurate.
    if (is.na(err) || err >= 1) ok <- qr[which(!is.na(qr$seconds)), ]
    else ok <- qr[which(!is.na(qr$rel) & !is.na(qr$seconds) & qr$rel <= err), ]
    best <- if (nrow(ok)) ok[which.min(ok$seconds), , drop = FALSE] else NULL
    ratio <- if (is.null(best) || is.na(pr$seconds)) NA else best$seconds / pr$seconds
    match_rows[[length(match_rows) + 1]] <- data.frame(
      target = tg$label, p = tg$p, peer = peer, peer_seconds = pr$seconds, peer_rel = err,
      peer_actual = pr$actual, peer_note = pr$note,
      quorb = if (is.null(best)) NA else best$contender,
      quorb_seconds = if (is.null(best)) NA else best$seconds,
      quorb_rel = if (is.null(best)) NA else best$rel,
      quorb_actual = if (is.null(best)) NA else best$actual, ratio = ratio,
      stringsAsFactors = FALSE)
    if (!is.na(err) && is.finite(pr$log_est))
      add_target(what, ratio, paste0("<= ", goal), !is.na(ratio) && ratio <= goal,
                 shown = if (is.na(ratio)) paste0("no QUORB run as accurate (peer: ", fmt_e(err), ")")
                         else fmt(ratio))
  }
}
matched <- do.call(rbind, match_rows)

pkgs <- c("QUORB", "TruncatedNormal", "mvtnorm", "posterior")
vers <- paste(sapply(pkgs, function(p) paste(p, packageVersion(p))), collapse = ", ")
ord <- function(d) d[order(d$target, d$p), ]
dr <- ord(draws)
out <- c(
  "# Exact independent draws and probabilities: benchmark results", "",
  "Generated by `bash bench/run iid` (bench/bench-iid.R); do not edit by hand.", "",
  paste0("- Machine: ", cpu_name(), ", ", parallel::detectCores(), " cores shared with other work; ",
         "one thread (OPENBLAS_NUM_THREADS=", Sys.getenv("OPENBLAS_NUM_THREADS", "unset"), "), one call at a time. ",
         R.version.string, "; BLAS `", sessionInfo()$BLAS, "`."),
  paste0("- Packages: ", vers, ". ", if (quick) "Quick mode (QUORB_BENCH_QUICK). " else "",
         rounds, " rounds, contenders interleaved within each; medians; time limit ", limit,
         " s per call; total ", round(as.numeric(Sys.time() - started, units = "mins")), " min."),
  "- Every call is timed whole: argument checks, the variable ordering and the tilting (QUORB and TruncatedNormal alike) included. Draws per second are draws / wall seconds; ESS/s the smallest `posterior::ess_bulk` over the coordinates / wall seconds.",
  "- Targets: N(0, S) truncated to the orthant x > 0 or the tail x >= 3 in every coordinate; S equicorrelated 0.9, 0.99, 0.999, AR(1) 0.99, or a random correlation (`cov2cor(crossprod(A) + diag(0.01, p))`, A p x p standard normal, seed 1000 + p). QUORB and TruncatedNormal both get the covariance.",
  "", "## Targets", "",
  "| target | measured | goal | met |", "|---|---|---|---|", targets, "",
  "## Draws per second", "",
  "| target | p | contender | draws | seconds | draws/s | min bulk ESS | ESS/s | acceptance | note |",
  "|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d | %s | %d | %s | %s | %s | %s | %s | %s |", dr$target, dr$p, dr$contender, dr$n,
          fmt(dr$seconds), fmt(dr$draws_s), fmt(dr$ess), fmt(dr$ess_s), fmt(dr$acceptance), dr$note),
  "", "## The far-tail rows of issue 27: ESS/s beside QUORB's chains", "",
  paste0("HMC and Gibbs: ", chain_n, " kept iterations after a burn-in of ", chain_n / 10,
         ", from x0 = 3.5 in every coordinate; iid and TruncatedNormal: 1e5 draws."), "",
  "| target | p | contender | kept | seconds | min bulk ESS | ESS/s | note |", "|---|---|---|---|---|---|---|---|",
  with(ord(tails), sprintf("| %s | %d | %s | %s | %s | %s | %s | %s |", target, p, contender,
                           fmt(n), fmt(seconds), fmt(ess), fmt(ess_s), note)),
  "", "## Where the i.i.d. sampler stops paying: ESS/s beside the chains", "",
  paste0(reach_n, " kept draws each (chains after a burn-in of ", reach_n / 10,
         ", from lower + 0.5 in every coordinate)."), "",
  "| target | p | contender | kept | seconds | min bulk ESS | ESS/s | acceptance | note |",
  "|---|---|---|---|---|---|---|---|---|",
  with(ord(reach), sprintf("| %s | %d | %s | %d | %s | %s | %s | %s | %s |", target, p, contender, n,
                           fmt(seconds), fmt(ess), fmt(ess_s), fmt(acceptance), note)),
  "", "## Probabilities at the same relative error", "",
  "Each peer at its defaults (mvtnorm: `GenzBretz()`, an absolute error of 0.001; TruncatedNormal: 10 000 proposals). Its relative error is its own estimate (mvtnorm: the error it reports over the value); QUORB's row is the fastest `tmvn_prob()` run (n from 500 to 1e5) whose own estimate of its relative error is at most the peer's (any n where the peer's is 100% or more). The actual relative errors are against the exact value (an integral over the common factor of the equicorrelated normal).", "",
  "| target | p | peer | peer seconds | peer rel. error (est.) | peer actual | QUORB run | QUORB seconds | QUORB rel. error (est.) | QUORB actual | time ratio | peer note |",
  "|---|---|---|---|---|---|---|---|---|---|---|---|",
  with(ord(matched), sprintf("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |", target, p, peer,
                             fmt(peer_seconds), fmt_e(peer_rel), fmt_e(peer_actual), quorb, fmt(quorb_seconds),
                             fmt_e(quorb_rel), fmt_e(quorb_actual), fmt(ratio), peer_note)),
  "", "## Every probability run", "",
  "| target | p | exact log P | contender | seconds | log estimate | rel. error (est.) | actual rel. error | note |",
  "|---|---|---|---|---|---|---|---|---|",
  with(ord(probs), sprintf("| %s | %d | %.6g | %s | %s | %.6g | %s | %s | %s |", target, p, log_ref, contender,
                           fmt(seconds), log_est, fmt_e(rel), fmt_e(actual), note)))
writeLines(out, file.path(outdir, "results-iid.md"))
cat("bench-iid: wrote", file.path(outdir, "results-iid.md"), "\n")
