#' Binary probit regression by a compiled Gibbs sampler
#'
#' Draws from the posterior of the probit model
#' \eqn{P(y_i = 1) = \Phi(x_i'\beta)} under the prior
#' \eqn{\beta \sim N(b_0, B_0^{-1})}, running the whole sampler in compiled
#' code, in calls of about 20 ms (a progress bar and Ctrl-C between them).
#'
#' @section Sampler:
#' The latent data are \eqn{z_i \sim N(x_i'\beta, 1)} with \eqn{z_i > 0} exactly
#' when \eqn{y_i = 1} (Albert and Chib, 1993). Write \eqn{P = B_0 + X'X = R'R}
#' and \eqn{M(z) = P^{-1}(X'z + B_0 b_0)}: the full conditionals are
#' \eqn{z_i \mid \beta \sim N(x_i'\beta, 1)} truncated to \eqn{(0, \infty)} or
#' \eqn{(-\infty, 0]}, and \eqn{\beta \mid z \sim N(M(z), P^{-1})}. Each
#' iteration, from the current \eqn{\beta}:
#' \enumerate{
#'   \item draws every \eqn{z_i} from its full conditional, in row order, with
#'     [rtnorm()]'s sampler (the method `draw` names);
#'   \item scales the latent data and the coefficients together,
#'     \eqn{(z, \beta) \leftarrow g (z, \beta)}, with \eqn{g > 0} drawn from
#'     \eqn{p(g) \propto g^{n+p-1} \pi(g z, g \beta)}, \eqn{\pi} the joint posterior
#'     density (the generalised Gibbs move of Liu and Sabatti, 2000, on the
#'     scale group, the parameter expansion of Liu and Wu, 1999). This is
#'     \eqn{g^{n+p-1} \exp(-a g^2/2 + c g)} with
#'     \eqn{a = \|z - X\beta\|^2 + \beta'B_0\beta} and \eqn{c = b_0'B_0\beta}: for
#'     \eqn{b_0 = 0} exactly \eqn{g^2 \sim} Gamma((n + p)/2, rate a/2), otherwise
#'     an exact rejection draw from normal proposals at the mode with sd
#'     \eqn{a^{-1/2}} (the log density lies below that parabola);
#'   \item moves \eqn{\beta} by the overrelaxed update of Adler (1981),
#'     \eqn{\beta \leftarrow M + \alpha(\beta - M) + \sqrt{1-\alpha^2}\, R^{-1}\epsilon},
#'     \eqn{M = M(z)}, \eqn{\epsilon \sim N(0, I_p)}, with \eqn{\alpha = -0.8}.
#' }
#' Why this leaves the posterior unchanged: step 1 is an exact Gibbs draw;
#' step 2 draws from the conditional of a group element and so keeps the joint
#' posterior of \eqn{(z, \beta)} (Liu and Sabatti, 2000); step 3 is
#' reversible with respect to \eqn{N(M, P^{-1})} for any \eqn{|\alpha| < 1}, so it
#' keeps the conditional of \eqn{\beta} given \eqn{z} and with it the joint.
#'
#' Why it mixes better: under plain data augmentation the lag-one
#' autocorrelation of \eqn{\beta} is the fraction of information lost by seeing
#' signs instead of the latent values, at least \eqn{1 - 2/\pi \approx 0.36}
#' for every observation. A negative \eqn{\alpha} carries each draw past the
#' conditional mean and cancels much of that positive correlation (with
#' \eqn{\alpha = -0.8}, \eqn{\rho^2 + \alpha(1 - \rho^2)} is near 0 for the usual
#' \eqn{\rho^2} between 0.36 and 0.6); the scale move lets the overall scale of
#' the latent data, which the coefficients otherwise change only slowly, move
#' at once. On `MASS::birthwt` the bulk effective sample size per iteration
#' is about 2.5 times that of plain data augmentation (see the package's
#' benchmarks). \eqn{\alpha} is fixed rather than tuned: it is what makes the
#' draws reproducible from the seed alone.
#'
#' @section Latent draws:
#' `draw = "fast"` (the default) draws the latent data with the fast
#' univariate method of [rtnorm()], `draw = "kernel"` with the kernel's
#' method, whose random stream the chains had before the fast method
#' existed: the same seed then gives exactly the draws of earlier releases.
#'
#' @section Prior:
#' Each coefficient has its own prior family, `prior$family`: `"normal"`
#' (the default), \eqn{N(b_0, B_0^{-1})} jointly over the normal
#' coefficients, with `mean` \eqn{b_0} (default 0) and `precision`
#' \eqn{B_0} (default 0.01, sd 10: proper and weak); `"flat"`, a constant
#' density (also what a normal coefficient with precision 0 is, as in
#' `MCMCpack::MCMCprobit()`, whose default is flat); `"student_t"`, Student's
#' t with `df` degrees of freedom (default 3), location `mean` and scale
#' `scale` (default 10, or \eqn{1/\sqrt{}} of its precision); `"cauchy"`,
#' the t with one degree of freedom. A t coefficient is drawn as a scale
#' mixture of normals: given \eqn{\lambda_j \sim} Gamma(df/2, rate df/2) it is
#' \eqn{N(m_j, s_j^2/\lambda_j)}, and each iteration starts with the exact
#' Gibbs draw \eqn{\lambda_j \mid \beta_j \sim} Gamma((df + 1)/2, rate
#' \eqn{(df + ((\beta_j - m_j)/s_j)^2)/2}), after which \eqn{P = B + X'X} is
#' factored afresh. Every entry takes one value for all coefficients, one
#' per coefficient in the order of the model matrix, or a vector named after
#' the model matrix's columns in any order (an unknown name is an error;
#' unnamed coefficients keep the default); a `precision` matrix may carry
#' the names as dimnames. A precision matrix that couples coefficients
#' needs them all normal. The prior as used is the fit's `prior`.
#'
#' With a flat prior the posterior is proper exactly when the data do not
#' separate: no \eqn{\beta \ne 0} with \eqn{x_i'\beta \ge 0} for every
#' \eqn{y_i = 1} and \eqn{\le 0} for every \eqn{y_i = 0} (Chen and Shao,
#' 2001). The chain cannot tell: on separated data its draws drift away.
#' A model matrix without full column rank under a flat prior is refused.
#'
#' @section Formula interface:
#' As for [glm()]: `subset`, `weights`, `na.action` and `offset` are
#' looked up in `data` first, `contrasts` applies to the factors of the
#' model matrix, rows with NA are dropped (`na.omit`) unless `na.action`
#' says otherwise, unused factor levels are dropped. `offset()` terms and
#' the `offset` argument add to the linear predictor,
#' \eqn{P(y_i = 1) = \Phi(x_i'\beta + o_i)}. `weights` are frequency
#' weights: whole numbers, row i counting as \eqn{w_i} observations (each
#' with its own latent value; rows of weight 0 drop out), which is what
#' `glm()` fits with such weights; fractional weights are refused.
#'
#' @section Fit and continuation:
#' The result is a `quorb_fit` (class `c("quorb_probit", "quorb_fit")`): a
#' list with `draws`, the call, formula, terms, the design and response as
#' the sampler used them (`data`), the prior as used, the run's `settings`
#' (`n`, `thin`, `burn`, `chains`, `draw`) and each chain's last `state`.
#' `x0 = fit` continues every chain exactly from its stored state: the
#' draws of one call with `n = a + b` are those of a call with `n = a`
#' followed, with no other draws in between, by one with `n = b` and
#' `x0 =` the first fit (with `chains > 1` too: each chain's random-number
#' stream is part of its state). The same formula, data and prior must be
#' given; `burn` applies afresh.
#'
#' @section Reproducibility:
#' Draws come from R's generator in a fixed order (the prior scales of
#' t coefficients, the latent values in row order, then \eqn{g}, then the
#' rest as listed above), so a chain is reproducible from [set.seed()]; it
#' does not depend on how it is split into compiled calls, and
#' `chains = k` gives the same draws under every future plan (one
#' L'Ecuyer-CMRG stream per chain, as [tmvn_chain()]).
#'
#' @param formula two-sided formula, `y ~ terms`: the response is 0/1
#'   numeric, logical, or a factor of two levels (the second is 1); `offset()`
#'   terms are honoured.
#' @param data data frame (or list, or environment) holding the variables of
#'   `formula`; rows with NA are dropped, as [lm()] does.
#' @param n whole number (at least 1): iterations kept per chain.
#' @param prior named list: `family`, `mean`, `precision`, `scale`, `df`
#'   (see the section Prior; each one value, one per coefficient, or named
#'   after the coefficients).
#' @param thin whole number (at least 1): keep every `thin`-th iteration.
#' @param burn whole number (at least 0): iterations run and discarded first.
#' @param chains whole number (at least 1): chains run through future.apply.
#' @param x0 `NULL` (start at \eqn{\beta = 0}), a length-p vector, with
#'   `chains = k` a k x p matrix of starts, or a fit of this model to
#'   continue (see the section Fit and continuation).
#' @param progress `TRUE` or `FALSE`: a progress bar for a long single chain.
#' @param draw `"fast"` (the default) or `"kernel"`: the univariate method
#'   of the latent draws.
#' @param subset,weights,na.action,offset as for [glm()], evaluated in
#'   `data`: a row subset; length-N frequency weights (whole numbers); the
#'   NA handler (default [na.omit()]); a length-N offset of the linear
#'   predictor.
#' @param contrasts `NULL` or a named list of contrasts for the factors, as
#'   for [model.matrix()].
#' @return A `quorb_fit` of class `c("quorb_probit", "quorb_fit")`; its
#'   `draws` are, for one chain, the n x p matrix of the kept \eqn{\beta},
#'   columns named after the columns of the model matrix, and for several an
#'   n x chains x p array (iterations x chains x variables), which
#'   `posterior::as_draws_array()` reads.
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
#' van Dyk, D. A. and Meng, X.-L. (2001). The art of data augmentation.
#' JCGS 10, 1-50.
#'
#' Imai, K. and van Dyk, D. A. (2005). A Bayesian analysis of the
#' multinomial probit model using marginal data augmentation. Journal of
#' Econometrics 124, 311-334.
#'
#' Chen, M.-H. and Shao, Q.-M. (2001). Propriety of posterior distribution
#' for dichotomous quantal response models. Proceedings of the AMS 129,
#' 293-302.
#' @seealso [tobit_chain()], [oprobit_chain()], [mvprobit_chain()].
#' @examples
#' data(birthwt, package = "MASS")
#' set.seed(1)
#' fit <- probit_chain(low ~ age + as.factor(race) + smoke, birthwt,
#'                     n = 2000, burn = 200)
#' dim(fit$draws)      # 2000 x 5
#' colMeans(fit$draws)
#' # A Cauchy prior on the coefficients of race, and 1000 more iterations:
#' fit <- probit_chain(low ~ age + as.factor(race) + smoke, birthwt, n = 1000,
#'                     prior = list(family = c("as.factor(race)2" = "cauchy",
#'                                             "as.factor(race)3" = "cauchy"),
#'                                  scale = 2.5))
#' more <- probit_chain(low ~ age + as.factor(race) + smoke, birthwt, n = 1000,
#'                      prior = list(family = c("as.factor(race)2" = "cauchy",
#'                                              "as.factor(race)3" = "cauchy"),
#'                                   scale = 2.5), x0 = fit)
#' @export
probit_chain <- function(formula, data, n, prior = list(), thin = 1, burn = 0, chains = 1,
                         x0 = NULL, progress = interactive(), draw = c("fast", "kernel"),
                         subset, weights, na.action, offset, contrasts = NULL) {
  fail <- failer(sys.call())
  mc <- match.call()
  draw <- model_draw(draw, fail)
  model_counts(n, thin, burn, chains, progress, fail)
  d <- model_design(mc, parent.frame(), formula, contrasts, fail)
  y <- binary_response(d$y, fail)
  p <- ncol(d$X)
  pr <- model_prior(prior, d$names, fail)
  rows <- weighted_rows(d$weights, nrow(d$X))
  X <- d$X[rows, , drop = FALSE]
  check_posterior_precision(X, pr, fail)
  cont <- if (inherits(x0, "quorb_fit")) model_continue(x0, "probit", d$names, chains, fail)
  starts <- if (is.null(cont)) model_starts(x0, rep(0, p), chains, d$names, fail) else cont$starts
  nat <- attr(pr, "native")
  args <- list(X = unname(X), y = y[rows], offset = model_offset(d$offset, rows),
               mean = nat$mean, precision = nat$B0, df = nat$mix_df, scale = nat$mix_scale,
               fast = draw == "fast")
  mixed <- any(nat$mix_df > 0)
  out <- model_run(probit_chunk, args, starts, n, thin, burn, progress,
                   model_per_call(nrow(X) * (60 + 4 * p) + 20 * p * p +
                                    if (mixed) nrow(X) * p * p / 2 else 0), cont)
  model_fit("probit", out, mc, formula, d, y, pr, n, thin, burn, chains, draw, list())
}

# The response of a binary model as 0/1 doubles.
binary_response <- function(y, fail) {
  if (is.factor(y)) {
    if (nlevels(y) != 2) fail("a factor response must have two levels, not ", nlevels(y))
    y <- as.integer(y) - 1L
  }
  if (!(is.numeric(y) || is.logical(y)) || !is.null(dim(y)) || !all(y %in% c(0, 1)))
    fail("the response must be 0/1, logical, or a factor of two levels")
  as.double(y)
}

probit_chunk <- function(X, y, offset, mean, precision, df, scale, fast) {
  force(X); force(y); force(offset); force(mean); force(precision); force(df); force(scale)
  force(fast)
  function(x, n, thin, burn)
    .Call(QUORB_probit_chain, X, y, offset, mean, precision, df, scale, x, n, thin, burn, fast)
}
