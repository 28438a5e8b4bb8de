#' Multivariate probit chains in one call
#'
#' Samples the posterior of the multivariate probit model: `q` binary outcomes
#' per observation, each the sign of a latent utility, with correlated normal
#' errors. The whole sampler runs in compiled code on QUORB's truncated normal
#' sweep and R's generator; the draws reported are the identified quantities.
#'
#' @details
#' **Model.** For observations i = 1..N and outcomes r = 1..q,
#' \deqn{w_i = X_i \beta + e_i, \quad e_i \sim N_q(0, \Sigma), \quad
#'   y_{ir} = 1 \mbox{ if } w_{ir} > 0, \mbox{ else } 0,}
#' where row r of the q x K design \eqn{X_i} holds the covariates of outcome r
#' in the columns of that outcome's coefficients (every coefficient belongs to
#' one outcome), with priors
#' \eqn{\beta \sim N_K(m, P^{-1})} (`prior$mean`, `prior$precision`) and
#' \eqn{\Sigma \sim IW(\nu, V)} (`prior$nu`, `prior$scale`), density
#' proportional to \eqn{|\Sigma|^{-(\nu + q + 1)/2} \exp\{-tr(V\Sigma^{-1})/2\}}.
#' Multiplying outcome r's utilities by a positive number leaves y unchanged,
#' so the data determine only the coefficients over their outcome's error
#' standard deviation, \eqn{\beta_k / \sqrt{\Sigma_{rr}}}, and the error
#' correlations \eqn{\rho_{rs} = \Sigma_{rs} / \sqrt{\Sigma_{rr}\Sigma_{ss}}}:
#' these are what is reported. The priors are on the unidentified
#' \eqn{(\beta, \Sigma)}, as in the package vignette and in
#' `bayesm::rmvpGibbs()`, whose defaults these are: \eqn{m = 0},
#' \eqn{P = 0.01 I}, \eqn{\nu = q + 2}, \eqn{V = \nu I}. Both are proper, so
#' the posterior is proper.
#'
#' **Full conditionals.** With \eqn{C = \Sigma^{-1}}, one iteration draws, in
#' this order:
#' 1. \eqn{w_i \mid \beta, \Sigma, y}, independent over i: \eqn{N_q(X_i\beta,
#'    \Sigma)} truncated to the orthant \eqn{y_i} gives. One Gibbs sweep of
#'    each \eqn{w_i}, exactly the one [rcpptnm()] makes with precision C,
#'    `multiplier = 1 / diag(C)`, `sd = 1 / sqrt(diag(C))`, means
#'    \eqn{X_i\beta} and bounds 0 and \eqn{\pm\infty}.
#' 2. The expansion move (below), outcome by outcome.
#' 3. \eqn{\beta \mid w, \Sigma \sim N(Q^{-1}b, Q^{-1})} with
#'    \eqn{Q = P + \sum_i X_i^\top C X_i} and \eqn{b = Pm + \sum_i X_i^\top C
#'    w_i}. With \eqn{Q = R^\top R} (Cholesky), \eqn{v = R\beta} has the
#'    conditional \eqn{N(R^{-\top}b, I)}; the new \eqn{v' = R^{-\top}b +
#'    \alpha(v - R^{-\top}b) + \sqrt{1 - \alpha^2}\, z}, z from `rnorm(K)`,
#'    and \eqn{\beta = R^{-1}v'} (overrelaxation, below).
#' 4. \eqn{\Sigma \mid w, \beta \sim IW(\nu + N, V + S)}, \eqn{S = \sum_i
#'    (w_i - X_i\beta)(w_i - X_i\beta)^\top}, in Bartlett's coordinates:
#'    with \eqn{V + S = U^\top U}, every \eqn{\Sigma} is \eqn{T^\top T} with
#'    \eqn{T = Z^{-1}U} for exactly one lower triangular Z with positive
#'    diagonal (\eqn{C = LL^\top}, \eqn{L = U^{-1}Z}), and under the
#'    conditional the entries of Z are independent,
#'    \eqn{Z_{jj}^2 \sim \chi^2_{\nu + N - j + 1}} and \eqn{Z_{ij} \sim N(0,
#'    1)} below the diagonal. The current \eqn{\Sigma}'s own \eqn{Z_0} (the
#'    lower Cholesky factor of \eqn{UCU^\top}) is overrelaxed entry by entry,
#'    column by column, the diagonal first: \eqn{Z_{ij} = \alpha Z_{0,ij} +
#'    \sqrt{1 - \alpha^2}\, z} below the diagonal, and on it the same step
#'    on the normal score \eqn{g = \Phi^{-1}(F(Z_{0,jj}^2))}, F the
#'    chi-square CDF, mapped back by \eqn{F^{-1}(\Phi(\cdot))} (computed on
#'    the log scale, `pchisq(..., log.p = TRUE)`), each z one `rnorm(1)`.
#'
#' **Why overrelaxation.** Plain data augmentation is slow where the binary
#' outcomes leave a parameter much less determined than the latent
#' utilities would: each Gibbs draw then lands near the last. Adler's (1981)
#' overrelaxation replaces a normal draw \eqn{x' \sim N(\mu, 1)} by
#' \eqn{\mu + \alpha(x - \mu) + \sqrt{1 - \alpha^2}\, z}, which has the
#' same invariant distribution (it is reversible with respect to it) but for
#' \eqn{\alpha < 0} steps to the far side of the conditional mean instead
#' of near the current value, so that successive draws of a slow parameter
#' are negatively rather than positively correlated within the data
#' augmentation's pull (Neal, 1998). Steps 3 and 4 use it in coordinates
#' where the conditional is a product of independent standard laws, so each
#' leaves its full conditional, and hence the posterior, exactly unchanged.
#' \eqn{\alpha = -0.8}: on bayesm's Scotch data (5 brands) it doubles the
#' effective draws per iteration of the error correlations, the slowest
#' quantities (about 0.13 to 0.25), and triples those of the intercepts;
#' \eqn{\alpha} nearer -1 gains little more and leaves less noise to
#' explore with. The price is one Cholesky factor of order q and q
#' chi-square CDF and quantile evaluations per iteration.
#'
#' **Why the expansion move.** In plain data augmentation the latent
#' utilities and the parameters hold each other in place. The scale of each
#' outcome is a free direction of the posterior that leaves y unchanged:
#' \eqn{(w_{\cdot r}, \beta_r, \Sigma)} to \eqn{(d w_{\cdot r}, d\beta_r,
#' D\Sigma D)}, D the identity with d in row and column r. Step 2 draws d for each
#' outcome from its conditional distribution along that direction, the
#' generalised Gibbs step of Liu and Sabatti (2000) on the scale group, which
#' is the marginal (parameter-expanded) augmentation of Liu and Wu (1999) and
#' Imai and van Dyk (2005) done without changing the model. With the
#' Jacobian and the group's Haar measure, \eqn{u = 1/d^2} has density
#' proportional to \deqn{u^{(\nu - k_r)/2 - 1} e^{-b u} \exp(-a/u + e/\sqrt u -
#' c\sqrt u),} \eqn{k_r} the number of outcome r's coefficients,
#' \eqn{b = V_{rr}C_{rr}/2}, \eqn{c = \sum_{s \ne r} V_{rs}C_{rs}},
#' \eqn{a = \beta_r^\top P_{rr}\beta_r / 2} and \eqn{e = \beta_r^\top (Pm -
#' P_{r,-r}\beta_{-r})} (zero for the default priors). The move proposes u
#' from the gamma part (`rgamma(1, (nu - k_r) / 2, rate = b)`) and accepts it
#' when `log(runif(1))` is below the log ratio of the last factor at u and at
#' 1 (an independence Metropolis step, almost always accepted under weak
#' priors); on acceptance the utilities, coefficients and row and column r of
#' \eqn{\Sigma} are rescaled. It leaves the posterior exactly unchanged and
#' the identified quantities of the current state unchanged, but refreshes
#' each outcome's scale at every iteration instead of letting it wander in
#' steps of order \eqn{1/\sqrt N} (the scale is identified by the prior
#' alone). An outcome with \eqn{k_r \ge \nu} is skipped (no draw). The
#' price is one gamma and one uniform draw per outcome. Its own gain is
#' small (the non-identified sampler, as in
#' `bayesm::rmvpGibbs()`, already rescales through \eqn{\Sigma}), and it
#' cannot move the correlations; the overrelaxation is what speeds them up.
#' Most of the time of an iteration is the sweep's truncated normal draws
#' (`bench/results-mvprobit.md` in the source repository has the figures).
#'
#' **Data.** `formula` is either a two-sided formula whose response is a
#' matrix of 0/1 outcomes, one column per outcome (`cbind(a, b, c) ~ x1 +
#' x2`, looked up in `data`), every outcome with the covariates of the right
#' side (rows with NA in its variables are dropped, as [stats::lm()] does); or a
#' list in `bayesm::rmvpGibbs()`'s `Data` shape, `list(y, X, p)`:
#' `y` the N * p outcomes stacked observation by observation, `X` the
#' (N * p) x K stacked designs, `p` the number of outcomes (then `data` is not
#' used). Each column of such an `X` must be non-zero in the rows of one
#' outcome only.
#'
#' **Reproducibility.** Every draw comes from R's generator in the order
#' above; one chain under `set.seed()` gives the same draws on every platform,
#' however the iterations are split into calls (about 20 ms each), and the
#' chain's full state (coefficients, covariance and latent utilities) is
#' carried between calls. With `chains = k` the chains run through
#' [future.apply::future_lapply()] with one L'Ecuyer-CMRG stream each, as in
#' [tmvn_chain()]: the same draws under every [future::plan()].
#'
#' @param formula a two-sided formula with a matrix of 0/1 outcomes on the
#'   left, or a list `list(y, X, p)` in bayesm's shape (see Details).
#' @param data a data frame holding the formula's variables.
#' @param n number of draws kept (scalar).
#' @param prior list with any of `mean` (length-K vector or scalar, default 0),
#'   `precision` (K x K matrix, length-K diagonal or scalar, default 0.01),
#'   `nu` (scalar greater than q - 1, default q + 2) and `scale` (q x q
#'   positive definite matrix, default `nu * diag(q)`).
#' @param thin keep every `thin`-th iteration (scalar).
#' @param burn iterations discarded before the first kept one (scalar).
#' @param chains number of chains (scalar).
#' @param x0 starting coefficients on the identified scale: a length-K
#'   vector, or a chains x K matrix; default 0. Each chain starts with
#'   \eqn{\Sigma = I} and the utilities at 0.
#' @param progress show a progress bar on long single-chain runs.
#' @return For one chain an n x (K + q(q-1)/2) matrix of draws, never a plain
#'   vector, with columns `outcome:term` for the identified coefficients and
#'   `rho[r,s]` (outcome names) for the correlations; for `chains = k` the
#'   n x k x (K + q(q-1)/2) array (iterations x chains x variables) that
#'   `posterior::as_draws_array()` reads.
#' @references Imai, K. and van Dyk, D. A. (2005) A Bayesian analysis of the
#'   multinomial probit model using marginal data augmentation. *Journal of
#'   Econometrics* 124, 311-334. Liu, J. S. and Sabatti, C. (2000) Generalised
#'   Gibbs sampler and multigrid Monte Carlo for Bayesian computation.
#'   *Biometrika* 87, 353-369. Liu, J. S. and Wu, Y. N. (1999)
#'   Parameter expansion for data augmentation. *JASA* 94, 1264-1274.
#'   Adler, S. L. (1981) Over-relaxation method for the Monte Carlo
#'   evaluation of the partition function for multiquadratic actions.
#'   *Physical Review D* 23, 2901-2904. Neal, R. M. (1998) Suppressing random
#'   walks in Markov chain Monte Carlo using ordered overrelaxation. In
#'   *Learning in Graphical Models*, 205-228.
#' @examples
#' if (requireNamespace("bayesm", quietly = TRUE)) {
#'   data(Scotch, package = "bayesm")
#'   set.seed(1)
#'   draws <- mvprobit_chain(cbind(Chivas.Regal, Dewar.s.White.Label, J...B) ~ 1,
#'                           data = Scotch, n = 300, burn = 50)
#'   dim(draws)                 # 300 x 6: three intercepts, three correlations
#'   round(colMeans(draws), 2)
#' }
#'
#' # Arguments are checked before anything is drawn:
#' d <- data.frame(a = c(0, 1, 1), b = c(1, 0, 2))
#' try(mvprobit_chain(cbind(a, b) ~ 1, d, n = 10))
#' @export
mvprobit_chain <- function(formula, data, n, prior = list(), thin = 1, burn = 0, chains = 1,
                           x0 = NULL, progress = interactive()) {
  fail <- failer(sys.call())
  model_counts(n, thin, burn, chains, progress, fail)
  d <- mvprobit_data(formula, if (missing(data)) NULL else data, fail)
  q <- nrow(d$y)
  K <- ncol(d$X)
  pr <- mvprobit_prior(prior, K, q, fail)
  starts <- model_starts(x0, rep(0, K), chains, d$names[seq_len(K)], fail)
  rho <- d$names[-seq_len(K)]
  starts <- cbind(starts, matrix(0, nrow(starts), length(rho), dimnames = list(NULL, rho)))
  chunk_args <- list(d$y, d$X, d$eq, pr$mean, pr$precision, pr$nu, pr$scale, TRUE, mvprobit_relax)
  # An iteration costs about 100 ns per utility, most of it its truncated draw.
  per_call <- model_per_call(ncol(d$y) * q * (100 + 3 * q + 2 * K) + K^3)
  model_run(mvprobit_chunk, chunk_args, starts, n, thin, burn, progress, per_call)
}

# Overrelaxation of the coefficient and covariance draws (see the help page).
mvprobit_relax <- -0.8

# The chain in compiled calls. Its full state (beta, Sigma, its inverse C,
# the latent utilities) stays here between calls, so that a chain split into calls is
# the chain run in one; the first call starts from x: coefficients, then
# correlations (the identified quantities), with unit scales and W = 0.
mvprobit_chunk <- function(y, X, eq, mean, precision, nu, scale, expand, relax) {
  state <- NULL
  q <- nrow(y)
  K <- ncol(X)
  function(x, n, thin, burn) {
    if (is.null(state)) {
      R <- diag(q)
      pairs <- mvprobit_pairs(q)
      R[pairs] <- R[pairs[, 2:1, drop = FALSE]] <- x[-seq_len(K)]
      state <<- c(x[seq_len(K)], R, chol2inv(chol(R)), numeric(length(y)))
    }
    res <- .Call(QUORB_mvprobit_chain, y, X, eq, mean, precision, nu, scale, state, n, thin,
                 burn, expand, relax)
    state <<- res[[2]]
    res[[1]]
  }
}

# The outcomes as a q x N 0/1 matrix, the N x K covariates of the
# coefficients, the outcome of each coefficient, and the names of the draws.
mvprobit_data <- function(formula, data, fail) {
  if (is.list(formula) && !inherits(formula, "formula")) {
    if (!all(c("y", "X", "p") %in% names(formula)))
      fail("`formula` must be a formula or a list(y, X, p) in bayesm's shape")
    p <- formula$p
    if (!is.numeric(p) || length(p) != 1 || !is.finite(p) || p < 1 || p != round(p))
      fail("`p` must be a whole number of outcomes, at least 1")
    yv <- formula$y
    Xs <- formula$X
    if (!is.numeric(yv) || length(yv) == 0 || length(yv) %% p != 0)
      fail("`y` must be a numeric vector of N * p outcomes")
    N <- length(yv) / p
    if (!is.matrix(Xs) || !is.numeric(Xs) || nrow(Xs) != N * p || ncol(Xs) == 0)
      fail("`X` must be a numeric matrix with N * p = ", N * p, " rows")
    if (!all(is.finite(Xs))) fail("`X` must be finite")
    K <- ncol(Xs)
    owner <- integer(K)
    Xc <- matrix(0, N, K)
    for (k in seq_len(K)) {
      used <- which(rowSums(matrix(Xs[, k] != 0, p)) > 0)
      if (length(used) != 1)
        fail("column ", k, " of `X` must be non-zero in the rows of exactly one outcome, ",
             "not ", length(used))
      owner[k] <- used
      Xc[, k] <- Xs[seq(used, by = p, length.out = N), k]
    }
    y <- matrix(yv, p, N)
    outcomes <- paste0("y", seq_len(p))
    terms <- colnames(Xs)
    if (is.null(terms)) terms <- paste0("x", seq_len(K))
  } else {
    md <- model_data(formula, data, fail)
    Y <- md$y
    if (is.null(dim(Y)) && (is.numeric(Y) || is.logical(Y)))
      Y <- matrix(Y, ncol = 1, dimnames = list(NULL, deparse1(formula[[2]])))
    if (!is.matrix(Y) || ncol(Y) < 1 || !is.numeric(Y) && !is.logical(Y))
      fail("the response must be a matrix of 0/1 outcomes, one column per outcome ",
           "(cbind(a, b, ...))")
    Xm <- md$X
    colnames(Xm) <- md$names
    p <- ncol(Y)
    N <- nrow(Y)
    k <- ncol(Xm)
    outcomes <- colnames(Y)
    if (is.null(outcomes)) outcomes <- paste0("y", seq_len(p))
    owner <- rep(seq_len(p), each = k)
    Xc <- Xm[, rep(seq_len(k), p), drop = FALSE]
    y <- t(Y) + 0
    terms <- rep(colnames(Xm), p)
  }
  if (anyNA(y) || !all(y %in% c(0, 1)))
    fail("the outcomes must all be 0 or 1 (no NA)")
  attributes(Xc) <- list(dim = dim(Xc))
  storage.mode(Xc) <- "double"
  attributes(y) <- list(dim = dim(y))
  storage.mode(y) <- "double"
  pairs <- mvprobit_pairs(p)
  list(y = y, X = Xc, eq = as.double(owner),
       names = c(paste0(outcomes[owner], ":", terms),
                 if (p > 1) paste0("rho[", outcomes[pairs[, 1]], ",", outcomes[pairs[, 2]], "]")))
}

# The pairs r < s of the correlations, in the order reported: (1,2), (1,3), ...
mvprobit_pairs <- function(q) {
  pairs <- which(upper.tri(diag(q)), arr.ind = TRUE)
  pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
}

# The prior with its defaults: mean, precision (K x K), nu, scale (q x q).
mvprobit_prior <- function(prior, K, q, fail) {
  # The normal prior and nu as every model reads them; the scale, a matrix,
  # is this model's own.
  known <- c("mean", "precision", "nu", "scale")
  unknown <- if (is.list(prior)) setdiff(names(prior), c(known, "")) else character(0)
  if (length(unknown))
    fail("`prior` has an entry `", unknown[1], "` this model does not use; its entries are ",
         paste0("`", known, "`", collapse = ", "))
  if (is.list(prior) && "scale" %in% names(prior)) {
    scale <- prior$scale
    prior$scale <- NULL
  } else {
    scale <- NULL
  }
  pr <- model_prior(prior, K, fail, extra = list(nu = q + 2))
  if (pr$nu <= q - 1) fail("`prior$nu` must be a number above q - 1 = ", q - 1)
  V <- if (is.null(scale)) diag(pr$nu, q) else scale
  if (!is.numeric(V) || !is.matrix(V) || !all(is.finite(V)))
    fail("`prior$scale` must be a finite ", q, " x ", q, " matrix")
  pr$scale <- mvprobit_spd(V, q, "prior$scale", fail)
  pr
}

mvprobit_spd <- function(M, p, name, fail) {
  if (!identical(dim(M), as.integer(c(p, p))))
    fail("`", name, "` must be ", p, " x ", p, ", not ", nrow(M), " x ", ncol(M))
  attributes(M) <- list(dim = c(p, p))
  storage.mode(M) <- "double"
  if (max(abs(M - t(M))) > symmetry_tolerance * max(abs(M)))
    fail("`", name, "` must be symmetric")
  M <- (M + t(M)) / 2
  if (!is_positive_definite(M)) fail("`", name, "` must be positive definite")
  M
}
