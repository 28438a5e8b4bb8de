# Which of QUORB's samplers is fastest where: effective samples per second of
# tmvn_chain() with each method (and method = "auto", when the installed
# QUORB has it) beside the peers on CRAN, on the 44 targets of
# bench/targets-auto.R. It is the table the automatic choice is judged on.
#
# Run by `bash bench/run auto`; usage:
#   Rscript bench/bench-auto.R [output directory]
# writes <output directory>/results-auto.md and keeps every figure in
# <output directory>/.auto-cache.rds (git-ignored). QUORB_BENCH_ONLY=auto,hmc
# recomputes only those samplers (names as in the table's columns) and takes
# the rest from the cache; QUORB_BENCH_TARGETS=1,5,37 only those rows;
# QUORB_BENCH_RESUME=1 runs only the cells the cache lacks (after a stop);
# QUORB_BENCH_FRESH=1 ignores the cache; QUORB_BENCH_ONLY=none only rewrites the
# report from the cache; QUORB_BENCH_BUDGET sets the seconds
# of one cell (default 6).
#
# ESS/s is min over the coordinates of posterior::ess_bulk of the draws,
# divided by the wall time of the whole call (checks, factorisations,
# tilting: everything from the call to the draws), with no burn-in and every
# sampler started from the same interior point x0 of the target. A cell starts
# with a modest n and grows it (by the factor the ESS seen asks for, between
# 2 and 64, within the budget) until the ESS exceeds 400 or the budget of the
# cell is spent; a figure whose ESS stayed at most 400 is marked "not mixed".
# Each run is a forked child with a time limit; cells run one after another.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "bench"
budget <- as.numeric(Sys.getenv("QUORB_BENCH_BUDGET", "6"))
only <- strsplit(Sys.getenv("QUORB_BENCH_ONLY"), ",")[[1]]
only_rows <- as.integer(strsplit(Sys.getenv("QUORB_BENCH_TARGETS"), ",")[[1]])
cache_file <- file.path(outdir, ".auto-cache.rds")
resume <- nzchar(Sys.getenv("QUORB_BENCH_RESUME"))

suppressPackageStartupMessages({
  library(QUORB)
  library(Matrix)
})
peer_ok <- vapply(c("tmvtnorm", "TruncatedNormal", "hdtg"), requireNamespace, TRUE, quietly = TRUE)
if (requireNamespace("RcppParallel", quietly = TRUE)) RcppParallel::setThreadOptions(numThreads = 1)
has_auto <- "auto" %in% eval(formals(QUORB::tmvn_chain)$method)
this_src <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
src_dir <- if (length(this_src)) dirname(this_src) else "bench"
source(file.path(src_dir, "targets-auto.R"))
source(file.path(src_dir, "machine.R"))   # collect_child()
run_stamp <- format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")
quorb_version <- as.character(packageVersion("QUORB"))

targets <- auto_targets()

# --- samplers: each a function of the number of draws, or a string saying
# why it does not take the target ------------------------------------------------

quorb_call <- function(tg, method) function(n) {
  a <- list(n, tg$x0, mean = tg$mean, lower = tg$lower, upper = tg$upper, method = method,
            progress = FALSE)
  if (!is.null(tg$D)) a$D <- tg$D
  if (tg$kind == "sparse") a$precision <- tg$precision else a$sigma <- tg$sigma
  do.call(tmvn_chain, a)
}

# hdtg's harmonic HMC takes F x + g >= 0: one row per finite bound.
harmonic_call <- function(tg) {
  if (tg$kind == "sparse" && tg$p > 2500) return("skipped: dense factor of p = 10^4")
  function(n) {
    A <- if (is.null(tg$D)) diag(tg$p) else tg$D
    fl <- is.finite(tg$lower); fu <- is.finite(tg$upper)
    Fm <- rbind(A[fl, , drop = FALSE], -A[fu, , drop = FALSE])
    g <- c(-tg$lower[fl], tg$upper[fu])
    if (tg$kind == "sparse") {
      R <- chol(as.matrix(tg$precision)); prec <- TRUE
    } else {
      R <- chol(tg$sigma); prec <- FALSE
    }
    hdtg::harmonicHMC(n, 0, tg$mean, R, Fm, g, tg$x0, precFlg = prec,
                      seed = sample.int(1e6, 1))
  }
}

zigzag_call <- function(tg) {
  if (!is.null(tg$D)) return("n/a: box only")
  if (tg$kind == "sparse" && tg$p > 2500) return("skipped: dense precision of p = 10^4")
  function(n) {
    Q <- if (tg$kind == "sparse") as.matrix(tg$precision) else chol2inv(chol(tg$sigma))
    # A copy of x0: zigzagHMC overwrites its `init`.
    hdtg::zigzagHMC(n, 0, tg$mean, Q, tg$lower, tg$upper, tg$x0 + 0, seed = sample.int(1e6, 1))
  }
}

# Exact draws; a square D through y = D x, as its users would.
tn_call <- function(tg) {
  if (tg$kind == "sparse") return("skipped: dense covariance of a lattice")
  if (!is.null(tg$D) && nrow(tg$D) != tg$p) return("n/a: box only (D not square)")
  function(n) {
    if (is.null(tg$D))
      return(suppressWarnings(TruncatedNormal::rtmvnorm(n, tg$mean, tg$sigma, tg$lower, tg$upper)))
    S <- tg$D %*% tg$sigma %*% t(tg$D)
    y <- suppressWarnings(TruncatedNormal::rtmvnorm(n, drop(tg$D %*% tg$mean), (S + t(S)) / 2,
                                                    tg$lower, tg$upper))
    t(solve(tg$D, t(as.matrix(y))))
  }
}

tmvtnorm_call <- function(tg) {
  if (tg$kind == "sparse") return(function(n)
    tmvtnorm::rtmvnorm.sparseMatrix(n, mean = tg$mean, H = tg$precision, lower = tg$lower,
                                    upper = tg$upper, start.value = tg$x0))
  function(n) {
    if (is.null(tg$D))
      tmvtnorm::rtmvnorm(n, tg$mean, tg$sigma, tg$lower, tg$upper, algorithm = "gibbs",
                         start.value = tg$x0)
    else
      # With D its start is a point of D %*% x, the space its Gibbs sweeps run in.
      tmvtnorm::rtmvnorm(n, tg$mean, tg$sigma, tg$lower, tg$upper, D = tg$D,
                         algorithm = "gibbs", start.value = drop(tg$D %*% tg$x0))
  }
}

# A copy of a target whose numbers share no memory with the original.
auto_targets_copy <- function(tg) lapply(tg, function(v) if (is.numeric(v) && !is.object(v)) v + 0 else v)

quorb_names <- c("gibbs", "hmc", "iid", "overrelaxed", "auto")
peer_names <- c("tmvtnorm", "TruncatedNormal", "harmonicHMC", "zigzagHMC")

samplers_of <- function(tg) {
  s <- list(gibbs = quorb_call(tg, "gibbs"), hmc = quorb_call(tg, "hmc"),
            iid = if (tg$kind == "sparse") "n/a: dense only" else quorb_call(tg, "iid"),
            overrelaxed = if (!is.null(tg$D)) "n/a: box only" else quorb_call(tg, "overrelaxed"),
            auto = if (has_auto) quorb_call(tg, "auto") else "n/a: not in this QUORB")
  # The overrelaxed chain is for sparse precisions; on dense rows it is run
  # only where it accepts the target, to see what it would give.
  peer <- list(tmvtnorm = tmvtnorm_call(tg), TruncatedNormal = tn_call(tg),
               harmonicHMC = harmonic_call(tg), zigzagHMC = zigzag_call(tg))
  miss <- c(tmvtnorm = "tmvtnorm", TruncatedNormal = "TruncatedNormal", harmonicHMC = "hdtg",
            zigzagHMC = "hdtg")
  for (nm in names(peer)) if (!peer_ok[[miss[[nm]]]]) peer[[nm]] <- "not installed"
  c(s, peer)
}

# --- measuring ---------------------------------------------------------------------

# What a run reports about itself, when it does (attr(x, "quorb")).
run_info <- function(x) {
  info <- attr(x, "quorb")
  if (is.null(info) && is.list(x)) info <- x[setdiff(names(x), "samples")]
  keep <- Filter(function(v) is.atomic(v) && length(v) == 1, info)
  # Why method = "auto" chose what it chose, when it says.
  why <- if (is.list(info$auto)) info$auto$why
  if (is.character(why) && length(why) == 1) keep$why <- why
  if (length(keep)) keep else NULL
}

# f(n) in a forked child within `limit` seconds: the wall time of the call,
# the smallest bulk ESS, the ESS per draw and the largest lag-1
# autocorrelation over coordinates, and what the sampler reports. A failure
# comes back as its message, a run over the limit as NULL.
timed_run <- function(f, n, limit, seed, reps = 1) {
  job <- parallel::mcparallel({
    set.seed(seed)
    times <- numeric(0)
    for (r in seq_len(reps)) {
      t0 <- Sys.time()
      x <- tryCatch(suppressWarnings(f(n)), error = function(e) e)
      times[r] <- as.numeric(Sys.time() - t0, units = "secs")
      if (inherits(x, "error")) break
      # Repeats only steady the clock of a short call (the median of them);
      # the draws are the last run's.
      if (sum(times) > 0.5) break
    }
    if (inherits(x, "error")) {
      list(error = conditionMessage(x))
    } else {
      info <- run_info(x)
      if (is.list(x) && !is.null(x$samples)) x <- x$samples
      x <- as.matrix(x)
      if (nrow(x) != n && ncol(x) == n) x <- t(x)
      if (!all(is.finite(x))) {
        list(error = sprintf("%d non-finite values in the draws", sum(!is.finite(x))))
      } else {
        ess <- apply(x, 2, posterior::ess_bulk)
        lag1 <- apply(x, 2, function(v) {
          if (sd(v) == 0) return(1)
          suppressWarnings(cor(v[-1], v[-length(v)]))
        })
        list(time = median(times), reps = length(times), ess = min(ess),
             lag1 = max(lag1, na.rm = TRUE), finite = TRUE, info = info)
      }
    }
  }, silent = TRUE)
  res <- collect_child(job, limit)
  if (is.null(res)) return(NULL)
  r <- res[[1]]
  if (inherits(r, "try-error")) return(list(error = as.character(r)))
  if (!is.list(r)) return(list(error = "the child returned nothing"))
  r
}

first_n <- function(p) if (p >= 5000) 50L else if (p >= 1000) 100L else if (p >= 200) 200L else 1000L
# Draws kept in memory at most (doubles), so a lattice stays within a few
# hundred MB.
max_cells <- 4e7

# A failure in a few words: QUORB's refusals by name, others as their message.
status_of <- function(msg) {
  if (grepl("would accept about", msg)) "refused"
  else if (grepl("linear constraints .*need method", msg)) "n/a: no D in this QUORB"
  else if (grepl("square invertible `D`", msg)) "n/a: D not square"
  else paste0("failed: ", sub("^[0-9]+ non-finite", "non-finite", msg))
}

measure <- function(f, p, seed) {
  if (is.character(f)) return(list(status = f))
  spent <- 0
  n <- first_n(p)
  # A sampler whose smallest run takes more than the budget and some slack
  # is over budget.
  run <- timed_run(f, n, budget + 10, seed, reps = 40)
  if (is.null(run)) return(list(status = "over budget", n = n))
  if (!is.null(run$error)) {
    msg <- gsub("[\r\n|]+", " ", run$error)
    st <- status_of(msg)
    return(list(status = st, message = msg))
  }
  spent <- run$time * run$reps
  round <- 0
  while (run$ess <= 400 && round < 8) {
    round <- round + 1
    grow <- min(64, max(2, 1.3 * 450 / max(run$ess, 1)))
    per_draw <- max(run$time, 1e-3) / n
    room <- budget - spent
    nxt <- floor(min(n * grow, room / per_draw, max_cells / p))
    if (nxt < 1.5 * n) break
    again <- timed_run(f, nxt, 2 * budget + 20, seed + round, reps = 40)
    if (is.null(again) || !is.null(again$error)) break
    spent <- spent + again$time * again$reps
    run <- again
    n <- nxt
  }
  list(status = if (!isTRUE(run$finite)) "failed: non-finite draws" else "ok", n = n,
       time = run$time, ess = run$ess, ess_s = run$ess / run$time, lag1 = run$lag1,
       mixed = run$ess > 400, info = run$info)
}

# --- the cache: one entry per (target, sampler), with the run it came from ------------

cache <- if (file.exists(cache_file) && !nzchar(Sys.getenv("QUORB_BENCH_FRESH")))
  readRDS(cache_file) else list()
signature <- function(tg) {
  f <- tempfile()
  on.exit(unlink(f))
  saveRDS(tg[c("p", "sigma", "precision", "mean", "lower", "upper", "D", "x0")], f, compress = FALSE)
  unname(tools::md5sum(f))
}

all_names <- c(quorb_names, peer_names)
# A first call of each sampler in this process, so that what a first call
# loads (lazy-loaded code, Rcpp's module) is not charged to every forked run.
# It runs on a copy: zigzagHMC writes its last point into the `init` it is
# given, which would move the start of the other samplers.
local({
  tg <- auto_targets_copy(targets[[1]])
  for (f in samplers_of(tg)) if (is.function(f)) try(suppressWarnings(f(10)), silent = TRUE)
})
todo <- if (length(only)) intersect(only, all_names) else all_names
rows <- if (length(only_rows) && !anyNA(only_rows)) only_rows else seq_along(targets)
started <- Sys.time()
for (i in rows) {
  tg <- targets[[i]]
  sig <- signature(tg)
  smp <- samplers_of(tg)
  for (nm in all_names) {
    key <- paste(i, nm)
    old <- cache[[key]]
    # With QUORB_BENCH_ONLY only the samplers named are run again (and cells
    # the cache lacks); QUORB_BENCH_RESUME=1 runs only the cells it lacks.
    stale <- is.null(old) || !identical(old$signature, sig)
    if (!stale && (if (length(only)) !(nm %in% todo) else resume)) next
    m <- measure(smp[[nm]], tg$p, 1000L * i + match(nm, all_names))
    m$signature <- sig
    m$run <- run_stamp
    m$quorb <- quorb_version
    cache[[key]] <- m
    cat(sprintf("[%5.0fs] %-45s %-16s %s\n", as.numeric(Sys.time() - started, units = "secs"),
                tg$id, nm, if (m$status == "ok") sprintf("%.4g ESS/s (ESS %.0f, n %d)", m$ess_s,
                                                          m$ess, m$n) else m$status))
    saveRDS(cache, cache_file)
  }
}
total <- as.numeric(Sys.time() - started, units = "mins")

# --- the report ------------------------------------------------------------------------

fmt <- function(x) formatC(signif(x, 3), format = "fg", big.mark = "")
notes <- character(0)
# Failures as a numbered note under the table, the rest as they are.
short_status <- function(m) {
  st <- if (!is.null(m$message)) status_of(m$message) else m$status
  if (!startsWith(st, "failed: ")) return(st)
  msg <- trimws(gsub("\\s+", " ", sub("^failed: ", "", st)))
  k <- match(msg, notes)
  if (is.na(k)) {
    notes <<- c(notes, msg)
    k <- length(notes)
  }
  sprintf("failed [%d]", k)
}
cell_text <- function(m) {
  if (is.null(m)) return("-")
  if (m$status != "ok") return(short_status(m))
  paste0(fmt(m$ess_s), if (!m$mixed) sprintf(" (not mixed, ESS %.0f)", m$ess) else "")
}
# The best of a set: among the mixed figures when there are any, else among
# all figures (then marked).
best_of <- function(ms) {
  ok <- Filter(function(m) !is.null(m) && m$status == "ok", ms)
  if (!length(ok)) return(list(name = "none", value = NA, mixed = FALSE))
  mixed <- Filter(function(m) m$mixed, ok)
  pool <- if (length(mixed)) mixed else ok
  v <- vapply(pool, function(m) m$ess_s, 0)
  list(name = names(pool)[which.max(v)], value = max(v), mixed = length(mixed) > 0)
}
# The QUORB methods that reach 0.7x the best one (mixed figures only): the
# choices auto can make on the row without losing it.
within_of <- function(ms, b) {
  if (is.na(b$value)) return("-")
  nm <- setdiff(quorb_names, "auto")
  ok <- vapply(nm, function(k) {
    m <- ms[[k]]
    !is.null(m) && m$status == "ok" && m$mixed && m$ess_s >= 0.7 * b$value
  }, TRUE)
  if (any(ok)) paste(nm[ok], collapse = ", ") else "-"
}
auto_choice <- function(m) {
  if (is.null(m) || m$status != "ok") return(if (is.null(m) || !has_auto) "-" else short_status(m))
  ch <- m$info$method
  if (is.null(ch)) "gibbs (no report)" else as.character(ch)
}

lines <- c("# The method-choice table: ESS/s of QUORB's samplers and of the peers", "",
           sprintf(paste0("ESS/s = min over coordinates of posterior::ess_bulk / wall seconds of the ",
                          "whole call (set-up included), no burn-in, every sampler started from the ",
                          "same interior point; cells grown until ESS > 400 or %g s spent. ",
                          "\"not mixed (ESS k)\": the ESS stayed at most 400. Best = the largest mixed ",
                          "figure (an unmixed one only when nothing mixed, then marked *). ",
                          "Targets: bench/targets-auto.R; script: bench/bench-auto.R."), budget), "",
           sprintf("This report: %s, QUORB %s, %d targets; method = \"auto\" %s.", run_stamp,
                   quorb_version, length(targets),
                   if (has_auto) "present" else "absent from this QUORB (its columns read n/a)"),
           "")
hdr <- c("#", "target", "p", quorb_names, peer_names, "best QUORB", "QUORB within 0.7x", "best peer", "auto chose",
         "auto / best QUORB", "auto / best peer")
lines <- c(lines, paste0("| ", paste(hdr, collapse = " | "), " |"),
           paste0("|", paste(rep("---", length(hdr)), collapse = "|"), "|"))
summary_rows <- list()
runs_seen <- character(0)
for (i in seq_along(targets)) {
  tg <- targets[[i]]
  ms <- setNames(lapply(all_names, function(nm) cache[[paste(i, nm)]]), all_names)
  runs_seen <- c(runs_seen, unlist(lapply(ms, function(m) m$run)))
  bq <- best_of(ms[setdiff(quorb_names, "auto")])
  bp <- best_of(ms[peer_names])
  a <- ms$auto
  av <- if (!is.null(a) && a$status == "ok") a$ess_s else NA
  rq <- av / bq$value
  rp <- av / bp$value
  within <- strsplit(within_of(ms, bq), ", ")[[1]]
  summary_rows[[i]] <- data.frame(i = i, rq = rq, rp = rp, bq = bq$value, bp = bp$value,
                                  good_choice = auto_choice(a) %in% within,
                                  qwins = isTRUE(bq$value >= bp$value) || is.na(bp$value))
  bt <- function(b) if (is.na(b$value)) "none" else paste0(b$name, " ", fmt(b$value),
                                                            if (!b$mixed) "*" else "")
  lines <- c(lines, paste0("| ", paste(c(i, sub("^[0-9]+ ", "", tg$id) |> sub(pattern = ", p = [0-9]+$", replacement = ""),
                                         tg$p, vapply(ms, function(m) if (!has_auto && identical(m, ms$auto)) "-" else cell_text(m), ""),
                                         bt(bq), within_of(ms, bq), bt(bp),
                                         auto_choice(a),
                                         if (is.na(rq)) "-" else sprintf("%.2f", rq),
                                         if (is.na(rp)) "-" else sprintf("%.2f", rp)),
                                       collapse = " | "), " |"))
}
sm <- do.call(rbind, summary_rows)
if (length(notes)) lines <- c(lines, "", paste0("Failures: ", paste(sprintf("[%d] %s", seq_along(notes), notes), collapse = "; "), "."))
lines <- c(lines, "", "## Summary", "")
qbest <- table(vapply(seq_along(targets), function(i) {
  b <- best_of(setNames(lapply(setdiff(quorb_names, "auto"), function(nm) cache[[paste(i, nm)]]),
                        setdiff(quorb_names, "auto")))
  b$name
}, ""))
lines <- c(lines, paste0("- Best QUORB method per row: ",
                         paste(sprintf("%s %d", names(qbest), as.integer(qbest)), collapse = ", "), "."),
           local({
             # The overrelaxed chain is meant for sparse precisions; where it
             # wins a dense row, by how much over the next method.
             w <- Filter(Negate(is.null), lapply(seq_along(targets), function(i) {
               if (targets[[i]]$kind == "sparse") return(NULL)
               q <- setNames(lapply(c("gibbs", "hmc", "iid", "overrelaxed"),
                                    function(nm) cache[[paste(i, nm)]]), c("gibbs", "hmc", "iid", "overrelaxed"))
               b <- best_of(q)
               if (b$name != "overrelaxed") return(NULL)
               nx <- best_of(q[1:3])
               sprintf("%d (%.2fx %s)", i, b$value / nx$value, nx$name)
             }))
             if (length(w)) paste0("- Dense rows where the overrelaxed chain is the best QUORB method (row: its ",
                                   "ESS/s over the next one's): ", paste(unlist(w), collapse = ", "), ".")
             else character(0)
           }),
           sprintf("- Rows where QUORB's best beats the best peer: %d of %d.",
                   sum(sm$qwins, na.rm = TRUE), nrow(sm)))
if (has_auto) {
  ok_q <- sum(sm$rq >= 0.7, na.rm = TRUE)
  lost <- !(sm$rq >= 0.7) | is.na(sm$rq)
  # A lost row where auto chose a method within 0.7x of the best lost it to
  # its pilot runs and choosing, not to its choice.
  # What choosing costs: auto's seconds less those of the method it chose
  # scaled to auto's n (the pilots and the choice).
  extra <- unlist(lapply(seq_along(targets), function(i) {
    a <- cache[[paste(i, "auto")]]
    if (is.null(a) || a$status != "ok") return(NULL)
    ch <- cache[[paste(i, auto_choice(a))]]
    if (is.null(ch) || ch$status != "ok") return(NULL)
    setNames(1000 * (a$time - ch$time * a$n / ch$n), i)
  }))
  cost_line <- if (length(extra))
    paste0("- The cost of choosing (auto's wall time less that of the method it chose, at auto's n; ms; row: ms): ",
           paste(sprintf("%s: %s", names(extra), fmt(extra)), collapse = ", "),
           ". The runs here are sized for an ESS just over 400, often 1000 draws in about a millisecond, ",
           "so a fixed pilot cost weighs on them as it would not on a long run.") else character(0)
  choice_line <- c(cost_line, sprintf(paste0("- Of the rows auto loses against the best QUORB method, %d chose a method within ",
                                   "0.7x of the best (lost to the cost of choosing: %s) and %d another (%s)."),
                            sum(lost & sm$good_choice), paste(sm$i[lost & sm$good_choice], collapse = ", "),
                            sum(lost & !sm$good_choice), paste(sm$i[lost & !sm$good_choice], collapse = ", ")))
  lines <- c(lines,
             sprintf("- auto >= 0.7x the best QUORB method: %d of %d rows (lost: %s).", ok_q,
                     nrow(sm), paste(sm$i[!(sm$rq >= 0.7) | is.na(sm$rq)], collapse = ", ")),
             sprintf("- auto >= 1x the best peer, on the rows where a QUORB method is: %d of %d (lost: %s).",
                     sum(sm$qwins & sm$rp >= 1, na.rm = TRUE), sum(sm$qwins, na.rm = TRUE),
                     paste(sm$i[sm$qwins & !(sm$rp >= 1)], collapse = ", ")), choice_line)
} else {
  lines <- c(lines, "- method = \"auto\" is not in the QUORB this ran on: no auto figures.")
}
runs_seen <- sort(table(runs_seen), decreasing = TRUE)
lines <- c(lines, "", paste0("Figures by run (date: cells): ",
                             paste(sprintf("%s: %d", names(runs_seen), as.integer(runs_seen)),
                                   collapse = "; "),
                             sprintf(". This invocation took %.1f min.", total)))
# What the runs say about the targets, for choosing a method: the walls an
# HMC trajectory meets, its refused share, the iid acceptance, and from the
# Gibbs run its ESS per sweep and largest lag-1 autocorrelation, beside
# max_j Q_jj Sigma_jj (the variance inflation of the worst coordinate: 1 /
# (1 - R^2) of its regression on the others, what slows a Gibbs sweep on a
# target without bounds).
vif_of <- function(tg) {
  if (is.null(tg$sigma)) return(NA)
  max(diag(tg$precision) * diag(tg$sigma))
}
num <- function(m, what) {
  if (is.null(m) || m$status != "ok") return(NA)
  v <- if (what %in% c("ess", "n", "lag1", "ess_s", "time")) m[[what]] else m$info[[what]]
  if (is.null(v)) NA else as.numeric(v)
}
fmt_na <- function(x, d = 3) if (is.na(x)) "-" else formatC(signif(x, d), format = "fg", big.mark = "")
lines <- c(lines, "", "## What the runs report", "",
           paste0("hmc walls = attr(x, \"quorb\")$bounces, the mean walls met per trajectory; ",
                  "hmc refused = the share of trajectories refused at the bounce cap; iid acc = the ",
                  "acceptance of method = \"iid\" (refused: its estimate was too low); Gibbs ESS/sweep ",
                  "and lag-1 = of the Gibbs cell's last run (the smallest ESS over coordinates per ",
                  "sweep; the largest lag-1 autocorrelation); VIF = max_j Q_jj Sigma_jj; us/sweep = ",
                  "Gibbs microseconds per sweep, us/traj = HMC microseconds per trajectory (set-up included)."),
           "",
           "| # | target | p | hmc walls | hmc refused | hmc us/traj | iid acc | Gibbs ESS/sweep | Gibbs lag-1 | Gibbs us/sweep | VIF |",
           "|---|---|---|---|---|---|---|---|---|---|---|")
for (i in seq_along(targets)) {
  tg <- targets[[i]]
  g <- cache[[paste(i, "gibbs")]]
  h <- cache[[paste(i, "hmc")]]
  d <- cache[[paste(i, "iid")]]
  iid_acc <- if (!is.null(d) && d$status != "ok") short_status(d) else fmt_na(num(d, "acceptance"), 2)
  lines <- c(lines, sprintf("| %d | %s | %d | %s | %s | %s | %s | %s | %s | %s | %s |", i,
                            sub("^[0-9]+ ", "", tg$id) |> sub(pattern = ", p = [0-9]+$", replacement = ""),
                            tg$p, fmt_na(num(h, "bounces")), fmt_na(num(h, "refused"), 2),
                            fmt_na(1e6 * num(h, "time") / num(h, "n")), iid_acc,
                            fmt_na(num(g, "ess") / num(g, "n")), fmt_na(num(g, "lag1"), 4),
                            fmt_na(1e6 * num(g, "time") / num(g, "n")), fmt_na(vif_of(tg))))
}
# Rows for the README's headline table, one per family of targets: the row
# of the family where QUORB's lead over the peers is smallest (or auto's,
# when there is an auto).
family_of <- function(tg) {
  if (tg$kind == "sparse") return("sparse lattice")
  if (!is.null(tg$D)) return(if (grepl("ordered", tg$name)) "ordered coordinates" else "random polytope")
  if (grepl("tail", tg$name)) return("far tail")
  if (grepl("random box", tg$name)) return("random box")
  if (grepl("random corr", tg$name)) return("ill-conditioned")
  if (grepl("0.3|equicorr 0.5", tg$name)) return("weak correlation")
  "strong correlation"
}
fam <- vapply(targets, family_of, "")
readme <- character(0)
for (f in unique(fam)) {
  idx <- which(fam == f)
  lead <- if (has_auto) sm$rp[idx] else sm$bq[idx] / sm$bp[idx]
  lead[is.na(lead)] <- Inf
  k <- idx[which.min(lead)]
  tg <- targets[[k]]
  ms <- setNames(lapply(all_names, function(nm) cache[[paste(k, nm)]]), all_names)
  bq <- best_of(ms[setdiff(quorb_names, "auto")])
  bp <- best_of(ms[peer_names])
  if (is.na(bq$value)) next
  a <- ms$auto
  mine <- if (has_auto && !is.null(a) && a$status == "ok")
    sprintf("auto (%s) %s ESS/s", auto_choice(a), fmt(a$ess_s)) else
    sprintf("%s %s ESS/s", bq$name, fmt(bq$value))
  mine_v <- if (has_auto && !is.null(a) && a$status == "ok") a$ess_s else bq$value
  peer <- if (is.na(bp$value)) "no peer mixed" else sprintf("%s %s ESS/s", bp$name, fmt(bp$value))
  ratio <- if (is.na(bp$value)) "-" else sprintf("%s times its ESS/s", fmt(mine_v / bp$value))
  readme <- c(readme, sprintf("| %s: %s, p = %d | %s | %s | %s | [results-auto.md](bench/results-auto.md) |",
                              f, tg$name, tg$p, mine, peer, ratio))
}
lines <- c(lines, "", "## Rows for the README", "",
           paste0("One row per family of targets: the row where ", if (has_auto) "auto's" else "QUORB's",
                  " lead over the best peer is smallest."), "",
           "| what | QUORB | best peer | ratio | report |", "|---|---|---|---|---|", readme)

# The goals of the automatic choice, for bench/results.md's table of targets.
worst_q <- suppressWarnings(min(sm$rq, na.rm = TRUE))
worst_p <- suppressWarnings(min(sm$rp[sm$qwins], na.rm = TRUE))
goal_row <- function(what, value, goal, ok)
  sprintf("| %s | %s | %s | %s |", what, value, goal, if (isTRUE(ok)) "yes" else "**no**")
lines <- c(lines, "", "## Targets", "", "| target | measured | goal | met |", "|---|---|---|---|",
           goal_row("rows of the method-choice table", length(targets), ">= 40", length(targets) >= 40),
           goal_row("method = \"auto\": worst auto / best QUORB method over the rows",
                    if (has_auto && is.finite(worst_q)) sprintf("%.2f", worst_q) else "no auto",
                    ">= 0.7 on every row", has_auto && all(sm$rq >= 0.7, na.rm = FALSE)),
           goal_row("method = \"auto\": worst auto / best peer where a QUORB method leads",
                    if (has_auto && is.finite(worst_p)) sprintf("%.2f", worst_p) else "no auto",
                    ">= 1 on every such row", has_auto && all(sm$rp[sm$qwins] >= 1, na.rm = FALSE)))

# Every cell as a CSV, for choosing thresholds from the figures.
csv <- do.call(rbind, lapply(seq_along(targets), function(i) do.call(rbind, lapply(all_names, function(nm) {
  m <- cache[[paste(i, nm)]]
  g <- function(v) if (is.null(v)) NA else v
  data.frame(row = i, target = targets[[i]]$name, p = targets[[i]]$p, sampler = nm,
             status = if (is.null(m)) NA else if (m$status == "ok") "ok" else short_status(m),
             n = g(m$n), seconds = g(m$time), ess = g(m$ess), ess_per_s = g(m$ess_s),
             mixed = g(m$mixed), lag1 = g(m$lag1), bounces = g(m$info$bounces),
             refused = g(m$info$refused), acceptance = g(m$info$acceptance),
             chose = if (nm == "auto" && !is.null(m) && m$status == "ok") auto_choice(m) else NA,
             why = if (nm == "auto" && !is.null(m$info$why)) m$info$why else NA,
             run = g(m$run), stringsAsFactors = FALSE)
}))))
write.csv(csv, file.path(outdir, "results-auto.csv"), row.names = FALSE)

writeLines(lines, file.path(outdir, "results-auto.md"))
saveRDS(cache, cache_file)
cat("wrote", file.path(outdir, "results-auto.md"), "\n")
