hmc_chain <- function(...) tmvn_chain(..., method = "hmc", progress = FALSE)

test_that("the HMC chain follows the plain R loop and leaves the same seed", {
  Q <- matrix(c( 2.0, -0.8,  0.3,
                -0.8,  1.5, -0.4,
                 0.3, -0.4,  1.0), 3)
  D <- rbind(c(1, 1, 0), c(1, -1, 0), c(0, 1, 1))
  cases <- list(
    list(label = "box", D = NULL, lower = c(0, -1, -Inf), upper = c(Inf, 1, 0.5),
         x0 = c(0.5, 0, 0), mu = c(0.5, -0.2, 1), thin = 1, burn = 0),
    list(label = "box, thin and burn", D = NULL, lower = c(-0.3, -0.3, -0.3),
         upper = c(0.3, 0.3, 0.3), x0 = c(0, 0, 0), mu = c(1, 0, -2), thin = 3, burn = 4),
    list(label = "linear constraints", D = D, lower = c(0, -Inf, -1), upper = c(2, 0.5, Inf),
         x0 = c(0.5, 0.5, 0), mu = c(0, 0, 0), thin = 1, burn = 2))
  # Bounces in a small box amplify rounding (a billiard is chaotic), so the
  # chains are compared over a few dozen iterations only.
  for (cs in cases) {
    set.seed(11)
    got <- hmc_chain(10, cs$x0, Q, cs$mu, cs$lower, cs$upper, thin = cs$thin,
                     burn = cs$burn, D = cs$D)
    after <- .Random.seed
    set.seed(11)
    want <- hmc_loop(10, cs$x0, Q, cs$mu, cs$lower, cs$upper, cs$D, cs$thin, cs$burn)
    expect_equal(hmc_draws(got), want, tolerance = 1e-7, ignore_attr = "bounces",
                 label = cs$label)
    expect_identical(after, .Random.seed, label = cs$label)
    # What the chain reports: every iteration, none refused, the loop's bounces.
    info <- attr(got, "quorb")
    its <- cs$burn + 10 * cs$thin
    expect_identical(info[c("method", "iterations", "refused")], list(method = "hmc",
                     iterations = its, refused = 0), label = cs$label)
    expect_identical(info$bounces * its, attr(want, "bounces"), label = cs$label)
  }
})

test_that("HMC draws are reproducible and do not depend on how the chain is cut", {
  Q <- matrix(c(1, 0.9, 0.9, 1), 2)
  Q <- solve(Q)
  set.seed(5); a <- hmc_chain(100, c(1, 1), Q, c(0, 0), c(0, 0), c(Inf, Inf))
  seed_a <- .Random.seed
  set.seed(5); b <- hmc_chain(100, c(1, 1), Q, c(0, 0), c(0, 0), c(Inf, Inf))
  expect_identical(a, b)
  expect_identical(.Random.seed, seed_a)
  # Cut into two calls: 37 points, then 63 more from the last one.
  set.seed(5)
  first <- hmc_chain(37, c(1, 1), Q, c(0, 0), c(0, 0), c(Inf, Inf))
  second <- hmc_chain(63, first[37, ], Q, c(0, 0), c(0, 0), c(Inf, Inf))
  expect_identical(rbind(hmc_draws(first), hmc_draws(second)), hmc_draws(a))
  expect_identical(attr(first, "quorb")$bounces * 37 + attr(second, "quorb")$bounces * 63,
                   attr(a, "quorb")$bounces * 100)
  expect_identical(.Random.seed, seed_a)
  # Many calls of one iteration each (the progress bar's calls), dense p = 40,
  # where velocities are otherwise solved 16 at a time.
  p <- 40
  S <- 0.8^abs(outer(1:p, 1:p, "-"))
  Qp <- solve(S)
  Qp <- (Qp + t(Qp)) / 2
  set.seed(9); whole <- hmc_chain(30, rep(0.5, p), Qp, numeric(p), numeric(p), rep(Inf, p),
                                  burn = 3)
  seed_whole <- .Random.seed
  chunk <- do.call(QUORB:::hmc_chunk,
                   c(QUORB:::hmc_factor(Qp, stop), list(NULL, numeric(p), numeric(p), rep(Inf, p))))
  set.seed(9)
  cut <- QUORB:::run_chain(chunk, rep(0.5, p), 30, 1, 3, QUORB:::chain_progress(0, FALSE), 1)
  expect_identical(hmc_draws(cut), unname(hmc_draws(whole)))
  expect_identical(attr(cut, "counts")[["bounces"]], attr(whole, "quorb")$bounces * 33)
  expect_identical(.Random.seed, seed_whole)
})

test_that("HMC matches exact moments of bivariate truncated normals", {
  cases <- list(
    list(label = "orthant, correlation 0.8", S = matrix(c(1, 0.8, 0.8, 1), 2), mu = c(0, 0),
         lower = c(0, 0), upper = c(Inf, Inf), x0 = c(1, 1)),
    list(label = "tail, negative correlation", S = matrix(c(1, -0.5, -0.5, 2), 2),
         mu = c(0, 0.5), lower = c(1, 1), upper = c(Inf, Inf), x0 = c(1.5, 1.5)),
    list(label = "box cutting the mode", S = matrix(c(1, 0.95, 0.95, 1), 2), mu = c(0.2, 0),
         lower = c(-0.5, -1), upper = c(1, 0.3), x0 = c(0, 0)))
  set.seed(2024)
  for (cs in cases) {
    ref <- bivariate_box_moments(cs$mu, cs$S, cs$lower, cs$upper)
    x <- hmc_chain(8000, cs$x0, solve(cs$S), cs$mu, cs$lower, cs$upper)
    for (j in 1:2) {
      expect_lt(abs(mean(x[, j]) - ref$mean[j]) / batch_se(x[, j]), 4,
                label = paste(cs$label, "mean", j))
    }
    sq <- cbind(x[, 1]^2, x[, 1] * x[, 2], x[, 2]^2)
    for (j in 1:3)
      expect_lt(abs(mean(sq[, j]) - ref$second[j]) / batch_se(sq[, j]), 4,
                label = paste(cs$label, "second moment", j))
  }
})

test_that("HMC matches the exact CDF of a univariate truncated normal", {
  set.seed(8)
  mu <- 0.3; sd <- 1 / sqrt(2); lo <- -0.5; hi <- 1.2
  x <- hmc_chain(8000, 0, matrix(2), mu, lo, hi)[, 1]
  for (q in c(-0.3, 0, 0.4, 0.8, 1.1)) {
    exact <- (pnorm(q, mu, sd) - pnorm(lo, mu, sd)) / (pnorm(hi, mu, sd) - pnorm(lo, mu, sd))
    below <- as.numeric(x <= q)
    expect_lt(abs(mean(below) - exact) / batch_se(below), 4, label = paste("CDF at", q))
  }
})

test_that("HMC with linear constraints matches rejection sampling", {
  S <- matrix(c(1, 0.6, 0.6, 1), 2)
  D <- rbind(c(1, 1), c(1, -1))
  lower <- c(1, -Inf); upper <- c(Inf, 0.5)
  set.seed(31)
  z <- matrix(rnorm(6e5), ncol = 2) %*% chol(S)
  keep <- z[, 1] + z[, 2] >= 1 & z[, 1] - z[, 2] <= 0.5
  z <- z[keep, ]
  x <- hmc_chain(8000, c(1, 1), solve(S), c(0, 0), lower, upper, D = D)
  stats <- list(x1 = function(y) y[, 1], x2 = function(y) y[, 2],
                x1x2 = function(y) y[, 1] * y[, 2], below = function(y) as.numeric(y[, 1] < 0.6))
  for (nm in names(stats)) {
    h <- stats[[nm]]
    se <- sqrt(batch_se(h(x))^2 + var(h(z)) / nrow(z))
    expect_lt(abs(mean(h(x)) - mean(h(z))) / se, 4, label = nm)
  }
  v <- x %*% t(D)
  expect_true(all(v[, 1] >= 1 - 1e-12 & v[, 2] <= 0.5 + 1e-12))
})

test_that("HMC agrees with the Gibbs chain on a dense and a sparse target", {
  p <- 6
  S <- matrix(0.7, p, p); diag(S) <- 1
  dense <- list(Q = solve(S), mu = seq(-0.5, 0.5, length.out = p), lower = rep(0, p),
                upper = rep(Inf, p), x0 = rep(0.5, p), label = "dense orthant")
  Qs <- lattice_precision(4, 4, 0.3)
  sparse <- list(Q = Qs, mu = numeric(16), lower = rep(c(0, -Inf), 8),
                 upper = rep(c(Inf, 0), 8), x0 = rep(c(0.5, -0.5), 8), label = "sparse lattice")
  set.seed(77)
  for (cs in list(dense, sparse)) {
    h <- hmc_chain(6000, cs$x0, cs$Q, cs$mu, cs$lower, cs$upper, burn = 50)
    g <- tmvn_chain(method = "gibbs", 30000, cs$x0, cs$Q, cs$mu, cs$lower, cs$upper, burn = 200, progress = FALSE)
    for (j in c(1, 2, ncol(h))) {
      se <- sqrt(batch_se(h[, j])^2 + batch_se(g[, j])^2)
      expect_lt(abs(mean(h[, j]) - mean(g[, j])) / se, 4, label = paste(cs$label, "coordinate", j))
    }
  }
  # The dense and the sparse form of one precision give one distribution.
  set.seed(78)
  hd <- hmc_chain(6000, sparse$x0, as.matrix(Qs), sparse$mu, sparse$lower, sparse$upper)
  hs <- hmc_chain(6000, sparse$x0, Qs, sparse$mu, sparse$lower, sparse$upper)
  for (j in c(1, 16)) {
    se <- sqrt(batch_se(hd[, j])^2 + batch_se(hs[, j])^2)
    expect_lt(abs(mean(hd[, j]) - mean(hs[, j])) / se, 4, label = paste("dense vs sparse", j))
  }
})

test_that("every HMC draw lies in the set, starts on walls and corners included", {
  p <- 5
  S <- matrix(0.95, p, p); diag(S) <- 1
  Q <- solve(S)
  ord <- diff(diag(p))  # x1 <= x2 <= ... <= x5
  cases <- list(
    list(label = "start at the orthant's corner", x0 = rep(0, p), lower = rep(0, p),
         upper = rep(Inf, p), mu = numeric(p)),
    list(label = "far tail", x0 = rep(4, p), lower = rep(4, p), upper = rep(Inf, p),
         mu = numeric(p)),
    # Each trajectory would bounce past the cap: refused, the chain stays.
    list(label = "thin slab", x0 = rep(0.5, p), lower = rep(0.5, p),
         upper = rep(0.5 + 1e-9, p), mu = numeric(p), stays = TRUE),
    list(label = "mean outside a small box", x0 = rep(1, p), lower = rep(1, p),
         upper = rep(1.01, p), mu = rep(-3, p)),
    list(label = "ordered, from all equal", x0 = rep(0, p), lower = rep(0, p - 1),
         upper = rep(Inf, p - 1), mu = numeric(p), D = ord),
    list(label = "ordered in a tail", x0 = c(3, 3.1, 3.2, 3.3, 3.4), lower = rep(0, p - 1),
         upper = rep(Inf, p - 1), mu = rep(-2, p), D = ord))
  set.seed(4)
  for (cs in cases) {
    got <- with_warnings(hmc_chain(2000, cs$x0, Q, cs$mu, cs$lower, cs$upper, D = cs$D))
    x <- got$value
    expect_identical(any(grepl("use method = \"gibbs\"", got$warnings, fixed = TRUE)),
                     isTRUE(cs$stays), label = cs$label)
    expect_true(all(is.finite(x)), label = cs$label)
    v <- if (is.null(cs$D)) t(x) else cs$D %*% t(x)
    tol <- if (is.null(cs$D)) 0 else 1e-12
    expect_true(all(v >= cs$lower - tol & v <= cs$upper + tol), label = cs$label)
    if (isTRUE(cs$stays)) expect_true(all(x == 0.5), label = cs$label)
    else expect_gt(length(unique(x[, 1])), 1000, label = cs$label)
  }
})

test_that("a sparse precision is factorised without caching a factor in it", {
  Q <- Matrix::forceSymmetric(lattice_precision(5, 5))
  expect_length(Q@factors, 0)
  set.seed(3)
  x <- hmc_chain(20, rep(0.5, 25), Q, numeric(25), rep(0, 25), rep(Inf, 25))
  expect_length(Q@factors, 0)
  expect_identical(dim(x), c(20L, 25L))
})

test_that("several HMC chains give the same draws under every plan", {
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan))
  Q <- solve(matrix(c(1, 0.9, 0.9, 1), 2))
  run <- function() {
    set.seed(13)
    list(x = hmc_chain(50, rbind(c(1, 1), c(2, 0.5)), Q, c(0, 0), c(0, 0), c(Inf, Inf),
                       chains = 2), seed = .Random.seed)
  }
  here <- run()
  expect_identical(dim(here$x), c(50L, 2L, 2L))
  future::plan(future::multisession, workers = 2)
  expect_identical(run(), here)
})

test_that("bad input to the HMC chain is refused with a message that helps", {
  Q <- solve(matrix(c(1, 0.5, 0.5, 1), 2))
  D <- rbind(c(1, 1), c(1, -1))
  not_pd <- matrix(c(1, 2, 2, 1), 2)
  cases <- list(
    list(call = quote(tmvn_chain(5, c(1, 1), Q, c(0, 0), c(0, 0), c(3, 3), D = D,
                                 method = "overrelaxed")),
         msg = "linear constraints (`D`) need method = \"hmc\""),
    list(call = quote(hmc_chain(5, c(1, -1), Q, c(0, 0), c(0, -Inf), c(Inf, 0.5), D = D)),
         msg = "`x0` must satisfy the constraints, but row 2 of D %*% x0 is 2, outside [-Inf, 0.5]. A feasible start solves a linear programme"),
    list(call = quote(hmc_chain(5, c(1, 1), Q, c(0, 0), c(0, 0), c(Inf, Inf), D = D[, 1, drop = FALSE])),
         msg = "`D` must have at least one row and 2 columns"),
    list(call = quote(hmc_chain(5, c(1, 1), Q, c(0, 0), c(0, 0), c(Inf, Inf), D = D * NA)),
         msg = "`D` must have finite entries"),
    list(call = quote(hmc_chain(5, c(1, 1), Q, c(0, 0), c(0, 0), c(Inf, Inf), D = rbind(c(1, 1), 0))),
         msg = "`D` must have no row of zeros, but row 2 is one"),
    list(call = quote(hmc_chain(5, c(1, 1), Q, c(0, 0), 0, c(Inf, Inf), D = D)),
         msg = "`lower` must be a numeric vector of length 2 (one entry per row of `D`), not 1"),
    list(call = quote(hmc_chain(5, c(1, 1), Q, c(0, 0), c(2, 0), c(2, Inf), D = D)),
         msg = "an equality constraint cannot be sampled by HMC"),
    list(call = quote(hmc_chain(5, c(1, 1), Q, c(0, 0), c(0, 1), c(2, 1))),
         msg = "method = \"hmc\" needs lower < upper, but coordinate 2 has both 1"),
    list(call = quote(hmc_chain(5, c(0.5, 0.5), not_pd, c(0, 0), c(0, 0), c(1, 1))),
         msg = "method = \"hmc\" needs a positive definite `precision`"),
    list(call = quote(hmc_chain(5, c(2, 2), Q, c(0, 0), c(0, 0), c(1, 1))),
         msg = "`x0` must lie inside the box, but coordinate 1 is 2, outside [0, 1]"),
    list(call = quote(tmvn_chain(5, c(1, 1), Q, c(0, 0), c(0, 0), c(3, 3), method = "nuts")),
         msg = "'arg' should be one of"))
  for (cs in cases) {
    err <- tryCatch(eval(cs$call), error = function(e) e)
    expect_s3_class(err, "simpleError")
    expect_true(grepl(cs$msg, conditionMessage(err), fixed = TRUE),
                label = paste(deparse1(cs$call), "->", conditionMessage(err)))
  }
  # Gibbs still takes a precision that is not positive definite on a box.
  set.seed(1)
  expect_identical(dim(tmvn_chain(method = "gibbs", 3, c(0.5, 0.5), not_pd, c(0, 0), c(0, 0), c(1, 1),
                                  progress = FALSE)), c(3L, 2L))
})

test_that("an HMC sampler that did not survive saving is refused, not followed", {
  Q <- solve(matrix(c(1, 0.5, 0.5, 1), 2))
  args <- c(QUORB:::hmc_factor(Q, stop), list(NULL, c(0, 0), c(0, 0), c(Inf, Inf)))
  ptr <- .Call(QUORB:::QUORB_hmc_setup, args$factor, args$covariance, NULL, NULL, NULL, NULL,
               NULL, c(0, 0), c(0, 0), c(Inf, Inf), pi / 2)
  set.seed(1)
  expect_identical(dim(.Call(QUORB:::QUORB_hmc_run, ptr, c(1, 1), 3, 1, 0)), c(3L, 2L))
  dead <- unserialize(serialize(ptr, NULL))
  expect_error(.Call(QUORB:::QUORB_hmc_run, dead, c(1, 1), 3, 1, 0),
               "does not survive saving", class = "std::invalid_argument")
  expect_error(.Call(QUORB:::QUORB_hmc_run, list(), c(1, 1), 3, 1, 0),
               "must be an HMC sampler", class = "std::invalid_argument")
  expect_error(.Call(QUORB:::QUORB_hmc_run, ptr, c(-1, 1), 3, 1, 0),
               "must satisfy the constraints", class = "std::invalid_argument")
})

test_that("a long HMC call stops at R's time limit and leaves the sampler usable", {
  Q <- solve(matrix(c(1, 0.99, 0.99, 1), 2))
  args <- QUORB:::hmc_factor(Q, stop)
  # A thin slab: every trajectory bounces a thousand times.
  ptr <- .Call(QUORB:::QUORB_hmc_setup, args$factor, args$covariance, NULL, NULL, NULL, NULL,
               NULL, c(0, 0), c(0, 0), c(1e-6, 1e-6), pi / 2)
  set.seed(2)
  setTimeLimit(elapsed = 1, transient = TRUE)
  err <- tryCatch(.Call(QUORB:::QUORB_hmc_run, ptr, c(0, 0), 1, 1e9, 0),
                  error = function(e) e)
  setTimeLimit()
  expect_true(grepl("time limit", conditionMessage(err)), label = conditionMessage(err))
  x <- .Call(QUORB:::QUORB_hmc_run, ptr, c(0, 0), 5, 1, 0)
  expect_true(all(x >= 0 & x <= 1e-6))
})

test_that("the HMC entry points give intact results and errors with a collection at every allocation", {
  ns <- asNamespace("QUORB")
  Q <- solve(matrix(c(1, 0.8, 0.8, 1), 2))
  dense <- ns$hmc_factor(Q, stop)
  sparse <- ns$hmc_factor(Matrix::Matrix(Q, sparse = TRUE), stop)
  setup <- function(f, D, lower, upper)
    .Call(ns$QUORB_hmc_setup, f$factor, f$covariance, f$lp, f$li, f$lx, f$perm, D, c(0, 0),
          lower, upper, pi / 2)
  run <- function(ptr, x) .Call(ns$QUORB_hmc_run, ptr, x, 3, 2, 1)
  cases <- list(
    "dense box, success" = function() run(setup(dense, NULL, c(0, 0), c(Inf, 1)), c(0.5, 0.5)),
    "sparse, linear constraints, success" = function()
      run(setup(sparse, rbind(c(1, 1), c(1, -1)), c(0, -1), c(Inf, 1)), c(0.5, 0.5)),
    "start outside" = function() run(setup(dense, NULL, c(0, 0), c(Inf, 1)), c(2, 2)),
    "bounds that meet" = function() setup(dense, NULL, c(0, 1), c(Inf, 1)))
  for (case in names(cases)) {
    plain <- run_outcome(cases[[case]], FALSE, seed = 11)
    expect_identical(run_outcome(cases[[case]], TRUE, seed = 11), plain, label = case)
  }
  kinds <- vapply(cases, function(f) is.double(run_outcome(f, FALSE, seed = 11)$value), TRUE)
  expect_identical(unname(kinds), grepl("success", names(cases)))
})

test_that("a sparse precision that is not positive definite is an ordinary error naming it", {
  # CHOLMOD reports some of these as a warning, some as an error.
  dense <- list(
    "2 x 2, negative eigenvalue" = matrix(c(1, 2, 2, 1), 2),
    "3 x 3, singular" = matrix(c(1, 1, 0, 1, 1, 0, 0, 0, 1), 3),
    "tridiagonal 0.6" = { A <- diag(8); A[cbind(1:7, 2:8)] <- A[cbind(2:8, 1:7)] <- 0.6; A },
    "arrow" = { A <- diag(6); A[1, -1] <- A[-1, 1] <- 0.9; A },
    "block, second block indefinite" = {
      A <- diag(6); A[4:6, 4:6] <- matrix(c(1, 1.5, 0, 1.5, 1, 0, 0, 0, 1), 3); A })
  shapes <- list(
    dgC = function(A) methods::as(Matrix::Matrix(A, sparse = TRUE), "generalMatrix"),
    dsC_upper = function(A) Matrix::forceSymmetric(Matrix::Matrix(A, sparse = TRUE), "U"),
    dsC_lower = function(A) Matrix::forceSymmetric(Matrix::Matrix(A, sparse = TRUE), "L"),
    dgT = function(A) methods::as(methods::as(Matrix::Matrix(A, sparse = TRUE),
                                              "generalMatrix"), "TsparseMatrix"))
  for (nm in names(dense)) for (sh in names(shapes)) {
    A <- dense[[nm]]
    Q <- shapes[[sh]](A)
    p <- nrow(A)
    out <- capture.output(err <- tryCatch(
      hmc_chain(5, rep(0.5, p), Q, 0, rep(-1, p), rep(1, p)),
      warning = function(w) w, error = function(e) e))
    label <- paste(nm, sh)
    expect_s3_class(err, "simpleError")
    expect_true(startsWith(conditionMessage(err),
                           "method = \"hmc\" needs a positive definite `precision`"), label = label)
    expect_identical(out, character(0), label = label)
  }
})

test_that("rows of D scaled by any power give the unscaled rows' draws and the exact mean", {
  # Rows of entries far from 1 once overflowed (or underflowed) the wall
  # crossing test: draws outside the set and the wrong mean.
  S <- matrix(0.95, 3, 3); diag(S) <- 1
  D <- rbind(c(-1, 1, 0), c(0, -1, 1))      # x1 <= x2 <= x3
  run <- function(D, n = 2000) {
    set.seed(21)
    hmc_draws(hmc_chain(n, c(0, 1, 2), solve(S), numeric(3), c(0, 0), c(Inf, Inf), D = D))
  }
  base <- run(D)
  for (e in c(-1000, -300, -60, 1, 300, 1000)) {
    scaled <- D * 2^e
    expect_identical(run(scaled), base, label = paste("D * 2 ^", e))
  }
  # Each row on a scale of its own, with bounds to match (the same set).
  expect_identical(run(D * c(2^-700, 2^500)), base)
  # Scaled by non-powers of two: other bits, the same distribution. x1 is
  # the smallest of three exchangeable normals, so
  # E[x1] = sqrt(1 - 0.95) E[min of three standard normals].
  exact <- sqrt(1 - 0.95) * min_normal_mean(3)
  for (sc in c(1e100, 1e-90)) {
    x <- run(D * sc, 6000)
    expect_true(all(x %*% t(D) >= 0), label = format(sc))
    expect_lt(abs(mean(x[, 1]) - exact) / batch_se(x[, 1]), 4, label = format(sc))
  }
})

test_that("an HMC chain that cannot move says so, and names method = \"gibbs\"", {
  cases <- list(
    list(label = "a unit box 1e4 sd out in the tail", n = 200, x0 = c(1e4 + 0.5, 0),
         Q = diag(2), lower = c(1e4, -1), upper = c(1e4 + 1, 1)),
    list(label = "an sd of 1e5 in [-1, 1]", n = 100, x0 = c(0, 0, 0), Q = diag(c(1, 1, 1e-10)),
         lower = -1, upper = 1),
    # About half the trajectories (those of |velocity| > 0.65) cross it more
    # than a thousand times.
    list(label = "a slab 1e-3 wide", n = 400, x0 = c(0, 0), Q = diag(2), lower = c(-5e-4, -Inf),
         upper = c(5e-4, Inf)))
  set.seed(6)
  for (cs in cases) {
    got <- with_warnings(hmc_chain(cs$n, cs$x0, cs$Q, 0, cs$lower, cs$upper))
    expect_length(got$warnings, 1)
    expect_true(grepl("use method = \"gibbs\" for this target", got$warnings, fixed = TRUE),
                label = cs$label)
    info <- attr(got$value, "quorb")
    expect_gt(info$refused, 0.1, label = cs$label)
    expect_gt(info$bounces, 500, label = cs$label)
    expect_identical(info$iterations, cs$n, label = cs$label)
  }
  # A chain that moves warns of nothing; counts of several chains are summed.
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan))
  got <- with_warnings(hmc_chain(30, rbind(c(1, 1), c(2, 2)), diag(2), 0, 0, 3, chains = 2,
                                 burn = 5))
  expect_length(got$warnings, 0)
  x <- got$value
  expect_identical(attr(x, "quorb")[c("iterations", "refused")],
                   list(iterations = 70, refused = 0))
})

test_that("the HMC entry points refuse a start off the set and form the covariance themselves", {
  ns <- asNamespace("QUORB")
  Q <- solve(matrix(c(1, 0.5, 0.5, 1), 2))
  f <- ns$hmc_factor(Q, stop)
  D <- rbind(c(1, 1), c(1, -1))
  setup <- function(covariance = f$covariance, D = NULL, lower = c(0, 0), upper = c(Inf, Inf))
    .Call(ns$QUORB_hmc_setup, f$factor, covariance, NULL, NULL, NULL, NULL, D, c(0, 0), lower,
          upper, pi / 2)
  # 1e-9 outside a wall of D: once taken, and the start kept as a draw.
  ptr <- setup(D = D, lower = c(1, -Inf), upper = c(Inf, Inf))
  expect_error(.Call(ns$QUORB_hmc_run, ptr, c(0.5 - 1e-9, 0.5), 3, 1, 0),
               "`x` must satisfy the constraints, but constraint 1 is not met", fixed = TRUE,
               class = "std::invalid_argument")
  set.seed(1)
  x <- .Call(ns$QUORB_hmc_run, ptr, c(0.5, 0.5), 20, 1, 0)
  expect_true(all(x %*% c(1, 1) >= 1))
  # A covariance is no longer taken from the caller, so none can disagree
  # with the factor.
  for (bad in list(solve(Q) * 2, NA, "yes"))
    expect_error(setup(bad), "`covariance` must be TRUE or FALSE", fixed = TRUE,
                 class = "std::invalid_argument")
  set.seed(2); a <- .Call(ns$QUORB_hmc_run, setup(TRUE), c(1, 1), 20, 1, 0)
  set.seed(2); b <- .Call(ns$QUORB_hmc_run, setup(FALSE), c(1, 1), 20, 1, 0)
  expect_equal(without_work(a), without_work(b), tolerance = 1e-12)
})

test_that("beyond 1024 coordinates the factor and the covariance are those of R and stop at a time limit", {
  p <- 1100
  Q <- 0.3^abs(outer(1:p, 1:p, "-"))
  f <- QUORB:::hmc_factor(Q, stop)
  expect_equal(f$factor, chol(Q), tolerance = 1e-13)
  # Covariance columns read from the whole covariance, or solved for.
  chunk <- function(covariance)
    do.call(QUORB:::hmc_chunk, c(replace(f, "covariance", covariance),
                                 list(NULL, numeric(p), numeric(p), rep(Inf, p))))
  set.seed(3); a <- chunk(TRUE)(rep(0.5, p), 2, 1, 0)
  set.seed(3); b <- chunk(FALSE)(rep(0.5, p), 2, 1, 0)
  expect_equal(without_work(a), without_work(b), tolerance = 1e-12)
  # The set-up of p = 1500 takes seconds on a reference BLAS.
  big <- matrix(0.5, 1500, 1500); diag(big) <- 1
  t0 <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = 0.3, transient = TRUE)
  err <- tryCatch(hmc_chain(2, rep(0.5, 1500), big, 0, 0, Inf), error = function(e) e)
  setTimeLimit()
  expect_match(conditionMessage(err), "time limit")
  expect_lt(proc.time()[["elapsed"]] - t0, 1.5)
})
