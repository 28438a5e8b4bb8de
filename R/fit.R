# The fit object of the model chains: its constructor, what it is made of,
# how it prints and plots, what it converts to (coda, posterior), the
# accessors glm users expect, and update(), which continues its chains.
# Predictions live in R/fit-predict.R, the log-likelihood in R/fit-loglik.R.

# Every model function returns what this makes. One chain: `draws` is an
# n x q matrix; k > 1 chains: an n x k x q array. The element order and
# names are what the fit methods (and other packages' code) read.
new_quorb_fit <- function(model, draws, call, formula, terms, xlevels, contrasts, na_action,
                          data, prior, settings, state, extra) {
  models <- c("probit", "tobit", "oprobit", "mvprobit")
  if (!is.character(model) || length(model) != 1 || !(model %in% models))
    stop("new_quorb_fit(): `model` must be one of ", paste(models, collapse = ", "))
  d <- dim(draws)
  if (!is.numeric(draws) || !(length(d) %in% 2:3))
    stop("new_quorb_fit(): `draws` must be an n x q matrix or an n x chains x q array")
  if (length(d) == 3) {
    names <- dimnames(draws)[[3]]
    dimnames(draws) <- list(iteration = NULL, chain = NULL, variable = names)
  }
  structure(list(draws = draws, model = model, call = call, formula = formula, terms = terms,
                 xlevels = xlevels, contrasts = contrasts, na_action = na_action, data = data,
                 prior = prior, settings = settings, state = state, extra = extra),
            class = c(paste0("quorb_", model), "quorb_fit"))
}

# The draws as an iterations x chains x variables array, whatever their shape.
fit_array <- function(x) {
  d <- x$draws
  if (length(dim(d)) == 2)
    d <- array(d, c(nrow(d), 1L, ncol(d)), list(NULL, NULL, colnames(d)))
  dimnames(d) <- list(iteration = NULL, chain = NULL, variable = dimnames(d)[[3]])
  d
}

# The draws as one (iterations * chains) x variables matrix, chain after chain.
fit_matrix <- function(x) {
  d <- x$draws
  if (length(dim(d)) == 2) {
    attributes(d) <- list(dim = dim(d), dimnames = list(NULL, colnames(d)))
    return(d)
  }
  matrix(d, dim(d)[1] * dim(d)[2], dim(d)[3], dimnames = list(NULL, dimnames(d)[[3]]))
}

fit_chains <- function(x) if (length(dim(x$draws)) == 3) dim(x$draws)[2] else 1L
fit_variables <- function(x) dimnames(fit_array(x))[[3]]

# Positions of the regression coefficients among the variables: the first
# ncol(X) (tobit adds sigma2, oprobit the cut-points, mvprobit the
# correlations after them).
fit_coef_index <- function(x) seq_len(ncol(x$data$X))

# The iteration numbers of the kept draws, counted from the first iteration
# of the call (burn-in included), as coda's mcpar counts them.
fit_iterations <- function(x) {
  s <- x$settings
  n <- dim(fit_array(x))[1]
  thin <- if (is.null(s$thin)) 1 else s$thin
  burn <- if (is.null(s$burn)) 0 else s$burn
  burn + thin * seq_len(n)
}

fit_label <- function(x) {
  switch(x$model,
    probit = "Binary probit regression",
    tobit = {
      below <- x$extra$below
      above <- x$extra$above
      lim <- c(if (!is.null(below) && is.finite(below)) paste("below at", format(below)),
               if (!is.null(above) && is.finite(above)) paste("above at", format(above)))
      paste0("Censored (Tobit) regression",
             if (length(lim)) paste0(", censored ", paste(lim, collapse = " and ")))
    },
    oprobit = sprintf("Ordinal probit regression, %d categories", fit_categories(x)),
    mvprobit = sprintf("Multivariate probit regression, %d outcomes", length(fit_outcomes(x))))
}

fit_categories <- function(x) {
  K <- x$extra$K
  if (is.null(K)) K <- length(x$extra$levels)
  K
}

fit_outcomes <- function(x) {
  out <- x$extra$outcomes
  if (is.null(out)) out <- colnames(x$data$y)
  out
}

fit_formula_text <- function(f) {
  if (inherits(f, "formula")) return(deparse1(f))
  if (is.list(f) && length(f) && all(vapply(f, inherits, NA, "formula")))
    return(paste(vapply(f, deparse1, ""), collapse = "; "))
  "(design given as a list of data)"
}

fit_header <- function(x) {
  s <- x$settings
  k <- fit_chains(x)
  n <- dim(fit_array(x))[1]
  N <- nrow(x$data$X)
  w <- x$data$weights
  c(paste0(fit_label(x), " (", x$model, "_chain)"),
    paste0(" formula: ", fit_formula_text(x$formula)),
    paste0(" data:    ", N, " observations",
           if (!is.null(w)) paste0(" (frequency weights summing to ", format(sum(w)), ")")),
    paste0(" draws:   ", if (k == 1) "1 chain of " else paste(k, "chains of "), n,
           " (burn ", if (is.null(s$burn)) 0 else s$burn, ", thin ",
           if (is.null(s$thin)) 1 else s$thin, ")"))
}

# One row per variable: mean, sd, the quantiles `probs`, and (with posterior
# installed) the bulk and tail effective sample sizes, the Monte Carlo
# standard error of the mean when `mcse`, and R-hat with several chains.
fit_table <- function(x, probs, mcse = FALSE) {
  a <- fit_array(x)
  vars <- dimnames(a)[[3]]
  qn <- paste0("q", formatC(100 * probs, format = "fg", digits = 4))
  qn <- gsub(" ", "", qn)
  has_posterior <- requireNamespace("posterior", quietly = TRUE)
  several <- dim(a)[2] > 1
  rows <- lapply(seq_along(vars), function(j) quiet_capped({
    m <- a[, , j, drop = TRUE]
    if (is.null(dim(m))) m <- matrix(m, ncol = 1)
    v <- as.vector(m)
    out <- c(mean = mean(v), sd = stats::sd(v),
             if (mcse && has_posterior) c(mcse_mean = posterior::mcse_mean(m)),
             stats::setNames(stats::quantile(v, probs, names = FALSE), qn))
    if (has_posterior)
      out <- c(out, ess_bulk = posterior::ess_bulk(m), ess_tail = posterior::ess_tail(m),
               if (several) c(rhat = posterior::rhat(m)))
    out
  }))
  tab <- as.data.frame(do.call(rbind, rows))
  rownames(tab) <- vars
  tab
}

# posterior caps an effective sample size above S log10(S) and says so each
# time; a table of them says it for every variable, so it is left unsaid.
quiet_capped <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("ESS has been capped", conditionMessage(w), fixed = TRUE))
      invokeRestart("muffleWarning")
  })
}

fit_print_table <- function(tab, digits) {
  for (col in intersect(c("ess_bulk", "ess_tail"), names(tab))) tab[[col]] <- round(tab[[col]])
  print(tab, digits = digits)
}

#' Fits of the model chains: printing, summaries, plots and conversions
#'
#' [probit_chain()], [tobit_chain()], [oprobit_chain()] and [mvprobit_chain()]
#' return a fit of class `c("quorb_<model>", "quorb_fit")`: a list holding the
#' draws (`draws`: one chain an n x q matrix, k chains an n x k x q array), the
#' call, formula, terms, factor levels and contrasts of the design, the data as
#' the sampler used them (`data$X`, `data$y`, `data$offset`, `data$weights`),
#' the prior as used, the run's settings (`n`, `thin`, `burn`, `chains`) and
#' each chain's last full state, from which [update()][update.quorb_fit]
#' continues it. These methods read it.
#'
#' `print()` shows the model, the data, the run, and one row per variable:
#' posterior mean, sd, the 2.5%, 50% and 97.5% quantiles, the bulk and tail
#' effective sample sizes and, with `chains > 1`, R-hat (the rank-normalised
#' diagnostics of the posterior package, Vehtari et al. 2021; without
#' posterior installed only the first five columns). `summary()` adds the
#' Monte Carlo standard error of each mean, quartiles and the prior.
#' `plot()` draws, per variable, the trace of every chain against the
#' iteration number (burn-in counted) and the density of all draws.
#'
#' `as.matrix()` gives the (n * chains) x q matrix of draws, chain after chain
#' (rows 1..n the first chain); `as.array()` the n x chains x q array with
#' dimnames `iteration`, `chain`, `variable` (also for one chain);
#' `as.data.frame()` the matrix as a data frame. `coda::as.mcmc()` (one chain)
#' and `coda::as.mcmc.list()` give coda objects whose `mcpar` are the kept
#' iterations: from `burn + thin` to `burn + n * thin` by `thin`.
#' `posterior::as_draws()`, `as_draws_array()`, `as_draws_matrix()`,
#' `as_draws_df()`, `as_draws_list()` and `as_draws_rvars()` give posterior's
#' formats, iterations and chains kept (posterior numbers iterations 1..n and
#' records no thinning).
#'
#' `coef()` is the posterior mean of the regression coefficients (for Tobit
#' without `sigma2`, for the ordinal model without the cut-points, for the
#' multivariate probit the identified coefficients without the correlations:
#' `summary()` shows those), and `vcov()` their posterior covariance matrix.
#' `nobs()` is the number of observations, or the sum of the frequency
#' weights; `formula()`, `terms()` and `model.matrix()` return what the fit
#' stored; `model.frame()` rebuilds the model frame from the call's data, as
#' [glm()]'s does.
#'
#' @param x,object a fit from one of the model chains.
#' @param digits whole number: significant digits printed.
#' @param probs numeric vector in \[0, 1\]: the quantiles reported.
#' @param variables `NULL` (all) or a character vector of variable names (or
#'   their positions) to plot.
#' @param type `"both"` (trace and density side by side), `"trace"` or
#'   `"density"`.
#' @param per_page whole number: variables per page.
#' @param ask `TRUE` to ask before each new page; default when the device is
#'   interactive and there is more than one page.
#' @param ... unused (`print()`: passed on to [print.data.frame()]).
#' @return `print()` and `plot()`: `x`, invisibly. `summary()`: an object of
#'   class `summary.quorb_fit`, a list with the model, call, formula, number
#'   of observations, settings, prior and `table`, a data frame with one row
#'   per variable. `as.matrix()`: an (n * chains) x q double matrix;
#'   `as.array()`: an n x chains x q double array. `coef()`: a named length-p
#'   vector; `vcov()`: a p x p matrix.
#' @references Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and
#'   Bürkner, P.-C. (2021). Rank-normalization, folding, and localization: an
#'   improved R-hat for assessing convergence of MCMC. *Bayesian Analysis* 16,
#'   667-718.
#' @seealso [predict.quorb_fit()] for predictions, fitted values, residuals
#'   and marginal effects, [log_lik()] and `loo::loo()` for model checks,
#'   [update.quorb_fit()] to continue the chains.
#' @examples
#' data(birthwt, package = "MASS")
#' set.seed(1)
#' fit <- probit_chain(low ~ age + smoke, birthwt, n = 1000, burn = 100)
#' fit
#' coef(fit)
#' dim(as.matrix(fit))       # 1000 x 3
#' summary(fit)
#' plot(fit, variables = "smoke")
#' @name quorb_fit
#' @importFrom stats coef fitted formula model.frame model.matrix nobs predict residuals
#' @importFrom stats terms update vcov
NULL

#' @rdname quorb_fit
#' @export
print.quorb_fit <- function(x, digits = 3, ...) {
  cat(fit_header(x), sep = "\n")
  cat("\n")
  tab <- fit_table(x, c(0.025, 0.5, 0.975))
  fit_print_table(tab, digits)
  if (!requireNamespace("posterior", quietly = TRUE))
    cat("(install the posterior package for effective sample sizes and R-hat)\n")
  invisible(x)
}

#' @rdname quorb_fit
#' @export
summary.quorb_fit <- function(object, probs = c(0.025, 0.25, 0.5, 0.75, 0.975), ...) {
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) || any(probs < 0 | probs > 1))
    stop("`probs` must be numbers between 0 and 1")
  structure(list(model = object$model, header = fit_header(object), call = object$call,
                 formula = object$formula, nobs = stats::nobs(object),
                 settings = object$settings, prior = object$prior,
                 table = fit_table(object, probs, mcse = TRUE)),
            class = "summary.quorb_fit")
}

#' @rdname quorb_fit
#' @export
print.summary.quorb_fit <- function(x, digits = 3, ...) {
  cat(x$header, sep = "\n")
  lines <- describe_prior(x$prior)
  if (length(lines)) cat(" prior:", paste0("   ", lines), sep = "\n")
  cat("\n")
  fit_print_table(x$table, digits)
  invisible(x)
}

# One line per entry of the prior: families, numbers, matrices in short.
describe_prior <- function(prior, prefix = "") {
  if (!is.list(prior) || !length(prior)) return(character(0))
  out <- character(0)
  for (name in names(prior)) {
    v <- prior[[name]]
    label <- paste0(prefix, name)
    if (is.list(v)) {
      out <- c(out, describe_prior(v, paste0(label, "$")))
      next
    }
    text <- if (is.matrix(v) && is.numeric(v)) {
      if (nrow(v) == ncol(v) && all(v[row(v) != col(v)] == 0))
        paste("diagonal", short_values(diag(v)))
      else paste0(nrow(v), " x ", ncol(v), " matrix")
    } else if (is.numeric(v) || is.character(v) || is.logical(v)) {
      short_values(v)
    } else {
      class(v)[1]
    }
    out <- c(out, paste0(label, ": ", text))
  }
  out
}

short_values <- function(v) {
  if (!length(v)) return("(none)")
  if (length(unique(v)) == 1) return(if (length(v) > 1) paste("all", fmt1(v[1])) else fmt1(v[1]))
  s <- vapply(v, fmt1, "")
  if (!is.null(names(v))) s <- paste0(names(v), " ", s)
  if (length(s) > 6) s <- c(s[1:5], paste0("... (", length(s), " in all)"))
  paste(s, collapse = ", ")
}
fmt1 <- function(v) if (is.numeric(v)) format(signif(v, 4)) else as.character(v)

#' @rdname quorb_fit
#' @export
plot.quorb_fit <- function(x, variables = NULL, type = c("both", "trace", "density"),
                           per_page = 4, ask = NULL, ...) {
  type <- match.arg(type)
  a <- fit_array(x)
  vars <- dimnames(a)[[3]]
  if (!is.null(variables)) {
    if (is.numeric(variables)) {
      if (any(!(variables %in% seq_along(vars))))
        stop("`variables` must be names or positions of the fit's ", length(vars), " variables")
      variables <- vars[variables]
    }
    unknown <- setdiff(variables, vars)
    if (length(unknown))
      stop("`variables` has `", unknown[1], "`, not a variable of the fit; its variables are ",
           paste0("`", vars, "`", collapse = ", "))
    vars <- variables
  }
  check_whole(per_page, "per_page")
  pages <- ceiling(length(vars) / per_page)
  if (is.null(ask)) ask <- grDevices::dev.interactive() && pages > 1
  cols <- if (type == "both") 2 else 1
  rows <- min(per_page, length(vars))
  old <- graphics::par(mfrow = c(rows, cols), mar = c(3.5, 3.5, 2, 1), mgp = c(2, 0.7, 0))
  on.exit(graphics::par(old))
  if (pages > 1) {
    old_ask <- grDevices::devAskNewPage(ask)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  it <- fit_iterations(x)
  k <- dim(a)[2]
  colours <- if (k == 1) "grey25" else grDevices::hcl.colors(k, "Dark 3")
  for (v in vars) {
    m <- matrix(a[, , v], ncol = k)
    if (type != "density")
      graphics::matplot(it, m, type = "l", lty = 1, col = colours, xlab = "iteration",
                        ylab = "", main = paste("Trace of", v))
    if (type != "trace") {
      dens <- stats::density(as.vector(m))
      graphics::plot(dens, main = paste("Density of", v), xlab = "", ylab = "",
                     col = "grey25")
      if (k > 1) for (j in seq_len(k))
        graphics::lines(stats::density(m[, j], bw = dens$bw), col = colours[j], lwd = 0.7)
    }
  }
  invisible(x)
}

check_whole <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x < 1 || x != round(x))
    stop("`", name, "` must be a whole number of at least 1")
}

#' @rdname quorb_fit
#' @export
as.matrix.quorb_fit <- function(x, ...) fit_matrix(x)

#' @rdname quorb_fit
#' @export
as.array.quorb_fit <- function(x, ...) fit_array(x)

#' @rdname quorb_fit
#' @param row.names,optional as for [as.data.frame()].
#' @export
as.data.frame.quorb_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  as.data.frame(fit_matrix(x), row.names = row.names, optional = TRUE)
}

fit_mcmc <- function(x, chain) {
  a <- fit_array(x)
  it <- fit_iterations(x)
  m <- matrix(a[, chain, ], dim(a)[1], dim(a)[3], dimnames = list(NULL, dimnames(a)[[3]]))
  thin <- if (is.null(x$settings$thin)) 1 else x$settings$thin
  coda::mcmc(m, start = it[1], thin = thin)
}

#' @rdname quorb_fit
#' @exportS3Method coda::as.mcmc
as.mcmc.quorb_fit <- function(x, ...) {
  if (fit_chains(x) > 1)
    stop("the fit has ", fit_chains(x), " chains: use coda::as.mcmc.list() for all of them")
  fit_mcmc(x, 1)
}

#' @rdname quorb_fit
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.quorb_fit <- function(x, ...) {
  coda::mcmc.list(lapply(seq_len(fit_chains(x)), fit_mcmc, x = x))
}

#' @rdname quorb_fit
#' @exportS3Method posterior::as_draws
as_draws.quorb_fit <- function(x, ...) posterior::as_draws_array(fit_array(x))

#' @rdname quorb_fit
#' @exportS3Method posterior::as_draws_array
as_draws_array.quorb_fit <- function(x, ...) posterior::as_draws_array(fit_array(x))

#' @rdname quorb_fit
#' @exportS3Method posterior::as_draws_matrix
as_draws_matrix.quorb_fit <- function(x, ...) posterior::as_draws_matrix(as_draws_array.quorb_fit(x))

#' @rdname quorb_fit
#' @exportS3Method posterior::as_draws_df
as_draws_df.quorb_fit <- function(x, ...) posterior::as_draws_df(as_draws_array.quorb_fit(x))

#' @rdname quorb_fit
#' @exportS3Method posterior::as_draws_list
as_draws_list.quorb_fit <- function(x, ...) posterior::as_draws_list(as_draws_array.quorb_fit(x))

#' @rdname quorb_fit
#' @exportS3Method posterior::as_draws_rvars
as_draws_rvars.quorb_fit <- function(x, ...) posterior::as_draws_rvars(as_draws_array.quorb_fit(x))

#' @rdname quorb_fit
#' @export
coef.quorb_fit <- function(object, ...) {
  colMeans(fit_matrix(object)[, fit_coef_index(object), drop = FALSE])
}

#' @rdname quorb_fit
#' @export
vcov.quorb_fit <- function(object, ...) {
  stats::cov(fit_matrix(object)[, fit_coef_index(object), drop = FALSE])
}

#' @rdname quorb_fit
#' @export
nobs.quorb_fit <- function(object, ...) {
  w <- object$data$weights
  if (is.null(w)) nrow(object$data$X) else sum(w)
}

#' @rdname quorb_fit
#' @export
formula.quorb_fit <- function(x, ...) x$formula

#' @rdname quorb_fit
#' @export
terms.quorb_fit <- function(x, ...) x$terms

#' @rdname quorb_fit
#' @export
model.matrix.quorb_fit <- function(object, ...) {
  X <- object$data$X
  if (!is.null(object$contrasts)) attr(X, "contrasts") <- object$contrasts
  X
}

#' @rdname quorb_fit
#' @param formula a fit (for `model.frame()`, which takes the generic's
#'   argument name).
#' @export
model.frame.quorb_fit <- function(formula, ...) {
  fit <- formula
  if (!inherits(fit$terms, "terms"))
    stop("model.frame() needs a fit from a single formula; this one has ",
         if (is.list(fit$terms)) "one per outcome" else "none")
  call <- fit$call
  keep <- c("data", "subset", "weights", "na.action", "offset")
  fcall <- call[c(1L, match(keep, names(call), 0L))]
  fcall[[1L]] <- quote(stats::model.frame)
  fcall$formula <- fit$terms
  fcall$xlev <- fit$xlevels
  fcall$drop.unused.levels <- TRUE
  if (is.null(fcall$na.action)) fcall$na.action <- quote(stats::na.omit)
  eval(fcall, environment(fit$terms))
}

#' Continue the chains of a fit, or refit with changed arguments
#'
#' `update(fit, n = m)` runs `m` more kept iterations of every chain from
#' where the fit stopped: it calls the fit's model function with the fit's
#' own call, `n = m`, `burn = 0` and `x0 = fit`, so each chain resumes from
#' its stored state (latent data, coefficients, scales, covariance) and the
#' result is the chain one longer call would have drawn after the fit's
#' draws, under the same random numbers: `update()` called right after the
#' fit, with no other draws in between, gives exactly the draws of a single
#' call with `n` the sum. The result holds the new draws only.
#'
#' With `continue = FALSE` it is [stats::update()]: the call is evaluated
#' again with the arguments given changed, a new chain from the start (for a
#' new formula, new data, another prior).
#'
#' @param object a fit from one of the model chains.
#' @param n whole number: iterations to keep (with `continue = FALSE`, `NULL`
#'   keeps the call's).
#' @param formula. with `continue = FALSE`: changes to the formula, as in
#'   [update.formula()].
#' @param ... other arguments of the model function to change (`thin`,
#'   `progress`; with `continue = FALSE` any).
#' @param continue `TRUE` (the default without `formula.`) to continue the
#'   chains; `FALSE` to refit.
#' @param evaluate `FALSE` to return the call instead of evaluating it.
#' @return A fit (or, with `evaluate = FALSE`, the call).
#' @examples
#' data(birthwt, package = "MASS")
#' set.seed(1)
#' fit <- probit_chain(low ~ age + smoke, birthwt, n = 500, burn = 100)
#' more <- update(fit, n = 500)          # 500 more iterations, no burn-in
#' update(fit, n = 500, evaluate = FALSE)
#' @export
update.quorb_fit <- function(object, n = NULL, formula., ..., continue = missing(formula.),
                             evaluate = TRUE) {
  call <- object$call
  if (is.null(call)) stop("the fit has no call to update")
  extras <- match.call(expand.dots = FALSE)$...
  n_expr <- substitute(n)
  if (is.call(n_expr) && identical(n_expr[[1]], as.name("~")))
    stop("give a new formula as `formula.` (with continue = FALSE), not as `n`")
  if (!is.null(n_expr)) extras$n <- n_expr
  if (isTRUE(continue)) {
    if (!missing(formula.))
      stop("update() with continue = TRUE continues the chains of the same model: it cannot ",
           "take `formula.`; use continue = FALSE to refit")
    fixed <- c("formula", "data", "subset", "weights", "na.action", "offset", "contrasts",
               "prior", "below", "above", "chains", "x0")
    changed <- intersect(names(extras), fixed)
    if (length(changed))
      stop("update() with continue = TRUE continues the chains of the same model: it cannot ",
           "change `", changed[1], "`; use continue = FALSE to refit")
    if (is.null(extras$n)) stop("`n` must be given: the number of iterations to continue by")
    if (is.null(extras$burn)) extras$burn <- 0
  } else if (!identical(continue, FALSE)) {
    stop("`continue` must be TRUE or FALSE")
  }
  if (!missing(formula.)) {
    if (!inherits(object$formula, "formula"))
      stop("`formula.` needs a fit from a single formula")
    call$formula <- stats::update.formula(object$formula, formula.)
  }
  for (name in names(extras)) call[[name]] <- extras[[name]]
  env <- parent.frame()
  if (isTRUE(continue)) {
    # The fit goes in under its own name (or .fit), so that the new call
    # reads as the user would have written it.
    name <- substitute(object)
    name <- if (is.name(name)) as.character(name) else ".fit"
    call$x0 <- as.name(name)
    if (evaluate) {
      env <- new.env(parent = env)
      assign(name, object, envir = env)
    }
  }
  if (!evaluate) return(call)
  eval(call, env)
}

# S3 methods for generics of packages QUORB does not depend on: registered
# when such a package is loaded, now or later (rstantools is not among
# QUORB's suggestions; coda, posterior and loo are registered in NAMESPACE).
register_when_loaded <- function(pkg, generic, method) {
  register <- function(...) {
    registerS3method(generic, "quorb_fit", method, envir = asNamespace(pkg))
  }
  if (isNamespaceLoaded(pkg)) register()
  setHook(packageEvent(pkg, "onLoad"), register)
  invisible()
}

.onLoad <- function(libname, pkgname) {
  register_when_loaded("rstantools", "posterior_predict", posterior_predict.quorb_fit)
  register_when_loaded("rstantools", "log_lik", log_lik.quorb_fit)
}
