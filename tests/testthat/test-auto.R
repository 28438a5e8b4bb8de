auto_equi <- function(p, r) {
  S <- matrix(r, p, p)
  diag(S) <- 1
  S
}

test_that("method = \"auto\" is reproducible: the same seed gives the same choice, draws and stream", {
  S <- auto_equi(4, 0.95)
  run <- function() tmvn_chain(300, sigma = S, lower = 0, progress = FALSE)
  a <- with_seed_state(11, run)
  b <- with_seed_state(11, run)
  expect_identical(a$value, b$value)
  expect_identical(a$seed, b$seed)
  info <- attr(a$value, "quorb")
  expect_true(info$method %in% c("gibbs", "hmc", "iid", "overrelaxed"))
  expect_identical(info$method, info$auto$chosen)
  # The pilots are not the chain: the draws start from x0 as asked.
  expect_true(all(a$value >= 0))
})

test_that("with several chains the pilot runs once and the draws do not depend on the plan", {
  skip_if_not_installed("future.apply")
  S <- auto_equi(3, 0.9)
  run <- function() tmvn_chain(100, sigma = S, lower = 0, upper = 2, chains = 2, progress = FALSE)
  oplan <- future::plan(future::sequential)
  on.exit(future::plan(oplan), add = TRUE)
  seq_run <- with_seed_state(5, run)
  future::plan(future::multisession, workers = 2)
  par_run <- with_seed_state(5, run)
  expect_identical(seq_run$value, par_run$value)
  expect_identical(seq_run$seed, par_run$seed)
  expect_identical(dim(seq_run$value), c(100L, 2L, 3L))
  expect_identical(attr(seq_run$value, "quorb")$auto$chosen,
                   attr(par_run$value, "quorb")$method)
})

test_that("the choice follows the target", {
  lattice <- function(k, kappa) {
    p <- k * k
    id <- matrix(seq_len(p), k)
    i <- c(id[-k, ], id[, -k])
    j <- c(id[-1, ], id[, -1])
    A <- Matrix::sparseMatrix(i = c(i, j), j = c(j, i), x = -1, dims = c(p, p))
    A + Matrix::Diagonal(p, -Matrix::rowSums(A) + kappa)
  }
  cases <- list(
    # Weak correlation: a sweep is nearly an independent draw, and cheapest.
    list(args = list(sigma = 0.3^abs(outer(1:60, 1:60, "-")), lower = 0), want = "gibbs"),
    # Very strong correlation on the orthant: Gibbs crawls.
    list(args = list(sigma = auto_equi(5, 0.999), lower = 0), not = "gibbs"),
    # A far tail of strongly correlated coordinates, a run long enough to pay
    # for the tilting: independent draws.
    list(args = list(sigma = auto_equi(3, 0.99), lower = 3), want = "iid", n = 5000),
    # A fixed coordinate: only the sweeps take it.
    list(args = list(sigma = auto_equi(3, 0.9), lower = c(0, 1, 0), upper = c(Inf, 1, Inf)),
         want = c("gibbs", "overrelaxed")),
    # Not positive definite, on a bounded box: only the sweeps take it.
    list(args = list(precision = matrix(c(1, 2, 2, 1), 2), lower = -1, upper = 1),
         want = c("gibbs", "overrelaxed")),
    # Linear constraints: HMC or the Gibbs chain under D.
    list(args = list(x0 = 1:4 / 4, sigma = auto_equi(4, 0.5), lower = rep(0, 3),
                     upper = rep(Inf, 3), D = diff(diag(4))), want = c("hmc", "gibbs")),
    # A sparse field: one of the sweeps.
    list(args = list(precision = lattice(12, 0.5), lower = 0), want = c("gibbs", "overrelaxed")))
  for (k in seq_along(cases)) {
    set.seed(k)
    n <- if (is.null(cases[[k]][["n"]])) 200 else cases[[k]][["n"]]
    x <- do.call(tmvn_chain, c(list(n, progress = FALSE), cases[[k]]$args))
    got <- attr(x, "quorb")$method
    if (!is.null(cases[[k]]$want)) expect_true(got %in% cases[[k]]$want, label = paste(k, got))
    if (!is.null(cases[[k]]$not)) expect_false(got %in% cases[[k]]$not, label = paste(k, got))
  }
})

test_that("auto reports its reasons, and prints them with progress = TRUE", {
  S <- auto_equi(3, 0.9)
  set.seed(2)
  expect_message(x <- tmvn_chain(200, sigma = S, lower = 0, progress = TRUE),
                 "method = \"auto\" chose \"[a-z]+\": expected")
  a <- attr(x, "quorb")$auto
  expect_named(a, c("chosen", "why", "candidates"))
  expect_true(all(c("method", "ess_per_iteration", "ns_per_iteration", "setup_ns",
                    "pilot_iterations", "pilot_ns", "ess_per_second", "note") %in%
                    names(a$candidates)))
  expect_identical(a$chosen, a$candidates$method[which.max(a$candidates$ess_per_second)])
  expect_silent(tmvn_chain(50, sigma = S, lower = 0, progress = FALSE))
  # A refused candidate says why.
  set.seed(3)
  y <- tmvn_chain(50, sigma = S, lower = c(0, 1, 0), upper = c(Inf, 1, Inf), progress = FALSE)
  expect_true(attr(y, "quorb")$method %in% c("gibbs", "overrelaxed"))
})

test_that("the pilots of a long run cost at most a tenth of its modelled work", {
  S <- 0.5^abs(outer(1:150, 1:150, "-"))
  set.seed(4)
  x <- tmvn_chain(10000, sigma = S, lower = -1, upper = 1, thin = 20, progress = FALSE)
  tab <- attr(x, "quorb")$auto$candidates
  chosen <- tab[tab$method == attr(x, "quorb")$method, ]
  run <- chosen$setup_ns + 10000 * 20 * chosen$ns_per_iteration
  expect_gt(run, 1e9)   # a run of a modelled second or more
  expect_lte(sum(tab$pilot_ns) + sum(tab$setup_ns[tab$method != chosen$method]), 0.1 * run)
})

test_that("auto's draws have the right distribution (against rejection sampling)", {
  S <- matrix(c(1, 0.8, 0.8, 1), 2)
  lower <- c(-0.5, 0)
  upper <- c(1, 2)
  set.seed(8)
  z <- matrix(rnorm(4e5), ncol = 2) %*% chol(S)
  ref <- z[z[, 1] >= lower[1] & z[, 1] <= upper[1] & z[, 2] >= lower[2] & z[, 2] <= upper[2], ]
  x <- tmvn_chain(20000, sigma = S, lower = lower, upper = upper, progress = FALSE)
  ess <- 20000 / 5  # a conservative effective size for either chain here
  se <- sqrt(apply(ref, 2, var) / ess)
  expect_true(all(abs(colMeans(x) - colMeans(ref)) < 4 * se))
  expect_true(all(x[, 1] >= lower[1] & x[, 1] <= upper[1] & x[, 2] >= lower[2] &
                    x[, 2] <= upper[2]))
})

test_that("the HMC sampler counts its work, and a pilot's bounce cap is checked", {
  ns <- asNamespace("QUORB")
  plan <- ns$hmc_plan(diag(2), NULL, matrix(0.5, 1, 2), c(0, 0), c(0, 0), c(1, 1), stop)
  chunk <- do.call(ns$hmc_chunk, plan$chunk_args)
  sampler <- environment(chunk)$sampler
  for (bad in list(0, NA_real_, "a", c(1, 2)))
    expect_error(.Call(ns$QUORB_hmc_pilot_cap, sampler, bad), "`cap`")
  set.seed(1)
  x <- chunk(c(0.5, 0.5), 50, 1, 0)
  k <- attr(x, "counts")
  expect_named(k, c("iterations", "refused", "bounces", "work"))
  expect_gt(k[["work"]], 0)
  # A cap of one bounce refuses every trajectory that meets two walls, and
  # the chain stays inside.
  .Call(ns$QUORB_hmc_pilot_cap, sampler, 1)
  y <- chunk(c(0.5, 0.5), 200, 1, 0)
  expect_gt(attr(y, "counts")[["refused"]], 0)
  expect_true(all(y >= 0 & y <= 1))
})
