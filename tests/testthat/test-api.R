# The interface for other packages: a client package built against the
# installed QUORB draws through QUORB.h what QUORB's own functions draw.

test_that("single draws through the header equal rtnorm()'s, with the same random state", {
  load_client()
  cases <- list(c(0, 1, -Inf, Inf), c(0, 1, 0, Inf), c(1, 2, 5, Inf), c(0, 1, -Inf, -2),
                c(0, 1, 2, 3), c(0, 1, 0.5, 1), c(0, 1, -10, -5), c(3, 1, 3 - 1e-9, 3 + 1e-9),
                c(0, 1, -1e8, -4), c(0, 0, -1, 1))
  for (cs in cases) {
    args <- as.list(cs)
    want <- with_seed_state(31, function() do.call(rtnorm_kernel, c(50, args)))
    for (f in list(client_rtnorm1, client_plain)) {
      got <- with_seed_state(31, function() do.call(f, c(50, args)))
      expect_identical(got, want, label = toString(cs))
    }
  }
})

test_that("recycled draws through the header equal rtnorm()'s", {
  load_client()
  args <- list(13, c(0, 1, -1), c(1, 2), c(-Inf, 0, 0.5, -3), c(Inf, Inf, 1, 5, 2.5))
  expect_identical(with_seed_state(4, function() do.call(client_rtnorm, args)),
                   with_seed_state(4, function() do.call(rtnorm_kernel, args)))
})

test_that("the fast functions draw what rtnorm() and tmvn_chain() draw by default", {
  load_client()
  for (cs in list(c(0, 1, -Inf, Inf), c(0, 1, 0.3, Inf), c(1, 2, 5, Inf), c(0, 1, -10, -5),
                  c(3, 1, 3 - 1e-9, 3 + 1e-9), c(0, 1, 2, 3), c(0, 0, -1, 1))) {
    want <- with_seed_state(31, function() do.call(rtnorm, c(50, as.list(cs))))
    got <- with_seed_state(31, function() do.call(client_fast, c(1, 50, as.list(cs))))
    expect_identical(got, want, label = toString(cs))
  }
  args <- list(13, c(0, 1, -1), c(1, 2), c(-Inf, 0, 0.5, -3), c(Inf, Inf, 1, 5, 2.5))
  expect_identical(with_seed_state(4, function() do.call(client_fast, c(2, args))),
                   with_seed_state(4, function() do.call(rtnorm, args)))
  expect_error(client_fast(1, 1, 0, 1, 1, 0), "lower is above upper", fixed = TRUE)
  set.seed(41)
  for (p in c(1, 3, 12)) {
    Q <- spd(p)
    mu <- rnorm(p)
    lower <- ifelse(runif(p) < 0.5, -Inf, mu - runif(p))
    upper <- ifelse(runif(p) < 0.5, Inf, mu + runif(p))
    x0 <- pmin(pmax(mu, lower), upper)
    got <- with_seed_state(p, function() {
      x <- x0
      for (k in 1:20) x <- client_fast(3, Q, c(x), mu, 1 / diag(Q), 1 / sqrt(diag(Q)), lower, upper)
      x
    })
    want <- with_seed_state(p, function() tmvn_chain(method = "gibbs", 20, x0, Q, mu, lower, upper, progress = FALSE))
    expect_identical(c(got$value), want$value[20, ], label = paste("p =", p))
    expect_identical(got$seed, want$seed, label = paste("p =", p))
  }
})

test_that("sweeps through the header equal rcpptno()'s", {
  load_client()
  set.seed(40)
  for (p in c(1, 3, 5, 12)) {
    Q <- spd(p)
    mu <- rnorm(p)
    lower <- ifelse(runif(p) < 0.5, -Inf, mu - runif(p))
    upper <- ifelse(runif(p) < 0.5, Inf, mu + runif(p))
    x0 <- pmin(pmax(mu, lower), upper)
    args <- list(Q, x0, mu, 1 / diag(Q), 1 / sqrt(diag(Q)), lower, upper)
    run <- function(f) with_seed_state(p, function() {
      x <- x0
      for (k in 1:20) x <- do.call(f, replace(args, 2, list(c(x))))
      x
    })
    expect_identical(run(client_sweep), run(rcpptno), label = paste("p =", p))
  }
})

test_that("failures reach the client as a code and message, and as its R errors", {
  load_client()
  msg <- "cannot draw from the normal with mean 0 and sd -1 truncated to [0, 1]: sd is negative"
  expect_identical(client_status(0, -1, 0, 1), list(1L, msg))
  expect_identical(client_status(0, 1, NaN, 1)[[1]], 1L)
  raised <- list(
    list(quote(client_raise_cpp(0, -1, 0, 1)), msg),
    list(quote(client_plain(2, 0, -1, 0, 1)), msg),
    list(quote(client_rtnorm(3, 0, 1, c(0, 2, 0), 1)), paste(
      "draw 2: cannot draw from the normal with mean 0 and sd 1 truncated to [2, 1]:",
      "lower is above upper")),
    list(quote(client_sweep(diag(2), c(0, 0), c(0, 0), c(1, 1), c(1, Inf), c(0, 0), c(1, 1))),
         "coordinate 2: cannot draw from the normal with mean 0 and sd Inf truncated to [0, 1]: sd is infinite"),
    list(quote(client_sweep(matrix(1, 1, 2), c(0, 0), c(0, 0), c(1, 1), c(1, 1), c(0, 0), c(1, 1))),
         "the leading dimension ld is below p")
  )
  for (r in raised) {
    err <- tryCatch(eval(r[[1]]), error = function(e) e)
    expect_s3_class(err, "simpleError")
    expect_identical(conditionMessage(err), r[[2]], label = deparse(r[[1]]))
  }
  # The client saved the generator's state before raising: the draws before
  # the failing one stay drawn.
  set.seed(6)
  try(client_rtnorm(3, 0, 1, c(0, 2, 0), 1), silent = TRUE)
  expect_identical(.Random.seed, seed_after(6, rtnorm_kernel(1, 0, 1, 0, 1)))
})
