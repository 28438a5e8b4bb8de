# method = "auto" of tmvn_chain(): short pilot runs of the candidate
# methods, each scored by its effective samples per unit of modelled work,
# and the plan of the best. Work is counted in operations, never timed, so
# the choice depends only on the arguments and the random numbers.

# The fewest and the most iterations of a candidate's pilot.
auto_pilot_least <- 16
auto_pilot_most <- 1024
# Share of the run's modelled work the pilots may take.
auto_share <- 0.1
# A candidate beyond the first is tried only where its best conceivable run,
# its trial paid on top, would give this many times the leader's effective
# samples per unit of work: a pilot that can gain less costs more than it
# can save.
auto_margin <- 1.5
# The R calls around a candidate's trial, in modelled ns.
auto_trial_ns <- 1e5
# A candidate's pilot ESS per iteration is kept within [1 / K, 3]: a chain
# can be antithetic (ESS above the draws), but no pilot shows it reliably
# beyond that.
auto_max_ess_rate <- 3
# At most this many coordinates are scored (evenly spread); the pilots of
# larger p cost more to score than to run otherwise.
auto_scored <- 256
# The largest dense p whose precision the overrelaxed sweeps are offered
# (they read it as sparse rows, 12 bytes per entry).
auto_overrelaxed_dense <- 2000

# Modelled nanoseconds (fitted to runs on one machine; only their ratios
# matter for the choice, and they are constants, so the choice does not
# depend on the machine it is made on).
# A dense Gibbs sweep: the row products and one fast draw per coordinate;
# beyond p = 200 the matrix no longer stays in cache.
auto_gibbs_dense_ns <- function(p) 0.12 * p^2 + 0.2 * max(0, p - 200)^2 + 21 * p + 100
# A sparse Gibbs sweep: a read and multiply-add per stored entry, a draw
# per coordinate.
auto_gibbs_sparse_ns <- function(stored, p) 1.5 * stored + 40 * p + 50
# HMC: per unit of the sampler's own work count (the multiply-adds of its
# solves and wall updates), per wall scanned at a bounce, and per iteration.
auto_hmc_work_ns <- 0.4
auto_hmc_scan_ns <- 3
auto_hmc_iteration_ns <- 250
# One bounce: the velocity and constraint updates, and the scan of m walls.
auto_hmc_bounce_ns <- function(p, m) auto_hmc_work_ns * 2 * (p + m) + auto_hmc_scan_ns * m
# The HMC set-up: the Cholesky factor and, up to p = 2000, the covariance
# from it for a dense precision; a sparse one costed by its factor's
# stored entries.
auto_hmc_setup_ns <- function(p, sparse, stored) {
  6e4 + if (sparse) 200 * stored else (if (p <= hmc_full_covariance) 0.26 else 0.12) * p^3
}
# The i.i.d. sampler: a proposal (a draw and a bound per coordinate and the
# triangular product), 1 / acceptance of them per draw; its set-up, the
# ordering and tilting solve and its 512-point acceptance estimate.
auto_iid_draw_ns <- function(p, acceptance) (260 + 25 * p + 0.17 * p^2) / acceptance
auto_iid_setup_ns <- function(p) 2 * p^3 + iid_pilot * (0.4 * p^2 + 40 * p) + 1.5e5

# The chosen plan for tmvn_chain(): runs the pilots and returns the plan of
# the best candidate with `method` (its name), `auto` (why: the table of
# candidates) and, for a Markov method, `pilot`: its pilot's draws, last
# point and chunk, which are the start of the chain (whole thin blocks past
# the burn-in), so that the pilot of the method chosen costs nothing.
# `build` makes a candidate's plan by name and may fail with the candidate's
# own error.
auto_plan <- function(build, candidates, start, p, n, thin, burn, lower, upper, D, progress,
                      sparse = FALSE) {
  iters <- burn + n * thin
  m <- if (is.null(D)) p else nrow(D)
  # ESS of the n kept draws: thinning a chain of rate r gives at most one
  # sample per kept draw, unless it is antithetic.
  kept <- function(r) n * min(thin * r, max(1, r))
  per_ess <- function(r, cost, setup) (setup + iters * cost) / kept(r)
  rows <- list()
  plans <- list()
  pilots <- list()
  first_error <- NULL
  note <- function(name, plan = NULL, r = NA, cost = NA, setup = 0, K = 0, pilot_ns = 0,
                   why = "") {
    rows[[name]] <<- list(method = name, ess_per_iteration = r, ns_per_iteration = cost,
                          setup_ns = setup, pilot_iterations = K, pilot_ns = pilot_ns,
                          score = if (is.na(r)) NA_real_ else 1e9 / per_ess(r, cost, setup),
                          note = why)
    if (!is.null(plan)) plans[[name]] <<- plan
  }
  try_build <- function(name) {
    tryCatch(build(name), error = function(e) {
      if (is.null(first_error)) first_error <<- e
      note(name, why = conditionMessage(e))
      NULL
    })
  }
  # One candidate: nothing to choose, no pilot.
  if (length(candidates) == 1) {
    plan <- build(candidates)
    note(candidates, plan, why = "the only method for this target")
    return(auto_result(plan, candidates, rows, progress))
  }
  # The pilots' statistics (src/pilot.cpp): the ESS over the free
  # coordinates (at most `auto_scored` of them, evenly spread) and the walls
  # HMC would meet in the box.
  scored <- which(if (is.null(D)) lower < upper else rep(TRUE, p))
  if (length(scored) > auto_scored)
    scored <- scored[unique(round(seq(1, length(scored), length.out = auto_scored)))]
  box_lower <- if (is.null(D)) lower else rep(-Inf, p)
  box_upper <- if (is.null(D)) upper else rep(Inf, p)
  stats_of <- function(draws, sd = numeric(p))
    .Call(QUORB_pilot_stats, draws, as.double(scored - 1), box_lower, box_upper, sd)
  # Scored past the first quarter of the pilot: a start in a corner of the
  # box is not what most of the run sees.
  rate <- function(draws) {
    K <- nrow(draws)
    if (K >= 32) draws <- draws[-seq_len(K %/% 4), , drop = FALSE]
    K <- nrow(draws)
    if (!length(scored) || K < 4) return(1 / K)
    max(1, min(auto_max_ess_rate * K, stats_of(draws)[1])) / K
  }
  # Pilot lengths: whole thin blocks past the burn-in, within the run.
  align <- function(K) {
    K <- min(K, iters)
    if (K <= burn) K else min(iters, burn + max(1, (K - burn) %/% thin) * thin)
  }
  # At least 16 iterations, and as many as 50 us of modelled work buys up
  # to 256 (the R calls around a pilot cost more than that).
  length_for <- function(cost, budget)
    align(max(auto_pilot_least, min(256, floor(5e4 / cost)),
              min(auto_pilot_most, floor(budget / cost))))
  # A Markov candidate's pilot: its first K iterations from the start, or K
  # more from where its pilot ended.
  markov <- function(name, plan, K) {
    st <- pilots[[name]]
    if (is.null(st)) st <- list(chunk = do.call(plan$make_chunk, plan$chunk_args), x = start,
                                draws = NULL, ns = 0)
    out <- st$chunk(st$x, K, 1, 0)
    attributes(out) <- list(dim = dim(out))
    st$draws <- stack_rows(st$draws, out)
    st$x <- out[nrow(out), ]
    st$ns <- st$ns + K * plan[["cost"]]
    pilots[[name]] <<- st
    st
  }
  leader <- function() {
    s <- vapply(rows, function(r) if (is.na(r$score)) -Inf else r$score, 0)
    if (!length(s) || all(s == -Inf)) return(NULL)
    names(s)[which.max(s)]
  }
  # Worth a trial: a candidate whose best conceivable run (rate r, cost per
  # iteration and set-up), with its trial (its pilot and the R calls
  # around it) paid on top, would still give 1.5 times the leader's
  # effective samples per unit of work.
  worth <- function(r, cost, setup, trial) {
    lead <- leader()
    if (is.null(lead)) return(TRUE)
    best <- kept(r) / ((setup + iters * cost + trial + auto_trial_ns) * 1e-9)
    best > auto_margin * rows[[lead]]$score
  }
  # The pilots' work so far: their iterations and the set-ups made for them.
  spent <- function() sum(vapply(pilots, function(s) s$ns, 0)) +
    sum(vapply(rows, function(r) r$setup_ns, 0))

  # The sweeps first, with a pilot of a tenth of the Gibbs run's modelled
  # work (at least 16 sweeps).
  sweeps <- intersect(candidates, c("gibbs", "gibbs over x", "gibbs over y", "overrelaxed"))
  budget <- NULL
  for (name in sweeps) {
    if (name == "overrelaxed" && !is.null(rows$gibbs) && is.finite(rows$gibbs$score)) {
      # At best two effective samples per sweep of its own cost: its moves
      # are antithetic.
      cost <- overrelaxed_cost(if (sparse) 4 * p else p * (p - 1), p)
      if (!worth(2, cost, 0, 0)) next
    }
    plan <- try_build(name)
    if (is.null(plan)) next
    if (is.null(budget)) budget <- auto_share * iters * plan[["cost"]]
    st <- markov(name, plan, length_for(plan[["cost"]], budget))
    note(name, plan, r = rate(st$draws), cost = plan[["cost"]], setup = plan[["setup"]],
         K = nrow(st$draws), pilot_ns = st$ns)
  }
  if (is.null(budget)) budget <- auto_share * iters * auto_gibbs_dense_ns(p)
  # Then HMC and the i.i.d. sampler (whose set-up is the dearer trial), each
  # only where its best conceivable run would win (worth()): HMC at one
  # effective sample per trajectory, meeting the walls the sweeps' pilot
  # suggests (a coordinate within 1.5 of its spread of a finite bound, or
  # narrower than its conditional sd, meets its walls); the i.i.d. sampler
  # accepting every proposal.
  if ("hmc" %in% candidates) {
    # The conditional sds, as the sweeps' chunks take them.
    sd <- plans$gibbs$chunk_args[[4]]
    if (is.null(sd)) sd <- plans$overrelaxed$chunk_args[[4]]
    sweep <- if (!is.null(pilots$gibbs)) pilots$gibbs else pilots$overrelaxed
    walls <- if (is.null(D) && !is.null(sweep) && !is.null(sd)) stats_of(sweep$draws, sd)[2]
             else m
    guess <- auto_hmc_iteration_ns + auto_hmc_work_ns * (if (sparse) 5 * p else p^2 + p) +
      walls * auto_hmc_bounce_ns(p, m)
    K <- length_for(guess, budget)
    if (worth(1, guess, auto_hmc_setup_ns(p, sparse, 4 * p), K * guess)) {
      plan <- try_build("hmc")
      if (!is.null(plan)) {
        st <- hmc_pilot(plan, start, K, max(budget, K * guess), p, m, walls = walls)
        pilots$hmc <- st
        note("hmc", plan, r = rate(st$draws), cost = st$ns / nrow(st$draws),
             setup = plan[["setup"]], K = nrow(st$draws), pilot_ns = st$ns, why = st$why)
      }
    }
  }
  if ("iid" %in% candidates &&
      worth(1, auto_iid_draw_ns(p, 1), auto_iid_setup_ns(p), 0)) {
    plan <- try_build("iid")
    if (!is.null(plan))
      note("iid", plan, r = 1, cost = plan[["cost"]], setup = plan[["setup"]],
           why = "exact independent draws")
  }
  # Longer pilots for the candidates within a factor 20 of the leader, in
  # what is left of a tenth of the leader's run.
  lead <- leader()
  if (!is.null(lead)) {
    room <- auto_share * (rows[[lead]]$setup_ns + iters * rows[[lead]]$ns_per_iteration) -
      spent()
    near <- Filter(function(nm) !is.null(pilots[[nm]]) &&
                     rows[[nm]]$score >= rows[[lead]]$score / 20, names(rows))
    for (name in near) {
      st <- pilots[[name]]
      K0 <- nrow(st$draws)
      per <- rows[[name]]$ns_per_iteration
      K1 <- align(min(auto_pilot_most, K0 + floor(room / length(near) / per)))
      if (K1 < 2 * K0) next
      more <- K1 - K0
      st <- if (name == "hmc") hmc_pilot(plans$hmc, NULL, more, more * per * 2, p, m, st)
            else markov(name, plans[[name]], more)
      if (name == "hmc") pilots$hmc <- st
      rows[[name]]$ess_per_iteration <- rate(st$draws)
      if (name == "hmc") rows[[name]]$ns_per_iteration <- st$ns / nrow(st$draws)
      rows[[name]]$pilot_iterations <- nrow(st$draws)
      rows[[name]]$pilot_ns <- st$ns
      r <- rows[[name]]
      rows[[name]]$score <- 1e9 / per_ess(r$ess_per_iteration, r$ns_per_iteration, r$setup_ns)
    }
    lead <- leader()
  }
  if (is.null(lead)) stop(first_error)
  plan <- plans[[lead]]
  st <- pilots[[lead]]
  if (!is.null(st)) {
    # A pilot that stopped short of whole thin blocks (HMC's, at its
    # budget) is not the chain's start.
    if (nrow(st$draws) == align(nrow(st$draws))) plan$pilot <- st[c("draws", "x", "chunk")]
    if (lead == "hmc") {
      # The chain's own bounce cap back: the pilot's sampler saves a second
      # set-up for a single chain.
      .Call(QUORB_hmc_pilot_cap, environment(st$chunk)$sampler, Inf)
      plan$pilot_chunk <- st$chunk
    }
  }
  auto_result(plan, lead, rows, progress)
}

# A chain whose first iterations are the pilot's (whole thin blocks past
# the burn-in): their kept rows, then the rest from the pilot's last point
# through its chunk.
auto_continue <- function(pilot, n, thin, burn, bar, per_call) {
  K <- nrow(pilot$draws)
  head <- if (K > burn) pilot$draws[burn + thin * seq_len((K - burn) %/% thin), , drop = FALSE]
  rest <- n - NROW(head)
  if (rest <= 0) return(head)
  tail <- run_chain(pilot$chunk, pilot$x, rest, thin, max(0, burn - K), bar, per_call)
  counts <- attr(tail, "counts")
  attributes(tail) <- list(dim = dim(tail))
  out <- stack_rows(head, tail)
  attr(out, "counts") <- counts
  out
}

# Two matrices one above the other, into one allocated at once (rbind()
# costs several times as much on wide matrices).
stack_rows <- function(a, b) {
  if (is.null(a) || !nrow(a)) return(b)
  out <- matrix(0, nrow(a) + nrow(b), ncol(b))
  out[seq_len(nrow(a)), ] <- a
  out[nrow(a) + seq_len(nrow(b)), ] <- b
  out
}

# The chosen plan with its name and the reasons: the candidates' table and
# a sentence, printed with progress = TRUE.
auto_result <- function(plan, lead, rows, progress) {
  # A data frame made from its columns: as.data.frame() per row would cost
  # more than a short chain.
  col <- function(name) unname(unlist(lapply(rows, `[[`, name)))
  table <- structure(list(method = col("method"), ess_per_iteration = col("ess_per_iteration"),
                          ns_per_iteration = col("ns_per_iteration"), setup_ns = col("setup_ns"),
                          pilot_iterations = col("pilot_iterations"), pilot_ns = col("pilot_ns"),
                          ess_per_second = col("score"), note = col("note")),
                     class = "data.frame", row.names = c(NA, -length(rows)))
  score <- table$ess_per_second
  best <- score[table$method == lead]
  other <- table$method != lead & is.finite(score)
  why <- if (!is.finite(best)) "the only method for this target" else
    paste0("expected ", signif(best, 3), " effective samples per second",
           if (any(other)) paste0(" against ", paste0(signif(score[other], 3), " for ",
                                                      table$method[other], collapse = ", ")),
           " (pilot runs scored by effective samples per modelled operation)")
  if (isTRUE(progress)) message("method = \"auto\" chose \"", lead, "\": ", why)
  # Both sweeps under linear constraints are the Gibbs chain.
  plan$method <- if (startsWith(lead, "gibbs")) "gibbs" else lead
  plan$auto <- list(chosen = lead, why = why, candidates = table)
  plan
}

# The HMC pilot: iterations in calls of growing length from `start` (or
# from where `st` ended), with the bounce cap lowered so that no
# trajectory costs more than its share of `budget`; its cost is the work
# the sampler counted.
hmc_pilot <- function(plan, start, K, budget, p, m, st = NULL, walls = 0) {
  if (is.null(st)) {
    chunk <- do.call(plan$make_chunk, plan$chunk_args)
    st <- list(chunk = chunk, x = start, draws = NULL, ns = 0, why = "")
    cap <- max(30, 4 * walls, floor(budget / K / auto_hmc_bounce_ns(p, m)))
    if (cap < 1000 + 10 * m) {
      .Call(QUORB_hmc_pilot_cap, environment(chunk)$sampler, as.double(cap))
      st$why <- paste0("pilot trajectories capped at ", cap, " bounces")
    }
  }
  done <- 0
  step <- 1
  refused <- 0
  while (done < K) {
    k <- min(step, K - done)
    out <- st$chunk(st$x, k, 1, 0)
    w <- attr(out, "counts")
    st$ns <- st$ns + w[["work"]] * auto_hmc_work_ns + w[["bounces"]] * auto_hmc_scan_ns * m +
      k * auto_hmc_iteration_ns
    refused <- refused + w[["refused"]]
    attributes(out) <- list(dim = dim(out))
    st$draws <- stack_rows(st$draws, out)
    st$x <- out[k, ]
    done <- done + k
    step <- step * 2
    if (st$ns > budget) break
  }
  if (refused > 0)
    st$why <- paste0(st$why, if (nzchar(st$why)) "; ", refused, " pilot trajectories refused")
  st
}

# The methods method = "auto" may choose for this target, in the order
# their pilots run.
auto_candidates <- function(precision, prepared, D, p, lower, upper) {
  sparse <- if (prepared) !is.null(precision$sparse) else is_sparse(precision)
  if (!is.null(D)) {
    out <- c("gibbs over x", if (nrow(D) <= p) "gibbs over y", "hmc")
    if (nrow(D) == p && p <= iid_max_p) out <- c(out, "iid")
    return(out)
  }
  out <- "gibbs"
  # Dense precisions too: under moderate correlation in a box the
  # overrelaxed sweeps can beat both the Gibbs sweeps and HMC.
  if (sparse || p <= auto_overrelaxed_dense) out <- c(out, "overrelaxed")
  if (all(lower < upper)) {
    if (p <= iid_max_p) out <- c(out, "iid")
    out <- c(out, "hmc")
  }
  out
}

# A candidate's plan with what auto_plan() scores it by: `cost`, modelled
# ns per iteration (HMC's comes from its pilot's work count), and `setup`,
# the modelled ns of its set-up.
auto_costed <- function(method, plan, p) {
  switch(method,
    gibbs = {
      stored <- if (identical(plan$make_chunk, "sparse_chunk")) length(plan$chunk_args[[1]]$col)
      plan$cost <- if (is.null(stored)) auto_gibbs_dense_ns(p) else auto_gibbs_sparse_ns(stored, p)
      plan$setup <- 0
    },
    overrelaxed = plan$setup <- 0,
    # The checks of D and the start, an R loop over its columns.
    "gibbs over x" = ,
    "gibbs over y" = plan$setup <- 1e5,
    iid = {
      plan$cost <- auto_iid_draw_ns(p, plan$acceptance) * (if (plan$linear) 1.5 else 1)
      plan$setup <- auto_iid_setup_ns(p)
    },
    hmc = {
      a <- plan$chunk_args
      plan$setup <- auto_hmc_setup_ns(p, is.null(a$factor), length(a$lx))
    })
  plan
}

#' @rdname tmvn_chain
#' @name tmvn_chain
#' @section Choosing the method (`method = "auto"`, the default):
#' Which method gives the most effective samples per second depends on how
#' far a Gibbs step moves and how many walls an HMC trajectory meets, not
#' on the correlation alone (a condition number of 1e5 can favour either).
#' So the default tries them: each candidate runs a short pilot from the
#' chain's start, its effective sample size per iteration is estimated
#' (Geyer's initial positive sequence past the pilot's first quarter, the
#' smallest over the coordinates, at most 256 of them), and its cost per
#' iteration and set-up are modelled from operation counts: a sweep's from
#' p and the precision's stored entries (and D's), HMC's from the work its
#' sampler counts (solves, wall updates, walls scanned at each bounce), the
#' i.i.d. sampler's from its expected acceptance. The method whose run of
#' `burn + n * thin` iterations is expected to give the most effective
#' samples of the n kept draws per unit of work is run.
#'
#' *Candidates.* The Gibbs sweeps always (with `D`, both the sweep over x
#' and, for `D` of at most p rows, the sweep over y = D x: the table names
#' them `"gibbs over x"` and `"gibbs over y"`); the overrelaxed sweeps for
#' a sparse precision or a dense one up to p = 2000; HMC; the i.i.d.
#' sampler up to p = 1000 (with `D` only a square one). The sweeps are the
#' only candidates for a precision that is not positive definite (on a
#' bounded box) or a box with a fixed coordinate. After the Gibbs sweeps,
#' the overrelaxed sweeps, HMC and then the i.i.d. sampler are tried only
#' when their best conceivable run, with the trial's own cost paid on top,
#' gives 1.5 times the leader's effective samples per unit of work: the
#' overrelaxed sweeps at two effective samples per sweep (their moves are
#' antithetic), HMC at one effective sample per
#' trajectory meeting the walls the sweeps' pilot suggests (coordinates
#' whose draws come within 1.5 of their spread of a bound, or whose box is
#' narrower than their conditional sd), the i.i.d. sampler accepting every
#' proposal; so an easy target pays for one pilot only. A candidate that
#' refuses the target (the i.i.d. sampler at an acceptance below 1e-4, HMC on
#' a precision that is not positive definite) drops out, and its message is
#' kept.
#'
#' *Cost.* A pilot is a tenth of the modelled work of the Gibbs run (at
#' least 16 iterations, at most 1024, and up to 256 where that is under
#' 50 microseconds of work), in whole thin blocks past the burn-in; the
#' candidates within a factor 20 of the leader then run longer pilots in
#' what is left of a tenth of the leader's run. A trajectory of an HMC
#' pilot is refused beyond a bounce cap set by its share of that budget. The
#' pilot of the method chosen is the start of the chain (its first
#' iterations, burn-in included), so only the other pilots cost extra. For
#' short runs the R code around the pilots (about 0.1 to 0.3 ms) is what
#' auto costs over the best method named; for one iteration per call, as
#' inside a sampler of your own, name the method (or use [tmvn_step()]).
#'
#' *Reproducible.* Nothing is timed: the costs are fixed models of
#' operation counts (fitted once to runs on one machine), so the choice
#' depends only on the arguments and the random numbers, and the same seed
#' gives the same choice and the same draws on every machine and under
#' every [future::plan()]. The pilots draw from R's stream in a fixed order
#' (the sweeps, then HMC, then the i.i.d. sampler's set-up, which draws
#' nothing), and the chain continues from where the chosen method's pilot
#' ended. With `chains = k` the pilots run once, in this session, from the
#' first start, and every chain runs the chosen method from its own start
#' (the pilots are not kept).
#'
#' *What it reports.* The draws carry `attr(x, "quorb")` with `method` (the
#' method chosen), what that method reports (as when it is named), and
#' `auto`: a list of `chosen`, `why` (a sentence) and `candidates`, a data
#' frame of each candidate's pilot (`ess_per_iteration`,
#' `ns_per_iteration`, `setup_ns`, `pilot_iterations`, `pilot_ns`), its
#' expected `ess_per_second` and a `note` (why it dropped out, if it did).
#' With `progress = TRUE` the choice and the sentence are printed as a
#' message. Name `method = "gibbs"` for the Gibbs chain, the default before
#' 0.4.0.
NULL
