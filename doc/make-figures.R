# Regenerates doc/truncated-normal.md and its figures: a 5-dimensional
# truncated normal sampled with tmvn_chain(), checked against an independent
# rejection sample from mvtnorm::rmvnorm().
#
#   Rscript doc/make-figures.R [output directory, default doc]
#
# Needs QUORB, mvtnorm, future.apply and posterior installed; `bash tools/run-demo`
# sets them up.
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else "doc"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
for (pkg in c("QUORB", "mvtnorm", "future.apply", "posterior"))
  if (!requireNamespace(pkg, quietly = TRUE)) stop("package '", pkg, "' is not installed")
library(QUORB)
started <- proc.time()[["elapsed"]]

# The code shown in the document is the code that runs: each piece is kept
# as text, evaluated here and pasted into the page.
run <- function(code) {
  eval(parse(text = code), envir = globalenv())
  code
}

code_model <- run('
library(QUORB)
p <- 5
sds <- c(1, 0.8, 1.2, 0.6, 1)
R <- 0.6^abs(outer(1:p, 1:p, "-"))          # AR(1)-type correlations ...
R[1, 5] <- R[5, 1] <- -0.3                  # ... and one negative pair
Sigma <- diag(sds) %*% R %*% diag(sds)      # covariance of the untruncated normal
Q <- solve(Sigma)                           # its precision matrix
mu <- c(x1 = 0, x2 = 0.5, x3 = -0.5, x4 = 1, x5 = 0)
lower <- c(-1,  0,  -Inf, 0.5, -0.5)
upper <- c(1.5, Inf,  0,  2,    2.5)
')

code_chain <- run('
set.seed(2026)
draws <- tmvn_chain(n = 20000, x0 = c(0.5, 1, -0.5, 1, 0.5), precision = Q,
                    mean = mu, lower = lower, upper = upper, thin = 5, burn = 1000,
                    method = "gibbs")
dim(draws)                                  # 20000 x 5, columns x1 ... x5
')

code_reference <- run('
set.seed(1)
Z <- mvtnorm::rmvnorm(2e6, mean = mu, sigma = Sigma)
keep <- colSums(t(Z) >= lower & t(Z) <= upper) == p   # inside the box
ref <- Z[keep, ]
')
accept <- mean(keep)

code_reproduce <- run('
set.seed(2026)
again <- tmvn_chain(20000, c(0.5, 1, -0.5, 1, 0.5), Q, mu, lower, upper,
                    thin = 5, burn = 1000, method = "gibbs")
identical(again, draws)                     # TRUE: the chain is its seed
')
stopifnot(identical(again, draws))

# Monte Carlo standard errors: batch means for the chain (its draws are
# correlated), the plain formula for the independent rejection sample.
batch_se <- function(x, batches = 50) {
  b <- colMeans(matrix(x[seq_len(length(x) %/% batches * batches)], ncol = batches))
  sd(b) / sqrt(batches)
}
chain_mean <- colMeans(draws)
ref_mean <- colMeans(ref)
chain_var <- apply(draws, 2, var)
ref_var <- apply(ref, 2, var)
se_mean <- sqrt(apply(draws, 2, batch_se)^2 + apply(ref, 2, var) / nrow(ref))
se_var <- sqrt(sapply(seq_len(p), function(j) batch_se((draws[, j] - chain_mean[j])^2))^2 +
                 sapply(seq_len(p), function(j) var((ref[, j] - ref_mean[j])^2)) / nrow(ref))
z_mean <- (chain_mean - ref_mean) / se_mean
z_var <- (chain_var - ref_var) / se_var
ess <- apply(draws, 2, var) / apply(draws, 2, batch_se)^2
worst <- max(abs(c(z_mean, z_var)))
if (worst > 4) stop("the chain disagrees with the rejection sample: |z| = ", format(worst))

f3 <- function(x) formatC(x, format = "f", digits = 3)
f2 <- function(x) formatC(x, format = "f", digits = 2)
table_rows <- sprintf("| %s | [%s, %s] | %s | %s | %s | %s | %s | %s | %s | %.0f |",
                      colnames(draws), sapply(lower, format), sapply(upper, format), f3(chain_mean),
                      f3(ref_mean), f3(se_mean), f2(z_mean), f3(chain_var), f3(ref_var),
                      f2(z_var), ess)

# Four chains from dispersed starts, with R-hat and effective sample sizes.
code_chains <- run('
starts <- rbind(c(-0.9, 0.1, -2.5, 0.6, -0.4),    # one starting point per chain,
                c( 1.4, 3.0, -0.1, 1.9,  2.4),    # spread over the box
                c( 0.0, 1.0, -1.0, 1.0,  0.0),
                c( 1.0, 0.2, -3.0, 1.5,  1.0))
# future::plan("multisession", workers = 4)       # in parallel: the same draws
set.seed(7)
chains <- tmvn_chain(5000, starts, Q, mu, lower, upper, thin = 5, burn = 500,
                     chains = 4, method = "gibbs")
dim(chains)                                       # 5000 x 4 x 5
summary <- posterior::summarise_draws(posterior::as_draws_array(chains),
                                      "mean", "sd", "rhat", "ess_bulk", "ess_tail")
')
chains_rows <- sprintf("| %s | %s | %s | %s | %.0f | %.0f |", summary$variable,
                       formatC(summary$mean, format = "f", digits = 3),
                       formatC(summary$sd, format = "f", digits = 3),
                       formatC(summary$rhat, format = "f", digits = 4),
                       summary$ess_bulk, summary$ess_tail)
if (max(summary$rhat) > 1.01) stop("R-hat above 1.01: ", format(max(summary$rhat)))

# --- figures (base graphics) ------------------------------------------------

png_file <- function(name, width, height) {
  grDevices::png(file.path(out_dir, name), width = width, height = height, res = 110,
                 type = if (capabilities("cairo")) "cairo" else NULL)
}
box_col <- "firebrick"

png_file("trace.png", 900, 900)
op <- par(mfrow = c(p, 1), mar = c(1.5, 4.2, 0.6, 0.8), oma = c(2.5, 0, 1.8, 0))
shown <- 1:2000
for (j in seq_len(p)) {
  plot(shown, draws[shown, j], type = "l", col = "grey25", lwd = 0.6, xlab = "",
       ylab = colnames(draws)[j], las = 1)
  abline(h = c(lower[j], upper[j]), col = box_col, lty = 2)
  abline(h = ref_mean[j], col = "steelblue", lwd = 1.5)
}
mtext("kept draw (thin = 5, after 1000 burn-in sweeps)", side = 1, outer = TRUE, line = 1)
mtext("Trace of the first 2000 kept draws; dashed: the box, blue: mean of the rejection sample",
      side = 3, outer = TRUE, line = 0.4, cex = 0.85)
par(op)
invisible(dev.off())

png_file("pairs.png", 1000, 1000)
sub <- draws[seq(1, nrow(draws), by = 10), ]
# Axis limits reach past every finite face, so the empty space outside the box shows.
lims <- lapply(seq_len(p), function(j) {
  lo <- if (is.finite(lower[j])) lower[j] else min(sub[, j])
  hi <- if (is.finite(upper[j])) upper[j] else max(sub[, j])
  c(lo, hi) + c(-1, 1) * 0.12 * (hi - lo)
})
op <- par(mfrow = c(p, p), mar = rep(0.25, 4), oma = c(3, 3, 3, 0.5), mgp = c(2, 0.5, 0),
          tcl = -0.25, cex.axis = 0.8)
for (i in seq_len(p)) {
  for (j in seq_len(p)) {
    if (i == j) {
      plot.new()
      plot.window(0:1, 0:1)
      box(col = "grey60")
      text(0.5, 0.5, colnames(draws)[j], cex = 1.6)
      next
    }
    plot(sub[, j], sub[, i], xlim = lims[[j]], ylim = lims[[i]], xaxs = "i", yaxs = "i",
         pch = 16, cex = 0.3, col = grDevices::adjustcolor("grey20", 0.35),
         xaxt = "n", yaxt = "n", xlab = "", ylab = "")
    u <- par("usr")
    rect(max(lower[j], u[1]), max(lower[i], u[3]), min(upper[j], u[2]), min(upper[i], u[4]),
         border = box_col, lwd = 1.5)
    if (i == p) axis(1)
    if (j == 1) axis(2, las = 1)
  }
}
mtext("Every tenth kept draw, pair by pair, with the box (red)", side = 3, outer = TRUE, line = 1)
par(op)
invisible(dev.off())

png_file("marginals.png", 1000, 420)
op <- par(mfrow = c(1, p), mar = c(4, 2, 2.5, 0.5))
for (j in seq_len(p)) {
  rng <- range(ref[, j], draws[, j])
  br <- seq(rng[1], rng[2], length.out = 41)
  h_ref <- hist(ref[, j], breaks = br, plot = FALSE)
  h <- hist(draws[, j], breaks = br, plot = FALSE)
  # Room for the taller of the two histograms, so neither is cut at the top.
  top <- max(h_ref$density, h$density) * 1.04
  hist(ref[, j], breaks = br, freq = FALSE, col = "grey85", border = "white",
       main = colnames(draws)[j], xlab = "", ylab = "", yaxt = "n", ylim = c(0, top))
  lines(rep(br, each = 2), c(0, rep(h$density, each = 2), 0), col = "steelblue", lwd = 1.6)
}
mtext("Grey: histogram of the rejection sample; blue outline: histogram of the chain's draws", side = 1,
      outer = TRUE, line = -1.2, cex = 0.85)
par(op)
invisible(dev.off())

# --- the page ---------------------------------------------------------------

fence <- function(code) c("```r", sub("^\n", "", sub("\n$", "", code)), "```")
page <- c(
  "# Worked example: a 5-dimensional truncated normal",
  "",
  "<!-- Generated by doc/make-figures.R; edit that script, then run `bash tools/run-demo`. -->",
  "",
  "This page samples a multivariate normal truncated to a box with `tmvn_chain()`, checks the sample means and",
  "variances against an independent estimate, and shows the draws. Everything on it, numbers and figures, is",
  "produced by [`doc/make-figures.R`](make-figures.R); `bash tools/run-demo` installs what is missing and",
  "regenerates it.",
  "",
  "## The distribution",
  "",
  "A normal with correlated coordinates and different scales, cut to a box that is bounded on both sides in",
  "some coordinates, open on one side in others (`x2` has no upper bound, `x3` no lower bound), and that",
  "excludes the mean of `x3`:",
  "",
  fence(code_model),
  "",
  "## The chain",
  "",
  "`tmvn_chain()` runs `burn + n * thin` systematic-scan Gibbs sweeps, each a call of `rcpptno()` with",
  "`multiplier = 1 / diag(Q)` and `sd = 1 / sqrt(diag(Q))`, so every coordinate is redrawn from its exact",
  "conditional distribution given the others. It keeps every `thin`-th point after the burn-in:",
  "",
  fence(code_chain),
  "",
  sprintf("That is %s sweeps. The chain is a function of its seed: the same call under the same",
          format(1000 + 20000 * 5, big.mark = ",")),
  "seed returns the same draws, and leaves `.Random.seed` exactly where a plain R loop over `rcpptno()` leaves it.",
  "",
  fence(code_reproduce),
  "",
  "## An independent check",
  "",
  "A rejection sample needs no Markov chain: draw from the untruncated normal with `mvtnorm::rmvnorm()` and",
  "keep the draws that fall inside the box. Its draws are independent and exactly from the truncated",
  "distribution.",
  "",
  fence(code_reference),
  "",
  sprintf("%.1f%% of the %s proposals fall inside the box, leaving %s independent draws.", 100 * accept,
          format(nrow(Z), big.mark = ","), format(nrow(ref), big.mark = ",")),
  "",
  "The table compares the chain's means and variances with the rejection sample's. `se` is the standard error",
  "of the difference of the means (batch means over 50 batches for the chain, whose draws are correlated);",
  "`z` is the difference divided by its standard error, for the means and for the variances; `ESS` is the",
  "chain's effective sample size estimated from the same batch means (20,000 draws were kept; with `thin = 5`",
  "they are nearly independent, so the estimate scatters around that number).",
  "",
  "| coordinate | box | chain mean | rejection mean | se | z (mean) | chain variance | rejection variance | z (variance) | ESS |",
  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
  table_rows,
  "",
  sprintf("The largest |z| is %.2f: the two estimates agree within Monte Carlo error (the script stops with an",
          worst),
  "error if any |z| exceeds 4).",
  "",
  "## Four chains",
  "",
  "Convergence checks such as R-hat compare chains started far apart. With `chains = 4`, `tmvn_chain()` runs",
  "four chains, each on a random-number stream of its own, through the future framework: under the default",
  "`future::plan(\"sequential\")` one after another, under `plan(\"multisession\")` in parallel worker",
  "processes, with the same draws either way. The result, iterations x chains x variables, is what",
  "`posterior::as_draws_array()` reads:",
  "",
  fence(code_chains),
  "",
  "| variable | mean | sd | R-hat | bulk ESS | tail ESS |",
  "|---|---:|---:|---:|---:|---:|",
  chains_rows,
  "",
  sprintf("Every R-hat is at most %s and the effective sample sizes are close to the %s draws kept: the four",
          formatC(ceiling(max(summary$rhat) * 1000) / 1000, format = "f", digits = 3),
          format(4 * 5000, big.mark = ",")),
  "chains, started in different corners of the box, agree (the script stops if any R-hat exceeds 1.01).",
  "",
  "## Figures",
  "",
  "Trace of the first 2,000 kept draws of each coordinate, with the box (dashed) and the mean of the",
  "rejection sample (blue). The draws show no trend and no sticking, and none leaves the box.",
  "",
  "![Trace plot](trace.png)",
  "",
  "Pairs of every tenth kept draw, with the box in red (clipped to the plotted range where a side is open).",
  "The correlations of the untruncated normal are visible inside the box, and its faces cut the clouds.",
  "",
  "![Pairs plot with the box](pairs.png)",
  "",
  "The marginal distributions: histograms of the rejection sample (grey) and of the chain's draws (blue",
  "outline), on the same bins.",
  "",
  "![Marginals of the chain and of the rejection sample](marginals.png)",
  "",
  "## Using it in a sampler of your own",
  "",
  "When the truncated vector is one block of a larger Gibbs sampler, its mean or bounds change between",
  "sweeps; call `rcpptno()` once per iteration with the current values instead (see `?rcpptno`), or",
  "`rcpptnm()` for many such vectors sharing one precision matrix. To continue a chain, pass the last kept row",
  "as `x0`: `tmvn_chain(n2, draws[nrow(draws), ], Q, mu, lower, upper, thin = 5)` continues the stream",
  "exactly where the first call stopped.",
  ""
)
writeLines(page, file.path(out_dir, "truncated-normal.md"))

cat(sprintf("%d x %d draws, rejection sample of %d; largest |z| %.2f\n", nrow(draws), ncol(draws),
            nrow(ref), worst))
print(data.frame(chain_mean = chain_mean, ref_mean = ref_mean, z_mean = z_mean,
                 chain_var = chain_var, ref_var = ref_var, z_var = z_var), digits = 3)
cat(sprintf("wrote %s/truncated-normal.md, trace.png, pairs.png, marginals.png in %.1f s\n",
            out_dir, proc.time()[["elapsed"]] - started))
