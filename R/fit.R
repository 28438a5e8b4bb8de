# The fit object of the model chains. Only its constructor lives here; the
# methods (print, summary, predict, ...) are written beside it.

# A fit of a model chain: the draws with everything needed to read them,
# to predict from them and to continue the chains (see ?probit_chain).
new_quorb_fit <- function(model, draws, call, formula, terms, xlevels, contrasts, na_action,
                          data, prior, settings, state, extra) {
  if (length(dim(draws)) == 3)
    dimnames(draws) <- list(iteration = NULL, chain = NULL, variable = dimnames(draws)[[3]])
  structure(list(draws = draws, model = model, call = call, formula = formula, terms = terms,
                 xlevels = xlevels, contrasts = contrasts, na_action = na_action, data = data,
                 prior = prior, settings = settings, state = state, extra = extra),
            class = c(paste0("quorb_", model), "quorb_fit"))
}
