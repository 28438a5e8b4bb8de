# Checks that a change to the kernels leaves every result and random draw as
# it was: records the values and .Random.seed of several hundred seeded calls
# with one build of QUORB and compares them with another.
#
#   R_LIBS=<library with the old build> Rscript bench/same-results.R save old.rds
#   R_LIBS=<library with the new build> Rscript bench/same-results.R check old.rds
#
# Sizes cover the remainders of the kernels' four-wide blocks; inputs include
# NA, NaN and infinities, and shapes that fail part-way through. Values are
# compared with NA and NaN taken as the same missing value: which of the two
# comes out of a sum where both meet is not something R promises.

args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 2, args[1] %in% c("save", "check"))
suppressPackageStartupMessages(library(QUORB))

out <- list()
rec <- function(name, expr) {
  v <- tryCatch(suppressWarnings(expr), error = function(e) conditionMessage(e))
  out[[name]] <<- list(value = v, seed = .Random.seed)
}
quiet <- function(expr) invisible(capture.output(expr))

quiet({
  set.seed(11)
  for (p in c(1:13, 17, 31, 64, 100, 257)) {
    M <- matrix(rnorm(p * p), p)
    Q <- crossprod(M) / p + diag(p)
    Q[1, p] <- Q[1, p] + 0.3  # not symmetric
    mu <- rnorm(p, sd = 0.3); mult <- 1 / diag(Q); sd <- 1 / sqrt(diag(Q))
    lo <- rep(c(-Inf, -1, -Inf, 0.2, -3, 2), length.out = p)
    up <- rep(c(Inf, Inf, 1, 3, -0.5, Inf), length.out = p)
    x <- pmin(pmax(rnorm(p), lo), up); x[!is.finite(x)] <- 0
    for (r in 1:5) rec(sprintf("tno %d %d", p, r), x <- c(rcpptno(Q, x, mu, mult, sd, lo, up)))
    rec(sprintf("tno rows %d", p), rcpptno(rbind(Q, rnorm(p)), x, mu, mult, sd, lo, up))
    if (p > 2) rec(sprintf("tno short %d", p), rcpptno(Q[1:(p - 2), , drop = FALSE], x, mu, mult, sd, lo, up))
    for (N in c(1, 3, 10)) {
      X <- matrix(x, p, N); Mn <- matrix(rnorm(p * N, sd = 0.3), p, N)
      LO <- matrix(lo, p, N); UP <- matrix(up, p, N)
      rec(sprintf("tnm %d %d", p, N), rcpptnm(Q, X, Mn, mult, sd, LO, UP))
      if (p > 3) {
        rec(sprintf("tnm sub %d %d", p, N), rcpptnm(Q, X, Mn, mult, sd[1:(p - 2)], LO, UP))
        rec(sprintf("tnm short prec %d %d", p, N), rcpptnm(Q[1:(p - 1), ], X, Mn, mult, sd, LO, UP))
        rec(sprintf("tnm short lower %d %d", p, N), rcpptnm(Q, X, Mn, mult, sd, LO[1:(p - 2), , drop = FALSE], UP))
      }
    }
  }

  # NA, NaN and infinities in the point, the mean and the precision.
  set.seed(5)
  for (p in c(3, 5, 6, 9, 12, 17, 33)) {
    Q <- crossprod(matrix(rnorm(p * p), p)) / p + diag(p)
    mu <- rnorm(p, sd = 0.3); mult <- 1 / diag(Q); sd <- 1 / sqrt(diag(Q))
    lo <- rep(-Inf, p); up <- rep(Inf, p)
    for (pat in 1:11) {
      x <- rnorm(p); Qn <- Q; mun <- mu
      switch(pat,
        { x[p] <- NA; Qn[1, 2] <- NaN },
        { x[2] <- NaN; x[p] <- NA },
        { Qn[, p] <- NA; x[p - 1] <- NaN },
        { Qn[1, ] <- c(NaN, rep(NA, p - 1)); x[2] <- NaN },
        { mun[3] <- NA; Qn[2, 3] <- NaN; x[1] <- Inf },
        { x[1] <- Inf; x[2] <- -Inf },
        { Qn[1:(p - 1), p] <- NaN; x[p] <- NA; Qn[1:2, p - 1] <- NA; x[p - 1] <- NaN },
        { Qn[, 1] <- NA; x[1] <- NaN; Qn[p, 1:(p - 1)] <- NaN; x[2:p] <- NA },
        { x[c(2, p)] <- NA; Qn[1, 2:p] <- NA; Qn[p, 1] <- NA },
        { x[c(2, p)] <- NaN; Qn[1, 2:p] <- NaN; Qn[p, 1] <- NaN },
        { x[1] <- Inf; x[p] <- NaN; Qn[2, 1] <- -Inf; Qn[, p] <- NaN })
      rec(sprintf("tno nonfinite %d %d", p, pat), rcpptno(Qn, x, mun, mult, sd, lo, up))
      rec(sprintf("tnm nonfinite %d %d", p, pat),
          rcpptnm(Qn, cbind(x, rev(x), x), cbind(mun, mun, rev(mun)), mult, sd,
                  matrix(lo, p, 3), matrix(up, p, 3)))
    }
  }

  set.seed(12)
  for (n in c(0, 1, 2, 3, 5, 8, 20, 65, 100)) for (m in c(0, 1, 4)) {
    A <- if (n) crossprod(matrix(rnorm(n * n), n)) / n + diag(n) else matrix(0, 0, 0)
    D <- matrix(runif(n * m), n, m); B <- matrix(rnorm(n * m), n, m); Z <- matrix(rnorm(n * m), n, m)
    rec(sprintf("ng %d %d", n, m), rcppng(A, 1.5, 0.7, D, B, Z))
    if (n > 1 && m > 0) {
      Z[1, 1] <- Inf; B[2, m] <- NaN
      rec(sprintf("ng nonfinite %d %d", n, m), rcppng(A, 1.5, 0.7, D, B, Z))
    }
  }

  set.seed(13)
  for (q in c(0, 1, 2, 4, 5, 8, 9, 10, 13, 33, 50, 128)) for (n in c(1, 3, 20)) {
    V <- matrix(rnorm(q * n), q, n); D <- matrix(rnorm(q * n), q, n); C <- matrix(rnorm(q * q), q, q)
    rec(sprintf("cd %d %d", q, n), rcppcomdel(V, D, C))
    if (q > 1) {
      D2 <- D; D2[2, n] <- Inf; rec(sprintf("cd inf d %d %d", q, n), rcppcomdel(V, D2, C))
      C2 <- C; C2[1, 2] <- NaN; rec(sprintf("cd nan C %d %d", q, n), rcppcomdel(V, D, C2))
      D3 <- D; D3[1, 1] <- 1e300; rec(sprintf("cd big %d %d", q, n), rcppcomdel(V, D3, C))
    }
    if (q > 2 && n == 20) {
      V2 <- V; V2[1, 2] <- NA; V2[2, 3] <- NaN; V2[, 5] <- NA; V2[3, 6] <- -Inf
      rec(sprintf("cd nonfinite v %d", q), rcppcomdel(V2, D, C))
    }
  }

  # Whole chains, which must stay the draws of the loop over rcpptno(): the
  # kernel method, which builds from 0.3.0 on take by `draw = "kernel"`.
  kernel <- if ("draw" %in% names(formals(tmvn_chain))) list(draw = "kernel") else list()
  # Builds whose default method is not the Gibbs chain are asked for it.
  if ("gibbs" %in% eval(formals(tmvn_chain)$method)) kernel$method <- "gibbs"
  set.seed(15)
  for (p in c(1:10, 13, 31)) {
    Q <- crossprod(matrix(rnorm(p * p), p)) / p + diag(p)
    mu <- rnorm(p, sd = 0.3)
    lo <- rep(c(-Inf, -1, -Inf, 0.2, -3, 2), length.out = p)
    up <- rep(c(Inf, Inf, 1, 3, -0.5, Inf), length.out = p)
    x <- pmin(pmax(rnorm(p), lo), up); x[!is.finite(x)] <- 0
    rec(sprintf("chain %d", p), do.call(tmvn_chain, c(list(40, x, Q, mu, lo, up, thin = 3,
                                                           burn = 5, progress = FALSE), kernel)))
  }

  set.seed(14)
  for (iv in list(c(-Inf, Inf), c(0, Inf), c(2, Inf), c(5, Inf), c(2, 3), c(0.5, 1),
                  c(-Inf, -2), c(-10, -5), c(-0.01, 0.01)))
    rec(sprintf("draws %g %g", iv[1], iv[2]),
        rcpptnm(matrix(1), matrix(0, 1, 500), matrix(0, 1, 500), 1, 1,
                matrix(iv[1], 1, 500), matrix(iv[2], 1, 500)))
})

if (args[1] == "save") {
  saveRDS(out, args[2])
  cat(length(out), "cases saved\n")
} else {
  ref <- readRDS(args[2])
  stopifnot(identical(names(ref), names(out)))
  # identical(), except that NA and NaN match each other.
  same <- function(a, b) {
    if (is.list(a) && is.list(b))
      return(length(a) == length(b) && identical(names(a), names(b)) &&
               all(mapply(same, a, b)))
    if (is.double(a) && is.double(b)) {
      miss <- is.na(a)
      return(identical(attributes(a), attributes(b)) && identical(miss, is.na(b)) &&
               identical(a[!miss], b[!miss]))
    }
    identical(a, b)
  }
  bad <- names(out)[!mapply(same, ref, out)]
  cat(length(out), "cases,", length(bad), "differ\n")
  if (length(bad)) {
    writeLines(head(bad, 30))
    quit(status = 1)
  }
}
