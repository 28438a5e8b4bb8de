# A precision prepared once serving every method: HMC on tmvn_precision()
# objects (the factor kept with them) and tmvn_step(), the one-iteration
# step of an outer sampler.

# A small AR(1)-like target (dense, its sparse forms) with a box that cuts
# the mode, and constraints of another shape.
prepared_target <- function() {
  p <- 5
  Q <- diag(1.81, p)
  Q[cbind(1:(p - 1), 2:p)] <- Q[cbind(2:p, 1:(p - 1))] <- -0.9
  Q[1, 1] <- Q[p, p] <- 1
  Q <- Q / 0.19
  S <- Matrix::Matrix(Q, sparse = TRUE)                 # dsCMatrix, upper triangle
  G <- methods::as(S, "generalMatrix")                  # both triangles
  # Explicit zeros at [1, 3] and [3, 1], which the factor's pattern keeps.
  G0 <- Matrix::sparseMatrix(i = c(1:p, 1, 3, 1:(p - 1), 2:p), j = c(1:p, 3, 1, 2:p, 1:(p - 1)),
                             x = c(diag(Q), 0, 0, Q[cbind(1:(p - 1), 2:p)], Q[cbind(2:p, 1:(p - 1))]))
  L <- Matrix::forceSymmetric(S, "L")                   # the lower triangle stored
  list(p = p, Q = Q, sparse = list(dsC = S, dgC = G, zeros = G0, L = L),
       lower = c(0, -Inf, 0, -1, 0), upper = c(Inf, Inf, 2, 1, Inf),
       x0 = c(0.5, 0, 0.5, 0, 0.5),
       D = rbind(c(1, -1, 0, 0, 0), c(0, 1, -1, 0, 0), c(0, 0, 0, 1, 1)),
       dlower = c(-Inf, -1, 0), dupper = c(1, Inf, 3))
}

test_that("HMC on a prepared precision gives the draws of the matrix, kept factor and all", {
  tg <- prepared_target()
  cases <- c(list(dense = tg$Q), tg$sparse)
  for (label in names(cases)) {
    M <- cases[[label]]
    P <- tmvn_precision(M)
    for (D in list(NULL, tg$D)) {
      lo <- if (is.null(D)) tg$lower else tg$dlower
      up <- if (is.null(D)) tg$upper else tg$dupper
      what <- paste(label, if (is.null(D)) "box" else "D")
      set.seed(21)
      want <- tmvn_chain(40, tg$x0, M, 0.2, lo, up, method = "hmc", D = D, progress = FALSE)
      seed <- .Random.seed
      # The first use makes the factor; the second takes it from the object,
      # and a copy read back from a file makes its own.
      for (use in list(P, P, unserialize(serialize(P, NULL)))) {
        set.seed(21)
        got <- tmvn_chain(40, tg$x0, use, 0.2, lo, up, method = "hmc", D = D, progress = FALSE)
        expect_identical(got, want, label = what)
        expect_identical(.Random.seed, seed, label = what)
      }
    }
  }
  # The factor made at preparation gives the same draws; a precision that is
  # not positive definite is then refused at once.
  for (M in list(tg$Q, tg$sparse$dsC)) {
    set.seed(9)
    want <- tmvn_chain(20, tg$x0, M, 0, tg$lower, tg$upper, method = "hmc", progress = FALSE)
    P <- tmvn_precision(M, hmc = TRUE)
    set.seed(9)
    expect_identical(tmvn_chain(20, tg$x0, P, 0, tg$lower, tg$upper, method = "hmc",
                                progress = FALSE), want)
    expect_equal(tmvn_precision(tmvn_precision(M), hmc = TRUE)$p, tg$p)
  }
  expect_error(tmvn_precision(matrix(c(1, 2, 2, 1), 2), hmc = TRUE),
               "method = \"hmc\" needs a positive definite `precision`", class = "simpleError")
  expect_error(tmvn_precision(tg$Q, hmc = NA), "`hmc` must be TRUE or FALSE", class = "simpleError")
  # The dense chain against the plain-R transcription of HMC.
  set.seed(4)
  got <- tmvn_chain(8, tg$x0, tmvn_precision(tg$Q), 0.2, tg$lower, tg$upper, method = "hmc",
                    progress = FALSE)
  set.seed(4)
  want <- hmc_loop(8, tg$x0, tg$Q, rep(0.2, tg$p), tg$lower, tg$upper)
  expect_equal(hmc_draws(got), want, tolerance = 1e-7, ignore_attr = "bounces")
})

test_that("several HMC chains on a prepared precision give the plain matrix's draws under every plan", {
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan))
  tg <- prepared_target()
  starts <- rbind(tg$x0, tg$x0 + 0.25)
  run <- function(M) {
    set.seed(13)
    list(x = tmvn_chain(30, starts, M, 0, tg$lower, tg$upper, method = "hmc", chains = 2,
                        progress = FALSE), seed = .Random.seed)
  }
  for (M in list(tg$Q, tg$sparse$dsC)) {
    want <- run(M)
    P <- tmvn_precision(M)
    expect_identical(run(P), want)
    # Workers get the object without its factor (a pointer does not travel)
    # and make their own.
    future::plan(future::multisession, workers = 2)
    expect_identical(run(P), want)
    future::plan(future::sequential)
  }
})

test_that("tmvn_step() gives the draws of tmvn_chain(1, ...) and of the plain-R steps", {
  tg <- prepared_target()
  p <- tg$p
  # Each case: the method, the precision, D and its bounds, the draw.
  cases <- list(
    list(label = "gibbs dense fast", method = "gibbs", M = tg$Q),
    list(label = "gibbs dense kernel", method = "gibbs", M = tg$Q, draw = "kernel"),
    list(label = "gibbs sparse fast", method = "gibbs", M = tg$sparse$dgC),
    list(label = "gibbs sparse kernel", method = "gibbs", M = tg$sparse$dsC, draw = "kernel"),
    list(label = "hmc dense", method = "hmc", M = tg$Q),
    list(label = "hmc dense D", method = "hmc", M = tg$Q, D = tg$D),
    list(label = "hmc sparse", method = "hmc", M = tg$sparse$dsC),
    list(label = "hmc sparse D", method = "hmc", M = tg$sparse$L, D = tg$D),
    list(label = "overrelaxed dense", method = "overrelaxed", M = tg$Q),
    list(label = "overrelaxed sparse", method = "overrelaxed", M = tg$sparse$dgC),
    list(label = "iid dense", method = "iid", M = tg$Q),
    list(label = "iid dense D", method = "iid", M = tg$Q, D = diag(p) + rbind(0, cbind(diag(0.3, p - 1), 0))))
  for (cs in cases) {
    draw <- if (is.null(cs$draw)) "fast" else cs$draw
    D <- cs$D
    lo <- if (is.null(D) || cs$method == "iid") tg$lower else tg$dlower
    up <- if (is.null(D) || cs$method == "iid") tg$upper else tg$dupper
    x0 <- if (cs$method == "iid" && !is.null(D)) solve(D, c(0.5, 0, 0.5, 0, 0.5)) else tg$x0
    P <- tmvn_precision(cs$M)
    # Six steps with a mean that changes every time, as an outer sampler's.
    means <- lapply(1:6, function(i) 0.3 * sin(i + seq_len(p)))
    set.seed(8)
    x <- x0
    got <- matrix(NA_real_, 6, p)
    for (i in 1:6) got[i, ] <- x <- tmvn_step(P, x, means[[i]], lo, up, cs$method, D, draw)
    seed <- .Random.seed
    set.seed(8)
    x <- x0
    want <- matrix(NA_real_, 6, p)
    for (i in 1:6)
      want[i, ] <- x <- as.vector(tmvn_chain(1, x, cs$M, means[[i]], lo, up, method = cs$method,
                                             D = D, draw = draw, progress = FALSE))
    expect_identical(got, want, label = cs$label)
    expect_identical(.Random.seed, seed, label = cs$label)
  }
  # HMC with D changing between calls (the columns kept for the last D must
  # not serve another), through a dense and a sparse prepared precision.
  # The same set with its rows in another order, and with them scaled.
  k <- c(3, 1, 2)
  sets <- list(list(tg$D, tg$dlower, tg$dupper), list(tg$D[k, ], tg$dlower[k], tg$dupper[k]),
               list(3 * tg$D, 3 * tg$dlower, 3 * tg$dupper))
  pick <- c(1, 2, 2, 1, 3, 1)
  for (M in list(tg$Q, tg$sparse$dsC)) {
    P <- tmvn_precision(M)
    set.seed(17)
    x <- tg$x0
    got <- sapply(pick, function(i)
      x <<- tmvn_step(P, x, numeric(p), sets[[i]][[2]], sets[[i]][[3]], "hmc", sets[[i]][[1]]))
    seed <- .Random.seed
    set.seed(17)
    x <- tg$x0
    want <- sapply(pick, function(i)
      x <<- as.vector(tmvn_chain(1, x, M, 0, sets[[i]][[2]], sets[[i]][[3]], method = "hmc",
                                 D = sets[[i]][[1]], progress = FALSE)))
    expect_identical(got, want)
    expect_identical(.Random.seed, seed)
  }
  # Against the plain-R steps: HMC's transcription and the kernel's sweep.
  P <- tmvn_precision(tg$Q)
  means <- lapply(1:4, function(i) 0.3 * cos(i * seq_len(p)))
  for (D in list(NULL, tg$D)) {
    lo <- if (is.null(D)) tg$lower else tg$dlower
    up <- if (is.null(D)) tg$upper else tg$dupper
    set.seed(3)
    x <- tg$x0
    got <- sapply(means, function(m) x <<- tmvn_step(P, x, m, lo, up, "hmc", D))
    seed <- .Random.seed
    set.seed(3)
    x <- tg$x0
    want <- sapply(means, function(m) x <<- drop(hmc_loop(1, x, tg$Q, m, lo, up, D)))
    expect_equal(got, want, tolerance = 1e-7)
    expect_identical(.Random.seed, seed)
  }
  set.seed(6)
  x <- tg$x0
  got <- sapply(means, function(m) x <<- tmvn_step(P, x, m, tg$lower, tg$upper, draw = "kernel"))
  set.seed(6)
  x <- tg$x0
  want <- sapply(means, function(m)
    x <<- ref_sweep(tg$Q, x, m, 1 / diag(tg$Q), 1 / sqrt(diag(tg$Q)), tg$lower, tg$upper))
  expect_identical(got, want)
  # A plain matrix is prepared on the call, integers are doubles.
  set.seed(1); a <- tmvn_step(tg$Q, tg$x0, numeric(p), tg$lower, tg$upper, "hmc")
  set.seed(1); b <- tmvn_step(P, tg$x0, integer(p), tg$lower, tg$upper, "hmc")
  expect_identical(a, b)
})

test_that("steps whose mean and box change between calls sample each call's target", {
  # Two chains stepped in turn through one prepared precision, each with its
  # own mean and box: each must follow its own target (exact moments by
  # numerical integration), whatever the other left in the kept factor.
  S <- matrix(c(1, 0.8, 0.8, 1), 2)
  Q <- solve(S)
  targets <- list(list(mu = c(0.5, -0.3), lower = c(0, -Inf), upper = c(Inf, 1)),
                  list(mu = c(-1, 1), lower = c(-0.5, -2), upper = c(1.5, 0.5)))
  exact <- lapply(targets, function(t) bivariate_box_moments(t$mu, S, t$lower, t$upper)$mean)
  n <- 3000
  for (cs in list(list("hmc", Q), list("hmc", Matrix::Matrix(Q, sparse = TRUE)),
                  list("gibbs", Q), list("overrelaxed", Q), list("iid", Q))) {
    method <- cs[[1]]
    P <- tmvn_precision(cs[[2]])
    k <- if (method == "iid") n / 3 else n
    set.seed(40)
    x <- list(c(0.5, 0.5), c(0, 0))
    draws <- list(matrix(NA_real_, k, 2), matrix(NA_real_, k, 2))
    for (i in seq_len(k)) for (j in 1:2) {
      t <- targets[[j]]
      draws[[j]][i, ] <- x[[j]] <- tmvn_step(P, x[[j]], t$mu, t$lower, t$upper, method)
    }
    for (j in 1:2) for (c in 1:2) {
      se <- batch_se(draws[[j]][, c])
      expect_lt(abs(mean(draws[[j]][, c]) - exact[[j]][c]), 5 * se + 1e-3,
                label = paste(method, "target", j, "coordinate", c))
    }
  }
})

test_that("an altered prepared precision is an error in every use, its kept factor included", {
  tg <- prepared_target()
  for (M in list(tg$Q, tg$sparse$dsC)) {
    P <- tmvn_precision(M)
    # The factor is made and kept; the object's own parts do not change.
    parts <- unclass(P)[setdiff(names(P), "seal")]
    tmvn_chain(2, tg$x0, P, 0, tg$lower, tg$upper, method = "hmc", progress = FALSE)
    tmvn_step(P, tg$x0, numeric(tg$p), tg$lower, tg$upper, "overrelaxed")
    expect_identical(unclass(P)[setdiff(names(P), "seal")], parts)
    # New values in the old object: refused, never drawn from with the
    # factor kept for the old ones.
    A <- P
    if (is.null(P$sparse)) A$matrix <- P$matrix * 2 else A$sparse$val <- P$sparse$val / 2
    B <- P
    B$multiplier <- B$multiplier * 2
    for (bad in list(A, B)) for (method in c("hmc", "gibbs", "overrelaxed")) {
      seed <- .Random.seed
      err <- tryCatch(tmvn_step(bad, tg$x0, numeric(tg$p), tg$lower, tg$upper, method),
                      error = identity)
      expect_s3_class(err, "simpleError")
      expect_match(conditionMessage(err), "^`precision` is not a valid prepared precision \\(")
      expect_identical(.Random.seed, seed)
      expect_error(tmvn_chain(2, tg$x0, bad, 0, tg$lower, tg$upper, method = method,
                              progress = FALSE),
                   "it was altered after tmvn_precision\\(\\) made it")
    }
  }
  # The kept factor is not among the object's parts, so nothing in R can
  # replace it; a list made to look like a prepared precision has no seal.
  fake <- structure(list(p = 2L, multiplier = c(1, 1), sd = c(1, 1), positive_definite = TRUE,
                         matrix = diag(2), seal = NULL), class = "quorb_precision")
  expect_error(tmvn_step(fake, c(0, 0), c(0, 0), c(-1, -1), c(1, 1), "hmc"),
               "not a valid prepared precision")
})

test_that("bad input to tmvn_step() is a plain error naming the argument, before any draw", {
  tg <- prepared_target()
  P <- tmvn_precision(tg$Q)
  PS <- tmvn_precision(tg$sparse$dsC)
  x <- tg$x0; m <- numeric(5); lo <- tg$lower; up <- tg$upper
  cases <- list(
    list(quote(tmvn_step(P, x[-1], m, lo, up, "hmc")), "^`x` must be a numeric vector of length 5"),
    list(quote(tmvn_step(P, x[-1], m, lo, up)), "^`x` must be a numeric vector of length 5"),
    list(quote(tmvn_step(P, "a", m, lo, up, "overrelaxed")), "^`x` must be a numeric vector"),
    list(quote(tmvn_step(P, replace(x, 2, NA), m, lo, up, "hmc")), "^`x` must be finite"),
    list(quote(tmvn_step(PS, replace(x, 2, Inf), m, lo, up)), "^`x` must be finite, but entry 2"),
    list(quote(tmvn_step(P, replace(x, 1, -1), m, lo, up, "hmc")),
         "^`x` must lie inside the constraints, but coordinate 1"),
    list(quote(tmvn_step(P, replace(x, 1, -1), m, lo, up)),
         "^`x` must lie inside the box, but coordinate 1 is -1, outside \\[0, Inf\\]"),
    list(quote(tmvn_step(P, replace(x, 1, -1), m, lo, up, "iid")),
         "^`x` must lie inside the box, but coordinate 1"),
    list(quote(tmvn_step(P, x, m[-1], lo, up, "hmc")), "^`mean` must be a numeric vector of length 5"),
    list(quote(tmvn_step(P, x, replace(m, 3, NaN), lo, up)), "^`mean` must be finite, but entry 3"),
    list(quote(tmvn_step(P, x, replace(m, 3, Inf), lo, up, "iid")), "^`mean` must be finite"),
    list(quote(tmvn_step(P, x, m, lo[-1], up, "hmc")), "^`lower` must be a numeric vector of length 5"),
    list(quote(tmvn_step(P, x, m, replace(lo, 2, NA), up)), "^`lower` must not be NA or NaN"),
    list(quote(tmvn_step(P, x, m, lo, replace(up, 2, NaN), "hmc")), "^`lower` must be below `upper`"),
    list(quote(tmvn_step(P, x, m, replace(lo, 2, 0), replace(up, 2, 0), "hmc")),
         "^`lower` must be below `upper`"),
    list(quote(tmvn_step(P, x, m, lo, up, "nuts")), "^`method` must be one of"),
    list(quote(tmvn_step(P, x, m, lo, up, c("hmc", "gibbs"))), "^`method` must be one of"),
    list(quote(tmvn_step(P, x, m, lo, up, draw = "slow")), "^`draw` must be \"fast\" or \"kernel\""),
    list(quote(tmvn_step(P, x, m, lo, up, D = diag(5))), "^linear constraints \\(`D`\\) need"),
    list(quote(tmvn_step(P, x, m, tg$dlower, tg$dupper, "hmc", D = tg$D[, -1])),
         "^`D` must be NULL or a numeric matrix with at least one row and 5 columns"),
    list(quote(tmvn_step(P, x, m, tg$dlower, tg$dupper, "hmc", D = replace(tg$D, 2, NA))),
         "^`D` must have finite entries"),
    list(quote(tmvn_step(P, x, m, tg$dlower, tg$dupper, "hmc", D = rbind(tg$D[1:2, ], 0))),
         "^`D` must have no row of zeros, but row 3"),
    list(quote(tmvn_step(P, x, m, tg$dlower[-1], tg$dupper[-1], "hmc", D = tg$D)),
         "^`lower` must be a numeric vector of length 3 \\(one per row of `D`\\)"),
    list(quote(tmvn_step(P, c(2, 0, 0.5, 0, 0.5), m, tg$dlower, tg$dupper, "hmc", D = tg$D)),
         "^`x` must lie inside the constraints, but row 1 of D %\\*% x"),
    list(quote(tmvn_step(tmvn_precision(matrix(c(1, 2, 2, 1), 2)), c(0, 0), c(0, 0), c(-1, -1),
                         c(1, 1), "hmc")),
         "^method = \"hmc\" needs a positive definite `precision`"),
    list(quote(tmvn_step(tmvn_precision(Matrix::Matrix(matrix(c(1, 2, 2, 1), 2), sparse = TRUE)),
                         c(0, 0), c(0, 0), c(-1, -1), c(1, 1), "hmc")),
         "needs a positive definite `precision`.*sparse Cholesky factorisation failed"),
    list(quote(tmvn_step(PS, x, m, lo, up, "iid")), "^method = \"iid\" takes a sparse `precision`"))
  for (cs in cases) {
    seed <- .Random.seed
    err <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(err, "simpleError")
    expect_match(conditionMessage(err), cs[[2]], label = deparse(cs[[1]]))
    expect_identical(.Random.seed, seed, label = deparse(cs[[1]]))
  }
})

test_that("steps and kept factors give intact results and errors with a collection at every allocation", {
  Q <- solve(matrix(c(1, 0.8, 0, 0.8, 1, 0.3, 0, 0.3, 1), 3))
  S <- Matrix::Matrix(Q, sparse = TRUE)
  D <- rbind(c(1, 1, 0), c(1, -1, 0))
  # A fresh prepared precision in each call, so that what is kept is made
  # under the collections too.
  step <- function(M, ...) function() tmvn_step(tmvn_precision(M), c(0.5, 0.5, 0.5), c(0, 0, 0), ...)
  cases <- list(
    "hmc dense, success" = step(Q, c(0, 0, 0), c(Inf, 1, Inf), "hmc"),
    "hmc sparse D, success" = step(S, c(0, -1), c(Inf, 1), "hmc", D),
    "gibbs sparse, success" = step(S, c(0, 0, 0), c(Inf, 1, Inf)),
    "overrelaxed dense, success" = step(Q, c(0, 0, 0), c(Inf, 1, Inf), "overrelaxed"),
    "hmc chain on a prepared sparse precision, success" = function()
      tmvn_chain(3, c(0.5, 0.5, 0.5), tmvn_precision(S), 0, 0, Inf, method = "hmc",
                 progress = FALSE),
    "start outside" = step(Q, c(1, 0, 0), c(Inf, 1, Inf), "hmc"),
    "not positive definite" = function()
      tmvn_step(tmvn_precision(Matrix::Matrix(matrix(c(1, 2, 2, 1), 2), sparse = TRUE)),
                c(0, 0), c(0, 0), c(-1, -1), c(1, 1), "hmc"))
  for (case in names(cases)) {
    plain <- run_outcome(cases[[case]], FALSE, seed = 11)
    expect_identical(run_outcome(cases[[case]], TRUE, seed = 11), plain, label = case)
  }
  kinds <- vapply(cases, function(f) is.double(run_outcome(f, FALSE, seed = 11)$value), TRUE)
  expect_identical(unname(kinds), grepl("success", names(cases)))
})

test_that("the overrelaxed chain of a dense matrix needs no Matrix methods loaded", {
  skip_on_cran()
  # A session that has not loaded Matrix: the dense matrix's rows are made
  # in compiled code, with the draws of its sparse form.
  code <- paste0(
    "suppressPackageStartupMessages(library(QUORB)); Q <- matrix(c(2, -1, 0, -1, 2, -1, 0, -1, 2), 3); ",
    "set.seed(1); a <- tmvn_chain(20, rep(0.5, 3), Q, 0, 0, Inf, method = 'overrelaxed', progress = FALSE); ",
    "saveRDS(list(loaded = 'Matrix' %in% loadedNamespaces(), a = a), commandArgs(TRUE)[1])")
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code), shQuote(out)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  got <- readRDS(out)
  Q <- matrix(c(2, -1, 0, -1, 2, -1, 0, -1, 2), 3)
  set.seed(1)
  want <- tmvn_chain(20, rep(0.5, 3), Matrix::Matrix(Q, sparse = TRUE), 0, 0, Inf,
                     method = "overrelaxed", progress = FALSE)
  expect_identical(got$a, want)
})
