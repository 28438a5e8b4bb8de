#' Censored (Tobit) regression by a compiled Gibbs sampler
#'
#' Draws from the posterior of the censored regression
#' \eqn{y_i^* \sim N(x_i'\beta + o_i, \sigma^2)}: the response is continuous
#' and censored, not binary. It is observed as \eqn{y_i = y_i^*} when
#' `below` \eqn{< y_i^* <} `above`, and as the censoring point otherwise
#' (`below = 0`, `above = Inf`, the default, is the classic Tobit model of a
#' response that cannot be negative). The priors are independent:
#' \eqn{\beta} as in [probit_chain()] (section Prior) and
#' \eqn{\sigma^2 \sim} Inverse-Gamma(`shape`, `rate`). The whole sampler runs in
#' compiled code, in calls of about 20 ms.
#'
#' @section Sampler:
#' A response at or below `below` is censored from below, one at or above
#' `above` from above (as in `MCMCpack::MCMCtobit()`); responses strictly
#' beyond a limit are censored there too, and a message says how many, since
#' that usually means the limits are not the data's. Write
#' \eqn{P(\sigma^2) = B + X'X/\sigma^2 = R'R} and
#' \eqn{M = P^{-1}(X'(z - o)/\sigma^2 + B b_0)}. The full conditionals are: the
#' latent \eqn{z_i = y_i^*} of a censored row, \eqn{N(x_i'\beta + o_i, \sigma^2)}
#' truncated to \eqn{(-\infty, \mathrm{below}]} or \eqn{[\mathrm{above}, \infty)}
#' (the other rows keep \eqn{z_i = y_i}); \eqn{\beta \mid z, \sigma^2 \sim N(M, P^{-1})};
#' and \eqn{1/\sigma^2 \mid z, \beta \sim} Gamma(`shape` + N/2, rate `rate` +
#' \eqn{\sum_i (z_i - o_i - x_i'\beta)^2 / 2}). Each iteration, from the current
#' \eqn{(\beta, \sigma^2)}:
#' \enumerate{
#'   \item draws the scales of the Student-t coefficients, if any (see
#'     [probit_chain()]);
#'   \item draws the latent value of every censored row, in row order, with
#'     [rtnorm()]'s sampler (the method `draw` names);
#'   \item when every censored row lies on one side, at c (`below` or
#'     `above`), there is no offset, and the model matrix has an intercept
#'     column (or c = 0): moves the censored latent values, the coefficients
#'     and \eqn{\sigma} together by \eqn{z \to c + (z - c)/g},
#'     \eqn{x'\beta \to c + (x'\beta - c)/g} (the intercept about c, the
#'     other coefficients scaled) and \eqn{\sigma \to \sigma/g}. This keeps the
#'     censored rows on their side and their standardised residuals as they
#'     are, so it moves the intercept and the variance along the direction in
#'     which heavy censoring ties them to the latent values. Along that orbit
#'     g has the density \eqn{g^{m-1} \exp(-A g^2/2 + C g)} times the
#'     coefficients' prior at the moved \eqn{\beta}, with
#'     \eqn{m = N_{obs} - p + 2\,shape}, \eqn{A = (\sum (y_i - c)^2 + 2\,rate)/\sigma^2} and
#'     \eqn{C = \sum (y_i - c)(x_i'\beta - c)/\sigma^2} over the observed rows
#'     (the generalised Gibbs move of Liu and Sabatti, 2000, on the scale
#'     group): g is drawn from the first factor as in [probit_chain()]'s scale
#'     move and kept by an independence Metropolis step on the prior's ratio
#'     (always kept under a flat prior). At 75\% censoring this raises the
#'     smallest effective sample size per iteration about fivefold;
#'   \item moves \eqn{\beta} by the overrelaxed update of [probit_chain()],
#'     \eqn{\beta \leftarrow M + \alpha(\beta - M) + \sqrt{1-\alpha^2}\, R^{-1}\epsilon},
#'     \eqn{\alpha = -0.8};
#'   \item draws \eqn{\tau = 1/\sigma^2} from its gamma conditional when step 3
#'     ran and fewer than 1000 rows are censored (step 3 has moved
#'     \eqn{\sigma^2} along its slow direction already, and a plain draw costs
#'     about a hundred latent draws less than the overrelaxed one); otherwise
#'     moves it by the same overrelaxation on the normal scale: with \eqn{F} its gamma conditional distribution function,
#'     \eqn{\eta = \Phi^{-1}(F(\tau))}, \eqn{\eta \leftarrow \alpha\eta + \sqrt{1-\alpha^2}\,\epsilon},
#'     \eqn{\tau \leftarrow F^{-1}(\Phi(\eta))} (each way through the log
#'     probability of the nearer tail, so that neither tail loses precision).
#'     A \eqn{\tau} whose score \eqn{|\eta|} exceeds 10 (a start far from the data,
#'     such as \eqn{\sigma^2 = 10^{-4}}; the conditional gives such values
#'     probability below \eqn{10^{-23}}) takes a fresh gamma draw instead:
#'     carried to the opposite far tail it would take the latent values with
#'     it, where they and \eqn{\sigma^2} hold each other for thousands of
#'     iterations.
#' }
#' Steps 1 and 2 are exact Gibbs draws, step 3 keeps the joint posterior of
#' the latent values and the parameters, and steps 4 and 5 are Gibbs draws
#' or reversible with respect to the full conditional they update (step 5 because
#' \eqn{\Phi^{-1} \circ F} carries that conditional to \eqn{N(0, 1)}, which
#' Adler's update keeps), so the posterior is the chain's target. Only the
#' censored rows are redrawn and \eqn{X'X} is formed once per call.
#'
#' @inheritSection probit_chain Latent draws
#' @inheritSection probit_chain Prior
#' @inheritSection probit_chain Formula interface
#' @inheritSection probit_chain Fit and continuation
#' @inheritSection probit_chain Reproducibility
#' @inheritParams probit_chain
#' @param formula two-sided formula, `y ~ terms`: the response is a numeric
#'   vector (censored at `below` and `above`); `offset()` terms are honoured.
#' @param prior named list: the coefficients' prior as in [probit_chain()]
#'   (`family`, `mean`, `precision` (default 0.01, prior sd 10, on the scale
#'   of the response: set it for the units of your data), `scale`, `df`),
#'   and `shape` and `rate` of the inverse-gamma prior of \eqn{\sigma^2}
#'   (default 0.001 each; `MCMCtobit()`'s `c0 = 2 shape`, `d0 = 2 rate`).
#' @param x0 `NULL` (least squares on the data as observed, and its residual
#'   variance), a vector of the p coefficients and \eqn{\sigma^2}, with
#'   `chains = k` a k x (p + 1) matrix of starts, or a fit to continue.
#' @param below,above numbers with `below < above`: the censoring points
#'   (`-Inf` or `Inf` for none), default 0 and `Inf` (censored at zero from
#'   below).
#' @return A `quorb_fit` of class `c("quorb_tobit", "quorb_fit")` (see
#'   [probit_chain()]); its `draws` are, for one chain, an n x (p + 1)
#'   matrix, the coefficients (named after the columns of the model matrix)
#'   and `sigma2`, and for several an n x chains x (p + 1) array (iterations
#'   x chains x variables); `extra` holds `below` and `above`.
#' @references
#' Adler, S. L. (1981). Over-relaxation method for the Monte Carlo
#' evaluation of the partition function for multiquadratic actions. Physical
#' Review D 23, 2901-2904.
#'
#' Chib, S. (1992). Bayes inference in the Tobit censored regression model.
#' Journal of Econometrics 51, 79-99.
#'
#' Liu, J. S. and Sabatti, C. (2000). Generalised Gibbs sampler and
#' multigrid Monte Carlo for Bayesian computation. Biometrika 87, 353-369.
#' @seealso [probit_chain()], [oprobit_chain()].
#' @examples
#' set.seed(2)
#' x <- rnorm(300)
#' y <- pmax(0, 0.5 + x + rnorm(300))
#' fit <- tobit_chain(y ~ x, data.frame(x, y), n = 2000, burn = 200)
#' colMeans(fit$draws)     # (Intercept), x, sigma2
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
