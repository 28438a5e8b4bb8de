# Where the fast sampler's methods cross: the time per accepted draw of each
# method (src/sampler_fast.h), forced on a grid of standardised intervals,
# each draw planned afresh and waiting for the one before, as in a Gibbs
# sweep (so a pnorm of the plan counts with its latency). The thresholds in
# src/sampler_fast.h are the crossings printed here.
#
# Usage: Rscript bench/tune-fast.R <tune-fast.so>   (build: R CMD SHLIB with
# PKG_CPPFLAGS=-I<package>/src bench/tune-fast.cpp)
args <- commandArgs(trailingOnly = TRUE)
dll <- dyn.load(args[1])
f <- getNativeSymbolInfo("tune_fast", dll)
M <- c(whole = 1L, half = 2L, normal = 3L, folded = 4L, uniform = 5L, expo = 6L)
N <- 2e5L
t_draw <- function(how, a, b) median(replicate(7, .Call(f, M[[how]], a, b, N)[1]))
crossing <- function(x, d) {
  k <- which(diff(sign(d)) != 0)
  if (!length(k)) return(NA)
  k <- k[1]
  x[k] - d[k] * (x[k + 1] - x[k]) / (d[k + 1] - d[k])
}
report <- function(label, x, tab) {
  cat("\n##", label, "\n")
  print(round(cbind(x = x, tab), 1))
}

# 1. Half-line [a, Inf), a < 0: normal rejection ("half"), whose cost per
# draw is that of 1 / Phi(-a) normals (no other method is cheaper there).
a <- seq(-1, -0.05, by = 0.05)
tab <- cbind(half = sapply(a, function(ai) t_draw("half", ai, Inf)))
report("[a, Inf), a < 0", a, tab)

# 2. Around the mean, [-w/2, w/2] and [-w/5, 4w/5]: uniform against normal.
w <- seq(1, 5, by = 0.2)
for (lead in c(0.5, 0.2)) {
  tab <- sapply(c("uniform", "normal"), function(m) sapply(w, function(wi) t_draw(m, -lead * wi, (1 - lead) * wi)))
  report(sprintf("[-%.1f w, %.1f w]", lead, 1 - lead), w, tab)
  cat("around =", crossing(w, tab[, "uniform"] - tab[, "normal"]), "\n")
}

# 3. Half-line [a, Inf), a >= 0: |z| rejection ("half") against exponential
# proposals.
a <- c(0, 0.05, seq(0.1, 3, by = 0.1), 4, 6, 10, 100, 1e8)
tab <- sapply(c("half", "expo"), function(m)
  sapply(a, function(ai) if (m == "half" && ai > 1.5) NA else t_draw(m, ai, Inf)))
report("[a, Inf), a >= 0", a, tab)
cat("fold_below =", crossing(a[a <= 1.5], tab[a <= 1.5, "half"] - tab[a <= 1.5, "expo"]), "\n")

# 4. Finite [a, b], a >= 0: uniform against the half-line's method, by the
# fall g = (b^2 - a^2) / 2 of the log density across the interval.
g <- c(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.8, 1, 1.2, 1.4, 1.6, 2, 2.5, 3)
for (ai in c(0, 0.15, 0.3, 0.6, 0.9, 1.2, 2, 4, 10)) {
  b <- sqrt(ai^2 + 2 * g)
  other <- if (ai < 0.68) "folded" else "expo"
  tab <- sapply(c("uniform", other), function(m) sapply(b, function(bi) t_draw(m, ai, bi)))
  report(sprintf("[%g, b] by g", ai), g, tab)
  cat("flat at a =", ai, ":", crossing(g, tab[, 1] - tab[, 2]), "\n")
}

# The whole line: one normal of the package's ziggurat.
cat("\nwhole line, per draw:", round(t_draw("whole", -Inf, Inf), 1), "ns\n")
