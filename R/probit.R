#' Binary probit regression by a compiled Gibbs sampler
#'
#' Draws from the posterior of the probit model
#' \eqn{P(y_i = 1) = \Phi(x_i'\beta)} under the prior
#' \eqn{\beta \sim N(b_0, B_0^{-1})}, running the whole sampler in compiled
#' code, in calls of about 20 ms (a progress bar and Ctrl-C between them).
#'
#' @section Sampler:
#' The latent data are \eqn{z_i \sim N(x_i'\beta, 1)} with \eqn{z_i > 0} exactly
#' when \eqn{y_i = 1} (Albert and Chib, 1993). Each iteration, from the current
#' \eqn{\beta}:
#' \enumerate{
#'   \item draws every \eqn{z_i} from its full conditional, the normal
#'     \eqn{N(x_i'\beta, 1)} truncated to \eqn{(0, \infty)} or
#'     \eqn{(-\infty, 0]}, with [rtnorm()]'s sampler;
#'   \item moves all latent data by a common scale, \eqn{z \leftarrow g z},
#'     with \eqn{g} drawn from
#'     \deqn{p(g \mid z) \propto g^{n-1} \pi(g z), \quad
#'       \pi(z) \propto \exp\{-\tfrac12 (z - X b_0)' (I + X B_0^{-1} X')^{-1} (z - X b_0)\},}
#'     the density of the latent data with \eqn{\beta} integrated out. Writing
#'     \eqn{P = B_0 + X'X = R'R}, \eqn{u = R^{-T} X'z} and
#'     \eqn{v = R^{-T} B_0 b_0}, this is
#'     \eqn{g^{n-1} \exp(-a g^2 / 2 + c g)} with \eqn{a = z'z - u'u} and
#'     \eqn{c = u'v}: for \eqn{b_0 = 0}, \eqn{g^2 \sim} Gamma(n/2, rate a/2);
#'     otherwise an exact rejection draw from normal proposals at the mode;
#'   \item draws \eqn{\beta \mid z \sim N(P^{-1}(X'z + B_0 b_0), P^{-1})}, as
#'     \eqn{\beta = R^{-1}(g u + v + \epsilon)}, \eqn{\epsilon \sim N(0, I)}.
#' }
#' Step 2 is a move of the group of scalings acting on the latent data
#' (Liu and Sabatti, 2000), drawn from its conditional with the
#' coefficients integrated out: it leaves the marginal posterior of \eqn{z}
#' unchanged, and step 3 restores the joint posterior, so the chain's target
#' is exactly the posterior. The scheme is the parameter-expanded data
#' augmentation of Liu and Wu (1999) (marginal augmentation, van Dyk and
#' Meng, 2001; Imai and van Dyk, 2005): the scale of the latent data, which
#' plain data augmentation can change only slowly through \eqn{\beta}, is
#' redrawn at once, so that the coefficients mix several times faster per
#' iteration than under the plain scheme, at the cost of one scalar draw.
#'
#' @section Reproducibility:
#' Draws come from R's generator in a fixed order (the \eqn{n} latent values
#' in row order, then \eqn{g}, then the \eqn{p} normals of \eqn{\beta}), so a chain
#' is reproducible from [set.seed()]; it does not depend on how it is split
#' into compiled calls, and `chains = k` gives the same draws under every
#' future plan (one L'Ecuyer-CMRG stream per chain, as [tmvn_chain()]).
#'
#' @param formula two-sided formula, `y ~ terms`: the response is 0/1
#'   numeric, logical, or a factor of two levels (the second is 1).
#' @param data data frame (or list, or environment) holding the variables of
#'   `formula`; rows with NA are dropped, as [lm()] does.
#' @param n whole number (at least 1): iterations kept per chain.
#' @param prior list: `mean`, the prior mean \eqn{b_0} of the p coefficients
#'   (length p, or one number for all; default 0), and `precision`, the prior
#'   precision \eqn{B_0} (p x p symmetric positive definite, a length-p
#'   diagonal, or one number times the identity; default 0.01, that is
#'   prior sd 10 on the probit scale: proper and weak).
#' @param thin whole number (at least 1): keep every `thin`-th iteration.
#' @param burn whole number (at least 0): iterations run and discarded first.
#' @param chains whole number (at least 1): chains run through future.apply.
#' @param x0 `NULL` (start at \eqn{\beta = 0}), a length-p vector, or with
#'   `chains = k` a k x p matrix of starts.
#' @param progress `TRUE` or `FALSE`: a progress bar for a long single chain.
#' @return One chain: an n x p matrix of the kept \eqn{\beta}, columns named
#'   after the columns of the model matrix. Several: an
#'   n x chains x p array (iterations x chains x variables), which
#'   `posterior::as_draws_array()` reads.
#' @references
#' Albert, J. H. and Chib, S. (1993). Bayesian analysis of binary and
#' polychotomous response data. JASA 88, 669-679.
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
#' @seealso [tobit_chain()], [oprobit_chain()].
#' @examples
#' data(birthwt, package = "MASS")
#' set.seed(1)
#' draws <- probit_chain(low ~ age + as.factor(race) + smoke, birthwt,
#'                       n = 2000, burn = 200)
#' dim(draws)          # 2000 x 5
#' colMeans(draws)
#' @export
probit_chain <- function(formula, data, n, prior = list(), thin = 1, burn = 0, chains = 1,
                         x0 = NULL, progress = interactive()) {
  fail <- model_fail(sys.call())
  d <- model_data(formula, if (missing(data)) NULL else data, fail)
  y <- binary_response(d$y, fail)
  p <- ncol(d$X)
  model_counts(n, thin, burn, chains, progress, fail)
  pr <- model_prior(prior, p, fail)
  starts <- model_starts(x0, rep(0, p), chains, d$names, fail)
  args <- list(d$X, y, pr$mean, pr$precision)
  model_run(probit_chunk, args, starts, n, thin, burn, progress,
            model_per_call(nrow(d$X) * (2 * p + 40) + 20 * p * p))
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

probit_chunk <- function(X, y, mean, precision) {
  force(X); force(y); force(mean); force(precision)
  function(x, n, thin, burn)
    .Call(QUORB_probit_chain, X, y, mean, precision, x, n, thin, burn)
}
