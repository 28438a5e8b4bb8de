# Peak memory of a short tmvn_chain() on a 1000 x 1000 lattice (p = 1e6,
# about 5e6 stored entries), for bench/run to measure with /usr/bin/time -v.
# usage: Rscript bench/memory-sparse.R [side] [sweeps]; with side = 0 it only
# loads the packages, which gives the baseline of the process.

args <- commandArgs(trailingOnly = TRUE)
side <- if (length(args) >= 1) as.integer(args[1]) else 1000L
sweeps <- if (length(args) >= 2) as.integer(args[2]) else 5L
suppressPackageStartupMessages({
  library(QUORB)
  library(Matrix)
})
if (side > 0) {
  p <- side * side
  # 1-D second differences with the degree on the diagonal; their Kronecker
  # sum is the 4-neighbour lattice with diagonal = degree, plus the ridge.
  d1 <- function(k) {
    Matrix::bandSparse(k, k, c(-1, 0, 1),
                       list(rep(-1, k - 1), c(1, rep(2, k - 2), 1), rep(-1, k - 1)))
  }
  I <- Matrix::Diagonal(side)
  Q <- methods::as(kronecker(I, d1(side)) + kronecker(d1(side), I) + Matrix::Diagonal(p, 0.1),
                   "CsparseMatrix")
  Q <- methods::as(Q, "generalMatrix")
  rm(I)
  lower <- rep(c(0, -Inf), length.out = p)
  upper <- rep(c(Inf, 0), length.out = p)
  x0 <- rep(c(0.5, -0.5), length.out = p)
  gc()
  # The peak so far (building the lattice) and, after the chain, overall.
  hwm <- function() {
    l <- grep("^VmHWM", tryCatch(readLines("/proc/self/status"), error = function(e) ""), value = TRUE)
    if (length(l)) as.numeric(gsub("[^0-9]", "", l)) / 1024 else NA
  }
  built <- hwm()
  rss <- function() {
    l <- grep("^VmRSS", tryCatch(readLines("/proc/self/status"), error = function(e) ""), value = TRUE)
    if (length(l)) as.numeric(gsub("[^0-9]", "", l)) / 1024 else NA
  }
  before <- rss()
  # Linux resets the peak to the current resident size on writing 5 here.
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE,
                    warning = function(w) FALSE)
  set.seed(1)
  t <- system.time(out <- tmvn_chain(method = "gibbs", sweeps, x0, Q, numeric(p), lower, upper, progress = FALSE))
  stopifnot(identical(dim(out), c(sweeps, as.integer(p))),
            all(out[sweeps, ] >= lower & out[sweeps, ] <= upper))
  chain_peak <- if (reset) hwm() else NA
  cat(sprintf(paste0("p = %d, stored entries = %d, %d sweeps in %.1f s; peak %.0f MB while building ",
                     "the lattice; resident %.0f MB before the chain, peak %s MB during it"),
              p, length(Q@x), sweeps, t[["elapsed"]], built, before,
              if (reset) sprintf("%.0f", chain_peak) else "(not measured)"), "\n")
  # Resetting the peak also resets what /usr/bin/time reports, so the
  # process's peak is the larger of the two.
  cat(sprintf("process peak: %.0f MB\n", max(built, chain_peak, na.rm = TRUE)))
}
