# Fits for the fit-method tests: today's model functions' draws wrapped by
# new_quorb_fit() with the design pieces a model function stores (terms,
# levels, contrasts, offsets, weights), so the methods are tested on what
# the fit object holds, independent of how the sampler produced it.

fit_data <- function(n = 60, seed = 11) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), g = factor(sample(c("a", "b", "c"), n, TRUE)),
                  t = runif(n, 0.5, 2))
  eta <- 0.2 + 0.7 * d$x + c(0, 0.5, -0.4)[as.integer(d$g)]
  d$y <- as.integer(eta + rnorm(n) > 0)
  d$yc <- pmax(0, eta + rnorm(n))
  d$yo <- cut(eta + rnorm(n), c(-Inf, -0.3, 0.4, 1.1, Inf), labels = c("lo", "mid", "hi", "top"))
  e <- matrix(rnorm(3 * n), n) %*% chol(matrix(c(1, 0.5, 0.2, 0.5, 1, -0.3, 0.2, -0.3, 1), 3))
  d$a <- as.integer(eta + e[, 1] > 0)
  d$b <- as.integer(-0.3 + 0.5 * d$x + e[, 2] > 0)
  d$c <- as.integer(0.4 - 0.6 * d$x + e[, 3] > 0)
  rownames(d) <- paste0("r", seq_len(n))
  d
}

# A fit of `model` to `formula` in `data` (found under the name `data_name`
# by the stored call). `offset` (a column name) is the call's offset
# argument; `weights` frequency weights; chains > 1 binds independent runs.
wrap_fit <- function(model, formula, data, n = 200, burn = 50, thin = 1, chains = 1,
                     offset = NULL, weights = NULL, below = 0, above = Inf,
                     data_name = "fd", na.action = stats::na.omit, seed = 1, extra_call = list()) {
  fn <- paste0(model, "_chain")
  args <- list(n = n, thin = thin, burn = burn, progress = FALSE)
  if (model == "tobit") args <- c(args, below = below, above = above)
  runs <- lapply(seq_len(chains), function(k) {
    set.seed(seed + k - 1)
    r <- suppressMessages(do.call(fn, c(list(formula, data), args), envir = asNamespace("QUORB")))
    if (inherits(r, "quorb_fit")) r$draws else r
  })
  draws <- runs[[1]]
  if (chains > 1) {
    draws <- aperm(array(unlist(runs), c(n, ncol(runs[[1]]), chains)), c(1, 3, 2))
    dimnames(draws) <- list(NULL, NULL, colnames(runs[[1]]))
  }
  call <- as.call(c(list(as.name(fn), formula = formula, data = as.name(data_name), n = n),
                    if (burn) list(burn = burn), if (thin > 1) list(thin = thin),
                    if (!is.null(offset)) list(offset = as.name(offset)), extra_call))
  settings <- list(n = n, thin = thin, burn = burn, chains = chains, draw = "fast")
  state <- rep(list(list()), chains)
  if (model == "mvprobit") return(wrap_mv(formula, data, draws, call, settings, state))
  mf <- stats::model.frame(formula, data, na.action = na.action)
  tt <- attr(mf, "terms")
  X <- stats::model.matrix(tt, mf)
  off <- stats::model.offset(mf)
  if (is.null(off)) off <- numeric(nrow(X))
  if (!is.null(offset)) off <- off + data[rownames(mf), offset]
  y <- stats::model.response(mf)
  p <- ncol(X)
  prior <- list(family = rep("normal", p), mean = rep(0, p), precision = diag(0.01, p))
  extra <- list()
  if (model == "probit") y <- as.double(y)
  if (model == "tobit") {
    y <- as.double(y)
    prior <- c(prior, shape = 0.001, rate = 0.001)
    extra <- list(below = below, above = above)
  }
  if (model == "oprobit") {
    extra <- list(levels = levels(y), K = nlevels(y))
    y <- as.integer(y)
  }
  new_quorb_fit(model, draws, call, formula, tt, stats::.getXlevels(tt, mf),
                attr(X, "contrasts"), attr(mf, "na.action"),
                list(X = X, y = y, offset = off, weights = weights), prior, settings, state,
                extra)
}

wrap_mv <- function(formula, data, draws, call, settings, state) {
  mf <- stats::model.frame(formula, data, na.action = stats::na.omit)
  tt <- attr(mf, "terms")
  Xm <- stats::model.matrix(tt, mf)
  Y <- stats::model.response(mf)
  q <- ncol(Y)
  k <- ncol(Xm)
  outcomes <- colnames(Y)
  X <- Xm[, rep(seq_len(k), q), drop = FALSE]
  colnames(X) <- paste0(rep(outcomes, each = k), ":", colnames(Xm))
  per <- function(x) stats::setNames(rep(list(x), q), outcomes)
  new_quorb_fit("mvprobit", draws, call, formula, per(tt), per(stats::.getXlevels(tt, mf)),
                per(attr(Xm, "contrasts")), attr(mf, "na.action"),
                list(X = X, y = Y + 0, offset = matrix(0, nrow(X), q), weights = NULL),
                list(mean = rep(0, q * k), precision = diag(0.01, q * k), nu = q + 2,
                     scale = diag(q + 2, q)),
                settings, state,
                list(outcomes = outcomes, eq = rep(seq_len(q), each = k), expand = TRUE,
                     relax = -0.8))
}

# The condition `expr` signals (an error expected).
fit_error <- function(expr) tryCatch({
  expr
  NULL
}, error = function(e) e)

# log P(X < h, Y < k), standard bivariate normal with correlation r, by
# adaptive quadrature of phi(x) Phi((k - r x) / sqrt(1 - r^2)) over x < h,
# shifted by the log integrand's maximum on a fine grid.
ref_log_pbvn <- function(h, k, r) {
  s <- sqrt(1 - r^2)
  lf <- function(x) dnorm(x, log = TRUE) + pnorm((k - r * x) / s, log.p = TRUE)
  grid <- seq(min(-40, h - 10), h, length.out = 200001)
  L <- lf(grid)
  top <- max(L)
  f <- function(x) exp(lf(x) - top)
  cuts <- sort(unique(c(grid[which.max(L)], if (r != 0 && k / r < h) k / r, h)))
  tot <- 0
  a <- -Inf
  for (b in cuts[cuts <= h]) {
    if (b > a) tot <- tot + integrate(f, a, b, rel.tol = 1e-12, abs.tol = 0,
                                      subdivisions = 5000L)$value
    a <- b
  }
  top + log(tot)
}
