# A short chain: a 3-d truncated normal sampled by repeated Gibbs sweeps.
library(QUORB)
Q <- matrix(c(2, 0.6, 0.3,
              0.6, 1.5, -0.4,
              0.3, -0.4, 1), 3)
mu <- c(0.5, -0.2, 1)
lower <- c(0, -1, -Inf)
upper <- c(Inf, 1, 1.5)
set.seed(2026)
n <- 5000
x <- c(1, 0, 0.5)
draws <- matrix(NA_real_, n, 3, dimnames = list(NULL, c("x1", "x2", "x3")))
for (i in seq_len(n)) {
  x <- rcpptno(Q, x, mu, 1 / diag(Q), 1 / sqrt(diag(Q)), lower, upper)
  draws[i, ] <- x
}
cat(sprintf("%d sweeps of a 3-d normal truncated to the box\n", n))
print(data.frame(lower = lower, upper = upper,
                 sample_min = apply(draws, 2, min), sample_mean = colMeans(draws),
                 sample_max = apply(draws, 2, max), row.names = colnames(draws)), digits = 4)
