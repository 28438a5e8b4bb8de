# QUORB against the alternatives and against the compiled floor.
#
# Run by bench/run, which installs QUORB and the peers and builds the floor;
# usage: Rscript bench/bench.R <floor shared object> <output directory>.
#
# Every workload is timed in batches of calls; each round times every
# contender of every workload once, in an order that rotates from round to
# round, and the figure kept is the median over rounds of the cost per unit
# (one draw, one sweep, one coordinate update or one column).

args <- commandArgs(trailingOnly = TRUE)
floor_so <- args[1]
outdir <- if (length(args) >= 2) args[2] else "bench"
quick <- nzchar(Sys.getenv("QUORB_BENCH_QUICK"))

suppressPackageStartupMessages({
  library(QUORB)
  library(truncnorm)
  library(tmvtnorm)
})
floor_dll <- dyn.load(floor_so)
fl <- function(name) getNativeSymbolInfo(name, floor_dll)
f_noop <- fl("floor_noop")
f_sweep <- fl("floor_sweep")
f_chol <- fl("floor_chol")

now <- bench::hires_time
rounds <- if (quick) 3L else 9L
batch <- if (quick) 0.004 else 0.015  # seconds of work per timed batch
slow_budget <- if (quick) 1 else 4    # seconds a slow contender may take per workload
started <- now()

# --- contenders ---------------------------------------------------------------

cases <- list()
add_case <- function(family, size, label, contenders) {
  cases[[length(cases) + 1L]] <<- list(family = family, size = size, label = label,
                                      contenders = contenders)
}
# A contender: a function of no arguments and the number of units one call does.
ct <- function(f, units) list(f = f, units = units)

# Plain-R truncated normal draw by inversion: the usual choice in R code.
rtn_inv <- function(n, m, s, a, b) {
  pa <- pnorm(a, m, s)
  pb <- pnorm(b, m, s)
  qnorm(runif(n, pa, pb), m, s)
}

# One sweep in plain R, with the difference vector and a column of the
# symmetric precision (its fastest plain-R form).
r_sweep <- function(Q, x, mu, mult, sd, lo, up) {
  for (j in seq_along(x)) {
    d <- x - mu
    d[j] <- 0
    m <- mu[j] - sum(Q[, j] * d) * mult[j]
    x[j] <- rtn_inv(1, m, sd[j], lo[j], up[j])
  }
  x
}

# Sweeps of all columns at once, one coordinate at a time.
r_sweep_vec <- function(Q, X, M, mult, sd, LO, UP) {
  N <- ncol(X)
  for (j in seq_len(nrow(X))) {
    m <- M[j, ] - drop(crossprod(Q[-j, j], X[-j, , drop = FALSE] - M[-j, , drop = FALSE])) * mult[j]
    X[j, ] <- rtn_inv(N, m, sd[j], LO[j, ], UP[j, ])
  }
  X
}

spd <- function(p) {
  M <- matrix(rnorm(p * p), p) / sqrt(p)
  crossprod(M) + diag(p)
}
# Bounds mixing finite and infinite ends, wide enough around the conditional
# means that draws rarely need a second attempt.
box <- function(p) list(lo = rep(c(-Inf, -3, -Inf, -3), length.out = p),
                        up = rep(c(Inf, Inf, 3, 3), length.out = p))

set.seed(20240601)

# Univariate draws, per draw.
intervals <- list(c(-Inf, Inf), c(0, Inf), c(2, Inf), c(5, Inf), c(2, 3), c(0.5, 1),
                  c(-Inf, -2), c(-10, -5), c(-0.01, 0.01))
for (iv in intervals) {
  a <- iv[1]; b <- iv[2]
  N <- if (iv[1] == -0.01 || iv[1] == -10) 2000L else 20000L
  st <- matrix(0, 1, N); m0 <- matrix(0, 1, N)
  LO <- matrix(a, 1, N); UP <- matrix(b, 1, N)
  one <- matrix(1)
  local({
    st <- st; m0 <- m0; LO <- LO; UP <- UP; a <- a; b <- b; N <- N
    add_case("univariate", NA, sprintf("(%s, %s)", format(a), format(b)), list(
      QUORB = ct(function() rcpptnm(one, st, m0, 1, 1, LO, UP), N),
      truncnorm = ct(function() rtruncnorm(N, a, b, 0, 1), N)))
  })
}

# rcpptno, per sweep.
tmv_sweeps <- c(`10` = 20000L, `100` = 2000L, `500` = 200L, `1000` = 100L)
for (p in c(10L, 100L, 500L, 1000L)) {
  local({
    p <- p
    Q <- spd(p); mu <- rep(0, p); mult <- 1 / diag(Q); sd <- 1 / sqrt(diag(Q))
    bx <- box(p); lo <- bx$lo; up <- bx$up
    x <- c(rcpptno(Q, rep(0, p), mu, mult, sd, lo, up))
    for (k in 1:20) x <- c(rcpptno(Q, x, mu, mult, sd, lo, up))
    S <- tmv_sweeps[[as.character(p)]]
    tmv <- function(n) rtmvnorm(n, mean = mu, H = Q, lower = lo, upper = up,
                                algorithm = "gibbs", burn.in.samples = 0, start.value = x)
    # What rtmvnorm(..., algorithm = "gibbs") runs after its argument checks
    # (an eigen-decomposition and a determinant, O(p^3)): its best case.
    tmv_gibbs <- if (exists("rtmvnorm.gibbs.Fortran", asNamespace("tmvtnorm"))) {
      function(n) tmvtnorm:::rtmvnorm.gibbs.Fortran(n, mean = mu, H = Q, lower = lo,
                                                   upper = up, start.value = x)
    } else tmv
    add_case("rcpptno", p, sprintf("p = %d", p), list(
      QUORB = ct(function() rcpptno(Q, x, mu, mult, sd, lo, up), 1),
      floor = ct(function() .Call(f_sweep, Q, x, mu, mult, sd), 1),
      tmvtnorm_once = ct(function() tmv(1), 1),
      tmvtnorm_many = ct(function() tmv_gibbs(S), S),
      plain_R = ct(function() r_sweep(Q, x, mu, mult, sd, lo, up), 1)))
  })
}

# rcpptnm, per coordinate update.
for (sz in list(c(5L, 2000L), c(10L, 1000L), c(100L, 100L))) {
  local({
    p <- sz[1]; N <- sz[2]
    Q <- spd(p); mult <- 1 / diag(Q); sd <- 1 / sqrt(diag(Q))
    M <- matrix(rnorm(p * N, sd = 0.3), p, N)
    bx <- box(p); LO <- matrix(bx$lo, p, N); UP <- matrix(bx$up, p, N)
    X <- rcpptnm(Q, M, M, mult, sd, LO, UP)
    for (k in 1:20) X <- rcpptnm(Q, X, M, mult, sd, LO, UP)
    r_loop <- function() {
      for (i in seq_len(N)) X[, i] <- r_sweep(Q, X[, i], M[, i], mult, sd, LO[, i], UP[, i])
      X
    }
    add_case("rcpptnm", p, sprintf("%d x %d", p, N), list(
      QUORB = ct(function() rcpptnm(Q, X, M, mult, sd, LO, UP), p * N),
      floor = ct(function() .Call(f_sweep, Q, X, M, mult, sd), p * N),
      R_loop = ct(r_loop, p * N),
      R_vectorised = ct(function() r_sweep_vec(Q, X, M, mult, sd, LO, UP), p * N)))
  })
}

# rcppng, per column.
for (sz in list(c(5L, 400L), c(20L, 200L), c(100L, 40L), c(300L, 6L))) {
  local({
    n <- sz[1]; m <- sz[2]
    A <- spd(n); s1 <- 1; s2 <- 0.5; s <- s1 * s2
    D <- matrix(runif(n * m, 0.5, 2), n); B <- matrix(rnorm(n * m), n)
    Z <- matrix(rnorm(n * m), n)
    r_loop <- function() {
      out <- matrix(0, n, m)
      for (i in seq_len(m)) {
        S <- chol2inv(chol(A + s * diag(D[, i], n)))
        L <- t(chol(S))
        out[, i] <- S %*% B[, i] + L %*% Z[, i]
      }
      out
    }
    add_case("rcppng", n, sprintf("n = %d", n), list(
      QUORB = ct(function() rcppng(A, s1, s2, D, B, Z), m),
      floor = ct(function() .Call(f_chol, A, s, D), m),
      R_loop = ct(r_loop, m)))
  })
}

# rcppcomdel, per column (n = 200 columns; the dense form at q = 200 runs
# on the first 20, as its cost per column does not depend on n).
comdel_check <- list()
for (q in c(10L, 50L, 200L)) {
  local({
    q <- q; n <- 200L
    V <- matrix(rnorm(q * n), q); D <- matrix(runif(q * n, 0.5, 2), q)
    C <- matrix(rnorm(q * q), q)
    nd <- if (q >= 200) 20L else n
    dense <- function(V, D, C) {
      for (i in seq_len(ncol(V))) {
        Di <- diag(D[, i], q)
        E <- Di %*% C
        if (i == 1) {
          t1 <- E %*% V[, i]
          t2 <- E %*% Di
        } else {
          t1 <- E %*% V[, i] + t1
          t2 <- E %*% Di + t2
        }
      }
      list(termd1 = t1, termd2 = t2)
    }
    vectorised <- function(V, D, C) {
      list(termd1 = as.matrix(rowSums(D * (C %*% V))), termd2 = C * tcrossprod(D))
    }
    Vd <- V[, seq_len(nd), drop = FALSE]; Dd <- D[, seq_len(nd), drop = FALSE]
    got <- rcppcomdel(Vd, Dd, C)
    den <- dense(Vd, Dd, C)
    vec <- vectorised(Vd, Dd, C)
    rel <- function(x, y) max(abs(x - y)) / max(abs(y))
    comdel_check[[as.character(q)]] <<- c(
      QUORB = identical(got$termd1, den$termd1) && identical(got$termd2, den$termd2),
      vec_rel = max(rel(vec$termd1, den$termd1), rel(vec$termd2, den$termd2)))
    add_case("rcppcomdel", q, sprintf("q = %d", q), list(
      QUORB = ct(function() rcppcomdel(V, D, C), n),
      R_dense = ct(function() dense(Vd, Dd, C), nd),
      R_vectorised = ct(function() vectorised(V, D, C), n)))
  })
}

# The cost of a call.
local({
  e <- matrix(0, 0, 0); z <- numeric(0)
  add_case("call", NA, "empty call", list(
    QUORB = ct(function() rcpptno(e, z, z, z, z, z, z), 1),
    floor = ct(function() .Call(f_noop), 1)))
})

# --- timing -------------------------------------------------------------------

# Calls per batch, from a first timed call, so that a batch lasts `batch`.
calibrate <- function(c) {
  c$f()
  t0 <- now(); c$f(); t1 <- now() - t0
  reps <- 1L
  while (t1 * reps < batch && reps < 1e6) {
    reps <- reps * 4L
    t0 <- now(); for (k in seq_len(reps)) c$f(); t1 <- (now() - t0) / reps
  }
  c$reps <- max(1L, as.integer(ceiling(batch / t1)))
  c$call <- t1
  # A contender slower than the budget allows gets fewer rounds (at least 3).
  c$rounds <- max(3L, min(rounds, floor(slow_budget / (t1 * c$reps))))
  c$times <- numeric(0)
  c
}

for (k in seq_along(cases))
  for (nm in names(cases[[k]]$contenders))
    cases[[k]]$contenders[[nm]] <- calibrate(cases[[k]]$contenders[[nm]])

for (r in seq_len(rounds)) {
  for (k in seq_along(cases)) {
    cs <- cases[[k]]$contenders
    nms <- names(cs)
    ord <- nms[(seq_along(nms) + r - 2L) %% length(nms) + 1L]
    for (nm in ord) {
      c <- cs[[nm]]
      if (length(c$times) >= c$rounds) next
      gc(FALSE)
      t0 <- now()
      for (i in seq_len(c$reps)) c$f()
      cs[[nm]]$times <- c(c$times, (now() - t0) / (c$reps * c$units))
    }
    cases[[k]]$contenders <- cs
  }
}
elapsed <- now() - started

med <- function(k, nm) median(cases[[k]]$contenders[[nm]]$times)
res <- do.call(rbind, lapply(seq_along(cases), function(k) {
  cs <- cases[[k]]
  data.frame(family = cs$family, size = cs$size, label = cs$label,
             contender = names(cs$contenders),
             median = vapply(names(cs$contenders), function(nm) med(k, nm), 0),
             rounds = vapply(cs$contenders, function(c) length(c$times), 0L),
             stringsAsFactors = FALSE)
}))
rownames(res) <- NULL

# --- report -------------------------------------------------------------------

fmt_t <- function(s) {
  ifelse(s >= 1, sprintf("%.2f s", s),
  ifelse(s >= 1e-3, sprintf("%.3g ms", s * 1e3),
  ifelse(s >= 1e-6, sprintf("%.3g µs", s * 1e6), sprintf("%.3g ns", s * 1e9))))
}
fmt_r <- function(x) ifelse(x >= 100, sprintf("%.0f", x), ifelse(x >= 10, sprintf("%.1f", x), sprintf("%.2f", x)))

get <- function(family, label, contender)
  res$median[res$family == family & res$label == label & res$contender == contender]

table_for <- function(family, unit, alts, ratio_note) {
  sub <- res[res$family == family, ]
  labels <- unique(sub$label)
  # Against the floor the ratio is QUORB's overhead; against a peer, QUORB's speed-up.
  rname <- ifelse(alts == "floor", "QUORB / floor", paste0(alts, " / QUORB"))
  hdr <- c("workload", "QUORB", alts, rname)
  lines <- c(paste0("| ", paste(hdr, collapse = " | "), " |"),
             paste0("|", paste(rep("---", length(hdr)), collapse = "|"), "|"))
  for (l in labels) {
    q <- get(family, l, "QUORB")
    a <- vapply(alts, function(nm) get(family, l, nm), 0)
    ratio <- ifelse(alts == "floor", q / a, a / q)
    lines <- c(lines, paste0("| ", paste(c(l, fmt_t(q), fmt_t(a), fmt_r(ratio)), collapse = " | "), " |"))
  }
  c(sprintf("### %s (median time per %s)", family, unit), "", ratio_note, "", lines, "")
}

blas <- tryCatch(extSoftVersion()[["BLAS"]], error = function(e) "")
lapack <- tryCatch(La_library(), error = function(e) "")
si <- sessionInfo()
source("bench/machine.R")
cpu <- cpu_name()
cores <- tryCatch(as.integer(system("nproc", intern = TRUE)), error = function(e) NA)
blas_threads <- Sys.getenv(c("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"), unset = "unset")

# Key ratios against the targets.
tg <- function(what, value, target, ok) data.frame(what = what, value = value, target = target, ok = ok)
r1 <- function(f, l, a, b = "QUORB") get(f, l, a) / get(f, l, b)
targets <- rbind(
  tg("rcpptno: tmvtnorm once per sweep / QUORB, p = 100", r1("rcpptno", "p = 100", "tmvtnorm_once"), ">= 50", r1("rcpptno", "p = 100", "tmvtnorm_once") >= 50),
  do.call(rbind, lapply(c(100, 500, 1000), function(p) {
    l <- sprintf("p = %d", p); v <- r1("rcpptno", l, "QUORB", "tmvtnorm_many")
    tg(sprintf("rcpptno: QUORB / tmvtnorm many sweeps per call, %s", l), v,
       if (p == 1000) "<= 0.5" else "< 1", if (p == 1000) v <= 0.5 else v < 1)
  })),
  tg("rcpptno: plain R / QUORB, p = 100", r1("rcpptno", "p = 100", "plain_R"), ">= 20", r1("rcpptno", "p = 100", "plain_R") >= 20),
  do.call(rbind, lapply(c(100, 500, 1000), function(p) {
    l <- sprintf("p = %d", p); v <- r1("rcpptno", l, "QUORB", "floor")
    tg(sprintf("rcpptno: QUORB / floor, %s", l), v, "<= 1.5", v <= 1.5)
  })),
  do.call(rbind, lapply(unique(res$label[res$family == "rcpptnm"]), function(l) {
    v <- r1("rcpptnm", l, "QUORB", "floor")
    tg(sprintf("rcpptnm: QUORB / floor, %s", l), v, "<= 1.5", v <= 1.5)
  })),
  tg("rcpptnm: R vectorised / QUORB, 5 x 2000", r1("rcpptnm", "5 x 2000", "R_vectorised"), ">= 2", r1("rcpptnm", "5 x 2000", "R_vectorised") >= 2),
  do.call(rbind, lapply(c("(-Inf, Inf)", "(2, Inf)", "(5, Inf)", "(-Inf, -2)"), function(l) {
    v <- r1("univariate", l, "QUORB", "truncnorm")
    tg(sprintf("univariate: QUORB / truncnorm, %s", l), v, "<= 1", v <= 1)
  })),
  do.call(rbind, lapply(c(20, 100, 300), function(n) {
    l <- sprintf("n = %d", n); v <- r1("rcppng", l, "QUORB", "floor")
    tg(sprintf("rcppng: QUORB / LAPACK floor, %s", l), v, "<= 1.2", v <= 1.2)
  })),
  tg("rcppng: R loop / QUORB, n = 5", r1("rcppng", "n = 5", "R_loop"), ">= 8", r1("rcppng", "n = 5", "R_loop") >= 8),
  tg("rcppcomdel: R dense / QUORB, q = 200", r1("rcppcomdel", "q = 200", "R_dense"), ">= 100", r1("rcppcomdel", "q = 200", "R_dense") >= 100),
  do.call(rbind, lapply(c(50, 200), function(q) {
    l <- sprintf("q = %d", q); v <- r1("rcppcomdel", l, "QUORB", "R_vectorised")
    tg(sprintf("rcppcomdel: QUORB / R vectorised, %s", l), v, "<= 1", v <= 1)
  }))
)

md <- c(
  "# QUORB benchmark results",
  "",
  "Generated by `bash bench/run`; do not edit by hand.",
  "",
  sprintf("- Machine: %s, %s cores (`nproc`); every contender runs on one thread.", cpu, cores),
  sprintf("- %s; BLAS `%s`, LAPACK `%s`.", si$R.version$version.string, blas, lapack),
  sprintf("- BLAS thread variables: OPENBLAS_NUM_THREADS=%s, OMP_NUM_THREADS=%s.", blas_threads[1], blas_threads[2]),
  sprintf("- Peers: truncnorm %s, tmvtnorm %s. Medians over %d rounds (fewer, at least 3, for contenders whose batch takes over %.2f s), peers interleaved within each round; total %.0f s.",
          packageVersion("truncnorm"), packageVersion("tmvtnorm"), rounds, slow_budget / rounds, elapsed),
  "- floor: compiled in the same run from `bench/floor.c` (no checks, no truncation): for the sweeps, one dot product of length p over a contiguous column (partial sums, two per SSE2 instruction on x86-64) and one `Rf_rnorm` per coordinate; for `rcppng`, the copy of A and `dpotrf` + `dpotri` + `dpotrf` per column; `.Call` of a no-op.",
  sprintf("- tmvtnorm_once: `rtmvnorm(1, H = precision, algorithm = \"gibbs\")` per sweep; tmvtnorm_many: its Gibbs routine (what `rtmvnorm` runs after its O(p^3) argument checks) for %s sweeps in one call, per sweep: its best case.",
          paste(sprintf("%d (p = %s)", tmv_sweeps, names(tmv_sweeps)), collapse = ", ")),
  "- plain R and R loop draw by inversion (`qnorm(runif(pnorm(a), pnorm(b)))`); R vectorised sweeps all columns at once, one coordinate at a time.",
  "",
  "## Targets",
  "",
  "| ratio | measured | target | met |",
  "|---|---|---|---|",
  sprintf("| %s | %s | %s | %s |", targets$what, fmt_r(targets$value), targets$target, ifelse(targets$ok, "yes", "**no**")),
  "",
  "## Tables",
  "",
  table_for("univariate", "draw", "truncnorm", "`rcpptnm` with n = p = 1 and one column per draw; `truncnorm::rtruncnorm` for the same draws (mean 0, sd 1)."),
  table_for("rcpptno", "sweep", c("floor", "tmvtnorm_once", "tmvtnorm_many", "plain_R"), "Dense SPD precision, multiplier = 1/diag, sd = 1/sqrt(diag), bounds cycling (-Inf, Inf), (-3, Inf), (-Inf, 3), (-3, 3)."),
  table_for("rcpptnm", "coordinate update", c("floor", "R_loop", "R_vectorised"), "p x N: p coordinates, N columns; per-column means and bounds."),
  table_for("rcppng", "column", c("floor", "R_loop"), "R loop: `S <- chol2inv(chol(P)); L <- t(chol(S)); S %*% b + L %*% z` per column."),
  table_for("rcppcomdel", "column", c("R_dense", "R_vectorised"),
            sprintf("n = 200 columns. R dense: `diag`, `%%*%%` per column; R vectorised: `rowSums(D * (C %%*%% V))`, `C * tcrossprod(D)`. QUORB gives the dense numbers bit for bit: %s; the vectorised form differs from them by up to %s (relative).",
                    paste(sprintf("q = %s %s", names(comdel_check), ifelse(vapply(comdel_check, `[[`, 0, "QUORB") == 1, "identical", "**differs**")), collapse = ", "),
                    paste(sprintf("%.1e", vapply(comdel_check, `[[`, 0, "vec_rel")), collapse = " / "))),
  table_for("call", "call", "floor", "`rcpptno` with p = 0 (the whole protocol and seven conversions) against a `.Call` of a no-op."),
  "![cost against size](results.png)",
  ""
)
writeLines(md, file.path(outdir, "results-kernels.md"))

# --- plot ---------------------------------------------------------------------

png(file.path(outdir, "results.png"), width = 1500, height = 1000, res = 120)
op <- par(mfrow = c(2, 3), mar = c(4.2, 4.5, 2.5, 1))
cols <- c(QUORB = "black", floor = "grey50", tmvtnorm_once = "firebrick", tmvtnorm_many = "darkorange",
          plain_R = "royalblue", R_loop = "royalblue", R_vectorised = "forestgreen",
          R_dense = "firebrick", truncnorm = "darkorange")
panel <- function(family, xlab, unit, legend_at = "topleft") {
  sub <- res[res$family == family, ]
  nms <- unique(sub$contender)
  plot(range(sub$size), range(sub$median), log = "xy", type = "n", xlab = xlab,
       ylab = sprintf("seconds per %s", unit), main = family, xaxt = "n")
  axis(1, at = unique(sub$size))
  for (nm in nms) {
    s <- sub[sub$contender == nm, ]
    lines(s$size, s$median, type = "b", pch = 19, col = cols[[nm]], lwd = if (nm == "QUORB") 2.5 else 1.5,
          lty = if (nm == "floor") 2 else 1)
  }
  legend(legend_at, legend = nms, col = cols[nms], lty = ifelse(nms == "floor", 2, 1), pch = 19, bty = "n", cex = 0.9)
}
panel("rcpptno", "p", "sweep")
panel("rcpptnm", "p (p x N = 5 x 2000, 10 x 1000, 100 x 100)", "coordinate", "right")
panel("rcppng", "n", "column")
panel("rcppcomdel", "q (n = 200)", "column")
u <- res[res$family == "univariate", ]
labs <- unique(u$label)
m <- rbind(QUORB = u$median[u$contender == "QUORB"], truncnorm = u$median[u$contender == "truncnorm"])
par(mar = c(7, 4.5, 2.5, 1))
barplot(m * 1e9, beside = TRUE, names.arg = labs, las = 2, log = "y", col = c("black", "darkorange"),
        ylim = c(min(m) * 0.7e9, max(m) * 1.5e9),
        ylab = "nanoseconds per draw", main = "univariate draws", legend.text = rownames(m),
        args.legend = list(x = "topleft", bty = "n"))
plot.new()
text(0.5, 0.6, sprintf("%s\n%s cores, one thread per contender\nBLAS: %s", cpu, cores, basename(blas)), cex = 1.1)
par(op)
invisible(dev.off())

cat(md, sep = "\n")
cat(sprintf("\nbench: %.0f s\n", elapsed))
