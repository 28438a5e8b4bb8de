# What the model samplers share: the design from a formula, the coefficient
# prior, the starting points, and the run of one or several chains through
# run_chain() / run_chains() of R/chain.R.

# Each model function fails through failer() of R/checks.R, so that its
# messages carry the user's call.

# The model frame of `formula` in `data` (rows with NA dropped, as lm()
# does): list(X = n x p double matrix, y = the response as given, names =
# the column names of the model matrix).
model_data <- function(formula, data, fail) {
  if (!inherits(formula, "formula") || length(formula) != 3)
    fail("`formula` must be a two-sided formula such as y ~ x1 + x2")
  if (is.null(data)) data <- environment(formula)
  mf <- tryCatch(stats::model.frame(formula, data, na.action = stats::na.omit),
                 error = function(e) fail("cannot build the model frame: ", conditionMessage(e)))
  if (nrow(mf) == 0) fail("`data` has no complete rows for `formula`")
  X <- stats::model.matrix(attr(mf, "terms"), mf)
  if (ncol(X) == 0) fail("`formula` has no coefficients")
  names <- colnames(X)
  X <- matrix(as.double(X), nrow(X), ncol(X))
  if (!all(is.finite(X))) fail("the model matrix of `formula` has entries that are not finite")
  list(X = X, y = stats::model.response(mf), names = names)
}

# The prior of a model function: a list with the normal prior of the p
# coefficients, `mean` (length p, or one number for all; default 0) and
# `precision` (p x p symmetric positive definite, a length-p diagonal or one
# number times the identity; default 0.01 I, that is sd 10 each), and the
# model's own positive scalar entries with their defaults in `extra`
# (such as list(shape = 0.001, rate = 0.001)). Returns the completed list.
model_prior <- function(prior, p, fail, extra = list()) {
  if (is.null(prior)) prior <- list()
  if (!is.list(prior) || (length(prior) && is.null(names(prior))) ||
      (length(prior) && any(!nzchar(names(prior)))))
    fail("`prior` must be a named list, such as list(mean = 0, precision = 0.01)")
  known <- c("mean", "precision", names(extra))
  unknown <- setdiff(names(prior), known)
  if (length(unknown))
    fail("`prior` has an entry `", unknown[1], "` this model does not use; its entries are ",
         paste0("`", known, "`", collapse = ", "))
  mean <- if (is.null(prior$mean)) 0 else prior$mean
  if (!is.numeric(mean) || !(length(mean) %in% c(1, p)) || !all(is.finite(mean)))
    fail("`prior$mean` must be one finite number or ", p, " (one per coefficient)")
  mean <- rep_len(as.double(mean), p)
  prec <- if (is.null(prior$precision)) 0.01 else prior$precision
  if (!is.numeric(prec) || !all(is.finite(prec)))
    fail("`prior$precision` must be numeric and finite")
  if (!is.matrix(prec)) {
    if (!(length(prec) %in% c(1, p)) || any(prec <= 0))
      fail("`prior$precision` must be a ", p, " x ", p, " matrix, or one positive number or ", p,
           " (the diagonal)")
    prec <- diag(rep_len(as.double(prec), p), p)
  }
  if (!identical(dim(prec), c(p, p)))
    fail("`prior$precision` must be ", p, " x ", p, " (one row and column per coefficient), not ",
         nrow(prec), " x ", ncol(prec))
  prec <- matrix(as.double(prec), p, p)
  if (max(abs(prec - t(prec))) > 1e-8 * max(abs(prec)))
    fail("`prior$precision` must be symmetric")
  prec <- (prec + t(prec)) / 2
  if (inherits(tryCatch(chol(prec), error = function(e) e), "error"))
    fail("`prior$precision` must be positive definite (a proper prior)")
  out <- list(mean = mean, precision = prec)
  for (name in names(extra)) {
    v <- if (is.null(prior[[name]])) extra[[name]] else prior[[name]]
    if (!is.numeric(v) || length(v) != 1 || !is.finite(v) || v <= 0)
      fail("`prior$", name, "` must be one positive finite number")
    out[[name]] <- as.double(v)
  }
  out
}

# What every model function does first: the design of `formula` in `data`
# (as model_data()) and the checks of the counts and flags.
model_input <- function(formula, data, n, thin, burn, chains, progress, fail) {
  d <- model_data(formula, data, fail)
  model_counts(n, thin, burn, chains, progress, fail)
  d
}

# The counts and flags every model function takes.
model_counts <- function(n, thin, burn, chains, progress, fail) {
  check_count(n, "n", 1, fail)
  check_count(thin, "thin", 1, fail)
  check_count(burn, "burn", 0, fail)
  check_count(chains, "chains", 1, fail)
  if (!is.logical(progress) || length(progress) != 1 || is.na(progress))
    fail("`progress` must be TRUE or FALSE")
  if (chains > 1) need_future_apply(chains, fail)
}

# Starting points as a chains x q matrix with the parameters' names: `x0`
# (NULL for `default`) is one parameter vector or one row per chain.
model_starts <- function(x0, default, chains, names, fail) {
  if (is.null(x0)) x0 <- default
  starts <- chain_starts(x0, chains, fail)
  if (ncol(starts) != length(names))
    fail("`x0` must have ", length(names), " entries (", paste(names, collapse = ", "),
         "), not ", ncol(starts))
  colnames(starts) <- names
  starts
}

# Iterations per compiled call for an iteration of about `ns` nanoseconds
# (the models' estimates: about 100 ns a latent draw, a few per product
# term): calls of about 20 ms, as for tmvn_chain(). The draws do not depend
# on it.
model_per_call <- function(ns) max(1, floor(2e7 / ns))

# One chain (an n x q matrix) or several (an n x chains x q array), as
# tmvn_chain() returns them.
model_run <- function(make_chunk, chunk_args, starts, n, thin, burn, progress, per_call) {
  names <- colnames(starts)
  if (nrow(starts) == 1) {
    bar <- chain_progress(burn + n * thin, progress)
    on.exit(bar$finish())
    out <- run_chain(do.call(make_chunk, chunk_args), starts[1, ], n, thin, burn, bar, per_call)
    colnames(out) <- names
    return(out)
  }
  run_chains(make_chunk, chunk_args, starts, n, thin, burn, per_call, names)
}
