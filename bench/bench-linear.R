# Effective samples per second of tmvn_chain(method = "gibbs", D = D), swept
# over x and over y = D x, beside tmvn_chain(method = "hmc") and what a user
# would pick instead: tmvtnorm's Gibbs sampler with D (rtmvnorm(...,
# algorithm = "gibbs"), which takes a square D only) and, for a polytope of
# more rows than coordinates, hdtg's harmonicHMC.
#
# Run by bench/run; usage:
#   Rscript bench/bench-linear.R <output directory>
# writes <output directory>/results-linear.md.
#
# ESS/s is the smallest posterior::ess_bulk over the coordinates divided by
# the wall time of the whole call, set-up included (checks, factorisations,
# a burn-in of a tenth of the kept draws). Each contender's length is sized
# from a pilot run for an ESS of about 700 within the time budget; then it
# runs three rounds of that length and the median round is reported. Every
# run is a forked child with a time limit; the contenders run one after
# another in one process, side by side (the machine is shared: one job at a
# time).

source("bench/machine.R")   # collect_child()
args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "bench"
quick <- nzchar(Sys.getenv("QUORB_BENCH_QUICK"))
budget <- if (quick) 4 else 15   # seconds per round
rounds <- if (quick) 1 else 3

suppressPackageStartupMessages({
  library(QUORB)
  library(tmvtnorm)
  library(hdtg)
})
if (requireNamespace("RcppParallel", quietly = TRUE)) RcppParallel::setThreadOptions(numThreads = 1)
started <- Sys.time()

# --- targets ------------------------------------------------------------------

ar1 <- function(p, rho) rho^abs(outer(seq_len(p), seq_len(p), "-"))

# x1 <= x2 <= ... <= xp under AR(1) 0.9: over x with the p - 1 differences,
# over y with them and a free first row (D square, lower triangular).
ordered_target <- function(p) {
  S <- ar1(p, 0.9)
  Q <- solve(S)
  Q <- (Q + t(Q)) / 2
  Dd <- diff(diag(p))
  list(label = "ordered x1 <= ... <= xp, AR(1) 0.9", p = p, S = S, Q = Q, mu = numeric(p),
       x0 = seq(-1, 1, length.out = p),
       x = list(D = Dd, lower = rep(0, p - 1), upper = rep(Inf, p - 1)),
       y = list(D = rbind(c(1, numeric(p - 1)), Dd), lower = c(-Inf, rep(0, p - 1)),
                upper = rep(Inf, p)))
}

# m = 2p random unit normals a_i, each row two-sided, -u_i <= a_i' x <= v_i
# with u, v uniform on [0.5, 1.5], so that the polytope holds the mean;
# AR(1) 0.5 covariance.
polytope_target <- function(p) {
  set.seed(100 + p)
  m <- 2 * p
  A <- matrix(rnorm(m * p), m, p)
  A <- A / sqrt(rowSums(A^2))
  S <- ar1(p, 0.5)
  Q <- solve(S)
  Q <- (Q + t(Q)) / 2
  cons <- list(D = A, lower = -runif(m, 0.5, 1.5), upper = runif(m, 0.5, 1.5))
  list(label = "random polytope, m = 2p unit normals, AR(1) 0.5", p = p, S = S, Q = Q,
       mu = numeric(p), x0 = numeric(p), x = cons, y = NULL)
}

# --- contenders -----------------------------------------------------------------

burn_of <- function(n) max(10, n %/% 10)

quorb <- function(tg, method, cons) function(n) {
  tmvn_chain(n, tg$x0, tg$Q, tg$mu, cons$lower, cons$upper, burn = burn_of(n),
             progress = FALSE, method = method, D = cons$D)
}
# The sweep over x forced, where method = "gibbs" would sweep over y: its
# plan run as tmvn_chain() runs it (the plan's checks and set-up included,
# tmvn_chain()'s argument checks not).
quorb_x <- function(tg, cons) function(n) {
  plan <- QUORB:::linear_gibbs_plan(tg$Q, FALSE, cons$D, rbind(tg$x0), tg$mu, cons$lower,
                                    cons$upper, TRUE, FALSE, stop, over = "x")
  chunk <- do.call(get(plan$make_chunk, asNamespace("QUORB")), plan$chunk_args)
  QUORB:::run_chain(chunk, tg$x0, n, 1, burn_of(n), QUORB:::chain_progress(0, FALSE),
                    plan$per_call)
}
# tmvtnorm's Gibbs sampler with D: square D only, and its start given as
# D %*% x0 (it checks the start against the bounds of D %*% x as given).
tmvtnorm_gibbs <- function(tg, cons) function(n) {
  tmvtnorm::rtmvnorm(n, mean = tg$mu, sigma = tg$S, lower = cons$lower, upper = cons$upper,
                     D = cons$D, algorithm = "gibbs", burn.in.samples = burn_of(n),
                     start.value = drop(cons$D %*% tg$x0))
}
# hdtg's harmonic HMC on F x + g >= 0: each finite bound a row.
harmonic <- function(tg, cons) function(n) {
  fl <- which(is.finite(cons$lower))
  fu <- which(is.finite(cons$upper))
  Fm <- rbind(cons$D[fl, , drop = FALSE], -cons$D[fu, , drop = FALSE])
  g <- c(-cons$lower[fl], cons$upper[fu])
  harmonicHMC(n, burn_of(n), tg$mu, chol(tg$Q), Fm, g, tg$x0, precFlg = TRUE,
              seed = sample.int(1e6, 1))
}

# --- measuring -------------------------------------------------------------------

# Runs f(n) in a forked child within `limit` seconds: the wall time, the
# smallest bulk ESS and whether every draw satisfies the constraints; or the
# error's message, or NULL when it runs over.
timed_run <- function(f, n, limit, seed, cons) {
  job <- parallel::mcparallel({
    set.seed(seed)
    t0 <- Sys.time()
    x <- tryCatch(f(n), error = function(e) e)
    t <- as.numeric(Sys.time() - t0, units = "secs")
    if (inherits(x, "error")) return(list(error = conditionMessage(x)))
    if (is.list(x)) x <- x$samples
    x <- as.matrix(x)
    if (nrow(x) != n && ncol(x) == n) x <- t(x)
    V <- x %*% t(cons$D)
    inside <- all(t(V) >= cons$lower & t(V) <= cons$upper)
    list(time = t, ess = min(apply(x, 2, posterior::ess_bulk)), inside = inside)
  }, silent = TRUE)
  res <- collect_child(job, limit)
  if (is.null(res)) return(NULL)
  r <- res[[1]]
  if (inherits(r, "try-error") || !is.list(r)) list(error = as.character(r)) else r
}

# A pilot, up to two longer runs to size the chain for an ESS of about 700
# within the budget, then `rounds` rounds of that length: the median round.
measure <- function(f, n0, seed, cons) {
  run <- timed_run(f, n0, budget + 60, seed, cons)
  if (is.null(run)) return(list(n = n0, note = "pilot over the time limit"))
  if (!is.null(run$error)) return(list(n = n0, note = paste("error:", run$error)))
  n <- n0
  for (k in 1:2) {
    if (run$ess >= 700) break
    nxt <- ceiling(n * 800 / max(run$ess, 1))
    nxt <- min(nxt, floor(n * 0.8 * budget / max(run$time, 1e-3)), 4e6)
    if (nxt <= n) break
    again <- timed_run(f, nxt, 3 * budget + 120, seed + k, cons)
    if (is.null(again) || !is.null(again$error)) break
    run <- again
    n <- nxt
  }
  res <- lapply(seq_len(rounds), function(r) timed_run(f, n, 3 * budget + 120, seed + 10 + r,
                                                      cons))
  res <- Filter(function(r) !is.null(r) && is.null(r$error), res)
  if (!length(res)) return(list(n = n, note = "rounds over the time limit"))
  rate <- sapply(res, function(r) r$ess / r$time)
  k <- order(rate)[ceiling(length(rate) / 2)]
  list(n = n, time = res[[k]]$time, ess = res[[k]]$ess, ess_s = rate[k],
       inside = all(sapply(res, `[[`, "inside")),
       note = if (res[[k]]$ess < 400) "not mixed (ESS < 400)" else "")
}

jobs <- list(
  list(kind = "ordered", p = 20), list(kind = "ordered", p = 100),
  list(kind = "polytope", p = 10), list(kind = "polytope", p = 50))
if (quick) jobs <- jobs[c(1, 3)]

rows <- list()
for (j in jobs) {
  tg <- if (j$kind == "ordered") ordered_target(j$p) else polytope_target(j$p)
  cont <- list(
    if (!is.null(tg$y)) list("QUORB gibbs, over x (forced)", quorb_x(tg, tg$x), tg$x)
    else list("QUORB gibbs, over x", quorb(tg, "gibbs", tg$x), tg$x),
    if (!is.null(tg$y)) list("QUORB gibbs, over y (square D)", quorb(tg, "gibbs", tg$y), tg$y),
    if (!is.null(tg$y)) list("QUORB gibbs, over y (p - 1 rows, completed)",
                             quorb(tg, "gibbs", tg$x), tg$x),
    list("QUORB hmc", quorb(tg, "hmc", tg$x), tg$x),
    list("tmvtnorm gibbs (D square)", tmvtnorm_gibbs(tg, if (is.null(tg$y)) tg$x else tg$y),
         if (is.null(tg$y)) tg$x else tg$y),
    if (j$kind == "polytope") list("hdtg harmonicHMC", harmonic(tg, tg$x), tg$x))
  cont <- Filter(Negate(is.null), cont)
  for (k in seq_along(cont)) {
    cs <- cont[[k]]
    cat(format(Sys.time()), tg$label, "p =", tg$p, cs[[1]], "\n")
    # What fails at once (tmvtnorm on a D that is not square) fails in this
    # process, where its message is kept.
    e <- tryCatch({ set.seed(1); cs[[2]](20); NULL }, error = function(e) conditionMessage(e))
    m <- if (!is.null(e)) list(n = 20, note = paste("error:", e))
         else measure(cs[[2]], 1000L, 1000 * length(rows) + 7, cs[[3]])
    rows[[length(rows) + 1]] <- data.frame(
      target = tg$label, p = tg$p, m = nrow(cs[[3]]$D), contender = cs[[1]], n = m$n,
      seconds = if (is.null(m$time)) NA else m$time, ess = if (is.null(m$ess)) NA else m$ess,
      ess_s = if (is.null(m$ess_s)) NA else m$ess_s,
      inside = if (is.null(m$inside)) NA else m$inside, note = m$note,
      stringsAsFactors = FALSE)
  }
}
r <- do.call(rbind, rows)

# The cost model of the plans against one timed sweep run per target.
cost_rows <- list()
for (j in jobs) {
  tg <- if (j$kind == "ordered") ordered_target(j$p) else polytope_target(j$p)
  for (over in c("x", if (!is.null(tg$y)) "y")) {
    cons <- tg[[over]]
    plan <- QUORB:::linear_gibbs_plan(tg$Q, FALSE, cons$D, rbind(tg$x0), tg$mu, cons$lower,
                                      cons$upper, TRUE, FALSE, stop, over = over)
    chunk <- do.call(get(plan$make_chunk, asNamespace("QUORB")), plan$chunk_args)
    n <- max(500, floor(1e9 / plan$cost))
    chunk(tg$x0, 10, 1, 0)
    t <- system.time(chunk(tg$x0, n, 1, 0))[["elapsed"]]
    cost_rows[[length(cost_rows) + 1]] <- data.frame(target = tg$label, p = tg$p,
                                                     sweep = over, model = plan$cost,
                                                     measured = 1e9 * t / n)
  }
}
cr <- do.call(rbind, cost_rows)

# --- the report -----------------------------------------------------------------

fmt <- function(x) ifelse(is.na(x), "NA", formatC(signif(x, 3), format = "fg", big.mark = ""))
best_peer <- function(t, p) {
  v <- r$ess_s[r$target == t & r$p == p & !grepl("^QUORB", r$contender)]
  if (all(is.na(v))) NA else max(v, na.rm = TRUE)
}
r$vs_peer <- mapply(function(e, t, p, who) if (grepl("^QUORB", who)) e / best_peer(t, p) else NA,
                    r$ess_s, r$target, r$p, r$contender)
tab <- c("| target | p | m | contender | n | seconds | min ESS | ESS/s | / best peer | all inside | note |",
         "|---|---|---|---|---|---|---|---|---|---|---|",
         sprintf("| %s | %d | %d | %s | %d | %s | %s | %s | %s | %s | %s |", r$target, r$p, r$m,
                 r$contender, as.integer(r$n), fmt(r$seconds), fmt(r$ess), fmt(r$ess_s),
                 fmt(r$vs_peer), ifelse(is.na(r$inside), "-", ifelse(r$inside, "yes", "NO")),
                 gsub("\\|", "/", gsub("\n", " ", r$note))))
ctab <- c("| target | p | sweep | model ns / sweep | measured ns / sweep | measured / model |",
          "|---|---|---|---|---|---|",
          sprintf("| %s | %d | %s | %s | %s | %s |", cr$target, cr$p, cr$sweep, fmt(cr$model),
                  fmt(cr$measured), fmt(cr$measured / cr$model)))
pkgs <- c("QUORB", "tmvtnorm", "hdtg", "posterior")
vers <- paste(sapply(pkgs, function(p) paste(p, packageVersion(p))), collapse = ", ")
out <- c(
  "# Gibbs under linear constraints: effective samples per second",
  "",
  paste0("Run ", format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"), " by `bash bench/run linear` (",
         round(as.numeric(Sys.time() - started, units = "mins")), " minutes); ", vers, "; ",
         R.version.string, ", one thread, ", rounds, " rounds per row (the median shown).",
         if (quick) " QUORB_BENCH_QUICK: shortened rounds, not for quoting."),
  "",
  "- ESS/s: smallest `posterior::ess_bulk` over the coordinates / wall seconds of the whole call (checks, set-up and a burn-in of a tenth of the kept draws included); the chain's length is sized from a pilot for an ESS of about 700 within the budget, and rows whose ESS stays below 400 are marked not mixed.",
  "- `/ best peer`: ESS/s over that of the best non-QUORB contender on the target (the target is >= 2).",
  "- `all inside`: every draw of every round satisfies every constraint, as `x %*% t(D)` computes it.",
  "- Ordered: over x (forced; `method = \"gibbs\"` would sweep over y) with the p - 1 differences; over y with the square D of the differences and a free first row, and with the p - 1 differences completed by a row of the identity (both the default). Polytope: over x (the default for m > p). HMC takes the p - 1 differences or the 2p rows.",
  "- tmvtnorm's Gibbs sampler takes a square D only (given the square D and its start as D %*% x0); on the polytope it fails, its error recorded. hdtg's harmonicHMC is the peer there.",
  "",
  tab,
  "",
  "## Cost model of the plans (`cost`, nanoseconds per sweep) against a timed run of the sweep",
  "",
  ctab)
writeLines(out, file.path(outdir, "results-linear.md"))
cat(out, sep = "\n")
