#' Censored (Tobit) regression by a compiled Gibbs sampler
#'
#' Draws from the posterior of the censored regression
#' \eqn{y_i^* \sim N(x_i'\beta, \sigma^2)}, observed as \eqn{y_i = y_i^*} when
#' `below` \eqn{< y_i^* <} `above` and as the censoring point otherwise, under
#' the independent priors \eqn{\beta \sim N(b_0, B_0^{-1})} and
#' \eqn{\sigma^2 \sim} Inverse-Gamma(`shape`, `rate`). The whole sampler runs
#' in compiled code, in calls of about 20 ms.
#'
#' @section Sampler:
#' A response at or below `below` is censored from below, one at or above
#' `above` from above (as in `MCMCpack::MCMCtobit()`). With
#' \eqn{P(\sigma^2) = B_0 + X'X/\sigma^2 = R'R} and
#' \eqn{M = P^{-1}(X'z/\sigma^2 + B_0 b_0)}, the full conditionals are: the
#' latent \eqn{z_i = y_i^*} of a censored row, \eqn{N(x_i'\beta, \sigma^2)}
#' truncated to \eqn{(-\infty, \mathrm{below}]} or \eqn{[\mathrm{above}, \infty)}
#' (the other rows keep \eqn{z_i = y_i}); \eqn{\beta \mid z, \sigma^2 \sim N(M, P^{-1})};
#' and \eqn{1/\sigma^2 \mid z, \beta \sim} Gamma(`shape` + n/2, rate `rate` +
#' \eqn{\sum_i (z_i - x_i'\beta)^2 / 2}). Each iteration, from the current
#' \eqn{(\beta, \sigma^2)}:
#' \enumerate{
#'   \item draws the latent value of every censored row, in row order, with
#'     [rtnorm()]'s sampler;
#'   \item moves \eqn{\beta} by the overrelaxed update of [probit_chain()],
#'     \eqn{\beta \leftarrow M + \alpha(\beta - M) + \sqrt{1-\alpha^2}\, R^{-1}\epsilon},
#'     \eqn{\alpha = -0.8};
#'   \item moves \eqn{\tau = 1/\sigma^2} by the same overrelaxation on the normal
#'     scale: with \eqn{F} its gamma conditional distribution function,
#'     \eqn{\eta = \Phi^{-1}(F(\tau))}, \eqn{\eta \leftarrow \alpha\eta + \sqrt{1-\alpha^2}\,\epsilon},
#'     \eqn{\tau \leftarrow F^{-1}(\Phi(\eta))} (each way through the log
#'     probability of the nearer tail, so that neither tail loses precision).
#' }
#' Step 1 is an exact Gibbs draw. Steps 2 and 3 are reversible with respect
#' to the full conditional they update (step 3 because \eqn{\Phi^{-1} \circ F}
#' carries that conditional to \eqn{N(0, 1)}, which Adler's update keeps), so
#' the posterior is the chain's target. The negative \eqn{\alpha} cancels much
#' of the lag-one correlation that data augmentation leaves in the
#' coefficients and the variance; only the censored rows are redrawn and
#' \eqn{X'X} is formed once per call.
#'
#' @inheritSection probit_chain Reproducibility
#' @inheritParams probit_chain
#' @param prior list: `mean` and `precision` of the coefficients as in
#'   [probit_chain()] (default 0 and 0.01, prior sd 10, on the scale of the
#'   response: set them for the units of your data), and `shape` and `rate`
#'   of the inverse-gamma prior of \eqn{\sigma^2} (default 0.001 each).
#' @param x0 `NULL` (least squares on the data as observed, and its residual
#'   variance), a vector of the p coefficients and \eqn{\sigma^2}, or with
#'   `chains = k` a k x (p + 1) matrix of starts.
#' @param below,above numbers with `below < above`: the censoring points
#'   (`-Inf` or `Inf` for none), default 0 and `Inf` (censored at zero from
#'   below).
#' @return One chain: an n x (p + 1) matrix, the coefficients (named after the
#'   columns of the model matrix) and `sigma2`. Several: an
#'   n x chains x (p + 1) array (iterations x chains x variables).
#' @references
#' Adler, S. L. (1981). Over-relaxation method for the Monte Carlo
#' evaluation of the partition function for multiquadratic actions. Physical
#' Review D 23, 2901-2904.
#'
#' Chib, S. (1992). Bayes inference in the Tobit censored regression model.
#' Journal of Econometrics 51, 79-99.
#' @seealso [probit_chain()], [oprobit_chain()].
#' @examples
#' set.seed(2)
#' x <- rnorm(300)
#' y <- pmax(0, 0.5 + x + rnorm(300))
#' draws <- tobit_chain(y ~ x, data.frame(x, y), n = 2000, burn = 200)
#' colMeans(draws)     # (Intercept), x, sigma2
#' @export
tobit_chain <- function(formula, data, n, prior = list(), thin = 1, burn = 0, chains = 1,
                        x0 = NULL, progress = interactive(), below = 0, above = Inf,
                        draw = c("fast", "kernel"), subset, weights, na.action, offset,
                        contrasts = NULL) {
  fail <- failer(sys.call())
  mc <- match.call()
  draw <- model_draw(draw, fail)
  model_counts(n, thin, burn, chains, progress, fail)
  for (b in list(list(below, "below"), list(above, "above")))
    if (!is.numeric(b[[1]]) || length(b[[1]]) != 1 || is.na(b[[1]]))
      fail("`", b[[2]], "` must be one number (or -Inf / Inf)")
  if (!(below < above)) fail("`below` must be less than `above`")
  d <- model_design(mc, parent.frame(), formula, contrasts, fail)
  y <- d$y
  if (!is.numeric(y) || !is.null(dim(y))) fail("the response must be a numeric vector")
  y <- as.double(y)
  if (!all(is.finite(y))) fail("the response must be finite")
  beyond <- c(sum(y < below), sum(y > above))
  if (any(beyond > 0))
    message(paste(c(
      if (beyond[1]) sprintf("%d response%s below `below` = %s %s censored there (taken as at most %s)",
                             beyond[1], if (beyond[1] > 1) "s" else "", format(below),
                             if (beyond[1] > 1) "are" else "is", format(below)),
      if (beyond[2]) sprintf("%d response%s above `above` = %s %s censored there (taken as at least %s)",
                             beyond[2], if (beyond[2] > 1) "s" else "", format(above),
                             if (beyond[2] > 1) "are" else "is", format(above))),
      collapse = "; "), "; set `below` and `above` to the censoring points of the data")
  p <- ncol(d$X)
  pr <- model_prior(prior, d$names, fail, list(shape = 0.001, rate = 0.001))
  rows <- weighted_rows(d$weights, nrow(d$X))
  X <- d$X[rows, , drop = FALSE]
  check_posterior_precision(X, pr, fail)
  names <- c(d$names, "sigma2")
  cont <- if (inherits(x0, "quorb_fit")) model_continue(x0, "tobit", names, chains, fail)
  if (is.null(cont)) {
    if (is.null(x0)) x0 <- tobit_start(X, y[rows] - d$offset[rows], fail)
    starts <- model_starts(x0, NULL, chains, names, fail)
    if (any(starts[, p + 1] <= 0)) fail("`x0`: the start of sigma2 must be positive")
  } else {
    starts <- cont$starts
  }
  nat <- attr(pr, "native")
  args <- list(X = unname(X), y = y[rows], offset = model_offset(d$offset, rows),
               below = as.double(below), above = as.double(above), mean = nat$mean,
               precision = nat$B0, df = nat$mix_df, scale = nat$mix_scale, shape = pr$shape,
               rate = pr$rate, fast = draw == "fast")
  censored <- sum(y[rows] <= below | y[rows] >= above)
  out <- model_run(tobit_chunk, args, starts, n, thin, burn, progress,
                   model_per_call(censored * (60 + 2 * p) + nrow(X) * (4 * p + 4) + 40 * p * p),
                   cont)
  model_fit("tobit", out, mc, formula, d, y, pr, n, thin, burn, chains, draw,
            list(below = as.double(below), above = as.double(above)))
}

# Least squares on the data as observed (a small ridge keeps it defined),
# and its residual variance: a start that fails only when the response is
# too large for its variance to be a double.
tobit_start <- function(X, y, fail) {
  b <- solve(crossprod(X) + diag(1e-8, ncol(X)), crossprod(X, y))
  r <- y - X %*% b
  s2 <- sum(r^2) / max(1, length(y) - ncol(X))
  start <- c(b, if (s2 > 0) s2 else 1)
  if (!all(is.finite(start)))
    fail("the response reaches ", format(max(abs(y)), digits = 3), ", too large for its ",
         "variance to be a double: rescale it (and `below` and `above` with it)")
  start
}

tobit_chunk <- function(X, y, offset, below, above, mean, precision, df, scale, shape, rate,
                        fast) {
  force(X); force(y); force(offset); force(below); force(above); force(mean)
  force(precision); force(df); force(scale); force(shape); force(rate); force(fast)
  function(x, n, thin, burn)
    .Call(QUORB_tobit_chain, X, y, offset, below, above, mean, precision, df, scale, shape,
          rate, x, n, thin, burn, fast)
}
