#' Ordinal probit regression by a compiled Gibbs sampler
#'
#' Draws from the posterior of the ordinal probit model with K >= 3 ordered
#' categories, \eqn{P(y_i \le k) = \Phi(\gamma_k - x_i'\beta - o_i)}, with the first
#' cut-point fixed, \eqn{\gamma_1 = 0} (the model matrix keeps its
#' intercept), the coefficients' prior of [probit_chain()] (section Prior),
#' and independent normal priors on the free cut-points
#' \eqn{0 < \gamma_2 < \dots < \gamma_{K-1}}, \eqn{\gamma_k \sim N(a_k, 1/A_k)}
#' restricted to that order (`prior$cut_mean` \eqn{a}, default 0, and
#' `prior$cut_precision` \eqn{A}, default 0: flat, as in
#' `MCMCpack::MCMCoprobit()`). The whole sampler runs in compiled code, in
#' calls of about 20 ms.
#'
#' @section Sampler:
#' The latent data are \eqn{z_i \sim N(x_i'\beta, 1)} with
#' \eqn{\gamma_{k-1} < z_i \le \gamma_k} when \eqn{y_i = k}
#' (\eqn{\gamma_0 = -\infty}, \eqn{\gamma_K = \infty}; Albert and Chib, 1993). The
#' full conditionals are \eqn{z_i \mid \beta, \gamma} normal truncated to its
#' category's interval, \eqn{\gamma_k \mid z} uniform between the largest
#' latent value of category k and the smallest of category k + 1, and
#' \eqn{\beta \mid z \sim N(M(z), P^{-1})}, \eqn{P = B_0 + X'X},
#' \eqn{M(z) = P^{-1}(X'z + B_0 b_0)}. With the latent data integrated out,
#' cut-point \eqn{\gamma_k} given \eqn{\beta} and its neighbours has the
#' log-concave density
#' \deqn{\sum_{y_i = k} \log\{\Phi(\gamma_k - \mu_i) - \Phi(\gamma_{k-1} - \mu_i)\} +
#'   \sum_{y_i = k+1} \log\{\Phi(\gamma_{k+1} - \mu_i) - \Phi(\gamma_k - \mu_i)\}}
#' on \eqn{(\gamma_{k-1}, \gamma_{k+1})}, \eqn{\mu_i = x_i'\beta}. Each iteration,
#' from the current \eqn{(\beta, \gamma)}:
#' \enumerate{
#'   \item with rows that share their design row (categorical covariates:
#'     at most a quarter as many distinct (category, row) groups as rows), or
#'     at most 32 groups: moves each free cut-point, k = 2, ..., K - 1, by one
#'     slice-sampling update (Neal, 2003: stepping out, then shrinkage) of
#'     that collapsed density (plus its prior), with width
#'     \eqn{3 / \sqrt{n_k + n_{k+1}}} (\eqn{n_k} rows in category k); a density
#'     costs one term per group;
#'   \item draws every \eqn{z_i} from its full conditional, in row order (the
#'     method `draw` names);
#'   \item otherwise (rows mostly distinct, as with continuous covariates),
#'     moves each free cut-point by a stretch move instead, the latent values
#'     of the two categories it separates carried along: category k's values
#'     in \eqn{(\gamma_{k-1}, \gamma_k]} are held as
#'     \eqn{u = (z - \gamma_{k-1})/(\gamma_k - \gamma_{k-1})} and category k + 1's
#'     as \eqn{v = (\gamma_{k+1} - z)/(\gamma_{k+1} - \gamma_k)} (or, for the last,
#'     \eqn{z - \gamma_k}); given u and v the new \eqn{\gamma_k} has the density,
#'     with \eqn{d = \gamma_k - \gamma_{k-1}} and \eqn{e = \gamma_{k+1} - \gamma_k},
#'     \deqn{d^{n_k} e^{n_{k+1}} \exp\{-\tfrac12 \textstyle\sum (\gamma_{k-1} + d u - \mu_i)^2
#'     - \tfrac12 \sum (\gamma_{k+1} - e v - \mu_i)^2\}}
#'     times its prior (the powers are the Jacobian of the change to u, v),
#'     a function of a few sums, drawn by one slice update of width
#'     \eqn{3/\sqrt{\sum u^2 + \sum v^2 + 1}}. It costs a few operations per row
#'     where the collapsed update costs a pnorm per row for each density
#'     evaluated;
#'   \item scales the latent data, the cut-points and the coefficients
#'     together, \eqn{(z, \gamma, \beta) \leftarrow g (z, \gamma, \beta)}, which keeps
#'     \eqn{\gamma_1 = 0} and every order, with \eqn{g} drawn from
#'     \eqn{g^{n + p + K - 3} \pi(g z, g \gamma, g \beta)} exactly as in
#'     [probit_chain()] (a cut-point prior adds its terms to a and c);
#'   \item draws each free cut-point from \eqn{\gamma_k \mid z}: uniform between
#'     the largest latent value of category k and the smallest of k + 1, or
#'     its normal prior truncated there;
#'   \item moves \eqn{\beta} by the overrelaxed update of [probit_chain()].
#' }
#' The collapsed update followed by step 2 is a joint move of the cut-points
#' and the latent data: the cut-point from its distribution with the latent
#' data integrated out, then the latent data given it. The stretch move is
#' a Gibbs draw in the coordinates \eqn{(\gamma_k, u, v)}. Under plain data
#' augmentation the cut-points are confined by the latent data around them
#' and barely move when n is large, which is why `MCMCpack::MCMCoprobit()`
#' moves them by a Metropolis step with a tuned scale instead; both updates
#' here need no tuning (a slice width changes how many densities are
#' evaluated, never the target), and steps 4-6 keep the joint posterior for
#' the reasons given in [probit_chain()], so the chain's target is exactly
#' the posterior. On `MASS::housing` the smallest bulk effective sample size
#' per iteration (the cut-point's) is about 16 times `MCMCoprobit()`'s (see
#' the package's benchmarks).
#'
#' @inheritSection probit_chain Latent draws
#' @inheritSection probit_chain Prior
#' @inheritSection probit_chain Formula interface
#' @inheritSection probit_chain Fit and continuation
#' @inheritSection probit_chain Reproducibility
#' @inheritParams probit_chain
#' @param formula two-sided formula, `y ~ terms`: the response is a factor
#'   (its levels in order are the categories; every level must be observed)
#'   or whole numbers (their sorted distinct values are the categories), with
#'   at least three categories.
#' @param prior named list: the coefficients' prior as in [probit_chain()]
#'   (`family`, `mean`, `precision`, `scale`, `df`), and the cut-points'
#'   `cut_mean` and `cut_precision` (one value, one per free cut-point, or
#'   named after the cut-points as `"<level k>|<level k+1>"`; default 0 and
#'   0, flat).
#' @param x0 `NULL` (\eqn{\beta = 0} and cut-points from the observed
#'   cumulative proportions), a vector of the p coefficients and the K - 2
#'   free cut-points, with `chains = k` a k x (p + K - 2) matrix of starts,
#'   or a fit to continue.
#' @return A `quorb_fit` of class `c("quorb_oprobit", "quorb_fit")` (see
#'   [probit_chain()]); its `draws` are, for one chain, an n x (p + K - 2)
#'   matrix, the coefficients (named after the columns of the model matrix)
#'   and the free cut-points, named `"<level k>|<level k+1>"` for
#'   \eqn{\gamma_k}, k = 2, ..., K - 1, and for several an n x chains x
#'   (p + K - 2) array (iterations x chains x variables); `extra` holds the
#'   category labels `levels` and `K`.
#' @references
#' Albert, J. H. and Chib, S. (1993). Bayesian analysis of binary and
#' polychotomous response data. JASA 88, 669-679.
#'
#' Adler, S. L. (1981). Over-relaxation method for the Monte Carlo
#' evaluation of the partition function for multiquadratic actions. Physical
#' Review D 23, 2901-2904.
#'
#' Liu, J. S. and Wu, Y. N. (1999). Parameter expansion for data augmentation.
#' JASA 94, 1264-1274.
#'
#' Liu, J. S. and Sabatti, C. (2000). Generalised Gibbs sampler and
#' multigrid Monte Carlo for Bayesian computation. Biometrika 87, 353-369.
#'
#' Neal, R. M. (2003). Slice sampling. Annals of Statistics 31, 705-767.
#' @seealso [probit_chain()], [tobit_chain()].
#' @examples
#' data(housing, package = "MASS")
#' set.seed(3)
#' fit <- oprobit_chain(Sat ~ Infl + Type + Cont, housing, n = 1000, burn = 100,
#'                      weights = Freq)
#' colnames(fit$draws)     # 7 coefficients and the cut-point "Medium|High"
#' colMeans(fit$draws)
#' @export
oprobit_chain <- function(formula, data, n, prior = list(), thin = 1, burn = 0, chains = 1,
                          x0 = NULL, progress = interactive(), draw = c("fast", "kernel"),
                          subset, weights, na.action, offset, contrasts = NULL) {
  fail <- failer(sys.call())
  mc <- match.call()
  draw <- model_draw(draw, fail)
  model_counts(n, thin, burn, chains, progress, fail)
  d <- model_design(mc, parent.frame(), formula, contrasts, fail)
  # The model frame drops unused levels, as glm()'s does; an unobserved
  # category of the response is refused instead, as it would leave its
  # cut-point to the prior.
  if (is.factor(d$y)) {
    given <- tryCatch(eval(formula[[2]], if (missing(data)) environment(formula) else data,
                           environment(formula)), error = function(e) NULL)
    if (is.factor(given) && !identical(levels(given), levels(d$y)))
      fail("every category must be observed, but level `", setdiff(levels(given), levels(d$y))[1],
           "` has no observations (drop it with droplevels())")
  }
  r <- ordinal_response(d$y, fail)
  p <- ncol(d$X)
  K <- length(r$levels)
  cuts <- paste0(r$levels[2:(K - 1)], "|", r$levels[3:K])
  cp <- cut_prior(prior, cuts, fail)
  pr <- model_prior(cp$rest, d$names, fail)
  rows <- weighted_rows(d$weights, nrow(d$X))
  X <- d$X[rows, , drop = FALSE]
  check_posterior_precision(X, pr, fail)
  names <- c(d$names, cuts)
  cont <- if (inherits(x0, "quorb_fit")) model_continue(x0, "oprobit", names, chains, fail)
  if (is.null(cont)) {
    start <- cumsum(tabulate(r$y[rows], K))[seq_len(K - 1)] / length(rows)
    start <- c(rep(0, p), (stats::qnorm(start) - stats::qnorm(start[1]))[-1])
    starts <- model_starts(x0, start, chains, names, fail)
    if (any(starts[, p + seq_len(K - 2)] <= 0) ||
        (K > 3 && any(apply(starts[, p + seq_len(K - 2), drop = FALSE], 1, diff) <= 0)))
      fail("`x0`: the free cut-points must be positive and increasing")
  } else {
    starts <- cont$starts
  }
  if (any(tabulate(r$y[rows], K) == 0))
    fail("every category must be observed in a row of positive weight, but level `",
         r$levels[tabulate(r$y[rows], K) == 0][1], "` has none")
  nat <- attr(pr, "native")
  args <- list(X = unname(X), y = r$y[rows], offset = model_offset(d$offset, rows), K = K,
               mean = nat$mean, precision = nat$B0, df = nat$mix_df, scale = nat$mix_scale,
               cut_mean = unname(cp$mean), cut_precision = unname(cp$precision),
               fast = draw == "fast")
  pr$cut_mean <- cp$mean
  pr$cut_precision <- cp$precision
  # The collapsed slice updates of the cut-points cost about 2 us per
  # distinct row, the stretch moves a few ns per row.
  distinct <- nrow(unique(cbind(r$y[rows], X, model_offset(d$offset, rows))))
  slices <- if (distinct <= 32 || 4 * distinct <= nrow(X)) 2000 * distinct else 20 * nrow(X)
  out <- model_run(oprobit_chunk, args, starts, n, thin, burn, progress,
                   model_per_call(nrow(X) * (60 + 4 * p) + 20 * p * p + slices), cont)
  model_fit("oprobit", out, mc, formula, d, r$y, pr, n, thin, burn, chains, draw,
            list(levels = r$levels, K = K))
}

# The cut-points' prior, `cut_mean` and `cut_precision` of `prior`: one
# number or one per free cut-point (named after them or in order); the
# precision 0 (the default) is flat. Returns list(mean, precision, rest =
# the prior without them).
cut_prior <- function(prior, cuts, fail) {
  if (!is.list(prior)) return(list(rest = prior))
  cm <- prior$cut_mean
  cpr <- prior$cut_precision
  prior$cut_mean <- NULL
  prior$cut_precision <- NULL
  if (!is.null(cm) && (!is.numeric(cm) || !all(is.finite(cm))))
    fail("`prior$cut_mean` must be finite numbers")
  if (!is.null(cpr) && (!is.numeric(cpr) || !all(is.finite(cpr)) || any(cpr < 0)))
    fail("`prior$cut_precision` must be finite numbers at least 0 (0: flat)")
  cm <- per_coefficient(cm, cuts, "cut_mean", 0, fail, function(v) NULL)
  cpr <- per_coefficient(cpr, cuts, "cut_precision", 0, fail, function(v) NULL)
  list(mean = stats::setNames(as.double(cm), cuts), precision = stats::setNames(as.double(cpr), cuts),
       rest = prior)
}

# The categories of an ordinal response: list(y = 1..K as doubles, levels).
ordinal_response <- function(y, fail) {
  if (is.factor(y)) {
    levels <- levels(y)
    y <- as.integer(y)
  } else {
    if (!is.numeric(y) || !is.null(dim(y)) || any(y != round(y)))
      fail("the response must be a factor or whole numbers")
    levels <- sort(unique(y))
    y <- match(y, levels)
    levels <- as.character(levels)
  }
  counts <- tabulate(y, length(levels))
  if (any(counts == 0))
    fail("every category must be observed, but level `", levels[counts == 0][1],
         "` has no observations (drop it with droplevels())")
  if (length(levels) < 3)
    fail("an ordinal response needs at least three categories, not ", length(levels),
         if (length(levels) == 2) " (use probit_chain() for two)")
  list(y = as.double(y), levels = levels)
}

oprobit_chunk <- function(X, y, offset, K, mean, precision, df, scale, cut_mean, cut_precision,
                          fast) {
  force(X); force(y); force(offset); force(K); force(mean); force(precision); force(df)
  force(scale); force(cut_mean); force(cut_precision); force(fast)
  function(x, n, thin, burn)
    .Call(QUORB_oprobit_chain, X, y, offset, K, mean, precision, df, scale, cut_mean,
          cut_precision, x, n, thin, burn, fast)
}
