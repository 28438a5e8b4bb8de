# rtnorm(): the sampler n times, parameters recycled as rnorm() recycles them.

test_that("scalar parameters draw what the reference draws, interval by interval", {
  intervals <- list(c(-Inf, Inf), c(0, Inf), c(2, Inf), c(5, Inf), c(-Inf, -2), c(2, 3),
                    c(0.5, 1), c(-10, -5), c(-0.01, 0.01), c(-1e-9, 1e-9), c(-1e8, -4),
                    c(-3, 3), c(1, 1))
  for (iv in intervals) {
    for (ms in list(c(0, 1), c(-1.5, 2.5))) {
      args <- list(40, ms[1], ms[2], ms[1] + ms[2] * iv[1], ms[1] + ms[2] * iv[2])
      got <- with_seed_state(21, function() do.call(rtnorm_kernel, args))
      want <- with_seed_state(21, function() do.call(ref_rtnorm, args))
      expect_identical(got$value, want$value, label = toString(args))
      expect_identical(got$seed, want$seed, label = paste(toString(args), "random state"))
    }
  }
})

test_that("vector parameters are recycled in draw order, like rnorm()", {
  args <- list(11, mean = c(0, 1, -1), sd = c(1, 2), lower = c(-Inf, 0, 0.5, -3),
               upper = c(Inf, Inf, 1, 5, 2.5))
  got <- with_seed_state(8, function() do.call(rtnorm_kernel, args))
  want <- with_seed_state(8, function() do.call(ref_rtnorm, args))
  expect_identical(got, want)
  # Only the bounds vary: the probit update with mean 0.
  y <- rep(c(TRUE, FALSE, TRUE), 5)
  args <- list(15, 0.3, 1, ifelse(y, 0, -Inf), ifelse(y, Inf, 0))
  expect_identical(with_seed_state(8, function() do.call(rtnorm_kernel, args)),
                   with_seed_state(8, function() do.call(ref_rtnorm, args)))
  # Parameters longer than n: the first n entries; integers are doubles.
  expect_identical(with_seed_state(8, function() rtnorm_kernel(2, 1:5, 1, 0L, 10L)),
                   with_seed_state(8, function() ref_rtnorm(2, 1:5, 1, 0, 10)))
})

test_that("n is read as rnorm() reads it", {
  cases <- list(list(5, 5L), list(2.9, 2L), list(c(7, 7, 7), 3L), list(0, 0L),
                list(numeric(0), 0L), list(TRUE, 1L), list(matrix(0, 2, 2), 4L))
  for (case in cases) {
    x <- rtnorm_kernel(case[[1]], 0, 1, 0, Inf)
    expect_identical(length(x), case[[2]], label = deparse(case[[1]]))
    expect_true(is.double(x) && is.null(attributes(x)))
    expect_identical(length(rnorm(case[[1]])), case[[2]])
  }
  # No draws: no parameter needs a value.
  st <- with_seed_state(3, function() rtnorm_kernel(0, numeric(0), numeric(0)))
  expect_identical(st$value, numeric(0))
  expect_identical(st$seed, seed_after(3, NULL))
})

test_that("bad arguments and intervals fail with the draw named", {
  interval <- function(i, ...) paste0("draw ", i, ": cannot draw from the normal with ", ...)
  cases <- list(
    list(list(-1), "std::invalid_argument",
         "`n` must be a number of draws (one non-negative value, or a vector whose length is the number), not -1", 0),
    list(list(NA), "std::invalid_argument",
         "`n` must be a number of draws (one non-negative value, or a vector whose length is the number), not NA", 0),
    list(list(Inf), "std::invalid_argument",
         "`n` must be a number of draws (one non-negative value, or a vector whose length is the number), not Inf", 0),
    list(list("3"), "Rcpp::not_compatible", "not compatible with requested type", 0),
    list(list(2, mean = "a"), "Rcpp::not_compatible", "not compatible with requested type", 0),
    list(list(2, sd = numeric(0)), "std::invalid_argument",
         "`sd` has no values to recycle over the draws", 0),
    list(list(3, 0, 1, c(0, 2), c(1, 1)), "std::domain_error",
         interval(2, "mean 0 and sd 1 truncated to [2, 1]: lower is above upper"), 1),
    list(list(3, 0, c(1, 1, -1), 0), "std::domain_error",
         interval(3, "mean 0 and sd -1 truncated to [0, Inf]: sd is negative"), 2),
    list(list(5, 0, Inf), "std::domain_error",
         interval(1, "mean 0 and sd Inf truncated to [-Inf, Inf]: sd is infinite"), 0),
    list(list(2, c(0, NA)), "std::domain_error",
         interval(2, "mean NA and sd 1 truncated to [-Inf, Inf]: a bound, the mean or sd is NaN"), 1),
    list(list(2, 0, 1, NaN, 1), "std::domain_error",
         interval(1, "mean 0 and sd 1 truncated to [NaN, 1]: a bound, the mean or sd is NaN"), 0),
    list(list(2, 0, 1, Inf, Inf), "std::domain_error",
         interval(1, "mean 0 and sd 1 truncated to [Inf, Inf]: both bounds lie infinitely far above the mean"), 0)
  )
  for (case in cases) {
    set.seed(5)
    f <- catch_failure(do.call(rtnorm_kernel, case[[1]]))
    expect_identical(class(f$cond), c(case[[2]], "C++Error", "error", "condition"), label = case[[3]])
    expect_identical(conditionMessage(f$cond), case[[3]])
    expect_identical(f$output, "")
    # The draws before the failing one stay drawn.
    before <- case[[4]]
    want <- seed_after(5, if (before) do.call(ref_rtnorm, replace(case[[1]], 1, before)))
    expect_identical(.Random.seed, want, label = paste(case[[3]], "random state"))
  }
})

test_that("draws follow the truncated law", {
  set.seed(12)
  n <- 1e4
  for (iv in list(c(1, 2), c(-Inf, -3), c(-0.2, 0.1))) {
    x <- rtnorm_kernel(n, 0, 1, iv[1], iv[2])
    expect_true(all(x >= iv[1] & x <= iv[2]))
    m <- (dnorm(iv[1]) - dnorm(iv[2])) / (pnorm(iv[2]) - pnorm(iv[1]))
    expect_lt(abs(mean(x) - m), 5 * sd(x) / sqrt(n), label = toString(iv))
  }
})
