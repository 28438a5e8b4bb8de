fx <- chain_fixture()

chain_of <- function(n, thin = 1, burn = 0, x0 = fx$x0, ...) {
  tmvn_chain(n, x0, fx$Q, fx$mu, fx$lower, fx$upper, thin = thin, burn = burn,
             progress = FALSE, ...)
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
  expect_identical(colnames(tmvn_chain(2, fx$x0, fx$Q, mu, fx$lower, fx$upper, progress = FALSE)),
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
      tmvn_chain(20, fx$x0, fx$Q, fx$mu, fx$lower, fx$upper, progress = TRUE)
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
