# The chain written out as a plain R loop over rcpptno(): the sweeps that
# tmvn_chain() must reproduce draw for draw.
loop_chain <- function(n, x0, Q, mu, lower, upper, thin = 1, burn = 0) {
  x <- x0
  out <- matrix(NA_real_, n, length(x0))
  for (s in seq_len(burn + n * thin)) {
    x <- rcpptno(Q, x, mu, 1 / diag(Q), 1 / sqrt(diag(Q)), lower, upper)
    if (s > burn && (s - burn) %% thin == 0) out[(s - burn) / thin, ] <- x
  }
  out
}

# A 4-d fixture whose box sends the sampler through all its cases: an interval
# around the mean, one-sided above, mirrored below and a finite two-sided one.
chain_fixture <- function() {
  Q <- matrix(c( 2.0, -0.7,  0.2,  0.0,
                -0.7,  1.5, -0.4,  0.3,
                 0.2, -0.4,  1.0, -0.2,
                 0.0,  0.3, -0.2,  0.8), 4)
  list(Q = Q, mu = c(0.5, -0.2, 1, 0), lower = c(-1, 1, -Inf, 0.5),
       upper = c(1, Inf, 0, 2.5), x0 = c(0, 1.5, -0.5, 1))
}

# Interrupts, in a child process, a chain on the 2-d fixture whose precision
# `q_line` defines as Q (about 3 minutes of sweeps in calls of about 20 ms),
# then draws 20 more sweeps with the seed the interrupt left and compares
# them with `want`, which `want_lines` compute from the same seed. Returns
# what the child caught, when, and whether the draws after it agree.
interrupt_chain <- function(q_line, want_lines) {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- child_script(c(
    q_line,
    "set.seed(42)",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(file.path(dir, "started"))),
    "r <- tryCatch(tmvn_chain(10, c(0.5, 0.5), Q, c(0, 0), c(0, -Inf), c(Inf, 1), thin = 1e9, method = 'gibbs',",
    "                         draw = 'kernel', progress = FALSE), interrupt = function(e) 'interrupted')",
    "caught <- as.numeric(Sys.time())",
    "saved <- .Random.seed",
    "after <- tmvn_chain(20, c(0.5, 0.5), Q, c(0, 0), c(0, -Inf), c(Inf, 1), draw = 'kernel', progress = FALSE, method = 'gibbs')",
    "assign('.Random.seed', saved, envir = globalenv())",
    want_lines,
    sprintf("saveRDS(list(r = r, caught = caught, same = identical(after, want)), %s)",
            deparse(file.path(dir, "done.rds")))))
  log <- file.path(dir, "log")
  system2(rscript, c("--vanilla", shQuote(f)), wait = FALSE, stdout = log, stderr = log)
  expect_true(wait_for_file(file.path(dir, "started"), 60 * slowdown))
  Sys.sleep(1)
  sent <- as.numeric(Sys.time())
  tools::pskill(as.integer(readLines(file.path(dir, "started"))), tools::SIGINT)
  done <- file.path(dir, "done.rds")
  expect_true(wait_for_file(done, 10 * slowdown), label = paste(readLines(log), collapse = "\n"))
  Sys.sleep(0.2)
  c(readRDS(done), sent = sent)
}
