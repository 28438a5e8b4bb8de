# Predictions from a fit: the linear predictor and the expected response
# from every posterior draw, for the fit's data or new data through the
# stored terms, levels and contrasts; draws of new responses; fitted values,
# residuals (average marginal effects are in R/fit-ame.R).

# failer() with the generic's name in the call (a method's sys.call() names
# the method): the errors read `predict(fit, nd)`, as the user wrote it.
method_failer <- function(generic) {
  call <- sys.call(-1)
  call[[1]] <- as.name(generic)
  failer(call)
}

# The parameters of the draws, chains stacked (S draws): beta (S x p), and
# per model sigma (length S), cuts (S x (K - 1), the first 0) or the
# correlations (S x q(q-1)/2) with their pairs.
fit_params <- function(object) {
  M <- fit_matrix(object)
  p <- ncol(object$data$X)
  out <- list(beta = M[, seq_len(p), drop = FALSE], S = nrow(M))
  if (object$model == "tobit") out$sigma <- sqrt(M[, "sigma2"])
  if (object$model == "oprobit") {
    K <- fit_categories(object)
    out$cuts <- cbind(0, M[, p + seq_len(K - 2), drop = FALSE])
  }
  if (object$model == "mvprobit") {
    outcomes <- fit_outcomes(object)
    q <- length(outcomes)
    pairs <- which(upper.tri(diag(q)), arr.ind = TRUE)
    pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
    names <- paste0("rho[", outcomes[pairs[, 1]], ",", outcomes[pairs[, 2]], "]")
    out$rho <- M[, match(names, colnames(M)), drop = FALSE]
    out$pairs <- pairs
    out$q <- q
    out$eq <- as.integer(object$extra$eq)
  }
  out
}

# The correlation matrix of draw s.
fit_corr <- function(par, s) {
  R <- diag(par$q)
  if (par$q > 1) R[par$pairs] <- R[par$pairs[, 2:1, drop = FALSE]] <- par$rho[s, ]
  R
}

# The design of `newdata` (NULL: the fit's own): X (n x p, or for mvprobit
# n x K), the offset (length n, or n x q) and the row names.
fit_design <- function(object, newdata, fail) {
  if (is.null(newdata)) {
    X <- object$data$X
    off <- object$data$offset
    if (is.null(off)) off <- if (object$model == "mvprobit")
      matrix(0, nrow(X), length(fit_outcomes(object))) else numeric(nrow(X))
    return(list(X = X, offset = off, rows = rownames(X)))
  }
  if (!is.data.frame(newdata) && !(is.list(newdata) && !is.null(names(newdata))))
    fail("`newdata` must be a data frame (or a named list) of the variables of the model")
  if (object$model == "mvprobit") return(mv_design(object, newdata, fail))
  tt <- object$terms
  if (!inherits(tt, "terms")) fail("`newdata` needs a fit made from a formula")
  d <- design_from(tt, object$xlevels, object$contrasts, newdata, object$call$offset, fail)
  want <- colnames(object$data$X)
  if (!identical(colnames(d$X), want))
    fail("`newdata` gives the design columns ", paste0("`", colnames(d$X), "`", collapse = ", "),
         ", not the fit's ", paste0("`", want, "`", collapse = ", "))
  d
}

# The design of one formula's terms in `newdata`: complete rows only.
design_from <- function(tt, xlev, contrasts, newdata, offset_expr, fail) {
  tt <- stats::delete.response(tt)
  env <- environment(tt)
  if (is.null(env)) env <- parent.frame()
  vars <- all.vars(tt)
  absent <- vars[!(vars %in% names(newdata)) &
                   !vapply(vars, exists, NA, envir = env, inherits = TRUE)]
  if (length(absent))
    fail("`newdata` has no variable `", absent[1], "`; the model uses ",
         paste0("`", vars, "`", collapse = ", "))
  mf <- tryCatch(stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = xlev),
                 error = function(e) fail("`newdata` does not fit the model: ", conditionMessage(e)))
  classes <- attr(tt, "dataClasses")
  if (!is.null(classes))
    tryCatch(stats::.checkMFClasses(classes, mf),
             error = function(e) fail("`newdata` does not fit the model: ", conditionMessage(e)))
  X <- tryCatch(stats::model.matrix(tt, mf, contrasts.arg = contrasts),
                error = function(e) fail("`newdata` does not fit the model: ", conditionMessage(e)))
  n <- nrow(X)
  off <- stats::model.offset(mf)
  if (is.null(off)) off <- numeric(n)
  if (!is.null(offset_expr)) {
    extra <- tryCatch(eval(offset_expr, newdata, env),
                      error = function(e) fail("`newdata` cannot give the fit's `offset`: ",
                                               conditionMessage(e)))
    if (!is.numeric(extra) || length(extra) != n)
      fail("the fit's `offset` must give ", n, " numbers in `newdata`, not ", length(extra))
    off <- off + extra
  }
  bad <- which(!stats::complete.cases(X) | is.na(off))
  if (length(bad))
    fail("`newdata` has missing values (row ", bad[1], if (length(bad) > 1)
      paste0(" and ", length(bad) - 1, " more"), "): predictions need complete rows")
  X <- X[, , drop = FALSE]
  list(X = X, offset = as.double(off), rows = rownames(mf))
}

# Per-outcome pieces of a multivariate fit: terms, levels and contrasts are
# either shared or a list with one entry per outcome.
per_outcome <- function(x, r, q) {
  if (is.null(x) || inherits(x, "terms")) return(x)
  if (is.list(x) && length(x) == q &&
      all(vapply(x, function(e) is.null(e) || is.list(e) || inherits(e, "terms"), NA)))
    return(x[[r]])
  x
}

mv_design <- function(object, newdata, fail) {
  outcomes <- fit_outcomes(object)
  q <- length(outcomes)
  if (is.null(object$terms)) fail("`newdata` needs a fit made from a formula")
  eq <- as.integer(object$extra$eq)
  names <- fit_variables(object)[seq_along(eq)]
  X <- NULL
  off <- NULL
  for (r in seq_len(q)) {
    d <- design_from(per_outcome(object$terms, r, q), per_outcome(object$xlevels, r, q),
                     per_outcome(object$contrasts, r, q), newdata, NULL, fail)
    if (is.null(X)) {
      X <- matrix(0, nrow(d$X), length(eq), dimnames = list(d$rows, names))
      off <- matrix(0, nrow(d$X), q, dimnames = list(d$rows, outcomes))
      rows <- d$rows
    }
    mine <- which(eq == r)
    term <- substring(names[mine], nchar(outcomes[r]) + 2)
    at <- match(term, colnames(d$X))
    if (anyNA(at))
      fail("`newdata` gives no design column `", term[is.na(at)][1], "` for outcome `",
           outcomes[r], "`")
    X[, mine] <- d$X[, at]
    off[, r] <- d$offset
  }
  if (!is.null(object$call$offset)) {
    env <- environment(per_outcome(object$terms, 1, q))
    extra <- tryCatch(eval(object$call$offset, newdata, env),
                      error = function(e) fail("`newdata` cannot give the fit's `offset`: ",
                                               conditionMessage(e)))
    if (!is.numeric(extra) || !(length(extra) %in% c(nrow(X), nrow(X) * q)))
      fail("the fit's `offset` must give ", nrow(X), " x ", q, " numbers in `newdata`")
    off <- off + as.double(extra)
  }
  list(X = X, offset = off, rows = rows)
}

# The linear predictor of the design rows `idx`: S x n, or S x n x q.
fit_eta <- function(object, par, design, idx = seq_len(nrow(design$X))) {
  X <- design$X[idx, , drop = FALSE]
  S <- par$S
  if (object$model != "mvprobit")
    return(tcrossprod(par$beta, X) + rep(design$offset[idx], each = S))
  q <- par$q
  eta <- array(0, c(S, length(idx), q))
  off <- design$offset[idx, , drop = FALSE]
  for (r in seq_len(q)) {
    mine <- which(par$eq == r)
    eta[, , r] <- tcrossprod(par$beta[, mine, drop = FALSE], X[, mine, drop = FALSE]) +
      rep(off[, r], each = S)
  }
  eta
}

# The expected response given the linear predictor, draw by draw.
fit_epred <- function(object, par, eta) {
  switch(object$model,
    probit = , mvprobit = stats::pnorm(eta),
    tobit = tobit_mean(eta, par$sigma, object$extra$below, object$extra$above),
    oprobit = {
      K <- ncol(par$cuts) + 1
      out <- array(0, c(dim(eta), K))
      lower <- 0
      for (k in seq_len(K)) {
        upper <- if (k < K) stats::pnorm(par$cuts[, k] - eta) else 1
        out[, , k] <- upper - lower
        lower <- upper
      }
      out
    })
}

# E[y] of y = min(max(y*, below), above), y* ~ N(eta, sigma^2).
tobit_mean <- function(eta, sigma, below, above) {
  if (is.null(below)) below <- -Inf
  if (is.null(above)) above <- Inf
  a <- (below - eta) / sigma
  b <- (above - eta) / sigma
  Pa <- stats::pnorm(a)
  Qb <- stats::pnorm(b, lower.tail = FALSE)
  out <- eta * (1 - Pa - Qb) + sigma * (stats::dnorm(a) - stats::dnorm(b))
  if (is.finite(below)) out <- out + below * Pa
  if (is.finite(above)) out <- out + above * Qb
  out
}

# Rows per piece when a summary is computed piecewise, so that a piece
# holds about 4e6 numbers whatever the number of draws.
rows_per_piece <- function(S, width = 1) max(1, floor(4e6 / (S * width)))

# mean, sd and quantiles of each column of an S x m matrix.
summarise_columns <- function(M, probs) {
  mean <- colMeans(M)
  sd <- if (nrow(M) > 1) sqrt(colSums((M - rep(mean, each = nrow(M)))^2) / (nrow(M) - 1)) else
    rep(NA_real_, ncol(M))
  q <- matrix(apply(M, 2, stats::quantile, probs = probs, names = FALSE), nrow = length(probs))
  out <- data.frame(mean = mean, sd = sd)
  for (j in seq_along(probs)) out[[quantile_name(probs[j])]] <- q[j, ]
  out
}

quantile_name <- function(p) paste0("q", gsub(" ", "", formatC(100 * p, format = "fg", digits = 4)))

check_probs <- function(probs, fail) {
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) || any(probs < 0 | probs > 1))
    fail("`probs` must be numbers between 0 and 1")
}

check_flag <- function(x, name, fail) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) fail("`", name, "` must be TRUE or FALSE")
}

# The name of the third dimension of a prediction: category or outcome.
third_name <- function(object) if (object$model == "oprobit") "category" else "outcome"
third_labels <- function(object) {
  if (object$model == "oprobit") {
    lv <- object$extra$levels
    if (is.null(lv)) lv <- as.character(seq_len(fit_categories(object)))
    return(lv)
  }
  fit_outcomes(object)
}

#' Predictions, fitted values and residuals of a model chain's fit
#'
#' Every posterior draw gives a prediction; `predict()` returns them all or
#' their summary. The linear predictor is \eqn{\eta = x'\beta} plus the
#' offset; the expected response is, per model:
#' \describe{
#'   \item{probit}{\eqn{P(y = 1) = \Phi(\eta)};}
#'   \item{tobit}{the expected censored response
#'     \eqn{E[y] = a\Phi(\alpha) + b\{1 - \Phi(\beta)\} + \eta\{\Phi(\beta) - \Phi(\alpha)\} +
#'     \sigma\{\phi(\alpha) - \phi(\beta)\}}, \eqn{\alpha = (a - \eta)/\sigma},
#'     \eqn{\beta = (b - \eta)/\sigma}, for the censoring points `below` = a and
#'     `above` = b (a term drops out when its point is infinite);}
#'   \item{oprobit}{the probability of each category,
#'     \eqn{\Phi(\gamma_k - \eta) - \Phi(\gamma_{k-1} - \eta)} (\eqn{\gamma_0 = -\infty},
#'     \eqn{\gamma_1 = 0}, \eqn{\gamma_K = \infty});}
#'   \item{mvprobit}{the probability of each outcome, \eqn{\Phi(\eta_r)}, with
#'     \eqn{\eta_r} on the identified scale (the coefficients over their error
#'     sd, as the draws report them; an offset is on that scale too).}
#' }
#' The posterior mean of these is the posterior predictive probability (or
#' mean) of each observation.
#'
#' `newdata` goes through the fit's stored terms, factor levels and
#' contrasts, as [predict.glm()] does: factors may have fewer levels than the
#' fitted data but no new ones, and `offset()` terms of the formula and an
#' `offset` argument of the call are evaluated in it. Rows with missing
#' values are refused (predictions need complete rows).
#'
#' `fitted()` is the posterior mean of the expected response of each
#' observation of the fit: a vector (probit, tobit), an N x K matrix of
#' category probabilities (oprobit) or an N x q matrix of outcome
#' probabilities (mvprobit). `residuals()` are, by `type`:
#' \describe{
#'   \item{`"response"`}{`y - fitted()` (probit, tobit, mvprobit; the default
#'     there);}
#'   \item{`"pearson"`}{\eqn{(y - \hat p)/\sqrt{\hat p(1 - \hat p)}} with
#'     \eqn{\hat p} the fitted probability (probit, mvprobit);}
#'   \item{`"latent"`}{the posterior mean of the latent error
#'     \eqn{y^*_i - \eta_i} given the observed response (Albert and Chib's
#'     latent residual, averaged over the draws: each draw's conditional mean
#'     of the truncated normal error, so no random numbers are used); for an
#'     uncensored Tobit row it is \eqn{y_i - \eta_i}, for the multivariate
#'     probit each outcome's error given that outcome alone. The only type
#'     for the ordinal model, and its default.}
#' }
#' With `na.action = na.exclude` in the fit, `fitted()` and `residuals()` have
#' NA for the rows left out, as [glm()]'s do.
#'
#' @param object a fit from one of the model chains.
#' @param newdata `NULL` (the fit's own data) or a data frame holding the
#'   variables of the model's formula.
#' @param type for `predict()`: `"link"` (the linear predictor) or
#'   `"response"` (the expected response, above). For `residuals()`: `NULL`
#'   (the model's default), `"response"`, `"pearson"` or `"latent"`.
#' @param summary `TRUE` to summarise the draws (below), `FALSE` to return
#'   them.
#' @param probs numeric vector in \[0, 1\]: the quantiles of the summary.
#' @param ... unused.
#' @return `predict(summary = FALSE)`: the draws, an S x n matrix (S =
#'   iterations x chains, chains stacked as in `as.matrix()`; n rows of
#'   `newdata`), or for the ordinal model's `"response"` an S x n x K array
#'   (dimnames `draw`, `row`, `category`) and for the multivariate probit an
#'   S x n x q array (`draw`, `row`, `outcome`). `predict(summary = TRUE)`: a
#'   data frame with columns `mean`, `sd` and one per quantile (`q2.5`,
#'   `q97.5`), one row per observation (row names those of the data), or
#'   for the three-dimensional cases one row per observation and category
#'   (or outcome), with leading columns `row` and `category` (or `outcome`).
#'   `fitted()` and `residuals()`: as described above, named by row.
#' @references Albert, J. H. and Chib, S. (1995). Bayesian residual analysis
#'   for binary response regression models. *Biometrika* 82, 747-759.
#' @seealso [posterior_predict()] for draws of new responses, [ame()] for
#'   average marginal effects, [log_lik()] for the pointwise log-likelihood.
#' @examples
#' data(birthwt, package = "MASS")
#' set.seed(1)
#' fit <- probit_chain(low ~ age + smoke, birthwt, n = 1000, burn = 100)
#' new <- data.frame(age = c(20, 30), smoke = c(0, 1))
#' predict(fit, new, type = "response")          # mean, sd, q2.5, q97.5 per row
#' p <- predict(fit, new, type = "response", summary = FALSE)
#' dim(p)                                        # 1000 draws x 2 rows
#' head(fitted(fit))
#' summary(residuals(fit, type = "latent"))
#' @export
predict.quorb_fit <- function(object, newdata = NULL, type = c("link", "response"),
                              summary = TRUE, probs = c(0.025, 0.975), ...) {
  fail <- method_failer("predict")
  type <- match.arg(type)
  check_flag(summary, "summary", fail)
  check_probs(probs, fail)
  design <- fit_design(object, newdata, fail)
  par <- fit_params(object)
  n <- nrow(design$X)
  three <- object$model == "mvprobit" || (object$model == "oprobit" && type == "response")
  one_piece <- function(idx) {
    eta <- fit_eta(object, par, design, idx)
    if (type == "response") fit_epred(object, par, eta) else eta
  }
  if (!summary) {
    out <- one_piece(seq_len(n))
    dn <- list(draw = NULL, row = design$rows)
    if (three) dn[[third_name(object)]] <- third_labels(object)
    dimnames(out) <- dn
    return(out)
  }
  width <- if (three) length(third_labels(object)) else 1
  pieces <- split(seq_len(n), ceiling(seq_len(n) / rows_per_piece(par$S, width)))
  rows <- if (is.null(design$rows)) as.character(seq_len(n)) else design$rows
  parts <- lapply(pieces, function(idx) {
    draws <- one_piece(idx)
    if (!three) return(summarise_columns(draws, probs))
    labels <- third_labels(object)
    long <- lapply(seq_along(labels), function(k) {
      s <- summarise_columns(matrix(draws[, , k], par$S), probs)
      cbind(data.frame(row = rows[idx], third = labels[k], pos = idx, k = k), s)
    })
    long <- do.call(rbind, long)
    long[order(long$pos, long$k), , drop = FALSE]
  })
  out <- do.call(rbind, parts)
  if (three) {
    names(out)[names(out) == "third"] <- third_name(object)
    out$pos <- NULL
    out$k <- NULL
    rownames(out) <- NULL
  } else {
    rownames(out) <- rows
  }
  out
}

#' @rdname predict.quorb_fit
#' @export
fitted.quorb_fit <- function(object, ...) {
  fit_na_pad(object, fit_fitted(object))
}

# Posterior means of the expected response of the fit's rows: a vector, or
# N x K (oprobit) or N x q (mvprobit).
fit_fitted <- function(object) {
  design <- fit_design(object, NULL, stop)
  par <- fit_params(object)
  n <- nrow(design$X)
  three <- object$model %in% c("oprobit", "mvprobit")
  width <- if (three) length(third_labels(object)) else 1
  pieces <- split(seq_len(n), ceiling(seq_len(n) / rows_per_piece(par$S, width)))
  parts <- lapply(pieces, function(idx) {
    e <- fit_epred(object, par, fit_eta(object, par, design, idx))
    if (three) matrix(colMeans(e), length(idx)) else colMeans(e)
  })
  if (!three) return(stats::setNames(unlist(parts, use.names = FALSE), design$rows))
  out <- do.call(rbind, parts)
  dimnames(out) <- list(design$rows, third_labels(object))
  out
}

fit_na_pad <- function(object, x) {
  if (is.null(object$na_action)) x else stats::napredict(object$na_action, x)
}

#' @rdname predict.quorb_fit
#' @export
residuals.quorb_fit <- function(object, type = NULL, ...) {
  fail <- method_failer("residuals")
  allowed <- switch(object$model, probit = , mvprobit = c("response", "pearson", "latent"),
                    tobit = c("response", "latent"), oprobit = "latent")
  if (is.null(type)) type <- allowed[1]
  if (!is.character(type) || length(type) != 1 || !(type %in% allowed))
    fail("`type` must be ", paste0("\"", allowed, "\"", collapse = ", "), " for a fit of ",
         object$model, "_chain()")
  y <- object$data$y
  out <- switch(type,
    response = {
      f <- fit_fitted(object)
      if (object$model == "mvprobit") y - f else stats::setNames(as.double(y) - f, names(f))
    },
    pearson = {
      f <- fit_fitted(object)
      r <- (as.double(y) - f) / sqrt(f * (1 - f))
      if (object$model == "mvprobit") matrix(r, nrow(f), dimnames = dimnames(f)) else r
    },
    latent = fit_latent_residuals(object))
  fit_na_pad(object, out)
}

# log(pnorm(b) - pnorm(a)) for a < b, without cancellation in either tail.
log_pnorm_diff <- function(a, b) {
  upper <- a > 0
  out <- numeric(length(a))
  if (any(upper)) {
    la <- stats::pnorm(a[upper], lower.tail = FALSE, log.p = TRUE)
    lb <- stats::pnorm(b[upper], lower.tail = FALSE, log.p = TRUE)
    out[upper] <- la + log1p(-exp(lb - la))
  }
  if (any(!upper)) {
    la <- stats::pnorm(a[!upper], log.p = TRUE)
    lb <- stats::pnorm(b[!upper], log.p = TRUE)
    out[!upper] <- lb + log1p(-exp(la - lb))
  }
  out
}

# The mean of a standard normal truncated to (a, b).
truncated_mean <- function(a, b) {
  ld <- log_pnorm_diff(a, b)
  exp(stats::dnorm(a, log = TRUE) - ld) - exp(stats::dnorm(b, log = TRUE) - ld)
}

# Posterior means of E[y* - eta | y, draw], draw by draw in pieces of rows.
fit_latent_residuals <- function(object) {
  design <- fit_design(object, NULL, stop)
  par <- fit_params(object)
  y <- object$data$y
  n <- nrow(design$X)
  width <- if (object$model == "mvprobit") par$q else 1
  pieces <- split(seq_len(n), ceiling(seq_len(n) / rows_per_piece(par$S, width)))
  parts <- lapply(pieces, function(idx) {
    eta <- fit_eta(object, par, design, idx)
    S <- par$S
    if (object$model %in% c("probit", "mvprobit")) {
      yy <- if (object$model == "mvprobit") y[idx, , drop = FALSE] else y[idx]
      one <- rep(as.double(yy) == 1, each = S)
      a <- ifelse(one, -eta, -Inf)
      b <- ifelse(one, Inf, -eta)
      e <- array(truncated_mean(a, b), dim(eta))
      if (object$model == "mvprobit") return(matrix(colMeans(e), length(idx)))
      return(colMeans(e))
    }
    if (object$model == "tobit") {
      below <- object$extra$below
      above <- object$extra$above
      yi <- rep(y[idx], each = S)
      sigma <- par$sigma
      e <- yi - eta
      lo <- yi <= below
      hi <- yi >= above
      if (any(lo)) {
        s <- rep(sigma, length.out = length(eta))[lo]
        e[lo] <- s * truncated_mean(rep(-Inf, sum(lo)), (below - eta[lo]) / s)
      }
      if (any(hi)) {
        s <- rep(sigma, length.out = length(eta))[hi]
        e[hi] <- s * truncated_mean((above - eta[hi]) / s, rep(Inf, sum(hi)))
      }
      return(colMeans(matrix(e, S)))
    }
    K <- ncol(par$cuts) + 1
    k <- rep(as.integer(y[idx]), each = S)
    cuts <- cbind(-Inf, par$cuts, Inf)
    lower <- cuts[cbind(rep(seq_len(S), length(idx)), k)]
    upper <- cuts[cbind(rep(seq_len(S), length(idx)), k + 1)]
    colMeans(matrix(truncated_mean(lower - eta, upper - eta), S))
  })
  if (object$model == "mvprobit") {
    out <- do.call(rbind, parts)
    dimnames(out) <- list(design$rows, fit_outcomes(object))
    return(out)
  }
  stats::setNames(unlist(parts, use.names = FALSE), design$rows)
}

#' Draws of new responses from the posterior predictive distribution
#'
#' For every posterior draw, one new response per row of the data (or of
#' `newdata`), from the model with that draw's parameters: the draws of a
#' posterior predictive check. `posterior_predict()` is a generic of this
#' package with the name and arguments of rstantools' (when rstantools is
#' loaded, its generic dispatches to the same method).
#'
#' @section Draw order:
#' The latent response is the linear predictor plus a standard normal
#' error (times \eqn{\sigma} for Tobit), and the response is what the model
#' makes of it: its sign (probit), its value censored at `below` and `above`
#' (tobit), or its category between the cut-points (oprobit). The errors are
#' one `rnorm()` call filling the S x n matrix column by column (all draws
#' of the first row, then the second, ...). For the multivariate probit,
#' draw after draw, `rnorm(n * q)` gives the standard normals of the n rows
#' (outcomes within a row) and the errors are the lower Cholesky factor of
#' that draw's correlation matrix times them. So the result is reproducible
#' from [set.seed()].
#'
#' @param object a fit from one of the model chains.
#' @param newdata `NULL` (the fit's data) or a data frame, as in
#'   [predict.quorb_fit()].
#' @param ... unused.
#' @return An S x n integer matrix of 0/1 (probit) or of categories 1..K
#'   (oprobit: `fit$extra$levels[k]` is the label of k), an S x n double
#'   matrix (tobit), or an S x n x q integer array of 0/1 (mvprobit); S =
#'   iterations x chains, chains stacked as in `as.matrix()`.
#' @examples
#' data(birthwt, package = "MASS")
#' set.seed(1)
#' fit <- probit_chain(low ~ age + smoke, birthwt, n = 1000, burn = 100)
#' yrep <- posterior_predict(fit)
#' dim(yrep)                                # 1000 draws x 189 rows
#' # the share of low birth weights, replicated against observed:
#' mean(rowMeans(yrep) >= mean(birthwt$low))
#' @export
posterior_predict <- function(object, ...) UseMethod("posterior_predict")

#' @rdname posterior_predict
#' @export
posterior_predict.quorb_fit <- function(object, newdata = NULL, ...) {
  fail <- method_failer("posterior_predict")
  design <- fit_design(object, newdata, fail)
  par <- fit_params(object)
  eta <- fit_eta(object, par, design)
  S <- par$S
  n <- nrow(design$X)
  dn <- list(draw = NULL, row = design$rows)
  if (object$model == "mvprobit") {
    q <- par$q
    out <- array(0L, c(S, n, q), c(dn, list(outcome = fit_outcomes(object))))
    for (s in seq_len(S)) {
      z <- matrix(stats::rnorm(n * q), q, n)
      L <- t(chol(fit_corr(par, s)))
      w <- t(L %*% z) + matrix(eta[s, , ], n, q)
      out[s, , ] <- (w > 0) + 0L
    }
    return(out)
  }
  e <- matrix(stats::rnorm(S * n), S, n)
  out <- switch(object$model,
    probit = (eta + e > 0) + 0L,
    tobit = {
      below <- object$extra$below
      above <- object$extra$above
      pmin(pmax(eta + par$sigma * e, below), above)
    },
    oprobit = {
      z <- eta + e
      k <- matrix(1L, S, n)
      for (j in seq_len(ncol(par$cuts))) k <- k + (z > par$cuts[, j])
      k
    })
  dimnames(out) <- dn
  out
}
