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
#' `bayesm::rmvpGibbs()`. The defaults are \eqn{m = 0}, \eqn{P = 0.01 I}
#' (sd 10), \eqn{\nu = q + 2} degrees of freedom and the scale
#' \eqn{V = \nu I}, so that \eqn{E(\Sigma^{-1}) = I}: the smallest whole
#' \eqn{\nu} whose inverse-Wishart has a finite mean,
#' \eqn{E(\Sigma) = \nu I / (\nu - q - 1) = (q + 2) I}. `rmvpGibbs()`'s code
#' defaults to \eqn{\nu = q + 3} and \eqn{V = \nu I} (its documentation says
#' \eqn{(p - 1) + 3} for p choices), a prior slightly tighter about the
#' identity (\eqn{E(\Sigma) = (q + 3) I / 2}); give `prior = list(nu = q + 3)`
#' to use it (the benchmarks do). Both are proper, so the posterior is
#' proper. The coefficients' prior is normal (`mean`, `precision`, either
#' may be named after the coefficients, `"outcome:term"`; the other families
#' of [probit_chain()] are not offered here: the scale move draws each
#' outcome's scale with this prior).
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
#' **Data.** `formula` is one of: a two-sided formula whose response is a
#' matrix of 0/1 outcomes, one column per outcome (`cbind(a, b, c) ~ x1 +
#' x2`, looked up in `data`), every outcome with the covariates of the right
#' side; a list of two-sided formulas, one per outcome, each with covariates
#' of its own (`list(a ~ x1 + x2, b ~ x1, c ~ 1)`), whose responses may be
#' 0/1, logical or factors of two levels (the second is 1), as in
#' [probit_chain()]; or a list in `bayesm::rmvpGibbs()`'s `Data` shape,
#' `list(y, X, p)`: `y` the N * p outcomes stacked observation by
#' observation, `X` the (N * p) x K stacked designs, `p` the number of
#' outcomes (then `data` and the glm arguments are not used). Each column of
#' such an `X` must be non-zero in the rows of one outcome only. With
#' formulas, the rows are those complete in every variable of every outcome;
#' `subset`, `weights` (frequency weights: whole numbers, each row counting
#' as that many observations, each with its own latent utilities),
#' `na.action` and `contrasts` are taken as [glm()] takes them. An offset is
#' refused: each outcome's utilities have a free scale (only
#' \eqn{\beta_k / \sqrt{\Sigma_{rr}}} is identified), against which an
#' offset has no meaning.
#'
#' **Latent draws.** `draw = "fast"` (the default) sweeps the utilities
#' with the fast univariate method of [rtnorm()], `draw = "kernel"` with
#' the kernel's, as [rcpptnm()] does.
#'
#' **Continuation.** The result is a `quorb_fit` (see [probit_chain()]);
#' each chain's `state` holds the whole state (coefficients, \eqn{\Sigma}, its
#' inverse and the latent utilities) and `x0 = fit` continues from it
#' exactly: one call with `n = a + b` draws what a call with `n = a`
#' followed by one with `n = b, x0 =` that fit draws.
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
#'   left, a list of formulas (one per outcome), or a list `list(y, X, p)`
#'   in bayesm's shape (see Details).
#' @param data a data frame holding the formula's variables.
#' @param n number of draws kept (scalar).
#' @param prior list with any of `mean` (length-K vector or scalar, default 0),
#'   `precision` (K x K matrix, length-K diagonal or scalar, default 0.01),
#'   `nu` (scalar greater than q - 1 and at most 1e8, default q + 2) and
#'   `scale` (q x q positive definite matrix, default `nu * diag(q)`).
#' @param thin keep every `thin`-th iteration (scalar).
#' @param burn iterations discarded before the first kept one (scalar).
#' @param chains number of chains (scalar).
#' @param x0 starting coefficients on the identified scale: a length-K
#'   vector, or a chains x K matrix; default 0. Each chain then starts with
#'   \eqn{\Sigma = I} and the utilities at 0. Or a fit of this model to
#'   continue.
#' @param progress show a progress bar on long single-chain runs.
#' @param draw `"fast"` (the default) or `"kernel"`: the univariate method
#'   of the utilities' sweep.
#' @param subset,weights,na.action,offset as for [glm()] (an offset is
#'   refused, see Details).
#' @param contrasts `NULL` or a named list of contrasts for the factors.
#' @return A `quorb_fit` of class `c("quorb_mvprobit", "quorb_fit")`; its
#'   `draws` are, for one chain, an n x (K + q(q-1)/2) matrix, never a plain
#'   vector, with columns `outcome:term` for the identified coefficients and
#'   `rho[r,s]` (outcome names) for the correlations, and for `chains = k`
#'   the n x k x (K + q(q-1)/2) array (iterations x chains x variables) that
#'   `posterior::as_draws_array()` reads. `data$X` is N x K, column k the
#'   covariate of coefficient k; `extra` holds the outcome names, the outcome
#'   of each coefficient (`eq`) and the sampler's settings.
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
#'   fit <- mvprobit_chain(cbind(Chivas.Regal, Dewar.s.White.Label, J...B) ~ 1,
#'                         data = Scotch, n = 300, burn = 50)
#'   dim(fit$draws)                 # 300 x 6: three intercepts, three correlations
#'   round(colMeans(fit$draws), 2)
#' }
#'
#' # Arguments are checked before anything is drawn:
#' d <- data.frame(a = c(0, 1, 1), b = c(1, 0, 2))
#' try(mvprobit_chain(cbind(a, b) ~ 1, d, n = 10))
#' @export
mvprobit_chain <- function(formula, data, n, prior = list(), thin = 1, burn = 0, chains = 1,
                           x0 = NULL, progress = interactive(), draw = c("fast", "kernel"),
                           subset, weights, na.action, offset, contrasts = NULL) {
  fail <- failer(sys.call())
  mc <- match.call()
  draw <- model_draw(draw, fail)
  model_counts(n, thin, burn, chains, progress, fail)
  d <- mvprobit_data(mc, parent.frame(), formula, contrasts, fail)
  q <- ncol(d$Y)
  K <- ncol(d$X)
  coef_names <- d$names[seq_len(K)]
  pr <- mvprobit_prior(prior, coef_names, q, fail)
  rows <- weighted_rows(d$weights, nrow(d$X))
  names <- d$names
  rho <- names[-seq_len(K)]
  cont <- if (inherits(x0, "quorb_fit")) model_continue(x0, "mvprobit", names, chains, fail)
  if (is.null(cont)) {
    starts <- model_starts(x0, rep(0, K), chains, coef_names, fail)
    starts <- cbind(starts, matrix(0, nrow(starts), length(rho), dimnames = list(NULL, rho)))
  } else {
    starts <- cont$starts
  }
  nat <- attr(pr, "native")
  chunk_args <- list(y = t(d$Y[rows, , drop = FALSE]), X = unname(d$X[rows, , drop = FALSE]),
                     eq = d$eq, mean = nat$mean, precision = nat$B0, nu = pr$nu,
                     scale = unname(pr$scale), expand = TRUE, relax = mvprobit_relax,
                     fast = draw == "fast")
  # An iteration costs about 60 ns per utility, most of it its truncated draw.
  per_call <- model_per_call(length(rows) * q * (60 + 3 * q + 2 * K) + K^3)
  out <- model_run(mvprobit_chunk, chunk_args, starts, n, thin, burn, progress, per_call, cont)
  attr(pr, "native") <- NULL
  d$offset <- matrix(0, nrow(d$X), q)
  model_fit("mvprobit", out, mc, d$formula, d, d$Y, pr, n, thin, burn, chains, draw,
            list(outcomes = colnames(d$Y), eq = as.integer(d$eq), expand = TRUE,
                 relax = mvprobit_relax))
}

# Overrelaxation of the coefficient and covariance draws (see the help page).
mvprobit_relax <- -0.8

# The chain in compiled calls. Its full state (beta, Sigma, its inverse C,
# the latent utilities) stays here between calls, so that a chain split into
# calls is the chain run in one, and goes back with each call's draws as
# attr "state". The first call starts from `state` when given (a chain
# continued), else from x: coefficients, then correlations (the identified
# quantities), with unit scales and W = 0.
mvprobit_chunk <- function(y, X, eq, mean, precision, nu, scale, expand, relax, fast = TRUE,
                           state = NULL) {
  force(y); force(X); force(eq); force(mean); force(precision); force(nu); force(scale)
  force(expand); force(relax); force(fast); force(state)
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
                 burn, expand, relax, fast)
    state <<- res[[2]]
    out <- res[[1]]
    attr(out, "state") <- state
    out
  }
}

# The outcomes and the covariates of their coefficients, from a formula
# with a matrix response (cbind(a, b) ~ x: every outcome the same
# covariates), a list of formulas (one per outcome, each with its own
# covariates; a response may be 0/1, logical or a factor of two levels), or
# bayesm's list(y, X, p). The rows are those complete in every variable of
# every outcome (with `subset`, `weights` and `na.action` as glm() takes
# them). Returns list(Y = N x q 0/1 matrix named by outcome, X = N x K (column
# k the covariate of coefficient k), eq, names (of the draws), formula,
# terms, xlevels, contrasts (per outcome), na_action, weights).
mvprobit_data <- function(mc, env, formula, contrasts, fail) {
  if (is.list(formula) && !inherits(formula, "formula") &&
      !all(vapply(formula, function(f) inherits(f, "formula"), TRUE)))
    return(mvprobit_stacked(mc, formula, fail))
  forms <- if (inherits(formula, "formula")) list(formula) else formula
  if (length(forms) == 0) fail("`formula` must be a formula or a list of formulas, one per outcome")
  for (f in forms)
    if (!inherits(f, "formula") || length(f) != 3)
      fail("`formula` must be a two-sided formula such as y ~ x1 + x2",
           if (length(forms) > 1) " (each of the list)")
  # One formula whose response is cbind(a, b, ...): a formula per outcome,
  # each with its right side.
  if (length(forms) == 1 && is.call(forms[[1]][[2]]) && identical(forms[[1]][[2]][[1]], as.name("cbind"))) {
    f <- forms[[1]]
    forms <- lapply(as.list(f[[2]])[-1], function(lhs) {
      g <- f
      g[[2]] <- lhs
      g
    })
  }
  # The rows: one model frame of every variable of every outcome.
  vars <- unique(unlist(lapply(forms, all.vars)))
  # `.` would take in the other outcomes as covariates.
  if ("." %in% vars)
    fail("`formula` must name the covariates of mvprobit_chain(): `.` would take in the ",
         "other outcomes")
  env_f <- environment(forms[[1]])
  joint <- stats::as.formula(paste("~", paste(vapply(vars, function(v) deparse1(as.name(v), backtick = TRUE), ""),
                                                collapse = " + ")), env = env_f)
  if (!length(vars)) joint <- stats::as.formula("~ 1", env = env_f)
  m <- match(c("data", "subset", "weights", "na.action", "offset"), names(mc), 0L)
  mf <- mc[c(1L, m)]
  mf$formula <- joint
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  if (is.null(mf$na.action)) mf$na.action <- quote(stats::na.omit)
  mf <- tryCatch(eval(mf, env), error = function(e) fail("cannot build the model frame: ", conditionMessage(e)))
  if (nrow(mf) == 0) fail("`data` has no complete rows for `formula`")
  if (!is.null(stats::model.offset(mf)))
    fail("mvprobit_chain() cannot take an offset: each outcome's utilities have a free scale ",
         "(only beta / sigma is identified), against which an offset has no meaning")
  w <- stats::model.weights(mf)
  if (!is.null(w)) {
    w <- as.double(w)
    if (any(!is.finite(w)) || any(w < 0) || any(w != round(w)))
      fail("`weights` must be whole numbers at least 0: they are frequency weights, each row ",
           "counting as that many observations")
    if (sum(w) == 0) fail("`weights` are all 0: there are no observations")
  }
  frame <- as.data.frame(mf)
  N <- nrow(frame)
  Ys <- list(); Xs <- list(); terms <- list(); xlev <- list(); ctr <- list(); outcomes <- character(0)
  for (r in seq_along(forms)) {
    f <- forms[[r]]
    fr <- tryCatch(stats::model.frame(f, frame, na.action = stats::na.pass),
                   error = function(e) fail("cannot build the model frame: ", conditionMessage(e)))
    if (!is.null(stats::model.offset(fr)))
      fail("mvprobit_chain() cannot take an offset: each outcome's utilities have a free scale ",
           "(only beta / sigma is identified), against which an offset has no meaning")
    mt <- attr(fr, "terms")
    yr <- stats::model.response(fr, "any")
    X <- tryCatch(stats::model.matrix(mt, fr, contrasts),
                  error = function(e) fail("cannot build the model matrix: ", conditionMessage(e)))
    if (!all(is.finite(X))) fail("the model matrix of `formula` has entries that are not finite")
    if (is.matrix(yr)) {
      # A matrix response: each column an outcome with these covariates.
      labels <- colnames(yr)
      if (is.null(labels)) labels <- paste0(deparse1(f[[2]]), seq_len(ncol(yr)))
      for (j in seq_len(ncol(yr))) {
        Ys[[length(Ys) + 1]] <- mvprobit_response(yr[, j], labels[j], fail)
        Xs[[length(Xs) + 1]] <- X
      }
      outcomes <- c(outcomes, labels)
    } else {
      Ys[[length(Ys) + 1]] <- mvprobit_response(yr, deparse1(f[[2]]), fail)
      Xs[[length(Xs) + 1]] <- X
      outcomes <- c(outcomes, deparse1(f[[2]]))
    }
    terms[[r]] <- mt
    xlev[[r]] <- stats::.getXlevels(mt, fr)
    ctr[r] <- list(attr(X, "contrasts"))
  }
  if (anyDuplicated(outcomes)) fail("the outcomes must have distinct names, not `", outcomes[duplicated(outcomes)][1], "` twice")
  q <- length(Ys)
  k <- vapply(Xs, ncol, 1L)
  owner <- rep(seq_len(q), k)
  Xc <- do.call(cbind, Xs)
  terms_k <- unlist(lapply(Xs, colnames))
  names_k <- paste0(outcomes[owner], ":", terms_k)
  Y <- do.call(cbind, Ys)
  colnames(Y) <- outcomes
  dimnames(Xc) <- list(NULL, names_k)
  storage.mode(Xc) <- "double"
  pairs <- mvprobit_pairs(q)
  list(Y = Y, X = Xc, eq = as.double(owner),
       names = c(names_k, if (q > 1) paste0("rho[", outcomes[pairs[, 1]], ",", outcomes[pairs[, 2]], "]")),
       formula = formula, terms = if (length(terms) == 1) terms[[1]] else terms,
       xlevels = if (length(xlev) == 1) xlev[[1]] else xlev,
       contrasts = if (length(ctr) == 1) ctr[[1]] else ctr,
       na_action = attr(mf, "na.action"), weights = w)
}

# One outcome as 0/1 doubles: 0/1 numbers, logical, or a factor of two
# levels (the second is 1), as probit_chain() reads its response.
mvprobit_response <- function(y, name, fail) {
  if (is.factor(y)) {
    if (nlevels(y) != 2) fail("outcome `", name, "` is a factor of ", nlevels(y), " levels, not 2")
    y <- as.integer(y) - 1L
  }
  if (!(is.numeric(y) || is.logical(y)) || anyNA(y) || !all(y %in% c(0, 1)))
    fail("the outcomes must all be 0 or 1 (no NA), logical, or factors of two levels; `", name,
         "` is not")
  as.double(y)
}

# bayesm's Data shape list(y, X, p): y the N * p outcomes stacked
# observation by observation, X the (N * p) x K stacked designs.
mvprobit_stacked <- function(mc, formula, fail) {
  if (!all(c("y", "X", "p") %in% names(formula)))
    fail("`formula` must be a formula, a list of formulas, or a list(y, X, p) in bayesm's shape")
  for (a in c("subset", "weights", "na.action", "offset"))
    if (!is.null(mc[[a]])) fail("`", a, "` needs a formula; a list(y, X, p) is used as it is")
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
  if (anyNA(yv) || !all(yv %in% c(0, 1))) fail("the outcomes must all be 0 or 1 (no NA)")
  Y <- t(matrix(as.double(yv), p, N))
  outcomes <- paste0("y", seq_len(p))
  colnames(Y) <- outcomes
  terms <- colnames(Xs)
  if (is.null(terms)) terms <- paste0("x", seq_len(K))
  names_k <- paste0(outcomes[owner], ":", terms)
  dimnames(Xc) <- list(NULL, names_k)
  pairs <- mvprobit_pairs(p)
  list(Y = Y, X = Xc, eq = as.double(owner),
       names = c(names_k, if (p > 1) paste0("rho[", outcomes[pairs[, 1]], ",", outcomes[pairs[, 2]], "]")),
       formula = formula, terms = NULL, xlevels = NULL, contrasts = NULL, na_action = NULL,
       weights = NULL)
}

# The pairs r < s of the correlations, in the order reported: (1,2), (1,3), ...
mvprobit_pairs <- function(q) {
  pairs <- which(upper.tri(diag(q)), arr.ind = TRUE)
  pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
}

# The prior with its defaults: mean, precision (K x K, normal; named as the
# coefficients or in their order), nu, scale (q x q).
mvprobit_prior <- function(prior, names, q, fail) {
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
  pr <- model_prior(prior, names, fail, extra = list(nu = q + 2), families = FALSE)
  if (any(pr$family != "normal"))
    fail("`prior$precision` must be positive: the coefficients of mvprobit_chain() need a ",
         "proper normal prior (its scale move draws each outcome's scale from it)")
  if (pr$nu <= q - 1) fail("`prior$nu` must be a number above q - 1 = ", q - 1)
  if (pr$nu > 1e8)
    fail("`prior$nu` must be at most 1e8: beyond it the inverse-Wishart prior is a point mass ",
         "whose draws overflow a double")
  V <- if (is.null(scale)) diag(pr$nu, q) else scale
  if (!is.numeric(V) || !is.matrix(V) || !all(is.finite(V)))
    fail("`prior$scale` must be a finite ", q, " x ", q, " matrix")
  pr$scale <- mvprobit_spd(V, q, "prior$scale", fail)
  pr$family <- NULL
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
