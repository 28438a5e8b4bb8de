# Average marginal effects of a fit: the change of the expected response
# with one variable, per draw, averaged over the rows of the data (those of
# the fit, rebuilt from its call, or new ones).

#' Average marginal effects of a model chain's fit
#'
#' For each posterior draw, the change of the expected response (the
#' probability of \eqn{y = 1}, of each category, of each outcome, or the
#' expected censored response; see [predict.quorb_fit()]) with one variable,
#' averaged over the rows of the data: the average marginal effect. A
#' numeric variable gives the derivative, by a central difference of step
#' `eps` times its sd through the formula (so `log(x)`, `poly(x, 2)` and
#' interactions count). A factor, character or logical variable, or a
#' numeric one that the formula turns into a factor (`factor(x)`), gives
#' for each other level the change from its first level (setting every row
#' to that level).
#'
#' @param object a fit from one of the model chains.
#' @param variables `NULL` (every variable of the right-hand side, except
#'   those only in `offset()`) or a character vector of variable names.
#' @param newdata `NULL` (the rows of the fit, rebuilt from its call's data,
#'   weighted by its frequency weights) or a data frame whose rows are
#'   averaged over.
#' @param summary `TRUE` to summarise the draws, `FALSE` to return them.
#' @param probs numeric vector in \[0, 1\]: the quantiles of the summary.
#' @param eps positive number: the step of the central difference, in sds of
#'   the variable (in its own units when its sd is 0).
#' @return `summary = FALSE`: an S x E matrix of draws, one column per effect,
#'   named `variable` (numeric) or `variable: level - first`, followed by
#'   ` [category]` (ordinal) or ` [outcome]` (multivariate). `summary = TRUE`:
#'   a data frame with columns `variable`, `contrast` (`"dy/dx"` or
#'   `"level - first"`), `category` or `outcome` where the model has them,
#'   `mean`, `sd` and one column per quantile.
#' @examples
#' data(birthwt, package = "MASS")
#' set.seed(1)
#' fit <- probit_chain(low ~ age + factor(race) + smoke, birthwt, n = 1000, burn = 100)
#' ame(fit)                  # effects on the probability of a low birth weight
#' @export
ame <- function(object, variables = NULL, newdata = NULL, summary = TRUE,
                probs = c(0.025, 0.975), eps = 1e-4) {
  fail <- failer(sys.call())
  if (!inherits(object, "quorb_fit")) fail("`object` must be a fit from one of the model chains")
  check_flag(summary, "summary", fail)
  check_probs(probs, fail)
  if (!is.numeric(eps) || length(eps) != 1 || !is.finite(eps) || eps <= 0)
    fail("`eps` must be one positive number")
  weights <- NULL
  if (is.null(newdata)) {
    newdata <- fit_rows_data(object, fail)
    weights <- object$data$weights
  } else if (!is.data.frame(newdata)) {
    fail("`newdata` must be a data frame")
  }
  if (!nrow(newdata)) fail("`newdata` has no rows")
  if (is.null(weights)) weights <- rep(1, nrow(newdata))
  all_vars <- fit_rhs_variables(object)
  if (is.null(variables)) variables <- all_vars
  if (!is.character(variables) || !length(variables))
    fail("`variables` must be a character vector of variable names")
  unknown <- setdiff(variables, all_vars)
  if (length(unknown))
    fail("`variables` has `", unknown[1], "`, not a variable of the model; its variables are ",
         paste0("`", all_vars, "`", collapse = ", "))
  absent <- setdiff(variables, names(newdata))
  if (length(absent)) fail("`newdata` has no variable `", absent[1], "`")
  par <- fit_params(object)
  labels <- if (object$model %in% c("oprobit", "mvprobit")) third_labels(object) else NULL
  # The weighted row average of the expected response under data `nd`, per
  # draw: an S x C matrix (C = 1, K or q).
  average <- function(nd) {
    n <- nrow(nd)
    width <- max(1, length(labels))
    total <- 0
    for (idx in split(seq_len(n), ceiling(seq_len(n) / rows_per_piece(par$S, width)))) {
      design <- fit_design(object, nd[idx, , drop = FALSE], fail)
      e <- fit_epred(object, par, fit_eta(object, par, design))
      w <- weights[idx]
      total <- total + if (length(dim(e)) == 3)
        apply(e, 3, function(m) m %*% w) else e %*% w
    }
    matrix(total / sum(weights), par$S)
  }
  effects <- list()
  info <- list()
  for (v in variables) {
    x <- newdata[[v]]
    lv <- discrete_levels(object, v, x)
    if (is.null(lv)) {
      if (!is.numeric(x)) fail("variable `", v, "` is neither numeric nor a factor")
      h <- eps * (if (length(x) > 1 && stats::sd(x) > 0) stats::sd(x) else 1)
      up <- newdata
      down <- newdata
      up[[v]] <- x + h
      down[[v]] <- x - h
      effects[[length(effects) + 1]] <- (average(up) - average(down)) / (2 * h)
      info[[length(info) + 1]] <- c(v, "dy/dx")
    } else {
      at <- function(level) {
        nd <- newdata
        nd[[v]] <- rep(level, length.out = nrow(nd))
        average(nd)
      }
      base <- at(lv$values[[1]])
      for (j in seq_along(lv$values)[-1]) {
        effects[[length(effects) + 1]] <- at(lv$values[[j]]) - base
        info[[length(info) + 1]] <- c(v, paste(lv$labels[j], "-", lv$labels[1]))
      }
    }
  }
  if (!length(effects)) fail("no effects to compute")
  C <- max(1, length(labels))
  draws <- do.call(cbind, effects)
  names <- vapply(info, function(i) if (i[2] == "dy/dx") i[1] else paste0(i[1], ": ", i[2]), "")
  full <- if (is.null(labels)) names else paste0(rep(names, each = C), " [", labels, "]")
  colnames(draws) <- full
  if (!summary) return(draws)
  s <- summarise_columns(draws, probs)
  lead <- data.frame(variable = rep(vapply(info, `[`, "", 1), each = C),
                     contrast = rep(vapply(info, `[`, "", 2), each = C))
  if (!is.null(labels)) lead[[third_name(object)]] <- rep(labels, length(info))
  out <- cbind(lead, s)
  rownames(out) <- NULL
  out
}

# The levels an effect of `v` runs over, as values of v's own type, or NULL
# for a derivative: a factor, character or logical v, or one the formula
# converts to a factor (its xlevels entry names it alone).
discrete_levels <- function(object, v, x) {
  xl <- fit_all_xlevels(object)
  own <- NULL
  if (!is.null(xl)) {
    for (name in names(xl)) {
      vars <- tryCatch(all.vars(str2lang(name)), error = function(e) character(0))
      if (identical(vars, v)) {
        own <- xl[[name]]
        break
      }
    }
  }
  if (is.logical(x)) return(list(values = list(FALSE, TRUE), labels = c("FALSE", "TRUE")))
  if (is.factor(x)) {
    lv <- if (!is.null(own)) own else levels(x)
    return(list(values = lapply(lv, function(l) factor(l, levels = levels(x))), labels = lv))
  }
  if (is.character(x)) {
    lv <- if (!is.null(own)) own else sort(unique(x))
    return(list(values = as.list(lv), labels = lv))
  }
  if (!is.null(own) && is.numeric(x)) {
    values <- suppressWarnings(as.numeric(own))
    if (anyNA(values)) return(NULL)
    return(list(values = as.list(if (is.integer(x)) as.integer(values) else values),
                labels = own))
  }
  NULL
}

fit_all_xlevels <- function(object) {
  xl <- object$xlevels
  if (object$model != "mvprobit") return(xl)
  q <- length(fit_outcomes(object))
  out <- list()
  for (r in seq_len(q)) {
    e <- per_outcome(xl, r, q)
    for (name in names(e)) out[[name]] <- e[[name]]
  }
  out
}

# The variables of the right-hand side(s), without those only in offset().
fit_rhs_variables <- function(object) {
  tts <- if (inherits(object$terms, "terms")) list(object$terms) else object$terms
  if (!length(tts)) stop("the fit has no terms: it was not made from a formula")
  out <- character(0)
  for (tt in tts) {
    labels <- attr(tt, "term.labels")
    if (length(labels))
      out <- c(out, all.vars(stats::reformulate(labels)))
  }
  unique(out)
}

# The rows of the data the fit used, rebuilt from its call: the data, the
# subset, then the rows complete in the model's variables (what na.omit()
# and na.exclude() keep).
fit_rows_data <- function(object, fail) {
  call <- object$call
  tts <- if (inherits(object$terms, "terms")) list(object$terms) else object$terms
  env <- if (length(tts)) environment(tts[[1]]) else NULL
  if (is.null(env)) env <- parent.frame(2)
  if (is.null(call$data))
    fail("the fit's call has no `data` to rebuild its rows from: give `newdata`")
  data <- tryCatch(eval(call$data, env), error = function(e) NULL)
  if (!is.data.frame(data))
    fail("the fit's data cannot be found from its call: give `newdata`")
  if (!is.null(call$subset)) {
    keep <- eval(call$subset, data, env)
    if (is.logical(keep)) keep <- keep & !is.na(keep)
    data <- data[keep, , drop = FALSE]
  }
  vars <- character(0)
  for (tt in tts) vars <- c(vars, all.vars(tt))
  for (arg in c("weights", "offset")) if (!is.null(call[[arg]])) vars <- c(vars, all.vars(call[[arg]]))
  vars <- intersect(unique(vars), names(data))
  data <- data[stats::complete.cases(data[vars]), , drop = FALSE]
  if (nrow(data) != nrow(object$data$X))
    fail("the rows of the fit's data cannot be rebuilt from its call (", nrow(data),
         " rows, the fit has ", nrow(object$data$X), "): give `newdata`")
  data
}
