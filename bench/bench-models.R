# The compiled model chains against the samplers a user would pick instead,
# on the same data with the same priors, side by side in one run:
# probit_chain() / MCMCpack::MCMCprobit() on MASS::birthwt,
# tobit_chain() / MCMCpack::MCMCtobit() on a simulated censored set,
# oprobit_chain() / MCMCpack::MCMCoprobit() on MASS::housing.
#
# Run by bench/run; usage: Rscript bench/bench-models.R <floor .so> <output dir>.
# The floor is not used. Writes <output dir>/results-models.md. Each model is
# one function returning its rows, so further models add a function.
# QUORB_BENCH_QUICK=1 runs short chains (a smoke test of the script).

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 2) args[2] else "bench"
quick <- nzchar(Sys.getenv("QUORB_BENCH_QUICK"))
suppressPackageStartupMessages({
  library(QUORB)
  library(MCMCpack)
})

iterations <- if (quick) 4000 else 40000
burn <- if (quick) 500 else 2000
rounds <- if (quick) 1 else 3

# Runs each sampler `rounds` times, interleaved, keeping the draws of the
# first round and the median wall time (set-up included) of all.
side_by_side <- function(samplers) {
  times <- matrix(NA_real_, rounds, length(samplers), dimnames = list(NULL, names(samplers)))
  draws <- list()
  for (r in seq_len(rounds)) for (s in names(samplers)) {
    set.seed(100 + r)
    t0 <- proc.time()[["elapsed"]]
    d <- samplers[[s]]()
    times[r, s] <- proc.time()[["elapsed"]] - t0
    if (r == 1) draws[[s]] <- unclass(as.matrix(d))
  }
  list(draws = draws, seconds = apply(times, 2, stats::median))
}

summarise_model <- function(model, res, total) {
  rows <- lapply(names(res$draws), function(s) {
    d <- res$draws[[s]]
    ess <- apply(d, 2, posterior::ess_bulk)
    tail <- apply(d, 2, posterior::ess_tail)
    data.frame(model = model, sampler = s, us_per_iteration = 1e6 * res$seconds[[s]] / total,
               min_ess = min(ess), ess_per_iteration = min(ess) / nrow(d),
               min_tail_ess = min(tail), min_ess_per_second = min(ess) / res$seconds[[s]])
  })
  do.call(rbind, rows)
}

# Posterior means and sds of QUORB against the peer, in Monte Carlo standard
# errors (that of an sd from the ESS of the squared deviations).
agreement <- function(model, q, peer) {
  do.call(rbind, lapply(colnames(q), function(v) {
    a <- q[, v]
    b <- peer[, v]
    se_m <- c(posterior::mcse_mean(a), posterior::mcse_mean(b))
    sd_se <- function(x) {
      dev <- (x - mean(x))^2
      stats::sd(dev) / sqrt(posterior::ess_mean(dev)) / (2 * stats::sd(x))
    }
    data.frame(model = model, quantity = v, mean = mean(a), peer_mean = mean(b),
               z_mean = (mean(a) - mean(b)) / sqrt(sum(se_m^2)),
               sd = stats::sd(a), peer_sd = stats::sd(b),
               z_sd = (stats::sd(a) - stats::sd(b)) / sqrt(sd_se(a)^2 + sd_se(b)^2))
  }))
}

# One model's rows: QUORB's sampler and the peer's side by side (the peer's
# columns renamed after QUORB's), as `label` in the timing table and `short`
# in the agreement table.
model_rows <- function(label, short, quorb, peer_name, peer) {
  samplers <- list(QUORB = quorb)
  samplers[[peer_name]] <- peer
  res <- side_by_side(samplers)
  colnames(res$draws[[2]]) <- colnames(res$draws[[1]])
  list(timing = summarise_model(label, res, iterations + burn),
       agreement = agreement(short, res$draws[[1]], res$draws[[2]]))
}

bench_probit <- function() {
  data(birthwt, package = "MASS")
  f <- low ~ age + as.factor(race) + smoke
  model_rows("binary probit (birthwt)", "binary probit (birthwt)",
             function() probit_chain(f, birthwt, iterations, prior = list(precision = 0.01),
                                     burn = burn),
             "MCMCpack::MCMCprobit",
             function() MCMCprobit(f, data = birthwt, mcmc = iterations, burnin = burn, b0 = 0,
                                   B0 = 0.01))
}

tobit_data <- function() {
  set.seed(2026)
  n <- 800
  x <- matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, c("x1", "x2", "x3")))
  y <- drop(0.2 + x %*% c(1, -0.5, 0.3) + rnorm(n))
  data.frame(y = pmax(y, 0), x)
}

bench_tobit <- function() {
  d <- tobit_data()
  f <- y ~ x1 + x2 + x3
  model_rows(sprintf("Tobit (simulated, n = 800, %.0f%% censored)", 100 * mean(d$y <= 0)), "Tobit",
             function() tobit_chain(f, d, iterations, burn = burn,
                                    prior = list(precision = 0.01, shape = 0.001, rate = 0.001)),
             # MCMCtobit's inverse-gamma prior is IG(c0 / 2, d0 / 2).
             "MCMCpack::MCMCtobit",
             function() MCMCtobit(f, data = d, mcmc = iterations, burnin = burn, below = 0, b0 = 0,
                                  B0 = 0.01, c0 = 0.002, d0 = 0.002))
}

oprobit_rows <- function(label, short, f, d) {
  model_rows(label, short,
             function() oprobit_chain(f, d, iterations, prior = list(precision = 0.01), burn = burn),
             "MCMCpack::MCMCoprobit",
             function() suppressWarnings(MCMCoprobit(f, data = d, mcmc = iterations, burnin = burn,
                                                     b0 = 0, B0 = 0.01)))
}

bench_oprobit <- function() {
  data(housing, package = "MASS")
  rows <- housing[rep(seq_len(nrow(housing)), housing$Freq), ]
  f <- Sat ~ Infl + Type + Cont
  oprobit_rows("ordinal probit (housing, n = 1681)", "ordinal probit (housing)", f, rows)
}

# Five categories and continuous covariates: no two rows share a term of a
# cut-point's density, so each of its evaluations costs a pass over the rows.
bench_oprobit_simulated <- function() {
  set.seed(2027)
  n <- 1000
  x <- matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, c("x1", "x2", "x3")))
  eta <- drop(x %*% c(0.8, -0.4, 0.3)) + rnorm(n)
  d <- data.frame(y = cut(eta, c(-Inf, -1, -0.2, 0.5, 1.3, Inf), labels = 1:5), x)
  f <- y ~ x1 + x2 + x3
  # MCMCoprobit's chain mixes too slowly here for its Monte Carlo errors to
  # be estimated well: its means are shown, but set no target.
  c(oprobit_rows("ordinal probit (simulated, n = 1000, 5 categories)", "ordinal probit (simulated)",
                 f, d),
    list(no_target = "ordinal probit (simulated)"))
}

started <- proc.time()[["elapsed"]]
parts <- list(bench_probit(), bench_tobit(), bench_oprobit(), bench_oprobit_simulated())
seconds <- proc.time()[["elapsed"]] - started
timing <- do.call(rbind, lapply(parts, `[[`, "timing"))
agree <- do.call(rbind, lapply(parts, `[[`, "agreement"))

f3 <- function(x) formatC(x, format = "fg", digits = 3)
targets <- c("| target | measured | goal | met |", "|---|---|---|---|")
for (m in unique(timing$model)) {
  t <- timing[timing$model == m, ]
  r <- t$min_ess_per_second[1] / t$min_ess_per_second[2]
  targets <- c(targets, sprintf("| %s: min ESS per second, QUORB / %s | %s | >= 2 | %s |", m,
                                t$sampler[2], f3(r), if (r >= 2) "yes" else "**no**"))
}
for (m in setdiff(unique(agree$model), unlist(lapply(parts, `[[`, "no_target")))) {
  z <- max(abs(c(agree$z_mean[agree$model == m], agree$z_sd[agree$model == m])))
  targets <- c(targets, sprintf("| %s: largest abs(z) of posterior means and sds against the peer | %s | <= 4 | %s |",
                                m, f3(z), if (z <= 4) "yes" else "**no**"))
}

tab <- c("| model | sampler | µs per iteration | ESS per iteration | min bulk ESS | min tail ESS | min ESS per second |",
         "|---|---|---:|---:|---:|---:|---:|",
         sprintf("| %s | %s | %s | %s | %.0f | %.0f | %.0f |", timing$model, timing$sampler,
                 f3(timing$us_per_iteration), f3(timing$ess_per_iteration), timing$min_ess,
                 timing$min_tail_ess, timing$min_ess_per_second))
ag <- c("| model | quantity | mean | peer | z | sd | peer | z |", "|---|---|---:|---:|---:|---:|---:|---:|",
        sprintf("| %s | %s | %.4f | %.4f | %.2f | %.4f | %.4f | %.2f |", agree$model, agree$quantity,
                agree$mean, agree$peer_mean, agree$z_mean, agree$sd, agree$peer_sd, agree$z_sd))

out <- c("# Model chains: probit_chain(), tobit_chain(), oprobit_chain() against MCMCpack", "",
         "Generated by `bash bench/run` (bench/bench-models.R); do not edit by hand.", "",
         sprintf("- R %s; MCMCpack %s; %s; one thread each.", getRversion(),
                 packageVersion("MCMCpack"), sessionInfo()$BLAS),
         "- Priors: coefficients N(0, 100 I) for both samplers; Tobit variance IG(0.001, 0.001) (MCMCtobit's c0 = d0 = 0.002).",
         sprintf("- Each sampler: %d kept iterations after %d burn-in, one call as its users run it; time is the median wall time of %d interleaved rounds, set-up included; ESS is `posterior::ess_bulk()` (smallest over all reported quantities) of the first round. Total %.0f s.",
                 iterations, burn, rounds, seconds),
         "", "## Targets", "", targets, "", "## Time and effective samples", "", tab, "",
         "## Posterior means and sds", "", ag)
writeLines(out, file.path(outdir, "results-models.md"))
cat(out, sep = "\n")
