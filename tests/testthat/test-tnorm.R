# The sampler, seen through one-coordinate sweeps: with p = 1 the conditional
# mean is `mean` itself, so each call is exactly one draw of the sampler.
draw1 <- function(mean, sd, lower, upper) {
  rcpptno(matrix(1), 0, mean, 1, sd, lower, upper)
}

t_half <- ref_threshold(0.5)

sampler_cases <- list(
  list("whole line", 1, 2, -Inf, Inf),
  list("lower bound at the mean", 0.3, 1.5, 0.3, Inf),
  list("upper bound only, above the mean", 0, 1, -Inf, 0.5),
  list("narrow interval around the mean", 2, 1, 1.9, 2.1),
  list("one-sided above", 0, 1, 0.3, Inf),
  list("one-sided far above", -1, 2, 9, Inf),
  list("mirrored below", 1, 1, -Inf, -0.5),
  list("two-sided, exponential proposals", 0, 1, 2, 4),
  list("two-sided, uniform proposals", 0, 1, 2, 2.3),
  list("upper exactly at the threshold", 0, 1, 0.5, t_half),
  list("just above the threshold", 0, 1, 0.5, t_half * (1 + 1e-15)),
  list("wholly below the mean", 0, 1, -3, -2),
  list("far below the mean", 5, 1, -5, 0),
  list("point interval away from the mean", 0, 1, 2, 2),
  list("NaN lower bound, upper above the mean", 0, 1, NaN, 1),
  list("upper - mean overflows", -1e308, 1e300, 0, 1e308),
  list("scaled bounds", 10, 0.01, 10.02, 10.05),
  list("sd 0, mean inside: the mean after one normal", 1, 0, 0, 2),
  list("sd 0, mean at the lower bound: the mean", 0, 0, 0, 2),
  list("just under width 1e-4 around the mean", 0, 1, -5e-5, 5e-5 - 1e-19),
  list("width 1e-300 around the mean", 3, 1, 3 - 5e-301, 3 + 5e-301),
  list("subnormal width around the mean", 0, 1, -1e-320, 1e-320),
  list("narrow, from the mean upwards", 1, 2, 1, 1 + 1e-5),
  list("width that underflows to 0 with lower < upper", 1, 1e308, 1 - 2^-52, 1 + 2^-52),
  list("just past (b - a) max(|b|, 1) = 1e4 below, |b| < 1", 0, 1, -10001 - 1e-9, -1),
  list("just past (b - a) max(|b|, 1) = 1e4 below, |b| > 1", 0, 1, -2504 - 1e-9, -4),
  list("[-1e8, -4]", 0, 1, -1e8, -4),
  list("lower bound whose square overflows", 2, 3, -1e200, -1),
  list("wide below, scaled", 100, 0.5, -1e6, 99)
)

test_that("each case of the sampler draws what the reference draws, in the same order", {
  for (case in sampler_cases) {
    args <- case[-1]
    for (seed in c(1, 42, 2024)) {
      got <- with_seed_state(seed, function() replicate(25, do.call(draw1, args)))
      want <- with_seed_state(seed, function() replicate(25, do.call(ref_rrtn1, args)))
      expect_identical(got$value, want$value, label = case[[1]])
      expect_identical(got$seed, want$seed, label = paste(case[[1]], "random state"))
    }
  }
})

test_that("draws stay in their interval and follow the interval's law", {
  set.seed(7)
  n <- 1e4
  x <- vapply(seq_len(n), function(i) draw1(0, 1, 1, 2), 0)
  expect_true(all(x >= 1 & x <= 2))
  # Mean of the standard normal truncated to [1, 2].
  m <- (dnorm(1) - dnorm(2)) / (pnorm(2) - pnorm(1))
  expect_lt(abs(mean(x) - m), 5 * sd(x) / sqrt(n))
  far <- vapply(1:50, function(i) draw1(0, 1, 40, Inf), 0)
  expect_true(all(is.finite(far) & far >= 40))
  below <- vapply(1:50, function(i) draw1(0, 1, -Inf, -40), 0)
  expect_true(all(is.finite(below) & below <= -40))
})

test_that("the sampler's special draws", {
  # A point interval away from the mean is that point: runif(1, a, a) is a
  # without a draw, so only the acceptance uniform is taken.
  st <- with_seed_state(3, function() draw1(0, 1, 2, 2))
  expect_identical(c(st$value), 2)
  expect_identical(st$seed, seed_after(3, runif(1)))
  # A NaN lower bound with upper above the mean: the mean, nothing drawn.
  st <- with_seed_state(3, function() draw1(1.5, 1, NaN, 3))
  expect_identical(c(st$value), 1.5)
  expect_identical(st$seed, seed_after(3, NULL))
  # A zero-width interval at the mean: that point, nothing drawn.
  st <- with_seed_state(3, function() draw1(0.25, 1, 0.25, 0.25))
  expect_identical(c(st$value), 0.25)
  expect_identical(st$seed, seed_after(3, NULL))
  # With all bounds infinite, a sweep takes exactly one normal per coordinate.
  st <- with_seed_state(4, function() {
    rcpptno(diag(3), c(1, 2, 3), c(0, 0, 0), c(1, 1, 1), c(1, 1, 1), rep(-Inf, 3), rep(Inf, 3))
  })
  expect_identical(st$seed, seed_after(4, rnorm(3)))
})

test_that("bounds whose square overflows draw at the bound instead of looping", {
  set.seed(5)
  x <- draw1(0, 1, 1e200, Inf)
  expect_identical(c(x), 1e200)
  x <- draw1(0, 1, -Inf, -1e200)
  expect_identical(c(x), -1e200)
  x <- draw1(0, 1, 1e200, 2e200)
  expect_true(x >= 1e200 && x <= 2e200)
})

test_that("intervals the sampler cannot draw from fail with the coordinate named", {
  cases <- list(
    list("lower above upper", 0, 1, 2, 1),
    list("negative sd", 0, -1, 0, 1),
    list("NaN upper with lower above the mean", 0, 1, 1, NaN),
    list("both bounds +Inf", 0, 1, Inf, Inf),
    list("both bounds -Inf", 0, 1, -Inf, -Inf),
    list("negative sd with the bounds swapped", 0, -1, 1, -1),
    list("infinite sd", 0, Inf, 0, 1)
  )
  for (case in cases) {
    state <- c(0.5, 0.5)
    lower <- c(-Inf, case[[4]])
    upper <- c(Inf, case[[5]])
    set.seed(11)
    f <- catch_failure(rcpptno(diag(2), state, c(0, case[[2]]), c(1, 1), c(1, case[[3]]), lower, upper))
    expect_identical(class(f$cond), c("std::domain_error", "C++Error", "error", "condition"),
                     label = case[[1]])
    expect_match(conditionMessage(f$cond), "^coordinate 2: ", label = case[[1]])
    expect_identical(f$output, "", label = case[[1]])
    # The first coordinate's draw is kept in the random-number state.
    expect_identical(.Random.seed, seed_after(11, rnorm(1)), label = case[[1]])
  }
})

test_that("a sweep matches the reference sweep, with the seed it leaves", {
  set.seed(99)
  for (p in c(1, 2, 5, 12)) {
    Q <- spd(p)
    mu <- rnorm(p)
    lower <- ifelse(runif(p) < 0.5, -Inf, mu - runif(p))
    upper <- ifelse(runif(p) < 0.5, Inf, mu + runif(p))
    x0 <- pmin(pmax(mu, lower), upper)
    args <- list(Q, x0, mu, 1 / diag(Q), 1 / sqrt(diag(Q)), lower, upper)
    got <- with_seed_state(p, function() {
      x <- x0
      for (k in 1:30) x <- do.call(rcpptno, replace(args, 2, list(c(x))))
      x
    })
    want <- with_seed_state(p, function() {
      x <- x0
      for (k in 1:30) x <- do.call(ref_sweep, replace(args, 2, list(x)))
      x
    })
    expect_identical(dim(got$value), c(1L, as.integer(p)))
    expect_equal(c(got$value), want$value, tolerance = 1e-12)
    expect_identical(got$seed, want$seed)
  }
})

test_that("the sweep uses new values at once and ignores the diagonal and extra entries", {
  # Coordinate 2 is coupled to coordinate 1 only: its mean moves with the new x[1].
  Q <- matrix(c(1, 0.9, 0, 1), 2)
  args <- list(Q, c(5, 0), c(0, 0), c(1, 1), c(1, 1), c(-Inf, -Inf), c(Inf, Inf))
  set.seed(8)
  z <- rnorm(2)
  set.seed(8)
  x <- do.call(rcpptno, args)
  expect_equal(c(x), c(z[1], z[2] - 0.9 * z[1]))
  # The diagonal of the precision takes no part.
  Q2 <- Q
  diag(Q2) <- c(17, -3)
  set.seed(8)
  expect_identical(do.call(rcpptno, replace(args, 1, list(Q2))), x)
  # Extra rows of precision and extra entries of the vectors are never read.
  set.seed(8)
  longer <- list(rbind(Q, c(NaN, NaN)), c(5, 0), c(0, 0), c(1, 1, NaN), c(1, 1, -1),
                 c(-Inf, -Inf, 3), c(Inf, Inf, 2))
  expect_identical(do.call(rcpptno, longer), x)
})

test_that("an empty point sweeps nothing and returns a 1 x 0 matrix", {
  st <- with_seed_state(6, function() rcpptno(matrix(0, 0, 0), numeric(0), 1:5, 1, 1, 1, 1))
  expect_identical(st$value, matrix(numeric(0), 1, 0))
  expect_identical(st$seed, seed_after(6, NULL))
})

test_that("each method change keeps the stream on its old side of the threshold", {
  # Normal rejection and uniform proposals here take thousands of attempts a
  # draw, so only a few draws each.
  cases <- list(
    list("width exactly 1e-4 around the mean: normal rejection", 0, 1, -5e-5, 5e-5),
    list("width 1e-4 from the mean up: normal rejection", 2, 1, 2, 2 + 1e-4),
    list("(b - a) max(|b|, 1) = 1e4 below, |b| < 1: uniform proposals", 0, 1, -10001, -1),
    list("(b - a) max(|b|, 1) = 1e4 below, |b| > 1: uniform proposals", 0, 1, -2504, -4)
  )
  for (case in cases) {
    args <- case[-1]
    got <- with_seed_state(17, function() replicate(3, do.call(draw1, args)))
    want <- with_seed_state(17, function() replicate(3, do.call(ref_rrtn1, args)))
    expect_identical(got$value, want$value, label = case[[1]])
    expect_identical(got$seed, want$seed, label = paste(case[[1]], "random state"))
  }
})

test_that("the mended methods draw in a few attempts, inside the interval", {
  # Before, these drew by rejection at an acceptance rate near 0: they hung.
  cases <- list(
    list(0, 1, -1e-9, 1e-9, 1), list(0, 1, -1e-300, 1e-300, 1),
    list(0, 1, -1e8, -4, 1), list(0, 1, -1e10, -1e-3, 1), list(7, 1, -Inf, 7 - 1e-10, 1)
  )
  for (case in cases) {
    x <- vapply(1:200, function(i) c(do.call(draw1, case[1:4])), 0)
    expect_true(all(x >= case[[3]] & x <= case[[4]]), label = toString(case))
  }
  # A point interval whose square overflows, far below the mean: that point,
  # after the one acceptance uniform.
  st <- with_seed_state(3, function() draw1(0, 1, -1e200, -1e200))
  expect_identical(c(st$value), -1e200)
  expect_identical(st$seed, seed_after(3, runif(1)))
  # The narrow interval's law: uniform at width 1e-6, to within 5 / sqrt(n).
  set.seed(9)
  n <- 1e4
  u <- (vapply(seq_len(n), function(i) c(draw1(0, 1, -5e-7, 5e-7)), 0) + 5e-7) / 1e-6
  expect_lt(abs(mean(u) - 0.5), 5 * sqrt(1 / 12) / sqrt(n))
  # Far below: the mirror image of the exponential tail, mean near b - 1/|b|.
  w <- vapply(seq_len(n), function(i) c(draw1(0, 1, -1e8, -4)), 0)
  m <- -dnorm(4) / pnorm(-4)
  expect_lt(abs(mean(w) - m), 5 * sd(w) / sqrt(n))
})

test_that("a negative or infinite sd is an error naming the coordinate, whatever the bounds", {
  cases <- list(
    list(-1, 1, -1, "sd is negative"),
    list(-1, -Inf, Inf, "sd is negative"),
    list(-1, NaN, NaN, "sd is negative"),
    list(-Inf, 0, 1, "sd is negative"),
    list(Inf, 0, 1, "sd is infinite"),
    list(Inf, -Inf, Inf, "sd is infinite")
  )
  for (case in cases) {
    set.seed(2)
    f <- catch_failure(rcpptno(matrix(1), 0, 0, 1, case[[1]], case[[2]], case[[3]]))
    expect_identical(class(f$cond), c("std::domain_error", "C++Error", "error", "condition"))
    want <- sprintf("coordinate 1: cannot draw from the normal with mean 0 and sd %s truncated to [%s, %s]: %s",
                    format(case[[1]]), format(case[[2]]), format(case[[3]]), case[[4]])
    expect_identical(conditionMessage(f$cond), want)
    expect_identical(f$output, "")
    expect_identical(.Random.seed, seed_after(2, NULL))
  }
  # In a matrix of points the column is named too, and the columns before it
  # keep their draws.
  set.seed(2)
  f <- catch_failure(rcpptnm(matrix(1), matrix(0, 1, 2), matrix(0, 1, 2), 1, -2,
                             matrix(-Inf, 1, 2), matrix(Inf, 1, 2)))
  expect_identical(conditionMessage(f$cond), paste(
    "coordinate 1 of column 1: cannot draw from the normal with mean 0 and sd -2",
    "truncated to [-Inf, Inf]: sd is negative"))
})

test_that("sd = 0 is a point mass at the mean where the mean is in the interval", {
  set.seed(4)
  expect_identical(c(draw1(1, 0, 0, 2)), 1)
  expect_identical(.Random.seed, seed_after(4, rnorm(1)))
  f <- catch_failure(draw1(5, 0, 0, 2))
  expect_identical(conditionMessage(f$cond), paste(
    "coordinate 1: cannot draw from the normal with mean 5 and sd 0 truncated to [0, 2]:",
    "both bounds lie infinitely far below the mean"))
})
