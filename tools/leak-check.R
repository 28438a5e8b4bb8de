# Resident memory of the process before and after many calls that mix
# successes with every kind of failure the entry points report. Storage that a
# failing call did not release would show as steady growth.
#
#   Rscript tools/leak-check.R [calls]     (default 100000)
# Prints the figures; exits with status 1 when resident memory grows by more
# than 2 MB over the measured calls.
suppressPackageStartupMessages(library(QUORB))

calls <- if (length(commandArgs(TRUE))) as.numeric(commandArgs(TRUE)[1]) else 1e5

vm <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) / 1024  # MB
}

Q <- matrix(c(2, -0.8, -0.8, 1), 2)
big_raw <- matrix(as.raw(0), 1e4, 1e4)  # 100 MB; as doubles it would take 800 MB
tall <- matrix(0, 65536, 1)              # q x q would not fit in 32-bit counts

# Each case: a label and a call. Failures are caught; their kind is counted.
cases <- list(
  tno = function() rcpptno(Q, c(0.5, 0.5), c(0, 0), 1 / diag(Q), 1 / sqrt(diag(Q)), c(0, 0), c(Inf, 1)),
  tnm = function() rcpptnm(Q, matrix(0.5, 2, 3), matrix(0, 2, 3), 1 / diag(Q), 1 / sqrt(diag(Q)),
                           matrix(0, 2, 3), matrix(Inf, 2, 3)),
  ng = function() rcppng(diag(3), 1, 2, matrix(1, 3, 4), matrix(0.5, 3, 4), matrix(1, 3, 4)),
  comdel = function() rcppcomdel(matrix(1, 3, 2), matrix(2, 3, 2), diag(3)),
  not_a_matrix = function() rcppcomdel(1:3, matrix(1), matrix(1)),
  not_compatible = function() rcppng(diag(2), "a", 1, matrix(1, 2, 1), matrix(0, 2, 1), matrix(0, 2, 1)),
  single_value = function() rcppng(diag(2), c(1, 2), 1, matrix(1, 2, 1), matrix(0, 2, 1), matrix(0, 2, 1)),
  size_mismatch = function() rcpptno(Q, c(0, 0, 0), c(0, 0), 1, 1, 0, 1),
  index = function() rcpptnm(Q, matrix(0, 2, 3), matrix(0, 2, 1), c(1, 1), c(1, 1),
                             matrix(-1, 2, 3), matrix(1, 2, 3)),
  singular = function() rcppng(matrix(0, 2, 2), 1, 1, matrix(0, 2, 1), matrix(0, 2, 1), matrix(0, 2, 1)),
  empty_interval = function() rcpptno(Q, c(0, 0), c(0, 0), c(1, 1), c(1, 1), c(0, 2), c(1, 1)),
  short_vector = function() rcpptno(Q, c(0, 0), c(0, 0), c(1, 1), 1, c(0, 0), c(1, 1)),
  too_large = function() rcppcomdel(matrix(0, 1, 1), tall, matrix(0, 1, 1)),
  # R's own error inside a coercion: the warning about imaginary parts, made an error.
  r_error = function() {
    op <- options(warn = 2)
    on.exit(options(op))
    rcppcomdel(matrix(1i, 1, 1), matrix(1, 1, 1), matrix(1, 1, 1))
  }
)

# Exhausted memory: cap the address space a little above what the process uses
# now, so that converting big_raw to doubles cannot be allocated.
if (nzchar(Sys.which("prlimit")) && !grepl("asan", Sys.getenv("LD_PRELOAD"))) {
  cap <- round((vm("VmSize") + 400) * 1024 * 1024)
  if (system2("prlimit", c("--pid", Sys.getpid(), paste0("--as=", cap)), stdout = FALSE) == 0)
    cases$out_of_memory <- function() rcppcomdel(big_raw, matrix(1), matrix(1))
}

kind_of <- function(f) {
  tryCatch({ f(); "ok" }, error = function(e) class(e)[1])
}

run <- function(n) {
  kinds <- character(length(cases))
  counts <- list()
  sink(nullfile())  # the console echo of every failure
  on.exit(sink())
  for (k in seq_len(n)) {
    i <- (k - 1) %% length(cases) + 1
    kind <- kind_of(cases[[i]])
    counts[[kind]] <- (if (is.null(counts[[kind]])) 0 else counts[[kind]]) + 1
    if (k <= length(cases)) kinds[i] <- kind
  }
  list(kinds = setNames(kinds, names(cases)), counts = unlist(counts))
}

rss <- function() { invisible(gc()); invisible(gc()); vm("VmRSS") }

# R's heap grows to its working size in steps over the first tens of
# thousands of calls and then stays; the figures count from there.
start <- rss()
warm <- run(max(length(cases), calls / 4))
warm_rss <- rss()
invisible(run(max(length(cases), calls / 4)))
before <- rss()
t0 <- proc.time()[["elapsed"]]
res <- list(counts = NULL)
steps <- numeric(0)
for (q in 1:4) {
  part <- run(calls / 4)
  res$counts <- if (is.null(res$counts)) part$counts else res$counts + part$counts[names(res$counts)]
  steps[q] <- rss()
}
elapsed <- proc.time()[["elapsed"]] - t0
after <- steps[4]

cat("outcome of each case:\n")
print(warm$kinds, quote = FALSE)
cat(sprintf("%d calls in %.1f s: ", calls, elapsed))
cat(paste(names(res$counts), res$counts, sep = " ", collapse = ", "), "\n")
cat(sprintf("VmRSS at start %.1f MB; after two warm-up runs of %d calls %.1f and %.1f MB\n",
            start, max(length(cases), calls / 4), warm_rss, before))
cat(sprintf("VmRSS before %.1f MB; after each quarter %s MB; growth %.2f MB\n", before,
            paste(sprintf("%.1f", steps), collapse = ", "), after - before))
quit(status = if (after - before > 2) 1 else 0)
