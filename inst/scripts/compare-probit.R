# Checks the multivariate probit sampler built from QUORB's kernels
# (models/mvprobit.R) against two samplers written elsewhere, with the same
# priors on data that packages ship, and times all three:
#   - the binary probit on MASS::birthwt against MCMCpack::MCMCprobit();
#   - a 5-outcome probit on bayesm's Scotch data against bayesm::rmvpGibbs(),
#     compared on the identified quantities (coefficients over the error
#     standard deviations, error correlations).
#
#   Rscript compare-probit.R [output directory, default "."] [iterations]
#
# The first tenth of each run is discarded. Writes model-agreement.csv and
# model-timing.csv there; the vignette shows the copies stored in the package
# (inst/extdata). With the installed package:
#   Rscript "$(Rscript -e 'cat(system.file("scripts", "compare-probit.R", package = "QUORB"))')" out
# Needs QUORB, MCMCpack, bayesm and coda; about three minutes at the default
# 20000 iterations.

compare_probit <- function(iterations = 20000, burn = iterations %/% 10, rounds = 5,
                           timing_iterations = c(binary = 5000, multivariate = 500)) {
  for (pkg in c("QUORB", "MCMCpack", "bayesm", "coda", "MASS"))
    if (!requireNamespace(pkg, quietly = TRUE)) stop("package '", pkg, "' is not installed")
  suppressPackageStartupMessages(library(QUORB))
  source(system.file("models", "mvprobit.R", package = "QUORB"), local = TRUE)

  # --- the two data sets and the samplers, with the same priors ------------
  birthwt <- MASS::birthwt
  formula <- low ~ age + as.factor(race) + smoke
  Xb <- stats::model.matrix(formula, birthwt)
  kb <- ncol(Xb)
  binary <- list(
    QUORB = function(R) {
      fit <- mvprobit_gibbs(birthwt$low, Xb, R, prior = list(A = diag(0.01, kb)),
                            fix_sigma = TRUE)
      fit$beta
    },
    peer = function(R) {
      out <- MCMCpack::MCMCprobit(formula, data = birthwt, burnin = 0, mcmc = R,
                                  b0 = 0, B0 = 0.01, beta.start = 0,
                                  seed = sample.int(1e6, 1))
      matrix(as.numeric(out), nrow(out), dimnames = list(NULL, colnames(out)))
    })

  scotch <- get(utils::data("Scotch", package = "bayesm", envir = environment()))
  brands <- c("Chivas.Regal", "Dewar.s.White.Label", "Johnnie.Walker.Black.Label", "J...B",
              "Johnnie.Walker.Red.Label")
  y <- as.matrix(scotch[, brands])
  n <- nrow(y)
  q <- ncol(y)
  nu <- q + 2
  prior <- list(betabar = rep(0, q), A = diag(0.01, q), nu = nu, V = diag(nu, q))
  multivariate <- list(
    QUORB = function(R) {
      fit <- mvprobit_gibbs(y, matrix(1, n, 1), R, prior = prior)
      mvprobit_identified(fit$beta, fit$sigma, rep(1, q))
    },
    peer = function(R) {
      X <- kronecker(matrix(1, n, 1), diag(q))
      utils::capture.output(out <- bayesm::rmvpGibbs(
        Data = list(y = as.vector(t(y)), X = X, p = q), Prior = prior,
        Mcmc = list(R = R, keep = 1, nprint = 0, beta0 = rep(0, q), sigma0 = diag(q))))
      mvprobit_identified(out$betadraw, out$sigmadraw, rep(1, q))
    })
  labels_b <- colnames(Xb)
  labels_m <- c(paste0("intercept: ", brands),
                colnames(mvprobit_identified(matrix(0, 1, q), matrix(diag(q), 1), rep(1, q)))[-(1:q)])
  models <- list(
    list(name = "binary (birthwt)", peer = "MCMCpack::MCMCprobit", run = binary,
         labels = labels_b, timing = timing_iterations[["binary"]]),
    list(name = "multivariate (Scotch)", peer = "bayesm::rmvpGibbs", run = multivariate,
         labels = labels_m, timing = timing_iterations[["multivariate"]]))

  # --- agreement: one long run of each, means within Monte Carlo error -----
  set.seed(2026)
  agreement <- list()
  long <- list()
  for (m in models) {
    for (who in c("QUORB", "peer")) {
      t0 <- proc.time()[["elapsed"]]
      draws <- m$run[[who]](iterations)
      seconds <- proc.time()[["elapsed"]] - t0
      draws <- draws[-seq_len(burn), , drop = FALSE]
      ess <- coda::effectiveSize(coda::mcmc(draws))
      long[[paste(m$name, who)]] <- list(mean = colMeans(draws), ess = ess,
                                         mcse = apply(draws, 2, stats::sd) / sqrt(ess),
                                         seconds = seconds)
    }
    a <- long[[paste(m$name, "QUORB")]]
    b <- long[[paste(m$name, "peer")]]
    agreement[[m$name]] <- data.frame(
      model = m$name, quantity = m$labels,
      QUORB = unname(a$mean), QUORB_mcse = unname(a$mcse),
      peer = unname(b$mean), peer_mcse = unname(b$mcse),
      z = unname((a$mean - b$mean) / sqrt(a$mcse^2 + b$mcse^2)))
  }
  agreement <- do.call(rbind, agreement)
  rownames(agreement) <- NULL

  # --- time per iteration: short runs, interleaved, medians over rounds ----
  timing <- list()
  for (m in models) {
    times <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("QUORB", "peer")))
    for (k in seq_len(rounds))
      for (who in c("QUORB", "peer"))
        times[k, who] <- system.time(m$run[[who]](m$timing))[["elapsed"]] / m$timing
    for (who in c("QUORB", "peer")) {
      l <- long[[paste(m$name, who)]]
      per_iter <- stats::median(times[, who])
      timing[[paste(m$name, who)]] <- data.frame(
        model = m$name, sampler = if (who == "QUORB") "QUORB" else m$peer,
        ms_per_iteration = 1000 * per_iter,
        min_ess = min(l$ess), median_ess = stats::median(l$ess),
        min_ess_per_second = min(l$ess) / (per_iter * iterations),
        kept = iterations - burn)
    }
  }
  timing <- do.call(rbind, timing)
  rownames(timing) <- NULL
  list(agreement = agreement, timing = timing,
       settings = c(iterations = iterations, burn = burn, rounds = rounds))
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  out_dir <- if (length(args) >= 1) args[1] else "."
  iterations <- if (length(args) >= 2) as.numeric(args[2]) else 20000
  dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
  res <- compare_probit(iterations)
  utils::write.csv(res$agreement, file.path(out_dir, "model-agreement.csv"), row.names = FALSE)
  utils::write.csv(res$timing, file.path(out_dir, "model-timing.csv"), row.names = FALSE)
  print(res$agreement, digits = 3)
  print(res$timing, digits = 3)
  cat(sprintf("largest |z| %.2f\n", max(abs(res$agreement$z))))
}
