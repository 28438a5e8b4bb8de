# mvprobit_chain() against what a user would run instead on bayesm's Scotch
# data (5 brands, an intercept each, bayesm's default priors): the vignette's
# sampler written as an R loop over QUORB's kernels (inst/models/mvprobit.R)
# and bayesm::rmvpGibbs(), all compared on the identified quantities
# (intercepts over error sds, error correlations).
#
# Run by bench/run; usage: Rscript bench/bench-mvprobit.R <floor .so> <output dir>.
# The floor is not used. Writes <output dir>/results-mvprobit.md and the
# tables the vignette shows, inst/extdata/mvprobit-timing.csv and
# inst/extdata/mvprobit-agreement.csv. QUORB_BENCH_QUICK=1 runs short chains.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 2) args[2] else "bench"
quick <- nzchar(Sys.getenv("QUORB_BENCH_QUICK"))
for (pkg in c("QUORB", "bayesm", "posterior"))
  if (!requireNamespace(pkg, quietly = TRUE)) stop("package '", pkg, "' is not installed")
suppressPackageStartupMessages(library(QUORB))
source(system.file("models", "mvprobit.R", package = "QUORB"))
started <- proc.time()[["elapsed"]]

iterations <- if (quick) 2000 else 20000
burn <- iterations %/% 10
rounds <- if (quick) 3 else 5
timing_iterations <- if (quick) 100 else 500

data(Scotch, package = "bayesm", envir = environment())
brands <- c("Chivas.Regal", "Dewar.s.White.Label", "Johnnie.Walker.Black.Label", "J...B",
            "Johnnie.Walker.Red.Label")
y <- as.matrix(Scotch[, brands])
N <- nrow(y)
q <- ncol(y)
nu <- q + 2
formula <- stats::as.formula(paste0("cbind(", paste(brands, collapse = ", "), ") ~ 1"))
ident <- function(beta, sigma) mvprobit_identified(beta, sigma, rep(1, q))

# Each sampler: R iterations from the default start, every draw kept, the
# identified quantities as an R x 15 matrix (burn-in removed by the caller).
samplers <- list(
  "QUORB mvprobit_chain()" = function(R) {
    mvprobit_chain(formula, Scotch, n = R, progress = FALSE)$draws
  },
  # The same compiled iteration without the expansion move and the
  # overrelaxation: plain data augmentation, the scheme of the other two.
  "QUORB compiled, plain data augmentation" = function(R) {
    d <- model.frame(formula, Scotch)
    chunk <- QUORB:::mvprobit_chunk(t(stats::model.response(d)) + 0, matrix(1, N, q),
                                    as.double(seq_len(q)), rep(0, q), diag(0.01, q), nu,
                                    diag(nu, q), FALSE, 0)
    chunk(rep(0, q + q * (q - 1) / 2), R, 1, 0)
  },
  "R loop over QUORB's kernels (vignette)" = function(R) {
    fit <- mvprobit_gibbs(y, matrix(1, N, 1), R)
    ident(fit$beta, fit$sigma)
  },
  "bayesm::rmvpGibbs" = function(R) {
    X <- kronecker(matrix(1, N, 1), diag(q))
    utils::capture.output(out <- bayesm::rmvpGibbs(
      Data = list(y = as.vector(t(y)), X = X, p = q),
      Prior = list(betabar = rep(0, q), A = diag(0.01, q), nu = nu, V = diag(nu, q)),
      Mcmc = list(R = R, keep = 1, nprint = 0, beta0 = rep(0, q), sigma0 = diag(q))))
    ident(out$betadraw, out$sigmadraw)
  })

# Long runs: ESS per iteration and posterior means and sds.
set.seed(2027)
long <- lapply(names(samplers), function(who) {
  draws <- unname(samplers[[who]](iterations)[-seq_len(burn), , drop = FALSE])
  ess <- apply(draws, 2, posterior::ess_bulk)
  list(mean = colMeans(draws), sd = apply(draws, 2, stats::sd), ess = ess,
       mcse = apply(draws, 2, stats::sd) / sqrt(ess))
})
names(long) <- names(samplers)
kept <- iterations - burn

# Time per iteration: whole short runs (set-up included), interleaved,
# medians over rounds.
times <- matrix(NA_real_, rounds, length(samplers), dimnames = list(NULL, names(samplers)))
for (k in seq_len(rounds))
  for (who in names(samplers))
    times[k, who] <- system.time(samplers[[who]](timing_iterations))[["elapsed"]] /
      timing_iterations
per_iter <- apply(times, 2, stats::median)

timing <- data.frame(
  sampler = names(samplers), us_per_iteration = 1e6 * unname(per_iter),
  min_ess_per_iteration = vapply(long, function(l) min(l$ess) / kept, 0),
  median_ess_per_iteration = vapply(long, function(l) stats::median(l$ess) / kept, 0),
  min_ess_per_second = vapply(names(samplers), function(w) min(long[[w]]$ess) / kept /
                                per_iter[[w]], 0), row.names = NULL)

labels <- colnames(mvprobit_chain(formula, Scotch, n = 1, progress = FALSE)$draws)
q_l <- long[["QUORB mvprobit_chain()"]]
agreement <- do.call(rbind, lapply(c("bayesm::rmvpGibbs", "R loop over QUORB's kernels (vignette)"),
                                   function(peer) {
  p_l <- long[[peer]]
  data.frame(peer = peer, quantity = labels, QUORB = q_l$mean, QUORB_mcse = q_l$mcse,
             QUORB_sd = q_l$sd, peer_mean = p_l$mean, peer_mcse = p_l$mcse, peer_sd = p_l$sd,
             z = (q_l$mean - p_l$mean) / sqrt(q_l$mcse^2 + p_l$mcse^2), row.names = NULL)
}))
# A second set: three binary outcomes of N = 3000, each with covariates of
# its own (8 coefficients), correlated errors; both samplers with bayesm's
# default nu = q + 3 and V = nu I (QUORB's default is nu = q + 2).
set.seed(2033)
Ns <- if (quick) 1000 else 3000
sim <- data.frame(x1 = rnorm(Ns), x2 = rnorm(Ns), x3 = rbinom(Ns, 1, 0.4))
ws <- cbind(0.2 + 0.5 * sim$x1, -0.3 + 0.4 * sim$x2 - 0.3 * sim$x3,
            0.1 - 0.2 * sim$x1 + 0.3 * sim$x3) +
  matrix(rnorm(3 * Ns), Ns) %*% chol(matrix(c(1, 0.4, 0.2, 0.4, 1, 0.3, 0.2, 0.3, 1), 3))
sim$a <- (ws[, 1] > 0) + 0
sim$b <- (ws[, 2] > 0) + 0
sim$c <- (ws[, 3] > 0) + 0
sim_forms <- list(a ~ x1, b ~ x2 + x3, c ~ x1 + x3)
sim_X <- list(cbind(1, sim$x1), cbind(1, sim$x2, sim$x3), cbind(1, sim$x1, sim$x3))
sim_k <- vapply(sim_X, ncol, 1L)
sim_samplers <- list(
  "QUORB mvprobit_chain()" = function(R)
    mvprobit_chain(sim_forms, sim, n = R, prior = list(nu = 6), progress = FALSE)$draws,
  "bayesm::rmvpGibbs" = function(R) {
    K <- sum(sim_k)
    Xst <- matrix(0, 3 * Ns, K)
    at <- 0
    for (r in 1:3) {
      Xst[seq(r, 3 * Ns, 3), at + seq_len(sim_k[r])] <- sim_X[[r]]
      at <- at + sim_k[r]
    }
    utils::capture.output(out <- bayesm::rmvpGibbs(
      Data = list(y = as.vector(t(as.matrix(sim[, c("a", "b", "c")]))), X = Xst, p = 3),
      Prior = list(betabar = rep(0, K), A = diag(0.01, K), nu = 6, V = diag(6, 3)),
      Mcmc = list(R = R, keep = 1, nprint = 0, beta0 = rep(0, K), sigma0 = diag(3))))
    mvprobit_identified(out$betadraw, out$sigmadraw, sim_k)
  })
set.seed(2034)
sim_long <- lapply(sim_samplers, function(f) {
  draws <- unname(f(iterations)[-seq_len(burn), , drop = FALSE])
  ess <- apply(draws, 2, posterior::ess_bulk)
  list(mean = colMeans(draws), sd = apply(draws, 2, stats::sd), ess = ess,
       mcse = apply(draws, 2, stats::sd) / sqrt(ess))
})
sim_times <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, names(sim_samplers)))
for (k in seq_len(rounds))
  for (who in names(sim_samplers))
    sim_times[k, who] <- system.time(sim_samplers[[who]](timing_iterations))[["elapsed"]] /
      timing_iterations
sim_per_iter <- apply(sim_times, 2, stats::median)
sim_timing <- data.frame(
  sampler = names(sim_samplers), us_per_iteration = 1e6 * unname(sim_per_iter),
  min_ess_per_iteration = vapply(sim_long, function(l) min(l$ess) / kept, 0),
  median_ess_per_iteration = vapply(sim_long, function(l) stats::median(l$ess) / kept, 0),
  min_ess_per_second = vapply(names(sim_samplers), function(w) min(sim_long[[w]]$ess) / kept /
                                sim_per_iter[[w]], 0), row.names = NULL)
sim_labels <- colnames(sim_samplers[[1]](1))
sim_z <- (sim_long[[1]]$mean - sim_long[[2]]$mean) /
  sqrt(sim_long[[1]]$mcse^2 + sim_long[[2]]$mcse^2)
sim_agreement <- data.frame(quantity = sim_labels, QUORB = sim_long[[1]]$mean,
                            QUORB_sd = sim_long[[1]]$sd, peer_mean = sim_long[[2]]$mean,
                            peer_sd = sim_long[[2]]$sd, z = sim_z)

seconds <- proc.time()[["elapsed"]] - started

if (!quick) {
  utils::write.csv(timing, "inst/extdata/mvprobit-timing.csv", row.names = FALSE)
  utils::write.csv(agreement, "inst/extdata/mvprobit-agreement.csv", row.names = FALSE)
}

f <- function(x) formatC(x, format = "fg", digits = 3)
tq <- timing[timing$sampler == "QUORB mvprobit_chain()", ]
ratio <- function(other) tq$min_ess_per_second / timing$min_ess_per_second[timing$sampler == other]
target <- function(name, value, goal, met)
  sprintf("| %s | %s | %s | %s |", name, f(value), goal, if (met) "yes" else "**no**")
zmax <- function(peer) max(abs(agreement$z[agreement$peer == peer]))
r_peer <- ratio("bayesm::rmvpGibbs")
r_loop <- ratio("R loop over QUORB's kernels (vignette)")
r_sim <- sim_timing$min_ess_per_second[1] / sim_timing$min_ess_per_second[2]
t_sim <- sim_timing$us_per_iteration[1] / sim_timing$us_per_iteration[2]
targets <- c(
  "| target | measured | goal | met |",
  "|---|---|---|---|",
  target("mvprobit_chain: min ESS/s / bayesm::rmvpGibbs, Scotch 5 brands", r_peer, ">= 3",
         r_peer >= 3),
  target("mvprobit_chain: min ESS/s / bayesm::rmvpGibbs, simulated 3 outcomes with covariates",
         r_sim, ">= 3", r_sim >= 3),
  target("mvprobit_chain: time per iteration / bayesm::rmvpGibbs, simulated 3 outcomes",
         t_sim, "<= 1", t_sim <= 1),
  target("mvprobit_chain: largest abs(z) of the identified posterior means against rmvpGibbs, simulated",
         max(abs(sim_z)), "<= 4", max(abs(sim_z)) <= 4),
  target("mvprobit_chain: min ESS/s / the vignette's R loop, Scotch 5 brands", r_loop, ">= 2",
         r_loop >= 2),
  target("mvprobit_chain: largest abs(z) of the identified posterior means against rmvpGibbs",
         zmax("bayesm::rmvpGibbs"), "<= 4", zmax("bayesm::rmvpGibbs") <= 4),
  target("mvprobit_chain: largest abs(z) of the identified posterior means against the R loop",
         zmax("R loop over QUORB's kernels (vignette)"), "<= 4",
         zmax("R loop over QUORB's kernels (vignette)") <= 4))

page <- c(
  "# Multivariate probit chains: mvprobit_chain() against bayesm and the vignette's R loop",
  "",
  "Generated by `bash bench/run` (bench/bench-mvprobit.R); do not edit by hand.",
  "",
  sprintf("- R %s; bayesm %s, posterior %s; one thread each. BLAS: %s.", getRversion(),
          utils::packageVersion("bayesm"), utils::packageVersion("posterior"),
          basename(extSoftVersion()[["BLAS"]])),
  "- 5 brands of bayesm's `Scotch` (n = 2218), an intercept per brand, bayesm's default priors",
  "  (beta ~ N(0, 100 I), Sigma ~ IW(7, 7 I)); every sampler reports the intercepts over the error",
  "  sds and the 10 error correlations (15 quantities).",
  sprintf(paste0("- ESS: `posterior::ess_bulk()` of one run of %d iterations per sampler, the first %d",
                 " discarded. Time per iteration: whole runs of %d iterations, set-up included, median",
                 " over %d interleaved rounds. min ESS/s = min ESS per iteration / time per iteration.",
                 " Total %.0f s."),
          iterations, burn, timing_iterations, rounds, seconds),
  "",
  "## Targets",
  "",
  targets,
  "",
  "## Time and effective samples",
  "",
  "Scotch, 5 brands:",
  "",
  "| sampler | µs per iteration | min ESS per iteration | median ESS per iteration | min ESS per second |",
  "|---|---:|---:|---:|---:|",
  sprintf("| %s | %s | %.3f | %.3f | %s |", timing$sampler, f(timing$us_per_iteration),
          timing$min_ess_per_iteration, timing$median_ess_per_iteration,
          f(timing$min_ess_per_second)),
  "",
  sprintf("Simulated: three binary outcomes of N = %d with covariates of their own (`a ~ x1`, `b ~ x2 + x3`, `c ~ x1 + x3`), nu = 6, V = 6 I for both.", Ns),
  "",
  "| sampler | µs per iteration | min ESS per iteration | median ESS per iteration | min ESS per second |",
  "|---|---:|---:|---:|---:|",
  sprintf("| %s | %s | %.3f | %.3f | %s |", sim_timing$sampler, f(sim_timing$us_per_iteration),
          sim_timing$min_ess_per_iteration, sim_timing$median_ess_per_iteration,
          f(sim_timing$min_ess_per_second)),
  "",
  "| quantity | QUORB mean | sd | rmvpGibbs mean | sd | z |",
  "|---|---:|---:|---:|---:|---:|",
  sprintf("| %s | %.4f | %.4f | %.4f | %.4f | %.2f |", sim_agreement$quantity, sim_agreement$QUORB,
          sim_agreement$QUORB_sd, sim_agreement$peer_mean, sim_agreement$peer_sd, sim_agreement$z),
  "",
  "## Posterior means and sds",
  "",
  "| against | quantity | QUORB mean | mcse | sd | peer mean | mcse | sd | z |",
  "|---|---|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %.4f | %.4f | %.4f | %.4f | %.4f | %.4f | %.2f |", agreement$peer,
          agreement$quantity, agreement$QUORB, agreement$QUORB_mcse, agreement$QUORB_sd,
          agreement$peer_mean, agreement$peer_mcse, agreement$peer_sd, agreement$z),
  "")
writeLines(page, file.path(outdir, "results-mvprobit.md"))
cat(sprintf("wrote %s in %.0f s\n", file.path(outdir, "results-mvprobit.md"), seconds))
