# The fixed cost of one kernel call from an R loop, as users who write their
# own Gibbs samplers pay it: this build against the build of an earlier
# commit (QUORB_BASE_LIB, QUORB_BASE_REF), side by side, and against the
# compiled floor of such a call.
#
# Run by bench/run, which installs both builds and compiles bench/floor.c and
# bench/floor-call.c; usage:
#   QUORB_BASE_LIB=<library> Rscript bench/bench-call.R <floor shared object> <output directory>
# The two builds cannot share one R process, so each round starts one child
# R process per build, in alternating order, and each child times every
# workload once; the figure kept is the median over rounds.

args <- commandArgs(trailingOnly = TRUE)
floor_so <- normalizePath(args[1])
outdir <- if (length(args) >= 2) args[2] else "bench"
quick <- nzchar(Sys.getenv("QUORB_BENCH_QUICK"))
base_lib <- Sys.getenv("QUORB_BASE_LIB")
base_ref <- Sys.getenv("QUORB_BASE_REF", "7d24e18")
if (!nzchar(base_lib)) stop("set QUORB_BASE_LIB to a library holding the build to compare with")
new_lib <- dirname(find.package("QUORB"))
call_so <- file.path(dirname(floor_so), "floor-call.so")
rounds <- if (quick) 3L else 11L
calls <- if (quick) 2e4 else 2e5

child <- tempfile(fileext = ".R")
writeLines(c(
  "a <- commandArgs(trailingOnly = TRUE)",
  ".libPaths(c(a[1], .libPaths()))",
  "suppressPackageStartupMessages(library(QUORB))",
  "fl <- dyn.load(a[2])",
  "noop7 <- getNativeSymbolInfo('floor_noop7', fl)$address",
  "rng2 <- getNativeSymbolInfo('floor_rng2', fl)$address",
  "sweep_floor <- getNativeSymbolInfo('floor_call_sweep', fl)$address",
  "calls <- as.numeric(a[3]); floors <- a[5] == 'yes'",
  "now <- bench::hires_time",
  "Q2 <- matrix(c(2, -0.8, -0.8, 1), 2); Q10 <- diag(10) + 0.1",
  "arg <- function(Q) list(Q = Q, x = rep(0.5, ncol(Q)), m = rep(0, ncol(Q)), c = 1 / diag(Q),",
  "                        s = 1 / sqrt(diag(Q)), lo = rep(-Inf, ncol(Q)), up = rep(Inf, ncol(Q)))",
  "a2 <- arg(Q2); a10 <- arg(Q10)",
  "m2 <- a2$m; c2 <- a2$c; s2 <- a2$s; lo2 <- a2$lo; up2 <- a2$up",
  "x10 <- a10$x; m10 <- a10$m; c10 <- a10$c; s10 <- a10$s; lo10 <- a10$lo; up10 <- a10$up",
  "e <- numeric(0); em <- matrix(0, 0, 0)",
  "X2 <- matrix(0.5, 2, 1); M2 <- matrix(0, 2, 1); L2 <- matrix(-Inf, 2, 1); U2 <- matrix(Inf, 2, 1)",
  "D2 <- matrix(1, 2, 1); B2 <- matrix(0.5, 2, 1); Z2 <- matrix(0.1, 2, 1)",
  "wrap7 <- function(a, b, c, d, e, f, g) .Call(noop7, a, b, c, d, e, f, g)",
  "loop <- function(body) compiler::cmpfun(eval(bquote(function(n) { x <- a2$x; X <- X2; for (i in seq_len(n)) .(body); NULL })))",
  "work <- list(",
  "  'rcpptno, p = 2' = loop(quote(x <- rcpptno(Q2, x, m2, c2, s2, lo2, up2))),",
  "  'rcpptno, p = 10' = loop(quote(x <- rcpptno(Q10, x10, m10, c10, s10, lo10, up10))),",
  "  'rcpptno, p = 0 (empty call)' = loop(quote(rcpptno(em, e, e, e, e, e, e))),",
  "  'rcpptnm, p = 2, N = 1' = loop(quote(X <- rcpptnm(Q2, X, M2, c2, s2, L2, U2))),",
  "  'rcppng, n = 2, m = 1' = loop(quote(rcppng(Q2, 1, 2, D2, B2, Z2))),",
  "  'rcppcomdel, q = 2, n = 1' = loop(quote(rcppcomdel(B2, D2, Q2))))",
  "if (floors) work <- c(work, list(",
  "  'floor: R function of 7 arguments around a no-op .Call' = loop(quote(wrap7(Q2, x, m2, c2, s2, lo2, up2))),",
  "  'floor: two loads and saves of the generator state' = loop(quote(.Call(rng2))),",
  "  'floor: p = 2 sweep call, compiled, from an R function' = loop(quote(x <- fsweep(Q2, x, m2, c2, s2)))))",
  "fsweep <- function(Q, x, m, c, s) .Call(sweep_floor, Q, x, m, c, s)",
  "set.seed(1)",
  "for (w in work) w(1000)",
  "out <- vapply(work, function(w) { t0 <- now(); w(calls); (now() - t0) / calls * 1e6 }, 0)",
  "saveRDS(out, a[4])"), child)

rscript <- file.path(R.home("bin"), "Rscript")
run_child <- function(lib, floors) {
  res <- tempfile(fileext = ".rds")
  status <- system2(rscript, c("--vanilla", shQuote(child), shQuote(lib), shQuote(call_so), calls,
                               shQuote(res), if (floors) "yes" else "no"))
  if (status != 0 || !file.exists(res)) stop("a timing child failed (status ", status, ")")
  on.exit(unlink(res))
  readRDS(res)
}

base <- new <- list()
for (r in seq_len(rounds)) {
  # Alternate which build runs first, so drifts of the machine hit both alike.
  if (r %% 2) {
    base[[r]] <- run_child(base_lib, FALSE)
    new[[r]] <- run_child(new_lib, TRUE)
  } else {
    new[[r]] <- run_child(new_lib, TRUE)
    base[[r]] <- run_child(base_lib, FALSE)
  }
}
med <- function(runs) apply(do.call(cbind, runs), 1, median)
tb <- med(base)
tn <- med(new)
# Ratio of medians and, for its spread, the range of per-round ratios.
kernels <- names(tb)
ratio <- tn[kernels] / tb
per_round <- sapply(seq_len(rounds), function(r) new[[r]][kernels] / base[[r]][kernels])
floors <- setdiff(names(tn), kernels)

target <- ratio[["rcpptno, p = 2"]]
fmt <- function(x) formatC(x, format = "f", digits = 2)
blas <- tryCatch(sessionInfo()$BLAS, error = function(e) "?")
lines <- c(
  "# Per-call cost of the kernels",
  "",
  sprintf("%s; R %s; BLAS %s; %d rounds of %s calls per workload, each round one child R process per build in alternating order; medians over rounds.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), getRversion(), blas, rounds,
          format(calls, big.mark = " ", scientific = FALSE)),
  sprintf("Base: the build of commit %s. Each call is made from a byte-compiled R loop through the exported R function, one sweep (or one column) per call.", base_ref),
  "",
  "## Targets",
  "",
  "| target | measured | goal | met? |",
  "|---|---|---|---|",
  sprintf("| `rcpptno` at p = 2, one sweep per call from an R loop: this build / %s | %s | <= 0.5 | %s |",
          base_ref, fmt(target), if (target <= 0.5) "yes" else "no"),
  "",
  "## Per call (microseconds)",
  "",
  sprintf("| workload | %s | this build | this build / %s | range of the per-round ratio |", base_ref, base_ref),
  "|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s - %s |", kernels, fmt(tb), fmt(tn[kernels]), fmt(ratio),
          fmt(apply(per_round, 1, min)), fmt(apply(per_round, 1, max))),
  "",
  "## What a call cannot avoid (microseconds, this build's rounds)",
  "",
  "| floor | per call | share of this build's `rcpptno` at p = 2 |",
  "|---|---|---|",
  sprintf("| %s | %s | %s |", sub("^floor: ", "", floors), fmt(tn[floors]),
          paste0(round(100 * tn[floors] / tn[["rcpptno, p = 2"]]), "%")),
  "",
  paste("The kernels keep both loads and saves of R's generator state (the random-number scope's and their own),",
        "so the second floor is paid by every call; the first is R's own cost of calling a function of seven arguments.",
        "The third is the whole of such a call written in C without conversions, checks or guards.")
)
writeLines(lines, file.path(outdir, "results-call.md"))
cat(lines, sep = "\n")
