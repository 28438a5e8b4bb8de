# The targets of the method-choice benchmark (bench/bench-auto.R): one list,
# auto_targets(), of truncated normals that differ in what makes one sampler
# win over another: strength and shape of the correlation, dimension, the
# region (orthant, a box around the mode, a far tail, random boxes), sparse
# lattices, and linear constraints (ordered coordinates, random polytopes).
#
# Each target is a list with
#   name, p, kind ("dense", "sparse" or "linear"),
#   sigma      the covariance (dense and linear targets; NULL for lattices),
#   precision  the precision: the inverse of sigma for dense targets, the
#              sparse Matrix itself for lattices,
#   mean, lower, upper   (for linear targets the bounds of D %*% x),
#   D          NULL for a box, else the m x p constraint matrix,
#   x0         a simple interior point, the start every sampler is given.
# Everything is made from fixed seeds, so that the list is the same on every
# machine and in every run; source this file and call auto_targets().

ar1 <- function(p, rho) rho^abs(outer(seq_len(p), seq_len(p), "-"))

equicorrelated <- function(p, rho) {
  S <- matrix(rho, p, p)
  diag(S) <- 1
  S
}

# A random correlation matrix whose covariance before rescaling has condition
# number `cond`: Haar-random eigenvectors, log-spaced eigenvalues, then scaled
# to unit diagonal (which moves the condition number somewhat).
random_correlation <- function(p, cond, seed) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  qrz <- qr(matrix(rnorm(p * p), p, p))
  U <- qr.Q(qrz) %*% diag(sign(diag(qr.R(qrz))), p)
  ev <- exp(seq(0, log(cond), length.out = p))
  S <- U %*% (ev * t(U))
  d <- 1 / sqrt(diag(S))
  S <- S * outer(d, d)
  (S + t(S)) / 2
}

covariance_of <- function(kind, p, seed) {
  switch(kind,
         ar3 = ar1(p, 0.3), ar9 = ar1(p, 0.9), ar99 = ar1(p, 0.99),
         eq5 = equicorrelated(p, 0.5), eq9 = equicorrelated(p, 0.9),
         eq99 = equicorrelated(p, 0.99), eq999 = equicorrelated(p, 0.999),
         rc2 = random_correlation(p, 1e2, seed), rc4 = random_correlation(p, 1e4, seed),
         rc6 = random_correlation(p, 1e6, seed),
         stop("unknown covariance ", kind))
}

kind_labels <- c(ar3 = "AR(1) 0.3", ar9 = "AR(1) 0.9", ar99 = "AR(1) 0.99",
                 eq5 = "equicorr 0.5", eq9 = "equicorr 0.9", eq99 = "equicorr 0.99",
                 eq999 = "equicorr 0.999", rc2 = "random corr cond 1e2",
                 rc4 = "random corr cond 1e4", rc6 = "random corr cond 1e6")

region_labels <- c(orthant = "orthant", box = "box [-1, 1]", box2 = "box [-0.5, 1.5]",
                   tail = "tail x >= 3", rbox = "random box")

# The bounds of a region; random boxes from their own seed: lower ~ U(-2, 0.5),
# width ~ U(0.2, 3).
region_of <- function(region, p, seed) {
  switch(region,
         orthant = list(lower = rep(0, p), upper = rep(Inf, p)),
         box = list(lower = rep(-1, p), upper = rep(1, p)),
         box2 = list(lower = rep(-0.5, p), upper = rep(1.5, p)),
         tail = list(lower = rep(3, p), upper = rep(Inf, p)),
         rbox = local({
           old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
           on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
                   else assign(".Random.seed", old, globalenv()))
           set.seed(seed + 7)
           lo <- runif(p, -2, 0.5)
           list(lower = lo, upper = lo + runif(p, 0.2, 3))
         }),
         stop("unknown region ", region))
}

# A point well inside a box: the middle of a bounded side, half a unit (a
# tenth past a tail's bound) inside a one-sided one, 0 for a free coordinate.
interior_point <- function(lower, upper) {
  ifelse(is.finite(lower) & is.finite(upper), (lower + upper) / 2,
         ifelse(is.finite(lower), lower + ifelse(lower >= 2, 0.1, 0.5),
                ifelse(is.finite(upper), upper - 0.5, 0)))
}

dense_target <- function(kind, region, p, seed) {
  S <- covariance_of(kind, p, seed)
  Q <- chol2inv(chol(S))
  Q <- (Q + t(Q)) / 2
  b <- region_of(region, p, seed)
  list(name = paste0(kind_labels[[kind]], ", ", region_labels[[region]]), p = p,
       kind = "dense", sigma = S, precision = Q, mean = numeric(p), lower = b$lower,
       upper = b$upper, D = NULL, x0 = interior_point(b$lower, b$upper))
}

# The 4-neighbour lattice on side x side points with diagonal degree + kappa.
lattice_precision <- function(side, kappa) {
  id <- matrix(seq_len(side * side), side, side)
  e <- rbind(cbind(c(id[-side, ]), c(id[-1, ])), cbind(c(id[, -side]), c(id[, -1])))
  p <- side * side
  deg <- tabulate(c(e), p)
  Matrix::sparseMatrix(i = c(e[, 1], e[, 2], seq_len(p)), j = c(e[, 2], e[, 1], seq_len(p)),
                       x = c(rep(-1, 2 * nrow(e)), deg + kappa), dims = c(p, p))
}

lattice_target <- function(side, kappa) {
  p <- side * side
  list(name = sprintf("lattice %d x %d, kappa %g, orthant", side, side, kappa), p = p,
       kind = "sparse", sigma = NULL, precision = lattice_precision(side, kappa),
       mean = numeric(p), lower = rep(0, p), upper = rep(Inf, p), D = NULL,
       x0 = rep(0.5, p))
}

# x1 <= x2 <= ... <= xp under AR(1) 0.9, written with a square D (the first
# row x1 itself, unbounded; then x[j+1] - x[j] >= 0) so that samplers that
# need an invertible D can take it too.
ordered_target <- function(p) {
  S <- ar1(p, 0.9)
  Q <- chol2inv(chol(S))
  D <- rbind(c(1, numeric(p - 1)), diff(diag(p)))
  list(name = "AR(1) 0.9, ordered x1 <= ... <= xp", p = p, kind = "linear", sigma = S,
       precision = (Q + t(Q)) / 2, mean = numeric(p), lower = c(-Inf, rep(0, p - 1)),
       upper = rep(Inf, p), D = D, x0 = seq(-1, 1, length.out = p))
}

# A random polytope of m = 2p half-spaces a_k' x >= -b_k around the origin:
# unit directions a_k, offsets b_k ~ U(0.3, 1.5), under AR(1) 0.5; the origin
# is inside.
polytope_target <- function(p, seed) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  m <- 2 * p
  A <- matrix(rnorm(m * p), m, p)
  A <- A / sqrt(rowSums(A^2))
  S <- ar1(p, 0.5)
  Q <- chol2inv(chol(S))
  list(name = sprintf("AR(1) 0.5, random polytope m = %d", m), p = p, kind = "linear",
       sigma = S, precision = (Q + t(Q)) / 2, mean = numeric(p), lower = -runif(m, 0.3, 1.5),
       upper = rep(Inf, m), D = A, x0 = numeric(p))
}

# The dense design: every correlation and region with dimensions spread over
# 2 to 1000 (1000 only where a sweep is cheap enough to mix within the budget).
auto_dense_design <- data.frame(
  kind = c("ar3", "ar3", "ar3", "ar3", "ar3",
           "ar9", "ar9", "ar9", "ar9", "ar9", "ar9",
           "ar99", "ar99", "ar99", "ar99",
           "eq5", "eq5", "eq5",
           "eq9", "eq9", "eq9", "eq9",
           "eq99", "eq99", "eq99",
           "eq999", "eq999",
           "rc2", "rc2", "rc2",
           "rc4", "rc4", "rc4",
           "rc6", "rc6", "rc6"),
  region = c("orthant", "box", "tail", "rbox", "orthant",
             "orthant", "box", "tail", "rbox", "box2", "box",
             "orthant", "box", "tail", "rbox",
             "orthant", "box", "tail",
             "orthant", "box2", "tail", "rbox",
             "orthant", "box", "tail",
             "orthant", "box",
             "orthant", "box", "rbox",
             "orthant", "tail", "box2",
             "orthant", "box", "rbox"),
  p = c(20, 100, 5, 400, 1000,
        5, 20, 100, 20, 400, 1000,
        20, 100, 2, 5,
        100, 5, 20,
        2, 20, 5, 100,
        20, 400, 2,
        5, 100,
        100, 20, 1000,
        20, 5, 400,
        5, 100, 20),
  stringsAsFactors = FALSE)

auto_targets <- function() {
  out <- list()
  d <- auto_dense_design
  for (i in seq_len(nrow(d))) out[[length(out) + 1]] <- dense_target(d$kind[i], d$region[i], d$p[i], 100 + i)
  for (side in c(50, 100)) for (kappa in c(0.1, 0.01))
    out[[length(out) + 1]] <- lattice_target(side, kappa)
  for (p in c(20, 100)) out[[length(out) + 1]] <- ordered_target(p)
  for (p in c(10, 50)) out[[length(out) + 1]] <- polytope_target(p, 500 + p)
  # Unique labels (name and p) for the table and the cache.
  for (i in seq_along(out)) out[[i]]$id <- sprintf("%02d %s, p = %d", i, out[[i]]$name, out[[i]]$p)
  out
}
