# Regenerates doc/gmrf.png, the figure of doc/gmrf.md: a truncated Gaussian
# Markov random field on a 120 x 120 lattice, sampled with tmvn_chain() from
# a sparse precision.
#
#   Rscript doc/make-gmrf.R [output directory, default doc]
#
# Needs QUORB (and Matrix, which comes with R) installed.
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else "doc"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
library(QUORB)
started <- proc.time()[["elapsed"]]

# The precision of the field: -1 between the 4 neighbours of a site, the
# number of neighbours + 0.1 on the diagonal; built from index vectors.
side <- 120
p <- side^2
id <- matrix(seq_len(p), side)
edges <- rbind(cbind(c(id[-side, ]), c(id[-1, ])), cbind(c(id[, -side]), c(id[, -1])))
degree <- tabulate(edges, p)
Q <- Matrix::sparseMatrix(i = c(edges[, 1], edges[, 2], 1:p), j = c(edges[, 2], edges[, 1], 1:p),
                          x = c(rep(-1, 2 * nrow(edges)), degree + 0.1))

# Observed signs, as in a spatial probit model: y = 1 inside two discs and a
# band, 0 elsewhere; the latent field is positive exactly where y = 1.
r <- row(id)
k <- col(id)
y <- c((r - 40)^2 + (k - 45)^2 < 25^2 | (r - 85)^2 + (k - 85)^2 < 18^2 | abs(r - k - 50) < 6)
lower <- ifelse(y, 0, -Inf)
upper <- ifelse(y, Inf, 0)

set.seed(2026)
draws <- tmvn_chain(200, x0 = ifelse(y, 0.5, -0.5), Q, numeric(p), lower, upper,
                    thin = 5, burn = 500, progress = FALSE)
stopifnot(all((draws > 0) == matrix(y, 200, p, byrow = TRUE)))

grDevices::png(file.path(out_dir, "gmrf.png"), width = 1200, height = 430, res = 110)
op <- par(mfrow = c(1, 3), mar = c(1, 1, 3, 1))
pal <- grDevices::hcl.colors(64, "Blue-Red 3")
lim <- max(abs(draws))
show <- function(z, main, zlim = c(-lim, lim), col = pal) {
  image(matrix(z, side), zlim = zlim, col = col, axes = FALSE, asp = 1, main = main,
        useRaster = TRUE)
  box()
}
show(y, "observed sign (y = 1: red)", zlim = c(0, 1), col = pal[c(8, 57)])
show(draws[200, ], "one draw of the latent field")
m <- colMeans(draws)
show(m, "mean of 200 draws (own scale)", zlim = c(-1, 1) * max(abs(m)))
par(op)
invisible(dev.off())
cat(sprintf("doc/gmrf.png: p = %d, %d stored entries, %d sweeps, %.1f s\n", p, length(Q@x),
            500 + 200 * 5, proc.time()[["elapsed"]] - started))
