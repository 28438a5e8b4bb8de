# The sweep over the columns of a matrix of points.

cpp_class <- function(type) c(type, "C++Error", "error", "condition")

# Three points of three coordinates with mixed bounds: every column takes a
# different number of draws, so a random-number state shows what was drawn.
tnm_fixture <- function() {
  set.seed(31)
  Q <- spd(3)
  M <- matrix(rnorm(9), 3)
  list(precision = Q, state = M + runif(9, -0.3, 0.3), mean = M,
       multiplier = 1 / diag(Q), sd = 1 / sqrt(diag(Q)),
       lower = rbind(c(-Inf, -0.5, 0.2), c(-1, -Inf, -Inf), c(0, -Inf, -3)),
       upper = rbind(c(Inf, 0.5, Inf), c(1, 0.3, Inf), c(Inf, Inf, -1)))
}

test_that("one column with p = n draws exactly what the single-point sweep draws", {
  set.seed(12)
  for (n in c(1, 2, 5)) {
    Q <- spd(n)
    mu <- rnorm(n)
    box <- rand_box(matrix(mu))
    x0 <- pmin(pmax(mu, box$lower), box$upper)
    mult <- 1 / diag(Q)
    sd <- 1 / sqrt(diag(Q))
    got <- with_seed_state(n, function() {
      x <- matrix(x0)
      for (k in 1:20) x <- rcpptnm(Q, x, matrix(mu), mult, sd, box$lower, box$upper)
      x
    })
    want <- with_seed_state(n, function() {
      x <- x0
      for (k in 1:20) x <- rcpptno(Q, x, mu, mult, sd, c(box$lower), c(box$upper))
      x
    })
    expect_identical(dim(got$value), c(as.integer(n), 1L))
    expect_identical(c(got$value), c(want$value), label = paste("n =", n))
    expect_identical(got$seed, want$seed, label = paste("n =", n, "random state"))
  }
})

test_that("sweeps match the reference column sweep, with the seed they leave", {
  set.seed(77)
  shapes <- list(c(n = 1, p = 1, N = 1), c(n = 3, p = 3, N = 4), c(n = 5, p = 2, N = 3),
                 c(n = 6, p = 6, N = 2), c(n = 4, p = 1, N = 7), c(n = 4, p = 3, N = 1))
  for (sh in shapes) {
    n <- sh[["n"]]; p <- sh[["p"]]; N <- sh[["N"]]
    label <- sprintf("n = %d, p = %d, N = %d", n, p, N)
    Q <- spd(n)
    M <- matrix(rnorm(n * N), n)
    box <- rand_box(M)
    X0 <- pmin(pmax(M + rnorm(n * N, sd = 0.3), box$lower), box$upper)
    args <- list(Q, X0, M, 1 / diag(Q), 1 / sqrt(diag(Q))[seq_len(p)], box$lower, box$upper)
    got <- with_seed_state(n * N, function() {
      X <- X0
      for (k in 1:10) X <- do.call(rcpptnm, replace(args, 2, list(X)))
      X
    })
    want <- with_seed_state(n * N, function() {
      X <- X0
      for (k in 1:10) X <- do.call(ref_sweep_cols, replace(args, 2, list(X)))
      X
    })
    expect_identical(dim(got$value), dim(X0), label = label)
    expect_equal(got$value, want$value, tolerance = 1e-12, label = label)
    expect_identical(got$seed, want$seed, label = paste(label, "random state"))
    # Rows p + 1 .. n are never redrawn.
    expect_identical(got$value[-seq_len(p), ], X0[-seq_len(p), ], label = label)
  }
})

test_that("rows that are not redrawn still shift the conditional means", {
  # n = 3, p = 2: coordinate 1 is coupled to coordinate 3 only, coordinate 2
  # to nothing; all bounds infinite, so each draw is mean + z.
  Q <- diag(3)
  Q[1, 3] <- Q[3, 1] <- 0.5
  state <- rbind(c(7, 7), c(7, 7), c(2, -4))
  set.seed(21)
  z <- rnorm(4)
  set.seed(21)
  X <- rcpptnm(Q, state, matrix(0, 3, 2), c(1, 1), c(1, 1),
               matrix(-Inf, 2, 2), matrix(Inf, 2, 2))
  expect_equal(X, rbind(c(z[1] - 1, z[3] + 2), c(z[2], z[4]), c(2, -4)))
  expect_identical(.Random.seed, seed_after(21, rnorm(4)))
})

test_that("extra rows, columns and entries are never read; arguments stay unchanged", {
  a <- tnm_fixture()
  pad_cols <- function(m) cbind(m, NaN, -1)
  pad_rows <- function(m) rbind(m, NaN)
  padded <- a
  padded$precision <- pad_rows(a$precision)
  padded$mean <- pad_cols(a$mean)
  padded$lower <- pad_rows(pad_cols(a$lower))
  padded$upper <- pad_rows(pad_cols(a$upper))
  padded$multiplier <- c(a$multiplier, NaN)
  # `multiplier` and `sd` are vectors: a matrix is read in storage order.
  padded$sd <- matrix(a$sd, 1)
  before <- deep_copy(padded)
  want <- with_seed_state(5, function() do.call(rcpptnm, a))
  got <- with_seed_state(5, function() do.call(rcpptnm, padded))
  expect_identical(got, want)
  expect_identical(padded, before)
})

test_that("an empty sd or no columns sweeps nothing", {
  a <- tnm_fixture()
  # p = 0: no check of the sweep is made, whatever the shapes.
  st <- with_seed_state(6, function() {
    rcpptnm(matrix(0, 0, 0), a$state, matrix(NaN, 7, 1), numeric(0), numeric(0),
            matrix(0, 0, 0), matrix(0, 5, 0))
  })
  expect_identical(st$value, a$state)
  expect_identical(st$seed, seed_after(6, NULL))
  # N = 0: an n x 0 result, even with a mean of no columns and the wrong rows.
  st <- with_seed_state(6, function() {
    rcpptnm(a$precision, matrix(0, 3, 0), matrix(0, 2, 0), a$multiplier, a$sd,
            matrix(0, 0, 0), matrix(0, 0, 0))
  })
  expect_identical(st$value, matrix(numeric(0), 3, 0))
  expect_identical(st$seed, seed_after(6, NULL))
})

test_that("the failure table, in its order, with the draws kept before each failure", {
  base <- tnm_fixture()
  add_row <- function(m, v) rbind(m, v)
  # Each case: what is changed, the exception type, the message, and what
  # was drawn before the failure (full columns, then coordinates of the next).
  cases <- list(
    list("state without a dim, before a character multiplier",
         list(state = c(base$state), multiplier = "a"),
         "Rcpp::not_a_matrix", "not a matrix", 0, 0),
    list("character multiplier, before a lower without a dim",
         list(multiplier = "a", lower = c(base$lower)),
         "Rcpp::not_compatible", "not compatible with requested type", 0, 0),
    list("upper without a dim",
         list(upper = c(base$upper)),
         "Rcpp::not_a_matrix", "not a matrix", 0, 0),
    list("mean with no columns, before its row count is checked",
         list(mean = matrix(0, 2, 0)),
         "std::logic_error", "Mat::col(): index out of bounds", 0, 0),
    list("mean with 2 of 3 columns",
         list(mean = base$mean[, 1:2]),
         "std::logic_error", "Mat::col(): index out of bounds", 2, 0),
    list("mean with 2 columns, before lower with 2 columns",
         list(mean = base$mean[, 1:2], lower = base$lower[, 1:2]),
         "std::logic_error", "Mat::col(): index out of bounds", 2, 0),
    list("mean with 2 rows, before lower with no columns",
         list(mean = base$mean[1:2, ], lower = matrix(0, 3, 0)),
         "std::logic_error", "subtraction: incompatible matrix dimensions: 3x1 and 2x1", 0, 0),
    list("p = 4 > n = 3",
         list(precision = add_row(base$precision, 0), multiplier = c(base$multiplier, 1),
              sd = c(base$sd, 1), lower = add_row(base$lower, -Inf),
              upper = add_row(base$upper, Inf)),
         "std::logic_error", "Mat::operator(): index out of bounds", 0, 3),
    list("p > n with a precision of n rows: the element check comes first",
         list(multiplier = c(base$multiplier, 1), sd = c(base$sd, 1),
              lower = add_row(base$lower, -Inf), upper = add_row(base$upper, Inf)),
         "std::logic_error", "Mat::operator(): index out of bounds", 0, 3),
    list("lower with 2 rows",
         list(lower = base$lower[1:2, ]),
         "std::logic_error", "Mat::operator(): index out of bounds", 0, 2),
    list("upper with no rows",
         list(upper = matrix(0, 0, 3)),
         "std::logic_error", "Mat::operator(): index out of bounds", 0, 0),
    list("lower with 2 of 3 columns",
         list(lower = base$lower[, 1:2]),
         "std::logic_error", "Mat::operator(): index out of bounds", 2, 0),
    list("upper with 1 of 3 columns",
         list(upper = base$upper[, 1, drop = FALSE]),
         "std::logic_error", "Mat::operator(): index out of bounds", 1, 0),
    list("lower and precision with 2 rows: the element check comes first",
         list(lower = base$lower[1:2, ], precision = base$precision[1:2, ]),
         "std::logic_error", "Mat::operator(): index out of bounds", 0, 2),
    list("precision with 2 rows",
         list(precision = base$precision[1:2, ]),
         "std::logic_error", "Mat::row(): index out of bounds", 0, 2),
    list("precision with 1 row, lower with 2",
         list(precision = base$precision[1, , drop = FALSE], lower = base$lower[1:2, ]),
         "std::logic_error", "Mat::row(): index out of bounds", 0, 1),
    list("precision with no rows and 4 columns",
         list(precision = matrix(0, 0, 4)),
         "std::logic_error", "Mat::row(): index out of bounds", 0, 0),
    list("precision with 4 columns",
         list(precision = cbind(base$precision, 0)),
         "std::logic_error", "as_scalar(): incompatible dimensions", 0, 0),
    list("precision with 2 columns and 2 rows, lower with 2 rows",
         list(precision = base$precision[1:2, 1:2], lower = base$lower[1:2, ]),
         "std::logic_error", "as_scalar(): incompatible dimensions", 0, 0)
  )
  for (case in cases) {
    label <- case[[1]]
    args <- modifyList(base, case[[2]])
    before <- deep_copy(args)
    set.seed(9)
    f <- catch_failure(do.call(rcpptnm, args))
    seed <- .Random.seed
    expect_identical(class(f$cond), cpp_class(case[[3]]), label = label)
    expect_identical(conditionMessage(f$cond), case[[4]], label = label)
    echoed <- startsWith(case[[3]], "std::")
    expect_identical(f$output, if (echoed) echo_of(case[[4]]) else "", label = label)
    drawn <- list(columns = case[[5]], coords = case[[6]])
    expect_identical(seed, seed_after(9, do.call(ref_partial, c(args, drawn))),
                     label = paste(label, "random state"))
    expect_identical(args, before, label = paste(label, "arguments"))
  }
})

test_that("a multiplier shorter than p fails before the first draw", {
  a <- tnm_fixture()
  for (m in list(a$multiplier[1:2], numeric(0))) {
    args <- replace(a, "multiplier", list(m))
    before <- deep_copy(args)
    set.seed(13)
    f <- catch_failure(do.call(rcpptnm, args))
    seed <- .Random.seed
    expect_identical(class(f$cond), cpp_class("std::invalid_argument"))
    expect_identical(conditionMessage(f$cond), sprintf(
      "`multiplier` has length %d, but the sweep needs at least 3 entries (one per coordinate)", length(m)))
    expect_identical(f$output, "")
    expect_identical(seed, seed_after(13, NULL))
    expect_identical(args, before)
  }
})

test_that("an interval the sampler cannot draw from names its coordinate and column", {
  a <- tnm_fixture()
  # A diagonal precision makes each conditional mean the mean itself, so the
  # figures in the message are known exactly.
  a$precision <- diag(3)
  a$multiplier <- c(1, 1, 1)
  a$sd <- c(1, 1, 1)
  a$mean[] <- 0.5
  cases <- list(
    list(2, 2, 2, 1, paste("cannot draw from the normal with mean 0.5 and sd 1 truncated to",
                           "[2, 1]: lower is above upper")),
    list(1, 3, Inf, Inf, "both bounds lie infinitely far above the mean")
  )
  for (case in cases) {
    j <- case[[1]]; i <- case[[2]]
    where <- sprintf("coordinate %d of column %d: ", j, i)
    args <- a
    args$lower[j, i] <- case[[3]]
    args$upper[j, i] <- case[[4]]
    before <- deep_copy(args)
    set.seed(17)
    f <- catch_failure(do.call(rcpptnm, args))
    seed <- .Random.seed
    msg <- conditionMessage(f$cond)
    expect_identical(class(f$cond), cpp_class("std::domain_error"), label = where)
    expect_identical(substr(msg, 1, nchar(where)), where)
    expect_match(msg, case[[5]], fixed = TRUE, label = where)
    expect_identical(f$output, "", label = where)
    # Earlier columns and coordinates were drawn and stay drawn.
    drawn <- list(columns = i - 1, coords = j - 1)
    expect_identical(seed, seed_after(17, do.call(ref_partial, c(args, drawn))), label = where)
    expect_identical(args, before, label = where)
  }
})
