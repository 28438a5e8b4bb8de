lin_chain <- function(...) tmvn_chain(..., method = "gibbs", progress = FALSE)

# The plan of the sweep over x or y, as tmvn_chain() builds it, run as one
# chain with calls of `per_call` sweeps.
run_plan <- function(n, x0, Q, mu, D, lower, upper, over, per_call = Inf, thin = 1, burn = 0,
                     fast = FALSE) {
  plan <- QUORB:::linear_gibbs_plan(Q, FALSE, D, rbind(x0), mu, lower, upper, fast, FALSE,
                                    stop, over = over)
  chunk <- do.call(get(plan$make_chunk, asNamespace("QUORB")), plan$chunk_args)
  out <- QUORB:::run_chain(chunk, x0, n, thin, burn, QUORB:::chain_progress(0, FALSE), per_call)
  attr(out, "counts") <- NULL
  out
}

test_that("the sweep over x follows the plain R loop and leaves the same seed", {
  f <- linear_fixture()
  cases <- list(
    list(label = "kernel", draw = "kernel", draw1 = ref_rrtn1, thin = 1, burn = 0),
    list(label = "kernel, thin and burn", draw = "kernel", draw1 = ref_rrtn1, thin = 3, burn = 5),
    list(label = "fast", draw = "fast", draw1 = ref_fast1, thin = 1, burn = 0),
    list(label = "fast, thin and burn", draw = "fast", draw1 = ref_fast1, thin = 2, burn = 3))
  for (cs in cases) {
    set.seed(21)
    got <- lin_chain(30, f$x0, f$Q, f$mu, f$lower, f$upper, D = f$D, draw = cs$draw,
                     thin = cs$thin, burn = cs$burn)
    after <- .Random.seed
    set.seed(21)
    want <- linear_loop(30, f$x0, f$Q, f$mu, f$D, f$lower, f$upper, cs$thin, cs$burn, cs$draw1)
    expect_identical(got, want, label = cs$label)
    expect_identical(after, .Random.seed, label = cs$label)
    expect_false(anyNA(got))
  }
})

test_that("the sweep over x gives the same draws for every form of Q and D", {
  f <- linear_fixture()
  Qs <- f$Q
  Qs[1, 4] <- Qs[4, 1] <- 0
  scales <- 2^c(3, -2, 40, -60, 0)
  run <- function(Q, D, lower = f$lower, upper = f$upper) {
    set.seed(8)
    list(x = lin_chain(40, f$x0, Q, f$mu, lower, upper, D = D, draw = "kernel"),
         seed = .Random.seed)
  }
  want <- run(Qs, f$D)
  cases <- list(
    "sparse Q" = list(Matrix::Matrix(Qs, sparse = TRUE), f$D),
    "sparse symmetric Q" = list(Matrix::forceSymmetric(Matrix::Matrix(Qs, sparse = TRUE)), f$D),
    "prepared Q" = list(tmvn_precision(Qs), f$D),
    "prepared sparse Q" = list(tmvn_precision(Matrix::Matrix(Qs, sparse = TRUE)), f$D),
    "sparse D" = list(Qs, Matrix::Matrix(f$D, sparse = TRUE)),
    "sparse D with a stored zero" = list(Qs, {
      at <- which(f$D != 0, arr.ind = TRUE)
      Matrix::sparseMatrix(i = c(at[, 1], 1), j = c(at[, 2], 3), x = c(f$D[at], 0),
                           dims = dim(f$D))
    }))
  expect_true(any(cases[["sparse D with a stored zero"]][[2]]@x == 0))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_identical(run(cs[[1]], cs[[2]]), want, label = nm)
  }
  # Rows and their bounds scaled by powers of two are the same set, and give
  # the same draws.
  expect_identical(run(Qs, f$D * scales, f$lower * scales, f$upper * scales), want)
})

test_that("the sweep over y is the box chain of y = D x mapped back", {
  f <- linear_fixture()
  D <- f$D[1:4, ]
  lower <- f$lower[1:4]
  upper <- f$upper[1:4]
  Di <- solve(D)
  P <- t(Di) %*% f$Q %*% Di
  P <- (P + t(P)) / 2
  for (draw in c("kernel", "fast")) {
    set.seed(4)
    got <- lin_chain(50, f$x0, f$Q, f$mu, lower, upper, D = D, draw = draw, thin = 2, burn = 3)
    after <- .Random.seed
    set.seed(4)
    y <- tmvn_chain(50, drop(D %*% f$x0), P, drop(D %*% f$mu), lower, upper, draw = draw,
                    thin = 2, burn = 3, progress = FALSE)
    expect_identical(got, y %*% t(Di), label = draw)
    expect_identical(after, .Random.seed, label = draw)
  }
})

test_that("a D of fewer rows is swept over y, made square by rows of the identity", {
  f <- linear_fixture()
  D <- f$D[c(1, 3, 5), ]
  lower <- f$lower[c(1, 3, 5)]
  upper <- f$upper[c(1, 3, 5)]
  sq <- QUORB:::linear_square(D)
  expect_identical(sq$D[1:3, ], D)
  expect_identical(sq$D[4, ], replace(numeric(4), sq$added, 1))
  expect_gt(rcond(sq$D), 0.01)
  Di <- solve(sq$D)
  P <- t(Di) %*% f$Q %*% Di
  P <- (P + t(P)) / 2
  set.seed(14)
  got <- lin_chain(40, f$x0, f$Q, f$mu, lower, upper, D = D, draw = "kernel")
  set.seed(14)
  y <- tmvn_chain(40, drop(sq$D %*% f$x0), P, drop(sq$D %*% f$mu), c(lower, -Inf),
                  c(upper, Inf), draw = "kernel", progress = FALSE)
  expect_identical(got, y %*% t(Di))
  expect_true(all_inside(got, D, lower, upper))
})

test_that("which sweep method = \"gibbs\" takes follows from the arguments", {
  f <- linear_fixture()
  sq <- f$D[1:4, ]
  near_singular <- rbind(c(1, 1, 0, 0), c(1, 1 + 1e-12, 0, 0), c(0, 0, 1, 0), c(0, 0, 0, 1))
  cases <- list(
    list("square, dense", sq, f$Q, "y"),
    list("more rows than columns", f$D, f$Q, "x"),
    list("fewer rows, full row rank", diff(diag(4)), f$Q, "y"),
    list("fewer rows, rank below them", rbind(c(1, 1, 0, 0), c(2, 2, 0, 0)), f$Q, "x"),
    list("square, sparse D", Matrix::Matrix(sq, sparse = TRUE), f$Q, "x"),
    list("square, sparse Q", sq, Matrix::Matrix(f$Q, sparse = TRUE), "x"),
    list("square, prepared dense Q", sq, tmvn_precision(f$Q), "y"),
    list("square, nearly singular", near_singular, f$Q, "x"))
  for (cs in cases) expect_identical(QUORB:::linear_sweep_of(cs[[2]], cs[[3]]), cs[[4]],
                                     label = cs[[1]])
  # And the default is that plan's chain.
  set.seed(2)
  got <- lin_chain(20, f$x0, f$Q, f$mu, f$lower[1:4], f$upper[1:4], D = sq, draw = "kernel")
  set.seed(2)
  expect_identical(got, run_plan(20, f$x0, f$Q, f$mu, sq, f$lower[1:4], f$upper[1:4], "y"))
  # Plans carry their cost, the one over y growing as p^2.
  plan <- function(over, D = sq, lo = f$lower[1:4], up = f$upper[1:4])
    QUORB:::linear_gibbs_plan(f$Q, FALSE, D, rbind(f$x0), f$mu, lo, up, TRUE, FALSE, stop,
                              over = over)
  expect_true(all(c(plan("x")$cost, plan("y")$cost) > 0))
  expect_identical(plan("x", f$D, f$lower, f$upper)$make_chunk, "linear_chunk")
})

test_that("the chains do not depend on how they are cut into calls", {
  f <- linear_fixture()
  sq <- f$D[1:4, ]
  cases <- list(list("x", f$D, f$lower, f$upper), list("y", sq, f$lower[1:4], f$upper[1:4]))
  for (cs in cases) {
    runs <- lapply(c(Inf, 7, 1), function(per) {
      set.seed(6)
      list(run_plan(40, f$x0, f$Q, f$mu, cs[[2]], cs[[3]], cs[[4]], cs[[1]], per, thin = 2,
                    burn = 5, fast = TRUE), .Random.seed)
    })
    expect_identical(runs[[2]], runs[[1]], label = cs[[1]])
    expect_identical(runs[[3]], runs[[1]], label = cs[[1]])
  }
})

test_that("every draw satisfies every constraint, on thin and badly scaled polytopes", {
  Q2 <- solve(matrix(c(1, 0.5, 0.5, 1), 2))
  Q3 <- solve(0.7^abs(outer(1:3, 1:3, "-")))
  cases <- list(
    # A slab 1e-9 wide across the mean, and one far from it.
    list(label = "thin slab", Q = Q2, D = rbind(c(1, 1), c(1, -1)), lower = c(0, -Inf),
         upper = c(1e-9, Inf), x0 = c(2.5e-10, 2.5e-10)),
    list(label = "thin slab far out", Q = Q2, D = rbind(c(1, 1), c(1, -1)), lower = c(6, -1),
         upper = c(6 + 1e-12, 1), x0 = c(3, 3)),
    # Rows of entries 1e150 and 1e-150 beside ordinary ones.
    list(label = "rows of huge and tiny entries", Q = Q3,
         D = rbind(c(1e150, -1e150, 0), c(0, 1e-150, -1e-150), c(1, 1, 1)),
         lower = c(-Inf, -Inf, -1), upper = c(0, 0, 1), x0 = c(-0.5, 0, 0.5)),
    # Coordinates far from 0 in a narrow box of their differences: the sums
    # cancel, and rounding is as large as the room left.
    list(label = "large values, narrow differences", Q = Q3 / 1e6,
         D = rbind(c(1, -1, 0), c(0, 1, -1), c(1, 0, 0)), lower = c(-1e-7, -1e-7, 1e8),
         upper = c(0, 0, 1e8 + 1), x0 = c(1e8 + 0.5, 1e8 + 0.5, 1e8 + 0.5)),
    # A simplex, corners included: x >= 0, sum x <= 1e-8.
    list(label = "tiny simplex", Q = Q3, D = rbind(diag(3), c(1, 1, 1)), lower = c(0, 0, 0, -Inf),
         upper = c(Inf, Inf, Inf, 1e-8), x0 = c(1e-9, 1e-9, 1e-9)))
  for (cs in cases) for (over in c("x", "y")) {
    if (over == "y" && nrow(cs$D) != ncol(cs$D)) next
    for (draw in c("kernel", "fast")) {
      set.seed(3)
      x <- run_plan(300, cs$x0, cs$Q, numeric(length(cs$x0)), cs$D, cs$lower, cs$upper, over,
                    fast = draw == "fast")
      lab <- paste(cs$label, over, draw)
      expect_false(anyNA(x), label = lab)
      expect_true(all_inside(x, cs$D, cs$lower, cs$upper), label = lab)
      expect_true(each_inside(x, cs$D, cs$lower, cs$upper), label = lab)
    }
  }
})

test_that("the linear chains sample the truncated normal (rejection reference)", {
  # N(mu, S) on {x2 - x1 >= 0, x3 - x2 >= -0.5, -1 <= x1 + x2 + x3 <= 2}:
  # about 38% of the normal, so that rejection gives an exact sample.
  S <- 0.6^abs(outer(1:3, 1:3, "-"))
  Q <- solve(S)
  mu <- c(0.2, 0, -0.3)
  D <- rbind(c(-1, 1, 0), c(0, -1, 1), c(1, 1, 1))
  lower <- c(0, -0.5, -1)
  upper <- c(Inf, Inf, 2)
  set.seed(99)
  z <- matrix(rnorm(3 * 4e5), ncol = 3) %*% chol(S) + rep(mu, each = 4e5)
  v <- z %*% t(D)
  z <- z[v[, 1] >= lower[1] & v[, 2] >= lower[2] & v[, 3] >= lower[3] & v[, 3] <= upper[3], ]
  ref <- c(colMeans(z), colMeans(z^2))
  x0 <- c(0, 0.2, 0.3)
  for (cs in list(list("x", D, lower, upper), list("y", D, lower, upper))) {
    for (draw in c("kernel", "fast")) {
      set.seed(5)
      x <- run_plan(2e4, x0, Q, mu, cs[[2]], cs[[3]], cs[[4]], cs[[1]], fast = draw == "fast")
      g <- cbind(x, x^2)
      se <- apply(g, 2, batch_se)
      se_ref <- apply(cbind(z, z^2), 2, sd) / sqrt(nrow(z))
      expect_true(all(abs(colMeans(g) - ref) < 4.5 * sqrt(se^2 + se_ref^2)),
                  label = paste(cs[[1]], draw))
    }
  }
})

test_that("the linear chains agree with HMC on ordered coordinates", {
  # x1 <= x2 <= x3 <= x4 under AR(1) correlation 0.5: a cone of probability
  # 1 / 24 for independent coordinates, larger here.
  p <- 4
  Q <- solve(0.5^abs(outer(1:p, 1:p, "-")))
  Dx <- diff(diag(p))
  Dy <- rbind(c(1, 0, 0, 0), Dx)
  x0 <- c(-1, -0.3, 0.3, 1)
  set.seed(17)
  h <- hmc_draws(tmvn_chain(2e4, x0, Q, 0, rep(0, p - 1), rep(Inf, p - 1), D = Dx,
                            method = "hmc", progress = FALSE))
  set.seed(18)
  gx <- run_plan(4e4, x0, Q, numeric(p), Dx, rep(0, p - 1), rep(Inf, p - 1), "x", fast = TRUE)
  set.seed(19)
  gy <- tmvn_chain(2e4, x0, Q, 0, c(-Inf, rep(0, p - 1)), rep(Inf, p), D = Dy,
                   progress = FALSE)
  set.seed(20)
  gc <- tmvn_chain(2e4, x0, Q, 0, rep(0, p - 1), rep(Inf, p - 1), D = Dx, progress = FALSE)
  expect_true(all(gx %*% t(Dx) >= 0) && all(gy %*% t(Dx) >= 0) && all(gc %*% t(Dx) >= 0))
  # The chains must agree with HMC within their Monte Carlo error.
  for (g in list(gx, gy, gc)) {
    se <- sqrt(apply(g, 2, batch_se)^2 + apply(h, 2, batch_se)^2)
    expect_true(all(abs(colMeans(g) - colMeans(h)) < 4.5 * se))
    se2 <- sqrt(apply(g^2, 2, batch_se)^2 + apply(h^2, 2, batch_se)^2)
    expect_true(all(abs(colMeans(g^2) - colMeans(h^2)) < 4.5 * se2))
  }
  expect_true(all(diff(colMeans(gy)) > 0))
})

test_that("bad input under linear constraints is refused with a message that helps", {
  Q <- solve(matrix(c(1, 0.5, 0.5, 1), 2))
  D <- rbind(c(1, 1), c(1, -1))
  not_pd <- matrix(c(1, 2, 2, 1), 2)
  cases <- list(
    list(quote(lin_chain(5, precision = Q, lower = c(0, 0), upper = c(3, 3), D = D)),
         "`x0` is needed with linear constraints (`D`): a point inside them"),
    list(quote(lin_chain(5, c(1, -1), Q, 0, c(0, -Inf), c(Inf, 0.5), D = D)),
         "`x0` must satisfy the constraints, but row 2 of D %*% x0 is 2, outside [-Inf, 0.5]. A feasible start solves a linear programme"),
    list(quote(lin_chain(5, rbind(c(1, 0), c(0, 1)), Q, 0, c(0, 0), c(Inf, Inf), D = D,
                         chains = 2)),
         "`x0` must satisfy the constraints, but for row 2 row 2 of D %*% x0 is -1"),
    list(quote(lin_chain(5, c(1, 0), Q, 0, c(0, 0), c(Inf, Inf), D = D[, 1, drop = FALSE])),
         "`D` must have at least one row and 2 columns (one per coordinate of `x0`), not 2 x 1"),
    list(quote(lin_chain(5, c(1, 0), Q, 0, c(0, 0), c(Inf, Inf), D = "a")),
         "`D` must be a numeric matrix with 2 columns"),
    list(quote(lin_chain(5, c(1, 0), Q, 0, c(0, 0), c(Inf, Inf), D = D * NA)),
         "`D` must have finite entries"),
    list(quote(lin_chain(5, c(1, 0), Q, 0, c(0, 0), c(Inf, Inf), D = rbind(c(1, 1), 0))),
         "`D` must have no row of zeros, but row 2 is one"),
    list(quote(lin_chain(5, c(1, 0), Q, 0, c(0, 0), c(Inf, Inf),
                         D = Matrix::sparseMatrix(1, 1, x = 1, dims = c(2, 2)))),
         "`D` must have no row of zeros, but row 2 is one"),
    list(quote(lin_chain(5, c(1, 0), Q, 0, 0, c(Inf, Inf), D = D)),
         "`lower` must be a numeric vector of length 2 (one entry per row of `D`), not 1"),
    list(quote(lin_chain(5, c(1, 0), Q, 0, c(0, 0), c(Inf, Inf, Inf), D = D)),
         "`upper` must be a numeric vector of length 2 (one entry per row of `D`), not 3"),
    list(quote(lin_chain(5, c(1, 0), Q, 0, c(0, NA), c(Inf, Inf), D = D)),
         "`lower` must not contain NA or NaN"),
    list(quote(lin_chain(5, c(1, 0), Q, 0, c(1, 0), c(1, Inf), D = D)),
         "`lower` must be below `upper` for every row of `D`, but row 1 has lower 1 and upper 1: a Gibbs sweep cannot move along an equality constraint"),
    list(quote(lin_chain(5, c(1, 0), not_pd, 0, c(0, 0), c(Inf, 3), D = D)),
         "`precision` must be positive definite when the constraints leave a direction unbounded (here row 1 of `D` has an infinite bound): otherwise the chain can diverge"),
    list(quote(lin_chain(5, c(1, 0), not_pd, 0, c(0, 0), c(3, 3), D = rbind(c(1, 1), c(2, 2)))),
         "`precision` must be positive definite when the constraints leave a direction unbounded (here `D` has rank 1, below its 2 columns)"),
    list(quote(tmvn_chain(5, c(1, 0), Q, 0, c(0, 0), c(Inf, Inf), D = D, method = "overrelaxed")),
         "linear constraints (`D`) need method = \"hmc\"; the overrelaxed chain takes a box only"))
  for (cs in cases) {
    e <- tryCatch(eval(cs[[1]]), error = function(e) e)
    expect_s3_class(e, "simpleError")
    expect_true(startsWith(conditionMessage(e), cs[[2]]),
                label = paste(deparse(cs[[1]]), collapse = ""),
                info = conditionMessage(e))
  }
  # A non-PD precision on a bounded polytope is sampled.
  set.seed(1)
  x <- lin_chain(200, c(1, 0), not_pd, 0, c(0, -1), c(2, 1), D = D)
  expect_true(all_inside(x, D, c(0, -1), c(2, 1)))
})

test_that("several linear chains are the same under sequential and multisession plans", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan))
  f <- linear_fixture()
  run <- function(D, lower, upper) {
    set.seed(13)
    list(x = lin_chain(30, rbind(f$x0, f$x0 / 2), f$Q, f$mu, lower, upper, D = D, chains = 2),
         seed = .Random.seed)
  }
  here <- list(run(f$D, f$lower, f$upper), run(f$D[1:4, ], f$lower[1:4], f$upper[1:4]))
  expect_identical(dim(here[[1]]$x), c(30L, 2L, 4L))
  expect_false(identical(here[[1]]$x[, 1, ], here[[1]]$x[, 2, ]))
  future::plan(future::multisession, workers = 2)
  expect_identical(list(run(f$D, f$lower, f$upper),
                        run(f$D[1:4, ], f$lower[1:4], f$upper[1:4])), here)
})

test_that("an interrupted linear chain stops within a second and the session carries on", {
  skip_on_os("windows")
  skip_on_cran()
  # Swept over x (three rows) and over y (square D).
  cases <- list(c(D = "rbind(c(1, -1), c(1, 1), c(1, 0))", m = "3"),
                c(D = "rbind(c(1, -1), c(0, 1))", m = "2"))
  for (cs in cases) {
    dir <- tempfile()
    dir.create(dir)
    f <- child_script(c(
      "Q <- matrix(c(2, -0.8, -0.8, 1), 2)",
      sprintf("D <- %s; lo <- rep(-1, %s); up <- rep(2, %s)", cs[["D"]], cs[["m"]], cs[["m"]]),
      "set.seed(42)",
      sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(file.path(dir, "started"))),
      "r <- tryCatch(tmvn_chain(10, c(0.5, 0.5), Q, 0, lo, up, D = D, thin = 1e9, progress = FALSE),",
      "              interrupt = function(e) 'interrupted')",
      "caught <- as.numeric(Sys.time())",
      "after <- tmvn_chain(20, c(0.5, 0.5), Q, 0, lo, up, D = D, progress = FALSE)",
      "V <- after %*% t(D)",
      sprintf("saveRDS(list(r = r, caught = caught, ok = all(t(V) >= lo & t(V) <= up)), %s)",
              deparse(file.path(dir, "done.rds")))))
    log <- file.path(dir, "log")
    system2(rscript, c("--vanilla", shQuote(f)), wait = FALSE, stdout = log, stderr = log)
    expect_true(wait_for_file(file.path(dir, "started"), 60 * slowdown))
    Sys.sleep(1.5)
    sent <- as.numeric(Sys.time())
    tools::pskill(as.integer(readLines(file.path(dir, "started"))), tools::SIGINT)
    done <- file.path(dir, "done.rds")
    expect_true(wait_for_file(done, 10 * slowdown), label = paste(readLines(log), collapse = "\n"))
    Sys.sleep(0.2)
    res <- readRDS(done)
    expect_identical(res$r, "interrupted", label = cs[["D"]])
    # Within a second, or as many as a memory checker slows everything by.
    expect_lt(res$caught - sent, slowdown)
    expect_true(res$ok)
    unlink(dir, recursive = TRUE)
  }
})
