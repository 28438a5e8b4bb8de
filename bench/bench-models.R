# The compiled model chains against the samplers a user would pick instead,
# on the same data with the same priors, side by side in one run:
# probit_chain() / MCMCpack::MCMCprobit(), tobit_chain() / MCMCtobit(),
# oprobit_chain() / MCMCoprobit() (its Metropolis scale tuned first), on
# data shipped with R's recommended packages (MASS), with ordinal and
# carData when the benchmark library has them, and simulated sets: a binary
# set of n = 1e5, Tobit sets with 47% and 75% censoring and one of n = 5e4,
# an ordinal set of n = 1e4 with continuous covariates.
#
# Run by bench/run; usage: Rscript bench/bench-models.R <floor .so> <output dir>.
# The floor is not used. Writes <output dir>/results-models.md.
# Each data set: one long run per sampler (ESS, posterior means and sds),
# and the time per iteration as the median of interleaved whole runs, set-up
# included. QUORB_BENCH_QUICK=1 runs short chains (a smoke test).

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 2) args[2] else "bench"
quick <- nzchar(Sys.getenv("QUORB_BENCH_QUICK"))
suppressPackageStartupMessages({
  library(QUORB)
  library(MCMCpack)
})
source(file.path("bench", "machine.R"))
rounds <- if (quick) 1 else 3
scale_it <- function(k) if (quick) max(200, k %/% 20) else k

# One data set: `quorb(n)` and `peer(n)` each run n kept iterations after
# `burn` and return the draws (iterations x variables, QUORB's names);
# `long` iterations for the ESS and the agreement, `timed` for the times.
data_set <- function(model, label, quorb, peer, peer_name, long, timed, burn) {
  long <- scale_it(long)
  timed <- scale_it(timed)
  burn <- scale_it(burn)
  set.seed(2028)
  draws <- list(QUORB = quorb(long, burn), peer = peer(long, burn))
  colnames(draws$peer) <- colnames(draws$QUORB)
  times <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("QUORB", "peer")))
  for (r in seq_len(rounds)) for (s in c("QUORB", "peer")) {
    f <- if (s == "QUORB") quorb else peer
    set.seed(100 + r)
    t0 <- proc.time()[["elapsed"]]
    f(timed, burn)
    times[r, s] <- (proc.time()[["elapsed"]] - t0) / (timed + burn)
  }
  per_iter <- apply(times, 2, stats::median)
  rows <- lapply(c("QUORB", "peer"), function(s) {
    d <- draws[[s]]
    ess <- apply(d, 2, posterior::ess_bulk)
    tail <- apply(d, 2, posterior::ess_tail)
    data.frame(model = model, data = label, sampler = if (s == "QUORB") "QUORB" else peer_name,
               us_per_iteration = 1e6 * per_iter[[s]], min_ess = min(ess),
               ess_per_iteration = min(ess) / nrow(d), min_tail_ess = min(tail),
               min_ess_per_second = min(ess) / nrow(d) / per_iter[[s]])
  })
  list(timing = do.call(rbind, rows), agreement = agreement(label, draws$QUORB, draws$peer))
}

# Posterior means and sds of QUORB against the peer, in Monte Carlo standard
# errors (that of an sd from the ESS of the squared deviations).
agreement <- function(label, q, peer) {
  do.call(rbind, lapply(colnames(q), function(v) {
    a <- q[, v]
    b <- peer[, v]
    se_m <- c(posterior::mcse_mean(a), posterior::mcse_mean(b))
    sd_se <- function(x) {
      dev <- (x - mean(x))^2
      stats::sd(dev) / sqrt(posterior::ess_mean(dev)) / (2 * stats::sd(x))
    }
    data.frame(data = label, quantity = v, mean = mean(a), peer_mean = mean(b),
               z_mean = (mean(a) - mean(b)) / sqrt(sum(se_m^2)),
               sd = stats::sd(a), peer_sd = stats::sd(b),
               z_sd = (stats::sd(a) - stats::sd(b)) / sqrt(sd_se(a)^2 + sd_se(b)^2))
  }))
}

m_matrix <- function(x) unclass(as.matrix(x))

# --- binary ----------------------------------------------------------------
binary <- function(label, f, d, long, timed) {
  data_set("binary probit", label,
           function(n, burn) probit_chain(f, d, n, prior = list(precision = 0.01), burn = burn,
                                          progress = FALSE)$draws,
           function(n, burn) m_matrix(MCMCprobit(f, data = d, mcmc = n, burnin = burn, b0 = 0,
                                                 B0 = 0.01)),
           "MCMCpack::MCMCprobit", long, timed, 1000)
}
bench_binary <- function() {
  data(birthwt, package = "MASS", envir = environment())
  data(Pima.tr, package = "MASS", envir = environment())
  data(Pima.te, package = "MASS", envir = environment())
  pima <- rbind(Pima.tr, Pima.te)
  pima$type <- as.integer(pima$type == "Yes")
  set.seed(2029)
  n <- 1e5
  x <- matrix(rnorm(n * 4), n, 4, dimnames = list(NULL, paste0("x", 1:4)))
  sim <- data.frame(y = as.integer(0.3 + x %*% c(0.5, -0.3, 0.2, 0.1) + rnorm(n) > 0), x)
  list(binary("birthwt (n = 189)", low ~ age + as.factor(race) + smoke, birthwt, 40000, 40000),
       binary("Pima (n = 532)", type ~ ., pima, 40000, 20000),
       binary("simulated (n = 1e5)", y ~ ., sim, 3000, 1000))
}

# --- Tobit -----------------------------------------------------------------
tobit <- function(label, f, d, long, timed) {
  data_set("Tobit", sprintf("%s, %.0f%% censored", label, 100 * mean(d$y <= 0)),
           function(n, burn) tobit_chain(f, d, n, burn = burn, progress = FALSE,
                                         prior = list(precision = 0.01, shape = 0.001,
                                                      rate = 0.001))$draws,
           # MCMCtobit's inverse-gamma prior is IG(c0 / 2, d0 / 2).
           function(n, burn) m_matrix(MCMCtobit(f, data = d, mcmc = n, burnin = burn, below = 0,
                                                b0 = 0, B0 = 0.01, c0 = 0.002, d0 = 0.002)),
           "MCMCpack::MCMCtobit", long, timed, 1000)
}
tobit_data <- function(n, intercept, sd, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, c("x1", "x2", "x3")))
  y <- drop(intercept + x %*% c(1, -0.5, 0.3) + sd * rnorm(n))
  data.frame(y = pmax(y, 0), x)
}
bench_tobit <- function() {
  list(tobit("simulated (n = 800)", y ~ ., tobit_data(800, 0.2, 1, 2026), 40000, 40000),
       # As heavily censored as AER's Affairs (75%), and of its size.
       tobit("simulated (n = 601)", y ~ ., tobit_data(601, -1.5, 1.5, 2030), 40000, 40000),
       tobit("simulated (n = 5e4)", y ~ ., tobit_data(5e4, 0.2, 1, 2031), 4000, 2000))
}

# --- ordinal ---------------------------------------------------------------
# MCMCoprobit's cut-points move by a random-walk Metropolis step of scale
# `tune`: chosen from a grid by a pilot run, the acceptance rate nearest 0.3.
tuned_oprobit <- function(f, d) {
  grid <- c(0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.4)
  rate <- vapply(grid, function(t) {
    set.seed(1)
    out <- m_matrix(suppressWarnings(MCMCoprobit(f, data = d, mcmc = scale_it(2000), burnin = 200,
                                                 b0 = 0, B0 = 0.01, tune = t, verbose = 0)))
    g <- out[, grep("^gamma", colnames(out)), drop = FALSE]
    mean(rowSums(abs(diff(g))) > 0)
  }, 0)
  grid[which.min(abs(rate - 0.3))]
}
ordinal <- function(label, f, d, long, timed) {
  tune <- tuned_oprobit(f, d)
  data_set("ordinal probit", sprintf("%s, tune = %g", label, tune),
           function(n, burn) oprobit_chain(f, d, n, prior = list(precision = 0.01), burn = burn,
                                           progress = FALSE)$draws,
           function(n, burn) m_matrix(suppressWarnings(MCMCoprobit(f, data = d, mcmc = n,
                                                                   burnin = burn, b0 = 0, B0 = 0.01,
                                                                   tune = tune, verbose = 0))),
           "MCMCpack::MCMCoprobit (tuned)", long, timed, 1000)
}
bench_ordinal <- function() {
  data(housing, package = "MASS", envir = environment())
  housing <- housing[rep(seq_len(nrow(housing)), housing$Freq), ]
  set.seed(2032)
  n <- 1e4
  x <- matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, c("x1", "x2", "x3")))
  eta <- drop(x %*% c(0.8, -0.4, 0.3)) + rnorm(n)
  sim <- data.frame(y = cut(eta, c(-Inf, -1, -0.2, 0.5, 1.3, Inf), labels = 1:5), x)
  out <- list(ordinal("housing (n = 1681)", Sat ~ Infl + Type + Cont, housing, 40000, 10000))
  if (requireNamespace("ordinal", quietly = TRUE)) {
    data(wine, package = "ordinal", envir = environment())
    out <- c(out, list(ordinal("wine (n = 72)", rating ~ temp + contact, wine, 40000, 40000)))
  }
  if (requireNamespace("carData", quietly = TRUE)) {
    data(WVS, package = "carData", envir = environment())
    out <- c(out, list(ordinal("WVS (n = 5381, age continuous)",
                               poverty ~ religion + degree + country + age + gender, WVS,
                               30000, 3000)))
  }
  c(out, list(ordinal("simulated (n = 1e4, continuous covariates)", y ~ ., sim, 40000, 2000)))
}

started <- proc.time()[["elapsed"]]
parts <- c(bench_binary(), bench_tobit(), bench_ordinal())
seconds <- proc.time()[["elapsed"]] - started
timing <- do.call(rbind, lapply(parts, `[[`, "timing"))
agree <- do.call(rbind, lapply(parts, `[[`, "agreement"))

f3 <- function(x) formatC(x, format = "fg", digits = 3)
met <- function(ok) if (ok) "yes" else "**no**"
targets <- c("| target | measured | goal | met |", "|---|---|---:|---|")
for (d in unique(timing$data)) {
  t <- timing[timing$data == d, ]
  r <- t$min_ess_per_second[1] / t$min_ess_per_second[2]
  targets <- c(targets, sprintf("| %s, %s: min ESS per second, QUORB / %s | %s | >= 3 | %s |",
                                t$model[1], d, t$sampler[2], f3(r), met(r >= 3)))
  goal <- if (t$model[1] == "ordinal probit") 1.2 else 1
  if (t$model[1] != "ordinal probit" || grepl("continuous", d)) {
    tr <- t$us_per_iteration[1] / t$us_per_iteration[2]
    targets <- c(targets, sprintf("| %s, %s: time per iteration, QUORB / peer | %s | <= %s | %s |",
                                  t$model[1], d, f3(tr), goal, met(tr <= goal)))
  }
}
for (d in unique(agree$data)) {
  z <- max(abs(c(agree$z_mean[agree$data == d], agree$z_sd[agree$data == d])))
  targets <- c(targets, sprintf("| %s: largest abs(z) of posterior means and sds against the peer | %s | <= 4 | %s |",
                                d, f3(z), met(z <= 4)))
}

tab <- c("| model | data | sampler | µs per iteration | ESS per iteration | min bulk ESS | min tail ESS | min ESS per second |",
         "|---|---|---|---:|---:|---:|---:|---:|",
         sprintf("| %s | %s | %s | %s | %s | %.0f | %.0f | %.0f |", timing$model, timing$data,
                 timing$sampler, f3(timing$us_per_iteration), f3(timing$ess_per_iteration),
                 timing$min_ess, timing$min_tail_ess, timing$min_ess_per_second))
ag <- c("| data | quantity | mean | peer | z | sd | peer | z |", "|---|---|---:|---:|---:|---:|---:|---:|",
        sprintf("| %s | %s | %.4f | %.4f | %.2f | %.4f | %.4f | %.2f |", agree$data, agree$quantity,
                agree$mean, agree$peer_mean, agree$z_mean, agree$sd, agree$peer_sd, agree$z_sd))

out <- c("# Model chains: probit_chain(), tobit_chain(), oprobit_chain() against MCMCpack", "",
         "Generated by `bash bench/run models` (bench/bench-models.R); do not edit by hand.", "",
         sprintf("- R %s; MCMCpack %s; %s; %s; one thread each.", getRversion(),
                 packageVersion("MCMCpack"), cpu_name(), sessionInfo()$BLAS),
         "- Priors: coefficients N(0, 100 I) for both samplers (cut-points flat); Tobit variance IG(0.001, 0.001) (MCMCtobit's c0 = d0 = 0.002). QUORB with its defaults (`draw = \"fast\"`).",
         sprintf("- Per data set: one long run per sampler for the ESS (`posterior::ess_bulk()`, smallest over all reported quantities) and the agreement; time per iteration the median of %d interleaved whole runs, set-up included; min ESS per second = ESS per iteration / time per iteration. MCMCoprobit's `tune` from a pilot grid, acceptance nearest 0.3. Total %.0f s.",
                 rounds, seconds),
         "", "## Targets", "", targets, "", "## Time and effective samples", "", tab, "",
         "## Posterior means and sds", "", ag)
writeLines(out, file.path(outdir, "results-models.md"))
cat(out, sep = "\n")
