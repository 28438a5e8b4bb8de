# Chains: tmvn_chain() against tmvtnorm's Gibbs sampler drawing the same
# number of sweeps in one call, against the compiled floor of a chain, and
# several chains in worker processes against the same chains one after
# another; also rcpptno() one sweep per call against the floor of a sweep.
#
# Run by bench/run; usage: Rscript bench/bench-chain.R <floor.so> <output
# directory>. The chain floor (bench/floor-chain.c) is expected next to
# floor.so as floor-chain.so. Writes <outdir>/results-chain.md.
#
# A chain's cost per sweep is taken from the difference of two chain lengths,
# so that each contender's set-up (argument checks, factorisations, the
# result) cancels; the set-up itself is shown in a table of its own.

args <- commandArgs(trailingOnly = TRUE)
floor_so <- args[1]
outdir <- if (length(args) >= 2) args[2] else "bench"
quick <- nzchar(Sys.getenv("QUORB_BENCH_QUICK"))

suppressPackageStartupMessages({
  library(QUORB)
  library(tmvtnorm)
})
floor_dll <- dyn.load(floor_so)
chain_dll <- dyn.load(file.path(dirname(floor_so), "floor-chain.so"))
f_sweep <- getNativeSymbolInfo("floor_sweep", floor_dll)
f_chain <- getNativeSymbolInfo("floor_chain", chain_dll)

now <- bench::hires_time
rounds <- if (quick) 3L else 9L
started <- now()

spd <- function(p) {
  M <- matrix(rnorm(p * p), p) / sqrt(p)
  crossprod(M) + diag(p)
}
# As in bench/bench.R: bounds cycling (-Inf, Inf), (-3, Inf), (-Inf, 3),
# (-3, 3), wide enough that a draw rarely needs a second attempt.
box <- function(p) list(lo = rep(c(-Inf, -3, -Inf, -3), length.out = p),
                        up = rep(c(Inf, Inf, 3, 3), length.out = p))

set.seed(20261221)

# --- chains, per sweep ---------------------------------------------------------

# Shorter chain of each pair: about 30 ms of QUORB's sweeps; the longer one
# is three times as long.
chain_ps <- c(2L, 5L, 10L, 20L, 100L, 1000L)
short_n <- function(p) max(30, round((if (quick) 1e7 else 3e7) / (0.5 * p * p + 60 * p + 50)))

chain_case <- function(tag, p, Q, lo, up, x0) {
  mu <- rep(0, p)
  mult <- 1 / diag(Q); sd <- 1 / sqrt(diag(Q))
  list(tag = tag, p = p, n1 = short_n(p), contenders = list(
    QUORB = function(n) tmvn_chain(method = "gibbs", n, x0, Q, mu, lo, up, progress = FALSE),
    QUORB_kernel = function(n) tmvn_chain(method = "gibbs", n, x0, Q, mu, lo, up, progress = FALSE, draw = "kernel"),
    tmvtnorm = function(n) rtmvnorm(n, mean = mu, H = Q, lower = lo, upper = up,
                                    algorithm = "gibbs", burn.in.samples = 0, start.value = x0),
    floor = function(n) .Call(f_chain, Q, x0, mu, mult, sd, n)))
}
chain_cases <- lapply(chain_ps, function(p) {
  bx <- box(p)
  chain_case("box", p, spd(p), bx$lo, bx$up, rep(0, p))
})
# The positive orthant under an AR(1) covariance (rho = 0.3): every
# coordinate a half-line.
orthant_ps <- c(2L, 5L, 10L, 20L)
ar1_precision <- function(p, rho = 0.3) solve(rho^abs(outer(seq_len(p), seq_len(p), "-")))
chain_cases <- c(chain_cases, lapply(orthant_ps, function(p) {
  chain_case("orthant", p, ar1_precision(p), rep(0, p), rep(Inf, p), rep(1, p))
}))

time_once <- function(f, n) {
  gc(FALSE)
  t0 <- now()
  f(n)
  now() - t0
}

chain_times <- list()
for (r in seq_len(rounds)) {
  for (cs in chain_cases) {
    nms <- names(cs$contenders)
    ord <- nms[(seq_along(nms) + r - 2L) %% length(nms) + 1L]
    for (nm in ord) {
      f <- cs$contenders[[nm]]
      t1 <- time_once(f, cs$n1)
      t3 <- time_once(f, 3 * cs$n1)
      t0 <- time_once(f, 1)
      key <- paste(cs$tag, cs$p, nm)
      chain_times[[key]] <- rbind(chain_times[[key]], c(per_sweep = (t3 - t1) / (2 * cs$n1),
                                                        setup = t0))
    }
  }
}
chain_med <- function(p, nm, what = "per_sweep", tag = "box")
  median(chain_times[[paste(tag, p, nm)]][, what])

# --- one sweep per call ---------------------------------------------------------

sweep_ps <- c(2L, 10L, 100L, 500L, 1000L)
sweep_cases <- lapply(sweep_ps, function(p) {
  Q <- spd(p); mu <- rep(0, p); bx <- box(p); lo <- bx$lo; up <- bx$up
  mult <- 1 / diag(Q); sd <- 1 / sqrt(diag(Q))
  x <- c(rcpptno(Q, rep(0, p), mu, mult, sd, lo, up))
  list(p = p, contenders = list(
    QUORB = function() rcpptno(Q, x, mu, mult, sd, lo, up),
    floor = function() .Call(f_sweep, Q, x, mu, mult, sd)))
})
batch_of <- function(f) {
  f()
  t0 <- now(); f(); t <- now() - t0
  max(1L, as.integer(ceiling((if (quick) 0.004 else 0.02) / t)))
}
for (k in seq_along(sweep_cases))
  sweep_cases[[k]]$reps <- lapply(sweep_cases[[k]]$contenders, batch_of)
sweep_times <- list()
for (r in seq_len(rounds)) {
  for (cs in sweep_cases) {
    nms <- names(cs$contenders)
    for (nm in if (r %% 2) nms else rev(nms)) {
      f <- cs$contenders[[nm]]
      reps <- cs$reps[[nm]]
      gc(FALSE)
      t0 <- now()
      for (i in seq_len(reps)) f()
      key <- paste(cs$p, nm)
      sweep_times[[key]] <- c(sweep_times[[key]], (now() - t0) / reps)
    }
  }
}
sweep_med <- function(p, nm) median(sweep_times[[paste(p, nm)]])

# --- four chains, in workers and one after another ---------------------------------

par_p <- 20L
par_sweeps <- if (quick) 2e5 else 2e6  # per chain
par_thin <- 200
par <- local({
  Q <- spd(par_p); mu <- rep(0, par_p); bx <- box(par_p)
  run <- function() {
    tmvn_chain(method = "gibbs", par_sweeps / par_thin, rep(0, par_p), Q, mu, bx$lo, bx$up, thin = par_thin,
               chains = 4, progress = FALSE)
  }
  # Changing the plan stops the workers, so all the sequential rounds come
  # first; then the workers start once, load QUORB in a short warm-up run,
  # and the timed runs follow.
  nr <- if (quick) 1L else 3L
  times <- list(sequential = numeric(0), multisession = numeric(0))
  outs <- list()
  future::plan(future::sequential)
  for (r in seq_len(nr)) {
    set.seed(r)
    t0 <- now()
    outs[[r]] <- run()
    times$sequential <- c(times$sequential, now() - t0)
  }
  t0 <- now()
  future::plan(future::multisession, workers = 4)
  invisible(tmvn_chain(method = "gibbs", 2, rep(0, par_p), Q, mu, bx$lo, bx$up, chains = 4, progress = FALSE))
  startup <- now() - t0
  same <- TRUE
  for (r in seq_len(nr)) {
    set.seed(r)
    t0 <- now()
    out <- run()
    times$multisession <- c(times$multisession, now() - t0)
    same <- same && identical(out, outs[[r]])
  }
  future::plan(future::sequential)
  list(startup = startup, seq = median(times$sequential), ms = median(times$multisession),
       same = same)
})

elapsed <- now() - started

# --- report -------------------------------------------------------------------------

fmt_t <- function(s) {
  ifelse(s >= 1, sprintf("%.2f s", s),
  ifelse(s >= 1e-3, sprintf("%.3g ms", s * 1e3),
  ifelse(s >= 1e-6, sprintf("%.3g µs", s * 1e6), sprintf("%.3g ns", s * 1e9))))
}
fmt_r <- function(x) ifelse(x >= 100, sprintf("%.0f", x), ifelse(x >= 10, sprintf("%.1f", x), sprintf("%.2f", x)))

tg <- function(what, value, goal, ok) data.frame(what = what, value = value, goal = goal, ok = ok)
targets <- rbind(
  do.call(rbind, lapply(chain_ps, function(p) {
    v <- chain_med(p, "QUORB") / chain_med(p, "tmvtnorm")
    tg(sprintf("tmvn_chain / tmvtnorm, per sweep, p = %d", p), v, "<= 0.5", v <= 0.5)
  })),
  do.call(rbind, lapply(orthant_ps, function(p) {
    v <- chain_med(p, "QUORB", tag = "orthant") / chain_med(p, "tmvtnorm", tag = "orthant")
    tg(sprintf("tmvn_chain / tmvtnorm, per sweep, positive orthant, p = %d", p), v, "<= 0.5", v <= 0.5)
  })),
  do.call(rbind, lapply(c(2L, 10L, 100L), function(p) {
    v <- chain_med(p, "QUORB") / chain_med(p, "floor")
    tg(sprintf("tmvn_chain / floor of a chain, per sweep, p = %d", p), v, "<= 1.3", v <= 1.3)
  })),
  do.call(rbind, lapply(c(500L, 1000L), function(p) {
    v <- sweep_med(p, "QUORB") / sweep_med(p, "floor")
    tg(sprintf("rcpptno / floor_sweep, one sweep per call, p = %d", p), v, "<= 1.4", v <= 1.4)
  })),
  tg("4 chains: multisession (4 workers) / sequential, wall time", par$ms / par$seq, "<= 0.35",
     par$ms / par$seq <= 0.35)
)

chain_rows <- unlist(lapply(c("box", "orthant"), function(tag) {
  vapply(if (tag == "box") chain_ps else orthant_ps, function(p) {
    q <- chain_med(p, "QUORB", tag = tag); k <- chain_med(p, "QUORB_kernel", tag = tag)
    t <- chain_med(p, "tmvtnorm", tag = tag); f <- chain_med(p, "floor", tag = tag)
    sprintf("| %s | %d | %s | %s | %s | %s | %s | %s | %s |", tag, p, fmt_t(q), fmt_t(k), fmt_t(t),
            fmt_t(f), fmt_r(q / t), fmt_r(k / t), fmt_r(q / f))
  }, "")
}))
setup_rows <- vapply(chain_ps, function(p) {
  sprintf("| %d | %s | %s |", p, fmt_t(chain_med(p, "QUORB", "setup")),
          fmt_t(chain_med(p, "tmvtnorm", "setup")))
}, "")
sweep_rows <- vapply(sweep_ps, function(p) {
  q <- sweep_med(p, "QUORB"); f <- sweep_med(p, "floor")
  sprintf("| %d | %s | %s | %s |", p, fmt_t(q), fmt_t(f), fmt_r(q / f))
}, "")

source("bench/machine.R")
cpu <- cpu_name()
cores <- tryCatch(as.integer(system("nproc", intern = TRUE)), error = function(e) NA)
load <- tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown")

md <- c(
  "# Chains: benchmark results",
  "",
  "Generated by `bash bench/run` (bench/bench-chain.R); do not edit by hand.",
  "",
  sprintf("- Machine: %s, %s cores (`nproc`), shared (load average at the end: %s).", cpu, cores, load),
  sprintf("- %s; BLAS `%s`; tmvtnorm %s, future %s, future.apply %s. Medians over %d rounds, contenders interleaved in each round; total %.0f s.",
          R.version.string, extSoftVersion()[["BLAS"]], packageVersion("tmvtnorm"),
          packageVersion("future"), packageVersion("future.apply"), rounds, elapsed),
  "- Box: dense SPD precision, mean 0, start 0, bounds cycling (-Inf, Inf), (-3, Inf), (-Inf, 3), (-3, 3). Orthant: the precision of an AR(1) covariance with rho = 0.3, mean 0, start 1, every coordinate on (0, Inf).",
  "- tmvn_chain: `tmvn_chain(n, x0, Q, mu, lower, upper)`; tmvtnorm: `rtmvnorm(n, mean = mu, H = Q, lower =, upper =, algorithm = \"gibbs\", burn.in.samples = 0, start.value = x0)`; floor: `bench/floor-chain.c`, n sweeps in one `.Call` with one dot product of length p and one `Rf_rnorm` per coordinate, no truncation and no checks.",
  sprintf("- Per sweep: (time of 3n sweeps - time of n sweeps) / 2n, n from %d (p = %d) to %d (p = %d) sweeps.",
          short_n(chain_ps[1]), chain_ps[1], short_n(tail(chain_ps, 1)), tail(chain_ps, 1)),
  "",
  "## Targets",
  "",
  "| target | measured ratio | goal | met? |",
  "|---|---|---|---|",
  sprintf("| %s | %s | %s | %s |", targets$what, fmt_r(targets$value), targets$goal, ifelse(targets$ok, "yes", "**no**")),
  "",
  "## A chain, per sweep",
  "",
  "| bounds | p | tmvn_chain | tmvn_chain, draw = \"kernel\" | tmvtnorm | floor | tmvn_chain / tmvtnorm | kernel / tmvtnorm | tmvn_chain / floor |",
  "|---|---|---|---|---|---|---|---|---|",
  chain_rows,
  "",
  "At small p every contender is bound by its univariate draws: R's `norm_rand()` by inversion takes two uniforms and a `qnorm` (the floor's and the kernel method's cost), tmvtnorm draws a normal by inversion from one uniform, and the fast method by the package's ziggurat (two uniforms, no `qnorm`).",
  "",
  "## A chain, set-up: the time of a call for one sweep",
  "",
  "tmvn_chain checks its arguments (at p = 1000 the test that the precision is positive definite, a Cholesky factorisation, is most of it); tmvtnorm checks and factorises too.",
  "",
  "| p | tmvn_chain | tmvtnorm |",
  "|---|---|---|",
  setup_rows,
  "",
  "## One sweep per call (`rcpptno` from an R loop) against `floor_sweep` of bench/floor.c",
  "",
  "| p | rcpptno | floor_sweep | rcpptno / floor |",
  "|---|---|---|---|",
  sweep_rows,
  "",
  "## Four chains",
  "",
  sprintf("p = %d, %s sweeps per chain (kept every %d-th), 4 chains: one after another under `plan(sequential)` %s, in 4 worker processes under `plan(multisession, workers = 4)` %s (ratio %s), the workers started and QUORB loaded in them beforehand (that took %s). The draws are %s under both plans.",
          par_p, format(par_sweeps, big.mark = ",", scientific = FALSE), par_thin, fmt_t(par$seq), fmt_t(par$ms),
          fmt_r(par$ms / par$seq), fmt_t(par$startup), if (par$same) "identical" else "**not identical**"),
  ""
)
writeLines(md, file.path(outdir, "results-chain.md"))
cat(md, sep = "\n")
