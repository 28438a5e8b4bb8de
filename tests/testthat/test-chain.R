fx <- chain_fixture()

chain_of <- function(n, thin = 1, burn = 0, x0 = fx$x0, ...) {
  tmvn_chain(n, x0, fx$Q, fx$mu, fx$lower, fx$upper, thin = thin, burn = burn,
             draw = "kernel", progress = FALSE, method = "gibbs", ...)
}

test_that("the chain gives the draws and the random-number state of the loop", {
  cases <- data.frame(n = c(1, 50, 40, 30, 25), thin = c(1, 1, 3, 1, 4), burn = c(0, 0, 0, 7, 9))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- sprintf("n = %d, thin = %d, burn = %d", cs$n, cs$thin, cs$burn)
    got <- with_seed_state(11, function() chain_of(cs$n, cs$thin, cs$burn))
    want <- with_seed_state(11, function() {
      loop_chain(cs$n, fx$x0, fx$Q, fx$mu, fx$lower, fx$upper, cs$thin, cs$burn)
    })
    expect_identical(unname(got$value), want$value, label = label)
    expect_identical(got$seed, want$seed, label = label)
  }
})

test_that("the chain follows the loop at every dimension, small and blocked", {
  # Up to 8 coordinates the chain sums its own way; beyond, as rcpptno() does.
  set.seed(30)
  for (p in c(1, 2, 3, 5, 8, 9, 13, 31)) {
    Q <- spd(p, ridge = 1)
    mu <- rnorm(p, sd = 0.3)
    lower <- rep(c(-Inf, -1, -Inf, 0.2, -3, -0.5), length.out = p)
    upper <- rep(c(Inf, Inf, 1, 3, -0.5, -0.5), length.out = p)
    x0 <- pmin(pmax(0, lower), upper)
    got <- with_seed_state(p, function() {
      tmvn_chain(method = "gibbs", 15, x0, Q, mu, lower, upper, thin = 2, burn = 3, draw = "kernel", progress = FALSE)
    })
    want <- with_seed_state(p, function() loop_chain(15, x0, Q, mu, lower, upper, 2, 3))
    expect_identical(got, want, label = sprintf("p = %d", p))
  }
})

test_that("thinning keeps every thin-th sweep and burn-in drops the first ones", {
  full <- with_seed_state(3, function() chain_of(60))$value
  expect_identical(with_seed_state(3, function() chain_of(20, thin = 3))$value,
                   full[seq(3, 60, by = 3), , drop = FALSE])
  expect_identical(with_seed_state(3, function() chain_of(50, burn = 10))$value,
                   full[11:60, , drop = FALSE])
  expect_identical(with_seed_state(3, function() chain_of(10, thin = 4, burn = 20))$value,
                   full[seq(24, 60, by = 4), , drop = FALSE])
})

test_that("a chain continued from its last row is the longer chain", {
  set.seed(5)
  first <- chain_of(30, thin = 2, burn = 4)
  second <- chain_of(20, thin = 2, x0 = first[30, ])
  whole <- with_seed_state(5, function() chain_of(50, thin = 2, burn = 4))
  expect_identical(rbind(first, second), whole$value)
  expect_identical(.Random.seed, whole$seed)
})

test_that("draws stay in the box and the result is an n x p matrix", {
  set.seed(9)
  out <- chain_of(200)
  expect_identical(dim(out), c(200L, 4L))
  expect_true(all(t(out) >= fx$lower & t(out) <= fx$upper))
  one <- chain_of(1)
  expect_true(is.matrix(one) && identical(dim(one), c(1L, 4L)))
})

test_that("columns are named after x0, else after mean", {
  nm <- c("a", "b", "c", "d")
  set.seed(1)
  expect_identical(colnames(chain_of(2, x0 = setNames(fx$x0, nm))), nm)
  mu <- setNames(fx$mu, toupper(nm))
  expect_identical(colnames(tmvn_chain(method = "gibbs", 2, fx$x0, fx$Q, mu, fx$lower, fx$upper, draw = "kernel", progress = FALSE)),
                   toupper(nm))
  expect_null(colnames(chain_of(2)))
})

test_that("bad arguments are refused in R, naming the argument, before any draw or echo", {
  Q <- fx$Q
  bad_Q <- Q
  bad_Q[2, 2] <- -1
  asym <- Q
  asym[1, 2] <- 0.5
  cases <- list(
    list(list(n = 0), "`n` must be a whole number of at least 1, not 0"),
    list(list(n = 2.5), "`n` must be a whole number of at least 1, not 2.5"),
    list(list(n = c(1, 2)), "`n` must be a whole number of at least 1, not c(1, 2)"),
    list(list(n = "10"), "`n` must be a whole number of at least 1, not \"10\""),
    list(list(thin = 0), "`thin` must be a whole number of at least 1, not 0"),
    list(list(burn = -1), "`burn` must be a whole number of at least 0, not -1"),
    list(list(burn = NA), "`burn` must be a whole number of at least 0, not NA"),
    list(list(x0 = numeric(0)), "`x0` must be a numeric vector with at least one entry"),
    list(list(x0 = c("a", "b")), "`x0` must be a numeric vector with at least one entry"),
    list(list(x0 = c(0, NA, 0, 1)), "`x0` must be finite, but entry 2 is NA"),
    list(list(precision = as.data.frame(Q)), "`precision` must be a numeric 4 x 4 matrix"),
    list(list(precision = Q[, 1:3]),
         "`precision` must be 4 x 4, not 4 x 3 (one row and column per coordinate of `x0`)"),
    list(list(precision = replace(Q, 3, NaN)), "`precision` must have finite entries"),
    list(list(precision = bad_Q), "`precision` must have a positive diagonal, but entry [2, 2] is -1"),
    list(list(precision = asym),
         paste("`precision` must be symmetric, but [1, 2] and [2, 1] differ by 1.2, 0.6 times",
               "its largest entry (up to 1e-08 times is taken as rounding and symmetrised);",
               "use (Q + t(Q)) / 2 to symmetrise it")),
    list(list(mean = c(0, 0)), "`mean` must have length 4, not 2 (one entry per coordinate of `x0`)"),
    list(list(mean = c(0, 0, Inf, 0)), "`mean` must be finite, but entry 3 is Inf"),
    list(list(lower = c(-1, 1, -Inf)),
         "`lower` must have length 4, not 3 (one entry per coordinate of `x0`)"),
    list(list(upper = list(1, 2, 3, 4)), "`upper` must be a numeric vector"),
    list(list(lower = c(-1, NaN, -Inf, 0.5)), "`lower` must not contain NA or NaN"),
    list(list(upper = c(1, Inf, 0, 0.4)),
         "`lower` must not be above `upper` in any coordinate, but coordinate 4 has lower 0.5 and upper 0.4"),
    list(list(x0 = c(0, 0.5, -0.5, 1)),
         "`x0` must lie inside the box, but coordinate 2 is 0.5, outside [1, Inf]"),
    list(list(progress = NA), "`progress` must be TRUE or FALSE")
  )
  good <- list(n = 5, x0 = fx$x0, precision = Q, mean = fx$mu, lower = fx$lower,
               upper = fx$upper, progress = FALSE)
  for (cs in cases) {
    args <- utils::modifyList(good, cs[[1]])
    set.seed(2)
    before <- .Random.seed
    out <- capture.output(err <- tryCatch(do.call(tmvn_chain, args), error = function(e) e))
    expect_identical(out, character(0), label = cs[[2]])
    expect_identical(class(err), c("simpleError", "error", "condition"), label = cs[[2]])
    expect_identical(conditionMessage(err), cs[[2]])
    expect_identical(.Random.seed, before, label = cs[[2]])
  }
})

test_that("the progress bar shows only when asked for, and draws nothing", {
  expect_output(
    with_seed_state(4, function() {
      tmvn_chain(method = "gibbs", 20, fx$x0, fx$Q, fx$mu, fx$lower, fx$upper, draw = "kernel", progress = TRUE)
    }), NA)
  out <- capture.output({
    bar <- QUORB:::chain_progress(10, enabled = TRUE, show_after = 0)
    for (i in 1:10) bar$update(i)
    bar$finish()
  })
  expect_match(paste(out, collapse = ""), "100%", fixed = TRUE)
  quiet <- capture.output({
    bar <- QUORB:::chain_progress(10, enabled = FALSE, show_after = 0)
    bar$update(10)
    bar$finish()
  })
  expect_identical(quiet, character(0))
})

test_that("every way of splitting the chain into compiled calls gives the loop's draws", {
  ch <- QUORB:::dense_chunk(fx$Q, fx$mu, 1 / diag(fx$Q), 1 / sqrt(diag(fx$Q)), fx$lower, fx$upper)
  quiet <- QUORB:::chain_progress(1, FALSE)
  # Calls of 1 to 7 sweeps split the burn-in, the kept rows and long thinning.
  cases <- expand.grid(per_call = c(1, 2, 3, 5, 7, 1000), shape = 1:4)
  shapes <- list(c(n = 20, thin = 1, burn = 0), c(n = 10, thin = 3, burn = 5),
                 c(n = 6, thin = 8, burn = 13), c(n = 3, thin = 2, burn = 22))
  for (k in seq_len(nrow(cases))) {
    sh <- shapes[[cases$shape[k]]]
    label <- sprintf("%d sweeps per call, n = %d, thin = %d, burn = %d", cases$per_call[k],
                     sh[["n"]], sh[["thin"]], sh[["burn"]])
    got <- with_seed_state(3, function() {
      QUORB:::run_chain(ch, fx$x0, sh[["n"]], sh[["thin"]], sh[["burn"]], quiet, cases$per_call[k])
    })
    want <- with_seed_state(3, function() {
      loop_chain(sh[["n"]], fx$x0, fx$Q, fx$mu, fx$lower, fx$upper, sh[["thin"]], sh[["burn"]])
    })
    expect_identical(got$value, want$value, label = label)
    expect_identical(got$seed, want$seed, label = label)
  }
})

test_that("the chain follows the loop under every generator R offers", {
  old <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old)))
  kinds <- list(c("Mersenne-Twister", "Inversion"), c("L'Ecuyer-CMRG", "Inversion"),
                c("Wichmann-Hill", "Box-Muller"), c("Marsaglia-Multicarry", "Kinderman-Ramage"),
                c("Knuth-TAOCP-2002", "Ahrens-Dieter"), c("Super-Duper", "Buggy Kinderman-Ramage"))
  for (kd in kinds) {
    suppressWarnings(RNGkind(kd[1], kd[2]))
    got <- with_seed_state(8, function() chain_of(30, thin = 2, burn = 3))
    want <- with_seed_state(8, function() {
      loop_chain(30, fx$x0, fx$Q, fx$mu, fx$lower, fx$upper, 2, 3)
    })
    expect_identical(unname(got$value), want$value, label = paste(kd, collapse = "/"))
    expect_identical(got$seed, want$seed, label = paste(kd, collapse = "/"))
  }
})

test_that("a zero-width interval fixes its coordinate at that value exactly", {
  # Coordinate 2's conditional mean varies with the others, so its fixed value
  # is on, above or below it; mean + sd * z alone would miss the value by a
  # rounding step in many sweeps.
  values <- c(1.7, -0.3, 0.1 + 0.2, 1e-3)
  for (v in values) {
    lower <- replace(fx$lower, 2, v)
    upper <- replace(fx$upper, 2, v)
    x0 <- replace(fx$x0, 2, v)
    got <- with_seed_state(21, function() {
      tmvn_chain(method = "gibbs", 200, x0, fx$Q, fx$mu, lower, upper, draw = "kernel", progress = FALSE)
    })
    want <- with_seed_state(21, function() {
      x <- x0
      out <- matrix(NA_real_, 200, 4)
      for (s in 1:200) {
        x <- ref_sweep(fx$Q, x, fx$mu, 1 / diag(fx$Q), 1 / sqrt(diag(fx$Q)), lower, upper)
        out[s, ] <- x
      }
      out
    })
    expect_true(all(got$value[, 2] == v), label = format(v))
    # The plain-R sums add in another order, so values agree to rounding.
    expect_equal(got$value, want$value, tolerance = 1e-12, label = format(v))
    expect_identical(want$value[, 2] == v, rep(TRUE, 200), label = format(v))
    expect_identical(got$seed, want$seed, label = format(v))
    loop <- with_seed_state(21, function() loop_chain(200, x0, fx$Q, fx$mu, lower, upper))
    expect_identical(loop, got, label = format(v))
  }
  # On the mean itself, p = 1: the mean, and nothing drawn.
  set.seed(4)
  before <- .Random.seed
  expect_identical(rcpptno(matrix(2), 0.25, 0.25, 0.5, sqrt(0.5), 0.25, 0.25), matrix(0.25))
  expect_identical(.Random.seed, before)
})

test_that("a precision symmetric up to rounding is symmetrised; a larger asymmetry is refused", {
  Q <- fx$Q
  near <- Q
  near[1, 2] <- Q[1, 2] * (1 + 1e-12)
  near[4, 3] <- Q[4, 3] + 1e-10
  inverse <- solve(solve(Q))
  expect_false(identical(inverse, t(inverse)))
  for (P in list(near = near, inverse = inverse)) {
    S <- (P + t(P)) / 2
    got <- with_seed_state(6, function() {
      tmvn_chain(method = "gibbs", 40, fx$x0, P, fx$mu, fx$lower, fx$upper, thin = 2, draw = "kernel", progress = FALSE)
    })
    want <- with_seed_state(6, function() loop_chain(40, fx$x0, S, fx$mu, fx$lower, fx$upper, 2))
    expect_identical(got, want)
  }
  # Entries whose sum overflows are halved first.
  big <- matrix(c(1.5e308, 1e308, 1e308 * (1 + 1e-12), 1.5e308), 2)
  out <- tmvn_chain(method = "gibbs", 5, c(0, 0), big, c(0, 0), c(-1, -1), c(1, 1), draw = "kernel", progress = FALSE)
  expect_true(all(is.finite(out)))
})

test_that("an indefinite precision is refused on an unbounded box and accepted on a bounded one", {
  Q <- matrix(c(1, 2, 2, 1), 2)
  msg <- function(j) {
    paste0("`precision` must be positive definite when a coordinate is unbounded (here ",
           "coordinate ", j, "): otherwise the chain can diverge. Give every coordinate ",
           "finite bounds, or a positive definite `precision`")
  }
  for (cs in list(list(c(-Inf, -Inf), c(Inf, Inf), 1), list(c(-1, 0), c(1, Inf), 2),
                  list(c(-1, -Inf), c(1, 1), 2))) {
    set.seed(1)
    before <- .Random.seed
    f <- catch_failure(tmvn_chain(method = "gibbs", 1000, c(0.5, 0.5), Q, c(0, 0), cs[[1]], cs[[2]], draw = "kernel", progress = FALSE))
    expect_identical(class(f$cond), c("simpleError", "error", "condition"))
    expect_identical(conditionMessage(f$cond), msg(cs[[3]]))
    expect_identical(f$output, "")
    expect_identical(.Random.seed, before)
  }
  lower <- c(-1, 0); upper <- c(1, 2)
  got <- with_seed_state(2, function() tmvn_chain(method = "gibbs", 500, c(0.5, 0.5), Q, c(0, 0), lower, upper,
                                                  draw = "kernel", progress = FALSE))
  want <- with_seed_state(2, function() loop_chain(500, c(0.5, 0.5), Q, c(0, 0), lower, upper))
  expect_identical(got, want)
  expect_true(all(t(got$value) >= lower & t(got$value) <= upper))
})

# The seed of each chain's stream as the future framework hands them out, and
# the session's state after it has done so.
stream_seeds <- function(seed, k) {
  set.seed(seed)
  seeds <- future.apply::future_lapply(seq_len(k), function(i) {
    get(".Random.seed", envir = globalenv())
  }, future.seed = TRUE)
  list(seeds = seeds, after = .Random.seed)
}

test_that("several chains: chain i is the loop on stream i, from one point or one row each", {
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan))
  old_kind <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old_kind)), add = TRUE)
  starts <- rbind(fx$x0, c(0.9, 2, -1.5, 2), c(-0.8, 1.1, -3, 0.6))
  cases <- list(list(x0 = fx$x0, thin = 1, burn = 0), list(x0 = starts, thin = 3, burn = 5))
  for (cs in cases) {
    label <- if (is.matrix(cs$x0)) "one row per chain" else "one point"
    got <- with_seed_state(17, function() chain_of(25, cs$thin, cs$burn, x0 = cs$x0, chains = 3))
    want <- stream_seeds(17, 3)
    RNGkind(old_kind[1], old_kind[2])
    expect_identical(dim(got$value), c(25L, 3L, 4L), label = label)
    for (i in 1:3) {
      assign(".Random.seed", want$seeds[[i]], envir = globalenv())
      x0 <- if (is.matrix(cs$x0)) cs$x0[i, ] else cs$x0
      ref <- loop_chain(25, x0, fx$Q, fx$mu, fx$lower, fx$upper, cs$thin, cs$burn)
      expect_identical(unname(got$value[, i, ]), ref, label = paste(label, "chain", i))
    }
    expect_identical(got$seed, want$after, label = label)
  }
})

test_that("several chains give the same draws in worker processes as in this one", {
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan))
  starts <- rbind(fx$x0, c(0.9, 2, -1.5, 2), c(-0.8, 1.1, -3, 0.6), c(0.2, 1.3, -0.1, 2.4))
  here <- with_seed_state(23, function() chain_of(200, thin = 2, burn = 10, x0 = starts, chains = 4))
  future::plan(future::multisession, workers = 2)
  there <- with_seed_state(23, function() chain_of(200, thin = 2, burn = 10, x0 = starts, chains = 4))
  expect_identical(there, here)
})

test_that("several chains come as iterations x chains x variables that posterior and coda read", {
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan))
  set.seed(3)
  named <- chain_of(50, x0 = setNames(fx$x0, c("a", "b", "c", "d")), chains = 2)
  expect_identical(dimnames(named),
                   list(iteration = NULL, chain = NULL, variable = c("a", "b", "c", "d")))
  mu <- setNames(fx$mu, c("w", "x", "y", "z"))
  from_mean <- tmvn_chain(method = "gibbs", 5, fx$x0, fx$Q, mu, fx$lower, fx$upper, chains = 2, draw = "kernel", progress = FALSE)
  expect_identical(dimnames(from_mean)$variable, c("w", "x", "y", "z"))
  plain <- chain_of(5, chains = 2)
  expect_identical(dimnames(plain)$variable, c("x[1]", "x[2]", "x[3]", "x[4]"))

  skip_if_not_installed("posterior")
  d <- posterior::as_draws_array(named)
  expect_identical(posterior::variables(d), c("a", "b", "c", "d"))
  expect_identical(c(posterior::niterations(d), posterior::nchains(d)), c(50L, 2L))
  expect_identical(unclass(d)[, 2, "c"], unname(named[, 2, "c"]), ignore_attr = TRUE)
  s <- posterior::summarise_draws(d)
  expect_identical(s$variable, c("a", "b", "c", "d"))
  expect_equal(as.numeric(s$mean), unname(apply(named, 3, mean)))

  skip_if_not_installed("coda")
  m <- coda::mcmc.list(lapply(seq_len(dim(named)[2]), function(i) coda::mcmc(named[, i, ])))
  expect_identical(coda::nchain(m), 2L)
  expect_identical(coda::varnames(m), c("a", "b", "c", "d"))
  expect_identical(unclass(m[[2]])[, "b"], named[, 2, "b"], ignore_attr = TRUE)
})

test_that("bad chain counts and starting matrices are refused", {
  skip_if_not_installed("future.apply")
  starts <- rbind(fx$x0, fx$x0)
  cases <- list(
    list(list(chains = 0), "`chains` must be a whole number of at least 1, not 0"),
    list(list(chains = 1.5), "`chains` must be a whole number of at least 1, not 1.5"),
    list(list(chains = 3, x0 = starts), "`x0` must be one point or have one row per chain (3), not 2 rows"),
    list(list(x0 = starts), "`x0` has 2 rows: give one point, or one row per chain with chains = 2"),
    list(list(chains = 2, x0 = replace(starts, 6, NA)), "`x0` must be finite, but row 2, coordinate 3 is NA"),
    list(list(chains = 2, x0 = replace(starts, c(2, 4), c(0, 0.5))),
         "`x0` must lie inside the box, but row 2, coordinate 2 is 0.5, outside [1, Inf]")
  )
  good <- list(n = 5, x0 = fx$x0, precision = fx$Q, mean = fx$mu, lower = fx$lower,
               upper = fx$upper, progress = FALSE)
  # Without future.apply, the message says how to install it.
  missing <- tryCatch(QUORB:::need_future_apply(4, function(...) stop(paste0(...)), FALSE),
                      error = conditionMessage)
  expect_identical(missing, paste0("`chains = 4` runs the chains through the future.apply ",
                                   "package, which is not installed: install.packages(",
                                   "\"future.apply\"), or on Debian apt-get install ",
                                   "r-cran-future.apply"))
  for (cs in cases) {
    set.seed(2)
    before <- .Random.seed
    f <- catch_failure(do.call(tmvn_chain, utils::modifyList(good, cs[[1]])))
    expect_identical(class(f$cond), c("simpleError", "error", "condition"), label = cs[[2]])
    expect_identical(conditionMessage(f$cond), cs[[2]])
    expect_identical(f$output, "", label = cs[[2]])
    expect_identical(.Random.seed, before, label = cs[[2]])
  }
})

test_that("the progress bar follows the compiled calls and changes no draw", {
  ch <- QUORB:::dense_chunk(fx$Q, fx$mu, 1 / diag(fx$Q), 1 / sqrt(diag(fx$Q)), fx$lower, fx$upper)
  total <- 6 + 40 * 2
  shown <- NULL
  out <- capture.output(shown <- with_seed_state(12, function() {
    bar <- QUORB:::chain_progress(total, enabled = TRUE, show_after = 0)
    on.exit(bar$finish())
    QUORB:::run_chain(ch, fx$x0, 40, 2, 6, bar, 9)
  }))
  text <- paste(out, collapse = "")
  expect_match(text, "100%", fixed = TRUE)
  # One update per compiled call: the bar passes through intermediate values.
  expect_match(text, "|=+ +\\| +[1-9][0-9]?%")
  expect_identical(shown, with_seed_state(12, function() chain_of(40, thin = 2, burn = 6)))
})

test_that("an interrupted chain stops within a second and the session carries on", {
  skip_on_os("windows")
  res <- interrupt_chain(
    "Q <- matrix(c(2, -0.8, -0.8, 1), 2)",
    c("x <- c(0.5, 0.5); want <- matrix(NA_real_, 20, 2)",
      "for (s in 1:20) want[s, ] <- x <- c(rcpptno(Q, x, c(0, 0), 1 / diag(Q), 1 / sqrt(diag(Q)), c(0, -Inf), c(Inf, 1)))"))
  expect_identical(res$r, "interrupted")
  expect_lt(res$caught - res$sent, 1)
  expect_true(res$same)
})

test_that("the chain's entry point refuses bad shapes and counts with clear errors", {
  ch <- function(...) {
    args <- utils::modifyList(list(precision = diag(2), state = c(0, 0), mean = c(0, 0),
                                   multiplier = c(1, 1), sd = c(1, 1), lower = c(-1, -1),
                                   upper = c(1, 1), n = 3, thin = 1, burn = 0), list(...))
    do.call(.Call, c(list(QUORB:::QUORB_rcppchain), unname(args)))
  }
  counts <- function(name, lo, hi) {
    sprintf("`%s` must be a whole number from %s to %s", name, lo, hi)
  }
  cases <- list(
    list(list(n = -1), "std::invalid_argument", counts("n", 0, 2147483647)),
    list(list(n = 2.5), "std::invalid_argument", counts("n", 0, 2147483647)),
    list(list(thin = 0), "std::invalid_argument", counts("thin", 1, 2147483647)),
    list(list(burn = NaN), "std::invalid_argument", counts("burn", 0, 9007199254740992)),
    list(list(n = "3"), "Rcpp::not_compatible", "not compatible with requested type"),
    list(list(thin = c(1, 2)), "Rcpp::not_compatible", "expecting a single value"),
    list(list(precision = 1), "Rcpp::not_a_matrix", "not a matrix"),
    list(list(precision = diag(3)), "std::invalid_argument", "`precision` must be 2 x 2, not 3 x 3"),
    list(list(sd = 1), "std::invalid_argument",
         "`sd` has length 1, but the sweep needs at least 2 entries (one per coordinate)"),
    list(list(n = 2147483647, state = c(0, 0, 0), mean = c(0, 0, 0), precision = diag(3),
              multiplier = rep(1, 3), sd = rep(1, 3), lower = rep(-1, 3), upper = rep(1, 3)),
         "std::invalid_argument",
         "the result would be 2147483647 x 3, more than the 4294967295 values one call returns: ask for fewer draws per call")
  )
  for (cs in cases) {
    set.seed(1)
    before <- .Random.seed
    f <- catch_failure(do.call(ch, cs[[1]]))
    expect_identical(class(f$cond), c(cs[[2]], "C++Error", "error", "condition"), label = cs[[3]])
    expect_identical(conditionMessage(f$cond), cs[[3]])
    expect_identical(f$output, if (cs[[2]] == "std::logic_error") echo_of(cs[[3]]) else "",
                     label = cs[[3]])
    expect_identical(.Random.seed, before, label = cs[[3]])
  }
  # A `mean` of the wrong length is named, with nothing echoed, as by the
  # sparse chain's entry point.
  f <- catch_failure(ch(mean = 0))
  expect_identical(class(f$cond), c("std::invalid_argument", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(f$cond), "`mean` has 1 entries, but `x0` has 2")
  expect_identical(f$output, "")
  # No coordinates, or no points kept: empty results, nothing drawn.
  set.seed(1)
  before <- .Random.seed
  expect_identical(ch(state = numeric(0), mean = numeric(0), n = 4), matrix(0, 4, 0))
  expect_identical(ch(n = 0), matrix(0, 0, 2))
  expect_identical(.Random.seed, before)
  # burn sweeps are made, though none is kept.
  after <- with_seed_state(1, function() ch(n = 0, burn = 5))$seed
  expect_identical(after, with_seed_state(1, function() ch(n = 5))$seed)
})

test_that("parallel chains find a QUORB loaded with library(lib.loc = ) from a library off .libPaths()", {
  skip_if_not_installed("future.apply")
  skip_if(Sys.which("bash") == "", "bash is not available")
  # A private library holding only this QUORB, and the session's other
  # libraries without any QUORB, so that a worker can find it only there.
  private <- tempfile("quorb-lib-")
  dir.create(private)
  on.exit(unlink(private, recursive = TRUE))
  expect_true(file.copy(system.file(package = "QUORB"), private, recursive = TRUE))
  others <- Filter(function(l) !dir.exists(file.path(l, "QUORB")), .libPaths())
  needed <- c("future", "future.apply", "Rcpp", "Matrix")
  found <- vapply(needed, function(p) nzchar(system.file(package = p, lib.loc = others)), TRUE)
  skip_if(!all(found), "future, future.apply, Rcpp or Matrix live only beside QUORB")
  f <- tempfile(fileext = ".R")
  on.exit(unlink(f), add = TRUE)
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(others), collapse = "")),
               sprintf("library(QUORB, lib.loc = %s)", deparse(private)),
               "future::plan(future::multisession, workers = 2)",
               "set.seed(1)",
               "x <- tmvn_chain(20, c(0.5, 0.5), diag(2), lower = 0, upper = 1, chains = 2)",
               "future::plan(future::sequential)",
               "set.seed(1)",
               "y <- tmvn_chain(20, c(0.5, 0.5), diag(2), lower = 0, upper = 1, chains = 2)",
               "cat('same:', identical(x, y), '\\n')"), f)
  cmd <- paste("env -u R_LIBS -u R_LIBS_USER -u R_LIBS_SITE", shQuote(rscript), "--vanilla",
               shQuote(f), "2>&1")
  got <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE, timeout = 120))
  expect_true("same: TRUE " %in% got, label = paste(got, collapse = "\n"))
})
