# What the model samplers share: the design from a formula as glm() reads
# it, the coefficient prior, the starting points (or the state of a fit to
# continue), the run of one or several chains through run_chain() /
# run_chains() of R/chain.R, and the fit object made of it all.

# Each model function fails through failer() of R/checks.R, so that its
# messages carry the user's call.

# The arguments of glm() a model function passes on to the model frame.
model_frame_args <- c("formula", "data", "subset", "weights", "na.action", "offset")

# The model frame of a model function's matched call `mc`, evaluated in
# `env` as glm() evaluates its own: `subset`, `weights` and `offset` are
# looked up in `data` first; rows with NA are dropped (na.omit) unless
# `na.action` says otherwise. Returns list(mf, terms, y, X (N x p double
# matrix with column names), names, offset (length N, zeros for none),
# weights (NULL or length N), contrasts, xlevels, na_action).
model_design <- function(mc, env, formula, contrasts, fail) {
  if (!inherits(formula, "formula") || length(formula) != 3)
    fail("`formula` must be a two-sided formula such as y ~ x1 + x2")
  m <- match(model_frame_args, names(mc), 0L)
  mf <- mc[c(1L, m)]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  # The formula as evaluated, so that one held in a variable or built by
  # update() reads the same.
  mf$formula <- formula
  if (is.null(mf$na.action)) mf$na.action <- quote(stats::na.omit)
  mf <- tryCatch(eval(mf, env),
                 error = function(e) fail("cannot build the model frame: ", conditionMessage(e)))
  if (nrow(mf) == 0) fail("`data` has no complete rows for `formula`")
  mt <- attr(mf, "terms")
  if (!is.null(contrasts) && !is.list(contrasts))
    fail("`contrasts` must be NULL or a named list, as for glm()")
  X <- tryCatch(stats::model.matrix(mt, mf, contrasts),
                error = function(e) fail("cannot build the model matrix: ", conditionMessage(e)))
  if (ncol(X) == 0) fail("`formula` has no coefficients")
  names <- colnames(X)
  ctr <- attr(X, "contrasts")
  X <- matrix(as.double(X), nrow(X), ncol(X), dimnames = list(NULL, names))
  if (!all(is.finite(X))) fail("the model matrix of `formula` has entries that are not finite")
  big <- apply(abs(X), 2, max)
  if (any(big^2 * nrow(X) > .Machine$double.xmax)) {
    j <- which.max(big)
    fail("column `", names[j], "` of the model matrix reaches ", format(big[j], digits = 3),
         ", whose square overflows a double: rescale it (for instance divide it by ",
         format(10^floor(log10(big[j])), digits = 3), ")")
  }
  off <- stats::model.offset(mf)
  if (is.null(off)) off <- numeric(nrow(X))
  if (!is.numeric(off) || length(off) != nrow(X))
    fail("`offset` must be numeric with one entry per row of the data (", nrow(X), "), not ",
         length(off))
  off <- as.double(off)
  if (!all(is.finite(off))) fail("`offset` must be finite")
  w <- stats::model.weights(mf)
  if (!is.null(w)) {
    if (!is.numeric(w) || !is.null(dim(w)))
      fail("`weights` must be a numeric vector")
    w <- as.double(w)
    if (any(!is.finite(w)) || any(w < 0) || any(w != round(w)))
      fail("`weights` must be whole numbers at least 0: they are frequency weights, each row ",
           "counting as that many observations (the latent data of a model are drawn per ",
           "observation, so fractional weights have no meaning here)")
    if (sum(w) == 0) fail("`weights` are all 0: there are no observations")
  }
  list(mf = mf, terms = mt, y = stats::model.response(mf, "any"), X = X, names = names,
       offset = off, weights = w, contrasts = ctr, xlevels = stats::.getXlevels(mt, mf),
       na_action = attr(mf, "na.action"))
}

# The rows the sampler sees: each row repeated as often as its frequency
# weight says (rows of weight 0 dropped), which is what frequency weights
# mean for a model whose latent data are drawn per observation.
weighted_rows <- function(w, N) if (is.null(w)) seq_len(N) else rep.int(seq_len(N), w)

# The offset of the rows the sampler sees, or numeric(0) when it is zero.
model_offset <- function(off, rows) if (any(off != 0)) off[rows] else numeric(0)

# A prior entry given per coefficient: one value for all, a vector in the
# order of the coefficients, or a vector named after them (an unknown name
# is an error; coefficients it does not name get `default`).
per_coefficient <- function(v, names, entry, default, fail, check) {
  p <- length(names)
  if (is.null(v)) return(stats::setNames(rep_len(default, p), names))
  if (!is.null(names(v)) && length(v) > 0 && all(nzchar(names(v)))) {
    unknown <- setdiff(names(v), names)
    if (length(unknown))
      fail("`prior$", entry, "` names `", unknown[1], "`, which is not a coefficient; they are ",
           paste0("`", names, "`", collapse = ", "))
    out <- stats::setNames(rep_len(default, p), names)
    out[names(v)] <- v
    check(out)
    return(out)
  }
  if (!(length(v) %in% c(1, p)))
    fail("`prior$", entry, "` must have one entry or ", p, " (one per coefficient), not ",
         length(v))
  out <- stats::setNames(rep_len(v, p), names)
  check(out)
  out
}

# The prior families of the coefficients.
prior_families <- c("normal", "student_t", "cauchy", "flat")

# The prior of a model function, for coefficients named `names`: a list of
# `family` ("normal", "student_t", "cauchy" or "flat", one for all or per
# coefficient; default "normal"), `mean` (the normal mean, or the location
# of a Student-t or Cauchy coefficient; default 0), `precision` (of the
# normal coefficients: a p x p symmetric positive definite matrix, a
# diagonal, or one number; default 0.01, sd 10), `scale` and `df` of the
# Student-t coefficients (default scale 1 / sqrt(the precision's diagonal),
# that is 10, and df 3; a Cauchy coefficient is Student-t with df 1), and
# the model's own positive scalar entries with their defaults in `extra`
# (such as list(shape = 0.001, rate = 0.001)). Vectors may be named after
# the coefficients, and a precision matrix may have them as dimnames, in
# any order; otherwise they are taken in the coefficients' order. Returns
# the prior as used: the entries above completed and named, and what the
# compiled code takes: `B0` (the normal coefficients' precision, zero rows
# and columns for the others), `mix_df` (df of the Student-t coefficients,
# 0 for the others), `mix_scale`.
model_prior <- function(prior, names, fail, extra = list(), families = TRUE) {
  p <- length(names)
  if (is.null(prior)) prior <- list()
  if (!is.list(prior) || (length(prior) && is.null(names(prior))) ||
      (length(prior) && any(!nzchar(names(prior)))))
    fail("`prior` must be a named list, such as list(mean = 0, precision = 0.01)")
  known <- c("mean", "precision", if (families) c("family", "scale", "df"), names(extra))
  unknown <- setdiff(names(prior), known)
  if (length(unknown))
    fail("`prior` has an entry `", unknown[1], "` this model does not use; its entries are ",
         paste0("`", known, "`", collapse = ", "))
  family <- per_coefficient(if (families) prior$family, names, "family", "normal", fail,
                            function(v) if (!is.character(v) || !all(v %in% prior_families))
                              fail("`prior$family` must be one of ",
                                   paste0("\"", prior_families, "\"", collapse = ", ")))
  mean <- prior$mean
  if (!is.null(mean) && (!is.numeric(mean) || !all(is.finite(mean))))
    fail("`prior$mean` must be finite numbers: one, or ", p, " (one per coefficient)")
  mean <- per_coefficient(mean, names, "mean", 0, fail, function(v) NULL)
  mean <- stats::setNames(as.double(mean), names)
  prec <- if (is.null(prior$precision)) 0.01 else prior$precision
  if (!is.numeric(prec) || !all(is.finite(prec)))
    fail("`prior$precision` must be numeric and finite")
  if (!is.matrix(prec)) {
    prec <- per_coefficient(prec, names, "precision", 0.01, fail, function(v) {
      if (any(v < 0))
        fail("`prior$precision` must be a ", p, " x ", p, " matrix, or one number or ", p,
             " (the diagonal) at least 0 (0: a flat prior)")
    })
    prec <- diag(as.double(prec), p)
  } else {
    if (!identical(dim(prec), c(p, p)))
      fail("`prior$precision` must be ", p, " x ", p, " (one row and column per coefficient), not ",
           nrow(prec), " x ", ncol(prec))
    dn <- dimnames(prec)
    if (!is.null(dn[[1]]) || !is.null(dn[[2]])) {
      for (d in dn) {
        if (is.null(d) || !setequal(d, names) || anyDuplicated(d))
          fail("the dimnames of `prior$precision` must both be the coefficients' names (",
               paste0("`", names, "`", collapse = ", "), "), in any order",
               if (!is.null(d) && length(setdiff(d, names)))
                 paste0("; `", setdiff(d, names)[1], "` is not one of them"))
      }
      prec <- prec[names, names, drop = FALSE]
    }
    prec <- matrix(as.double(prec), p, p)
    if (max(abs(prec - t(prec))) > 1e-8 * max(abs(prec)))
      fail("`prior$precision` must be symmetric")
    prec <- (prec + t(prec)) / 2
  }
  # A normal coefficient of precision 0 (a zero row and column) is flat,
  # as in MCMCpack.
  zero <- rowSums(prec != 0) == 0
  family[family == "normal" & zero] <- "flat"
  normal <- family == "normal"
  if (any(!normal) && any(prec[!normal, , drop = FALSE][, normal, drop = FALSE] != 0))
    fail("a `prior$precision` matrix that couples coefficients needs them all normal; give ",
         "the others (family ", paste0("\"", unique(family[!normal]), "\"", collapse = ", "),
         ") as a diagonal")
  Bn <- prec[normal, normal, drop = FALSE]
  if (sum(normal) && inherits(tryCatch(chol(Bn), error = function(e) e), "error"))
    fail("`prior$precision` must be positive definite (a proper prior) on the normal ",
         "coefficients")
  B0 <- prec
  B0[!normal, ] <- 0
  B0[, !normal] <- 0
  dimnames(B0) <- list(names, names)
  student <- family %in% c("student_t", "cauchy")
  scale <- NULL
  df <- NULL
  if (families) {
    scale <- prior$scale
    if (!is.null(scale) && (!is.numeric(scale) || !all(is.finite(scale)) || any(scale <= 0)))
      fail("`prior$scale` must be positive finite numbers (the scales of the Student-t and ",
           "Cauchy coefficients)")
    scale <- per_coefficient(scale, names, "scale", NA_real_, fail, function(v) NULL)
    dflt <- 1 / sqrt(diag(prec))
    dflt[!is.finite(dflt)] <- 10
    scale[is.na(scale)] <- dflt[is.na(scale)]
    scale <- stats::setNames(as.double(scale), names)
    df <- prior$df
    if (!is.null(df) && (!is.numeric(df) || any(is.na(df))))
      fail("`prior$df` must be positive numbers (the degrees of freedom of the Student-t ",
           "coefficients)")
    df <- per_coefficient(df, names, "df", 3, fail, function(v) {
      if (any(v[family == "student_t"] <= 0))
        fail("`prior$df` must be positive numbers (the degrees of freedom of the Student-t ",
             "coefficients)")
    })
    df <- stats::setNames(as.double(ifelse(family == "cauchy", 1, df)), names)
  }
  out <- list(family = family, mean = mean, precision = B0)
  if (any(student)) {
    out$scale <- scale[student]
    out$df <- df[student]
  }
  for (name in names(extra)) {
    v <- if (is.null(prior[[name]])) extra[[name]] else prior[[name]]
    if (!is.numeric(v) || length(v) != 1 || !is.finite(v) || v <= 0)
      fail("`prior$", name, "` must be one positive finite number")
    out[[name]] <- as.double(v)
  }
  # What the compiled code takes.
  attr(out, "native") <- list(mean = unname(mean), B0 = unname(B0),
                              mix_df = unname(ifelse(student, df %||% 0, 0)),
                              mix_scale = unname(ifelse(student, scale %||% 1, 1)),
                              # for the checks of the posterior's precision
                              proper = unname(ifelse(student, 1 / (scale %||% 1)^2, 0)))
  out
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Fails unless the coefficients' posterior precision B + X'X is positive
# definite for the prior's normal precision B (Student-t coefficients count
# with their scale): otherwise the posterior is improper (a flat prior on
# collinear columns) or the numbers overflow.
check_posterior_precision <- function(X, prior, fail) {
  nat <- attr(prior, "native")
  P <- nat$B0 + diag(nat$proper, ncol(X)) + crossprod(X)
  if (!all(is.finite(P)) || inherits(tryCatch(chol(P), error = function(e) e), "error")) {
    flat <- names(prior$family)[prior$family == "flat"]
    fail("the posterior precision of the coefficients is not positive definite: ",
         if (length(flat))
           paste0("with a flat prior on `", paste(flat, collapse = "`, `"), "` the model ",
                  "matrix must have full column rank, and it has not (a constant or collinear ",
                  "column); give them a proper prior or drop collinear terms")
         else "rescale the covariates of the model matrix")
  }
}

# The draw argument of every model function.
model_draw <- function(draw, fail) {
  if (!is.character(draw) || length(draw) < 1 || !(draw[1] %in% c("fast", "kernel")))
    fail("`draw` must be \"fast\" or \"kernel\"")
  draw[1]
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

# The state of each chain of a fit given as `x0`, to continue from: it must
# be a fit of the same model with the same variables and as many chains.
# Returns list(starts (chains x q), states (list per chain), seeds (the
# chains' random-number streams, or NULL for one chain)).
model_continue <- function(fit, model, names, chains, fail) {
  if (!inherits(fit, "quorb_fit") || !identical(fit$model, model))
    fail("`x0` must be a numeric start or a fit of ", model, "_chain() to continue, not a ",
         if (inherits(fit, "quorb_fit")) paste0("fit of ", fit$model, "_chain()")
         else class(fit)[1])
  st <- fit$state
  if (!is.list(st) || length(st) != chains)
    fail("`x0` is a fit of ", length(st), " chain", if (length(st) != 1) "s", ", so `chains` ",
         "must be ", length(st), " to continue it, not ", chains)
  vars <- if (length(dim(fit$draws)) == 3) dimnames(fit$draws)[[3]] else colnames(fit$draws)
  if (!identical(vars, names))
    fail("`x0` is a fit of other variables (", paste(vars, collapse = ", "), "): continue it ",
         "with the same formula, data and model")
  starts <- do.call(rbind, lapply(st, function(s) s$x))
  colnames(starts) <- names
  seeds <- if (chains > 1) lapply(st, function(s) s$seed)
  list(starts = starts, states = lapply(st, function(s) s$native), seeds = seeds)
}

# Iterations per compiled call for an iteration of about `ns` nanoseconds
# (the models' estimates: about 100 ns a latent draw, a few per product
# term): calls of about 20 ms, as for tmvn_chain(). The draws do not depend
# on it.
model_per_call <- function(ns) max(1, floor(2e7 / ns))

# One chain (an n x q matrix) or several (an n x chains x q array), as
# tmvn_chain() returns them, with attr "states": per chain, list(x = the
# last parameter vector, native = what the chunk reported as its full state
# (NULL when the parameters are the whole state), seed = the chain's
# random-number stream after it (several chains only)). `cont` is what
# model_continue() returned, or NULL for a new chain.
model_run <- function(make_chunk, chunk_args, starts, n, thin, burn, progress, per_call,
                      cont = NULL) {
  names <- colnames(starts)
  last_of <- function(d) d[nrow(d), ]
  if (nrow(starts) == 1) {
    bar <- chain_progress(burn + n * thin, progress)
    on.exit(bar$finish())
    args <- chunk_args
    if (!is.null(cont$states[[1]])) args$state <- cont$states[[1]]
    out <- run_chain(do.call(make_chunk, args), starts[1, ], n, thin, burn, bar, per_call)
    colnames(out) <- names
    states <- list(list(x = stats::setNames(out[n, ], names), native = attr(out, "state")))
    attr(out, "state") <- NULL
  } else {
    # Continued chains draw from their own streams only: the session's
    # random-number state is left as it was (future's own bookkeeping would
    # otherwise move it), so that the pieces of a run leave it as one call.
    if (!is.null(cont)) {
      saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
      on.exit(if (is.null(saved)) rm(".Random.seed", envir = globalenv())
              else assign(".Random.seed", saved, envir = globalenv()), add = TRUE)
    }
    out <- run_chains(make_chunk, chunk_args, starts, n, thin, burn, per_call, names,
                      seeds = if (is.null(cont)) TRUE else cont$seeds,
                      states = cont$states, with_states = TRUE)
    ends <- attr(out, "states")
    attr(out, "states") <- NULL
    states <- lapply(seq_len(nrow(starts)), function(i)
      list(x = stats::setNames(out[n, i, ], names), native = ends[[i]]$state,
           seed = ends[[i]]$seed))
  }
  attr(out, "counts") <- NULL
  attr(out, "states") <- states
  out
}

# The fit object of a model function from its run and design.
model_fit <- function(model, out, mc, formula, d, y, prior, n, thin, burn, chains, draw, extra) {
  states <- attr(out, "states")
  attr(out, "states") <- NULL
  attr(prior, "native") <- NULL
  new_quorb_fit(model, draws = out, call = mc, formula = formula, terms = d$terms,
                xlevels = d$xlevels, contrasts = d$contrasts, na_action = d$na_action,
                data = list(X = d$X, y = y, offset = d$offset, weights = d$weights),
                prior = prior,
                settings = list(n = n, thin = thin, burn = burn, chains = chains, draw = draw),
                state = states, extra = extra)
}
