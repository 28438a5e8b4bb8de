# The same bits on every platform: intervals whose arithmetic overflows, draws
# that round past a bound, a negative zero sd, and the sampler's messages.
# CI also runs this file on a build that fuses multiply-adds (tools/check-fma).

test_that("a point interval whose square overflows is drawn at once, on the point", {
  # The uniform proposal's weight there is exp((m^2 - z^2) / 2) with m = z and
  # m^2 infinite; one uniform is drawn for it, as for any other point.
  cases <- list(
    list(quote(rcpptno(matrix(1), 0, 0, 1, 1, 1e300, 1e300)), matrix(1e300)),
    list(quote(rcpptno(matrix(1), 0, 0, 1, 1, -1e300, -1e300)), matrix(-1e300)),
    list(quote(rtnorm_kernel(1, 0, 1e-10, -1e160, -1e160)), -1e160),
    list(quote(rtnorm_kernel(1, 0, 1e-10, 1e160, 1e160)), 1e160),
    list(quote(rtnorm_kernel(3, 5, 1e-150, 1e10, 1e10)), rep(1e10, 3))
  )
  for (cs in cases) {
    draws <- length(cs[[2]])
    got <- with_seed_state(12, function() eval(cs[[1]]))
    expect_identical(got$value, cs[[2]], label = deparse(cs[[1]]))
    expect_identical(got$seed, seed_after(12, runif(draws)), label = deparse(cs[[1]]))
  }
  # The fast method draws nothing for a point.
  got <- with_seed_state(12, function() {
    rtnorm(3, c(5, 0), c(1e-150, 1e-10), c(1e10, -1e160), c(1e10, -1e160))
  })
  expect_identical(got, list(value = c(1e10, -1e160, 1e10), seed = seed_after(12, NULL)))
})

test_that("a draw never rounds past its bounds", {
  expect_identical(rtnorm(1, 1, 0.3, 0.1, 0.1), 0.1)
  lo <- -480.64095596279509
  up <- -480.64095596279486
  set.seed(1)
  x <- rtnorm(20, -49.203891600339531, 183.30540838053713, lo, up)
  expect_true(all(x >= lo & x <= up))
})

# Zero-width and a few-ulps-wide boxes 2 to 40 sd from the mean, on either
# side: mean + sd * z rounds past such a bound about once in a hundred draws.
narrow_boxes <- function(k, seed = 5) {
  set.seed(seed)
  mean <- rnorm(k, 0, 100)
  sd <- exp(rnorm(k, 0, 2))
  lower <- mean + sample(c(-1, 1), k, TRUE) * sd * runif(k, 2, 40)
  width <- ifelse(runif(k) < 0.5, 0, abs(lower) * runif(k, 0, 8) * .Machine$double.eps)
  list(mean = mean, sd = sd, lower = lower, upper = lower + width)
}

test_that("rtnorm() keeps thousands of narrow far boxes, drawing what the reference draws", {
  b <- narrow_boxes(3000)
  args <- c(length(b$mean), b)
  got <- with_seed_state(9, function() do.call(rtnorm_kernel, args))
  want <- with_seed_state(9, function() do.call(ref_rtnorm, args))
  expect_true(all(got$value >= b$lower & got$value <= b$upper))
  expect_identical(got$value, want$value)
  expect_identical(got$seed, want$seed)
  fast <- with_seed_state(9, function() do.call(rtnorm, args))
  expect_true(all(fast$value >= b$lower & fast$value <= b$upper))
  expect_identical(fast, with_seed_state(9, function() do.call(ref_rtnorm_fast, args)))
  # The sweeps keep them too.
  for (i in 1:200) {
    x <- rcpptno(matrix(1), 0, b$mean[i], 1, b$sd[i], b$lower[i], b$upper[i])
    expect_true(x >= b$lower[i] && x <= b$upper[i], label = paste("sweep, box", i))
  }
})

test_that("the C interface keeps narrow far boxes too, one draw or many", {
  load_client()
  b <- narrow_boxes(2000, seed = 6)
  args <- c(length(b$mean), b)
  want <- with_seed_state(3, function() do.call(ref_rtnorm, args))
  got <- with_seed_state(3, function() do.call(client_rtnorm, args))
  expect_identical(got, want)
  # One box at a time through the single-draw calls of the header.
  set.seed(4)
  inside <- vapply(1:300, function(i) {
    x <- c(client_rtnorm1(2, b$mean[i], b$sd[i], b$lower[i], b$upper[i]),
           client_plain(2, b$mean[i], b$sd[i], b$lower[i], b$upper[i]),
           client_status(b$mean[i], b$sd[i], b$lower[i], b$upper[i])[[2]])
    all(x >= b$lower[i] & x <= b$upper[i])
  }, TRUE)
  expect_true(all(inside))
})

test_that("sd = -0 is sd = 0, in rtnorm(), the sweeps and the C interface", {
  cases <- list(
    list(quote(rtnorm(1, 0, -0, -1, 1)), quote(rtnorm(1, 0, 0, -1, 1)), 0),
    list(quote(rtnorm(2, 0.5, -0, 0.5, 0.5)), quote(rtnorm(2, 0.5, 0, 0.5, 0.5)), c(0.5, 0.5)),
    list(quote(rcpptno(matrix(1), 0, 0, 1, -0, -1, 1)), quote(rcpptno(matrix(1), 0, 0, 1, 0, -1, 1)),
         matrix(0, 1, 1)),
    list(quote(rcpptnm(matrix(1), matrix(0, 1, 2), matrix(0, 1, 2), 1, -0, matrix(-1, 1, 2),
                       matrix(1, 1, 2))),
         quote(rcpptnm(matrix(1), matrix(0, 1, 2), matrix(0, 1, 2), 1, 0, matrix(-1, 1, 2),
                       matrix(1, 1, 2))), matrix(0, 1, 2))
  )
  for (cs in cases) {
    label <- deparse(cs[[1]])
    out <- capture.output(got <- with_seed_state(2, function() eval(cs[[1]])))
    expect_identical(got$value, cs[[3]], label = label)
    expect_identical(got$seed, with_seed_state(2, function() eval(cs[[2]]))$seed, label = label)
    expect_identical(out, character(0), label = label)
  }
  load_client()
  expect_identical(client_status(0, -0, -1, 1), list(0L, 0))
})

test_that("lower above upper says so, and nothing about sd", {
  why <- "lower is above upper"
  interval <- "cannot draw from the normal with mean 0 and sd 1 truncated to [2, 1]: "
  cases <- list(
    list(quote(rtnorm(1, 0, 1, 2, 1)), paste0("draw 1: ", interval, why)),
    list(quote(rcpptno(matrix(1), 0, 0, 1, 1, 2, 1)), paste0("coordinate 1: ", interval, why)),
    list(quote(rcpptno(Matrix::Diagonal(1), 0, 0, 1, 1, 2, 1)), paste0("coordinate 1: ", interval, why))
  )
  for (cs in cases) {
    f <- catch_failure(eval(cs[[1]]))
    expect_identical(class(f$cond)[1], "std::domain_error", label = deparse(cs[[1]]))
    expect_identical(conditionMessage(f$cond), cs[[2]], label = deparse(cs[[1]]))
    expect_false(grepl("sd is not positive", f$output, fixed = TRUE))
  }
  load_client()
  expect_identical(client_status(0, 1, 2, 1), list(1L, paste0(interval, why)))
})

test_that("the load-time self-check passes here and refuses a build whose arithmetic is off", {
  ns <- asNamespace("QUORB")
  expect_null(.Call(ns$QUORB_self_check, character()))
  expect_silent(ns$refuse_build(NULL))
  # Each probe's verdict, as a build that failed it would give it.
  probes <- c(contraction = "fuses multiplies and adds", overflow = "overflowing squares",
              nan = "NaN and infinity do not behave")
  for (p in names(probes)) {
    msg <- .Call(ns$QUORB_self_check, p)
    expect_true(startsWith(msg, "QUORB was built in a way that would change its draws"), label = p)
    expect_true(grepl(probes[[p]], msg, fixed = TRUE), label = p)
    for (q in setdiff(names(probes), p))
      expect_false(grepl(probes[[q]], msg, fixed = TRUE), label = paste(p, "names", q))
    err <- tryCatch(ns$refuse_build(msg), error = function(e) e)
    expect_identical(conditionMessage(err), msg)
    expect_null(conditionCall(err))
  }
  # The probe's numbers: the product 1 - 2^-54 rounds to 1, so the unfused
  # sum is 0 (a fused one keeps -2^-54).
  a <- 1 + 2^-27; b <- 1 - 2^-27
  expect_identical(a * b - 1, 0)
  # Loading runs the check without touching the random-number state.
  got <- run_child(c("cat('seed:', exists('.Random.seed', globalenv()), '\\n')"))
  expect_true("seed: FALSE " %in% got, label = paste(got, collapse = "\n"))
})
