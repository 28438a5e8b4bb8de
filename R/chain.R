#' A Gibbs chain for a box-truncated multivariate normal in one call
#'
#' Runs `burn + n * thin` sweeps of [rcpptno()] for the normal with precision
#' matrix `precision` and mean `mean` truncated to the box
#' `[lower, upper]`, starting from `x0`, and keeps every `thin`-th point after
#' the first `burn` sweeps. With `chains = k` it runs k such chains, each on a
#' random-number stream of its own, wherever [future::plan()] says. With `D`
#' the Gibbs chain samples the normal truncated to the polytope
#' `lower <= D %*% x <= upper` instead (section "Gibbs under linear
#' constraints"). With
#' `method = "hmc"` it runs exact Hamiltonian Monte Carlo instead, for the box
#' or for linear constraints `lower <= D %*% x <= upper` (section "Exact
#' Hamiltonian Monte Carlo" below); with `method = "overrelaxed"`, exact
#' overrelaxed sweeps for large strongly coupled sparse precisions (section
#' "Overrelaxed sweeps").
#'
#' @details
#' Each sweep redraws coordinate j = 1, ..., p in turn from its exact
#' conditional distribution given the others. With `draw = "kernel"` a sweep
#' is the call
#' \preformatted{x <- rcpptno(precision, x, mean, 1 / diag(precision),
#'              1 / sqrt(diag(precision)), lower, upper)}
#' and with `draw = "fast"` (the default) the same sweep with each
#' coordinate drawn by the fast method of [rtnorm()] instead: the same
#' conditional distributions, other draws. Either way coordinate j is drawn from
#' the others, the normal with mean
#' `mean[j] - sum(precision[j, -j] * (x[-j] - mean[-j])) / precision[j, j]`
#' and variance `1 / precision[j, j]`, truncated to `[lower[j], upper[j]]`.
#' A coordinate with `lower[j] == upper[j]` stays at that value (its sweep
#' still makes the draws [rcpptno()] makes for it).
#'
#' The sweeps run in compiled code, many per call (about 20 ms of work per
#' call), with R's random-number state loaded and saved once per call.
#'
#' **Reproducibility.** Under the same seed, a single chain returns exactly
#' the same draws. With `draw = "kernel"` they are the draws of the plain R
#' loop over [rcpptno()] written out in the example,
#' and leaves `.Random.seed` exactly where that loop leaves it; how the
#' sweeps are split into calls, and the progress bar, change nothing. The
#' last sweep is always kept, so `tmvn_chain(n2, x0 = out[n1, ], ...)` right
#' after `out <- tmvn_chain(n1, ...)` continues the same chain: the two
#' pieces together are the draws of `tmvn_chain(n1 + n2, ...)` (with
#' `burn = 0` for the second piece).
#'
#' **Several chains** (`chains = k`, k > 1) run through
#' [future.apply::future_lapply()] with `future.seed = TRUE`: chain i draws
#' from the i-th of k L'Ecuyer-CMRG streams made from the session's seed, so
#' the draws are the same whether the chains run one after another
#' (`future::plan("sequential")`, the default), in local worker processes
#' (`future::plan("multisession", workers = 4)`) or on other machines through
#' any future backend. QUORB itself starts no processes or threads. Each
#' worker first adds the library this session's QUORB was loaded from and
#' the session's library paths ([.libPaths()]) to its own, so a QUORB
#' installed in a private library (on `.libPaths()` or loaded with
#' `library(QUORB, lib.loc = )`) is found there too, and loads
#' QUORB's namespace only, attaching nothing and printing nothing (the
#' precision travels as plain vectors, so the workers need no Matrix
#' classes). Workers on other machines need QUORB at the same paths or on
#' their own. Give `x0`
#' as a k x p matrix of dispersed starting points for a convergence check
#' such as R-hat. The result is an n x k x p array (iterations x chains x
#' variables) that `posterior::as_draws_array()` reads as it is, for example
#' `posterior::summarise_draws(posterior::as_draws_array(draws))` for R-hat
#' and effective sample sizes. For coda, make one `mcmc` object per chain:
#' `coda::mcmc.list(lapply(seq_len(dim(draws)[2]), function(i)
#' coda::mcmc(draws[, i, ], thin = thin)))`. The future.apply package is
#' needed only for k > 1.
#'
#' **Checks, progress and interrupts.** The arguments are checked in R before
#' the first sweep, with messages that name the argument at fault. The checks
#' leave every argument exactly as it was, down to the sortedness and no-NA
#' marks R keeps on some vectors and the `factors` slot of a sparse matrix (no
#' Cholesky factor is cached in it). A
#' precision that is symmetric up to rounding (as the result of [solve()]
#' often is: `max(abs(Q - t(Q)))` at most `1e-8 * max(abs(Q))`) is replaced
#' by `(Q + t(Q)) / 2`. A precision that is not positive definite is accepted
#' only on a bounded box (every bound finite); when a coordinate is unbounded
#' the chain could drift off to infinity, and it is refused. Testing that
#' takes a Cholesky factorisation, of the order of p^3 / 3 operations.
#'
#' With `progress = TRUE` a text progress bar ([utils::txtProgressBar()])
#' appears on the console once a single chain has run for more than a
#' second; short runs print nothing. Several chains show no bar: each runs
#' as a future, whose console output arrives only when it is done.
#'
#' A chain can be interrupted (Ctrl-C or Esc); it stops within a call of
#' sweeps, returns nothing, and the session carries on. `.Random.seed` then
#' holds the state after the sweeps already made.
#'
#' @section Errors:
#' Every error is a `simpleError` raised before the first sweep, with nothing
#' printed and nothing drawn, and a message that names the argument:
#' \itemize{
#'   \item `n`, `thin`, `burn` or `chains` not a whole number (`n`, `thin`
#'     and `chains` at least 1, `burn` at least 0): "`thin` must be a whole
#'     number of at least 1, not 0".
#'   \item `x0` empty, not numeric or not finite, or with k > 1 chains a
#'     matrix whose rows are not k: "`x0` must be one point or have one row
#'     per chain (3), not 2 rows"; with one chain, a matrix of several rows
#'     and columns: "`x0` has 2 rows: give one point, or one row per chain
#'     with chains = 2"; with k > 1 chains, a matrix whose columns are not
#'     as many as the rows of a square `precision`: "`x0` must have one
#'     column per coordinate (3, as `precision` is 3 x 3), not 1: give one
#'     point as a vector, or one row per chain".
#'   \item `x0` outside the box: "`x0` must lie inside the box, but
#'     coordinate 2 is 0.5, outside \[1, Inf\]".
#'   \item neither or both of `precision` and `sigma`: "give exactly one of
#'     `precision` (the inverse covariance) and `sigma` (the covariance)";
#'     `sigma` not square, not finite, not symmetric or not positive
#'     definite: "`sigma` must be positive definite (its Cholesky
#'     factorisation failed)" and the like.
#'   \item `precision` not a numeric p x p matrix, with a non-finite entry
#'     or a diagonal entry that is not positive.
#'   \item a sparse `precision` whose slots disagree (made by hand with
#'     `slot<-` and `check = FALSE`, or read from a corrupt file): "`precision`
#'     is not a valid sparse matrix: " and what [methods::validObject()]
#'     finds wrong, checked before any Matrix code reads the slots.
#'   \item `precision` asymmetric beyond rounding: "`precision` must be
#'     symmetric, but \[1, 2\] and \[2, 1\] differ by ...; use
#'     (Q + t(Q)) / 2 to symmetrise it".
#'   \item `precision` not positive definite while some coordinate has an
#'     infinite bound: "`precision` must be positive definite when a
#'     coordinate is unbounded (here coordinate 1): otherwise the chain can
#'     diverge. ...".
#'   \item `mean`, `lower` or `upper` not numeric or not of length p (or 1);
#'     `mean` not finite; a bound NA or NaN; `lower[j] > upper[j]`.
#'   \item with `D` (`method = "gibbs"` or `"hmc"`): `x0` missing ("`x0` is
#'     needed with linear constraints (`D`): a point inside them"); `D` not a
#'     numeric matrix of p columns, with a non-finite entry or a row of zeros
#'     ("`D` must have no row of zeros, but row 2 is one"); `lower` or
#'     `upper` not of length m, or NA ("`lower` must be a numeric vector of
#'     length 3 (one entry per row of `D`), not 1"); `lower[i] >= upper[i]`
#'     (an equality row is refused: a Gibbs sweep cannot move along it);
#'     `x0` outside the constraints ("`x0` must satisfy the constraints, but
#'     row 2 of D %*% x0 is 2, outside \[-Inf, 0.5\]. A feasible start solves
#'     a linear programme ..."); for Gibbs, a `precision` that is not
#'     positive definite while a row has an infinite bound or `D` has rank
#'     below p ("`precision` must be positive definite when the constraints
#'     leave a direction unbounded (here row 1 of `D` has an infinite bound):
#'     otherwise the chain can diverge. ...").
#'   \item `progress` not `TRUE` or `FALSE`.
#'   \item `chains > 1` without the future.apply package: the message says
#'     how to install it.
#' }
#' Once the sweeps have started, the only possible failure is that of the
#' sampler on an interval too far from its conditional mean to draw from,
#' a `std::domain_error` as described in [rcpptno()].
#'
#' @section Which argument is which:
#' The functions name the same things alike:
#'
#' | what | `tmvn_chain()` | [rcpptno()] / [rcpptnm()] | [rtnorm()] |
#' |---|---|---|---|
#' | the point a sweep starts from | `x0` (a length-p vector; a k x p matrix for k chains) | `state` (a length-p vector; an n x N matrix of columns) | - |
#' | precision (inverse covariance) | `precision`, or `sigma` for the covariance | `precision` | - |
#' | a precision prepared once | `precision = tmvn_precision(Q)` | `precision = tmvn_precision(Q)` | - |
#' | mean of the untruncated normal | `mean` (default 0) | `mean` | `mean` (default 0) |
#' | the box | `lower`, `upper` (defaults -Inf, Inf) | `lower`, `upper` | `lower`, `upper` (defaults -Inf, Inf) |
#' | the scalings 1 / diag(Q), 1 / sqrt(diag(Q)) | derived | `multiplier`, `sd` (derived by default) | `sd` is the standard deviation itself |
#'
#' Without `x0` (or `state`), the start is the mean moved into the box,
#' `pmin(pmax(mean, lower), upper)`, in both.
#'
#' @param n whole number (at least 1): the number of points kept per chain.
#' @param x0 length-p numeric vector: the starting point, inside the box, for
#'   every chain; with `chains = k > 1` also a k x p matrix, one starting
#'   point per row. Its length (or number of columns) sets the dimension p,
#'   and its names (column names), if any, name the variables of the result.
#'   Optional: when it is missing the chains start from the mean moved into
#'   the box, `pmin(pmax(mean, lower), upper)`, and the precision sets p.
#'   For several chains, dispersed starts make R-hat meaningful.
#' @param precision p x p symmetric numeric matrix with finite entries and a
#'   positive diagonal: the precision (inverse covariance) matrix Q of the
#'   untruncated normal. It must be positive definite unless every bound is
#'   finite. A sparse matrix of the Matrix package is read in O(nonzeros)
#'   time and memory, checks included: see [quorb-sparse]. Or a precision
#'   prepared with [tmvn_precision()] (dense or sparse, every method): its
#'   checks are not made again, and what a method derives from the
#'   precision alone (HMC's factor and covariance, iid's covariance, the
#'   overrelaxed sweeps' rows) is made at its first use and kept with it, so
#'   that many short calls with other means and bounds pay it once; the
#'   draws are those of the matrix. For one iteration per call, [tmvn_step()]
#'   skips the checks too. Give either `precision` or `sigma`, not both.
#' @param mean finite numeric vector of length p, or a single number for
#'   every coordinate (default 0): the mean of the untruncated normal. Its
#'   names name the variables when `x0` has none.
#' @param lower,upper numeric vectors of length p, or single numbers for every
#'   coordinate (defaults `-Inf` and `Inf`), with `lower <= upper`
#'   coordinate by coordinate: the box. `-Inf` and `Inf` are allowed;
#'   `lower[j] == upper[j]` fixes coordinate j. With `D`, the bounds of
#'   `D %*% x`: vectors of length m, one entry per row of `D`, not recycled.
#' @param sigma p x p symmetric positive definite numeric matrix: the
#'   covariance of the untruncated normal, in place of `precision`. It is
#'   inverted once through its Cholesky factor (`chol2inv(chol(sigma))`); a
#'   sparse one is made dense first.
#' @param thin whole number (at least 1): keep every `thin`-th sweep.
#' @param burn whole number (at least 0): sweeps run and discarded before the
#'   first kept one.
#' @param progress `TRUE` or `FALSE`: show a progress bar for a long single
#'   chain. On by default only in interactive sessions.
#' @param chains whole number (at least 1): the number of chains.
#' @param draw `"fast"` (the default) or `"kernel"`: the univariate method of
#'   each coordinate's draw in the Gibbs sweeps, as for [rtnorm()] (HMC makes
#'   no such draws and ignores it; iid draws with the fast method). `"kernel"` gives the draws of
#'   QUORB 0.2.0 and of [rcpptno()]; `"fast"`, new in 0.3.0, takes fewer
#'   random numbers and less time per draw (see `bench/results-chain.md`).
#' @return With one chain, an n x p numeric matrix whose row k is the point
#'   after sweep `burn + k * thin`; its column names come from `names(x0)`,
#'   else `names(mean)`, else there are none. With k > 1 chains, an
#'   n x k x p numeric array (iterations x chains x variables) with
#'   dimnames `list(iteration = NULL, chain = NULL, variable = ...)`, the
#'   variables named after `x0` or `mean`, else `x[1]`, ..., `x[p]`. With
#'   `method = "hmc"` either also carries `attr(, "quorb")`, what the run
#'   reports about itself (section "Exact Hamiltonian Monte Carlo").
#' @seealso [rcpptno()] for one sweep, [rcpptnm()] for many points at once.
#' @examples
#' Q <- matrix(c( 2.0, -0.8,  0.3,
#'               -0.8,  1.5, -0.4,
#'                0.3, -0.4,  1.0), 3)
#' mu <- c(a = 0.5, b = -0.2, c = 1)
#' lower <- c(0, -1, -Inf)
#' upper <- c(Inf, 1, 1.5)
#'
#' set.seed(42)
#' draws <- tmvn_chain(2000, x0 = c(1, 0, 0.5), Q, mu, lower, upper,
#'                     thin = 2, burn = 100)   # method = "auto": see attr(draws, "quorb")$auto
#' dim(draws)                # 2000 x 3, columns named after `mu`
#' colMeans(draws)
#' apply(draws, 2, range)    # every draw lies inside the box
#'
#' # With draw = "kernel", the same chain as a plain loop over rcpptno():
#' # identical draws and identical random-number state afterwards.
#' set.seed(42)
#' kernel <- tmvn_chain(2000, x0 = c(1, 0, 0.5), Q, mu, lower, upper,
#'                      thin = 2, burn = 100, method = "gibbs", draw = "kernel")
#' set.seed(42)
#' x <- c(1, 0, 0.5)
#' loop <- matrix(NA_real_, 2000, 3)
#' for (s in seq_len(100 + 2000 * 2)) {
#'   x <- rcpptno(Q, x, mu, 1 / diag(Q), 1 / sqrt(diag(Q)), lower, upper)
#'   if (s > 100 && (s - 100) %% 2 == 0) loop[(s - 100) / 2, ] <- x
#' }
#' identical(unname(kernel), loop)
#'
#' # Four chains from dispersed starts; under future::plan("multisession")
#' # they would run in parallel and give the same draws.
#' if (requireNamespace("future.apply", quietly = TRUE)) {
#'   starts <- rbind(c(0.1, -0.9, -2), c(3, 0.9, 1.4),
#'                   c(1, 0, 0), c(2, -0.5, 1))
#'   set.seed(7)
#'   four <- tmvn_chain(500, starts, Q, mu, lower, upper, chains = 4)
#'   dim(four)               # 500 x 4 x 3
#'   if (requireNamespace("posterior", quietly = TRUE))
#'     print(posterior::summarise_draws(posterior::as_draws_array(four)))
#' }
#'
#' # With the defaults (mean 0, the whole line) and a box on one side only,
#' # starting from the mean moved into the box:
#' set.seed(1)
#' half <- tmvn_chain(1000, precision = Q, lower = c(0, -Inf, -Inf))
#' colMeans(half)
#' # The covariance instead of the precision:
#' same <- tmvn_chain(1000, sigma = solve(Q), lower = c(0, -Inf, -Inf))
#'
#' # Arguments are checked before anything is drawn:
#' try(tmvn_chain(10, c(1, 0, 0.5), Q, mu, lower = c(0, -1), upper))
#' @export
tmvn_chain <- function(n, x0, precision, mean = 0, lower = -Inf, upper = Inf, thin = 1,
                       burn = 0, progress = interactive(), chains = 1,
                       method = c("auto", "gibbs", "hmc", "iid", "overrelaxed"), D = NULL,
                       draw = c("fast", "kernel"),
                       sigma = NULL) {
  fail <- failer(sys.call())
  method <- match.arg(method)
  fast <- draw_is_fast(draw, fail)
  if (!is.null(D) && method == "overrelaxed")
    fail("linear constraints (`D`) need method = \"hmc\"; the overrelaxed chain takes a box only")

  n <- check_count(n, "n", 1, fail)
  chains <- check_count(chains, "chains", 1, fail)
  if (missing(precision) == is.null(sigma))
    fail("give exactly one of `precision` (the inverse covariance) and `sigma` (the covariance)",
         if (!missing(precision)) ", not both")
  if (!is.null(sigma)) precision <- precision_from_sigma(sigma, fail)
  prepared <- is_prepared(precision)
  if (prepared) check_prepared(precision, fail)
  if (missing(x0)) {
    if (!is.null(D) && method %in% c("hmc", "gibbs", "auto"))
      fail("`x0` is needed with linear constraints (`D`): a point inside them")
    x0 <- NULL
    p <- precision_order(precision, fail)
    per <- "a square matrix"
  } else {
    starts <- chain_starts(x0, chains, fail)
    p <- ncol(starts)
    check_start_width(x0, chains, p, if (prepared) c(precision$p, precision$p) else precision,
                      fail)
    per <- "one row and column per coordinate of `x0`"
  }
  if (prepared) check_precision_dim(c(precision$p, precision$p), p, fail, per)
  else precision <- check_precision(precision, p, fail, per)
  pd <- NA
  if (is.null(D)) {
    box <- check_box(recycle_one(mean, p), recycle_one(lower, p), recycle_one(upper, p), p, fail)
    lower <- box$lower
    upper <- box$upper
    if (is.null(x0)) starts <- chain_starts(start_in_box(box$mean, lower, upper), chains, fail)
    check_inside(starts, lower, upper, fail)
    unbounded <- which(!is.finite(lower) | !is.finite(upper))
    # The HMC chain factorises the precision itself and refuses it there.
    # The answer is kept: method = "auto" needs it too.
    if (length(unbounded) && method != "hmc") {
      pd <- if (prepared) precision$positive_definite else is_positive_definite(precision)
      if (!pd)
        fail("`precision` must be positive definite when a coordinate is unbounded (here ",
             "coordinate ", unbounded[1], "): otherwise the chain can diverge. Give every ",
             "coordinate finite bounds, or a positive definite `precision`")
    }
  } else {
    # The bounds of D's rows are checked with D, one per row.
    box <- check_box(recycle_one(mean, p), rep(-Inf, p), rep(Inf, p), p, fail)
    if (is.null(x0)) starts <- chain_starts(box$mean, chains, fail)
    lower <- own_values(lower)
    upper <- own_values(upper)
  }
  mean <- box$mean
  thin <- check_count(thin, "thin", 1, fail)
  burn <- check_count(burn, "burn", 0, fail)
  if (!is.logical(progress) || length(progress) != 1 || is.na(progress))
    fail("`progress` must be TRUE or FALSE")
  if (chains > 1) need_future_apply(chains, fail)

  build <- function(method) switch(method,
    hmc = hmc_plan(precision, D, starts, mean, lower, upper, fail),
    iid = iid_plan(precision, prepared, sigma, D, mean, lower, upper, fail),
    overrelaxed = overrelaxed_plan(precision, prepared, mean, lower, upper, progress && chains == 1),
    gibbs = if (is.null(D)) gibbs_plan(precision, prepared, p, mean, lower, upper, fast,
                                       progress && chains == 1)
            else linear_gibbs_plan(precision, prepared, D, starts, mean, lower, upper, fast,
                                   progress && chains == 1, fail),
    # method = "auto" tries both sweeps under linear constraints.
    "gibbs over x" = ,
    "gibbs over y" = linear_gibbs_plan(precision, prepared, D, starts, mean, lower, upper, fast,
                                       progress && chains == 1, fail,
                                       over = substring(method, nchar(method))))
  if (method == "auto") {
    # Positive definiteness decides for the methods that need it; the
    # Gibbs chains take a precision that is not on a bounded box.
    if (is.na(pd))
      pd <- if (prepared) precision$positive_definite else is_positive_definite(precision)
    # Prepared once for every candidate's plan (the draws are those of the
    # matrix).
    if (!prepared) {
      precision <- tmvn_precision_of(precision, pd)
      prepared <- TRUE
    }
    if (!is.null(D) || isTRUE(pd)) {
      candidates <- auto_candidates(precision, prepared, D, p, lower, upper)
    } else {
      candidates <- intersect(auto_candidates(precision, prepared, NULL, p, lower, upper),
                              c("gibbs", "overrelaxed"))
    }
    plan <- auto_plan(function(m) auto_costed(m, build(m), p),
                      candidates, starts[1, ], p, n, thin, burn, lower, upper, D,
                      progress && chains == 1,
                      if (prepared) !is.null(precision$sparse) else is_sparse(precision))
    method <- plan$method
  } else {
    plan <- build(method)
  }
  names <- colnames(starts)
  if (is.null(names)) names <- names(mean)

  if (chains == 1) {
    bar <- chain_progress(burn + n * thin, progress)
    on.exit(bar$finish())
    if (!is.null(plan$pilot)) {
      out <- auto_continue(plan$pilot, n, thin, burn, bar, plan$per_call)
    } else {
      chunk <- plan[["pilot_chunk"]]
      if (is.null(chunk)) chunk <- do.call(plan$make_chunk, plan$chunk_args)
      out <- run_chain(chunk, starts[1, ], n, thin, burn, bar, plan$per_call)
    }
    colnames(out) <- names
  } else {
    if (is.null(names)) names <- paste0("x[", seq_len(p), "]")
    out <- run_chains(plan$make_chunk, plan$chunk_args, starts, n, thin, burn, plan$per_call,
                      names)
  }
  chain_info(out, method, plan$summarise, plan$auto)
}

# The plan of a Gibbs chain: the chunk maker's name in QUORB's namespace, its
# arguments as plain vectors (so that worker processes need no class
# definitions), and the sweeps per compiled call.
gibbs_plan <- function(precision, prepared, p, mean, lower, upper, fast, progress) {
  if (!prepared) precision <- tmvn_precision_of(precision)
  sparse <- !is.null(precision$sparse)
  list(make_chunk = if (sparse) "sparse_chunk" else "dense_chunk",
       chunk_args = list(if (sparse) precision$sparse else precision$matrix, mean,
                         precision$multiplier, precision$sd, lower, upper, fast),
       per_call = if (sparse) sparse_sweeps_per_call(precision$sparse, progress)
                  else sweeps_per_call(p))
}

# The draws with what the run tells about itself, as attr(draws, "quorb"): the
# method, and what the plan's `summarise` makes of the counts the chunks
# reported (summed over calls and chains). A plan with nothing to report
# (the Gibbs chains) leaves the draws a plain matrix or array.
chain_info <- function(out, method, summarise = NULL, auto = NULL) {
  counts <- attr(out, "counts")
  attr(out, "counts") <- NULL
  if (is.null(summarise) && is.null(auto)) return(out)
  attr(out, "quorb") <- c(list(method = method),
                          if (!is.null(counts) && !is.null(summarise)) summarise(counts),
                          if (!is.null(auto)) list(auto = auto))
  out
}

# A single number as a length-p vector; anything else as it is, for the checks.
recycle_one <- function(x, p) if (is.numeric(x) && length(x) == 1 && p != 1) rep(unname(x), p) else x

# The order of a precision given without `x0` to size it.
precision_order <- function(precision, fail) {
  if (is_prepared(precision)) return(precision$p)
  d <- if (is.matrix(precision) || is_sparse(precision)) dim(precision)
  if (is.null(d) || !is.numeric(precision) && !is_sparse(precision))
    fail("`precision` must be a numeric matrix or a sparse matrix of the Matrix package")
  d[[1]]
}

# A covariance matrix turned into the precision the sweeps take.
precision_from_sigma <- function(sigma, fail) {
  if (is_sparse(sigma)) sigma <- as.matrix(sigma)
  if (!is.matrix(sigma) || !is.numeric(sigma) || nrow(sigma) != ncol(sigma))
    fail("`sigma` must be a numeric square matrix: the covariance of the untruncated normal")
  sigma <- own_values(sigma)
  if (!all(is.finite(sigma))) fail("`sigma` must have finite entries")
  if (!(max(abs(sigma - t(sigma)), 0) <= symmetry_tolerance * max(abs(sigma), 0)))
    fail("`sigma` must be symmetric")
  U <- tryCatch(chol(sigma), error = function(e) NULL)
  if (is.null(U)) fail("`sigma` must be positive definite (its Cholesky factorisation failed)")
  chol2inv(U)
}

# Several chains run through future.apply, which is only suggested.
need_future_apply <- function(chains, fail,
                              available = requireNamespace("future.apply", quietly = TRUE)) {
  if (!available)
    fail("`chains = ", chains, "` runs the chains through the future.apply package, ",
         "which is not installed: install.packages(\"future.apply\"), or on Debian ",
         "apt-get install r-cran-future.apply")
}

# The starting points as a chains x p matrix: x0 is one point for every chain
# or, with several chains, a matrix with one row per chain.
chain_starts <- function(x0, chains, fail) {
  if (!is.numeric(x0) || length(x0) == 0)
    fail("`x0` must be a numeric vector with at least one entry")
  x0 <- own_values(x0)
  by_row <- chains > 1 && is.matrix(x0) && nrow(x0) > 1
  if (chains == 1 && is.matrix(x0) && nrow(x0) > 1 && ncol(x0) > 1)
    fail("`x0` has ", nrow(x0), " rows: give one point, or one row per chain with chains = ",
         nrow(x0))
  if (by_row) {
    if (nrow(x0) != chains)
      fail("`x0` must be one point or have one row per chain (", chains, "), not ",
           nrow(x0), " rows")
    starts <- x0
  } else {
    starts <- matrix(x0, chains, length(x0), byrow = TRUE,
                     dimnames = list(NULL, names(x0)))
  }
  if (!all(is.finite(starts))) {
    at <- which(!is.finite(starts), arr.ind = TRUE)
    at <- at[order(at[, 1], at[, 2]), , drop = FALSE][1, ]
    fail("`x0` must be finite, but ", if (by_row) paste0("row ", at[[1]], ", coordinate ")
         else "entry ", at[[2]], " is ", format(starts[at[[1]], at[[2]]]))
  }
  storage.mode(starts) <- "double"
  starts
}

# The precision as the sweeps use it: checked, and symmetrised when it is
# symmetric only up to rounding (as the result of solve() often is).
check_precision <- function(precision, p, fail,
                            per = "one row and column per coordinate of `x0`") {
  if (is_sparse(precision)) return(check_sparse_precision(precision, p, fail, per))
  if (!is.matrix(precision) || !is.numeric(precision))
    fail("`precision` must be a numeric ", p, " x ", p, " matrix")
  check_precision_dim(dim(precision), p, fail, per)
  precision <- own_values(precision)
  check_precision_entries(precision, diag(precision), fail)
  storage.mode(precision) <- "double"
  attributes(precision) <- list(dim = c(p, p))
  tp <- t(precision)
  if (identical(precision, tp)) return(precision)
  gap <- abs(precision - tp)
  big <- max(gap)
  at <- which(gap == big, arr.ind = TRUE)[1, ]
  check_symmetry_gap(at[[1]], at[[2]], big, big / max(abs(precision)), fail)
  # Halves first where a sum could overflow.
  s <- (precision + tp) / 2
  if (!all(is.finite(s))) s <- precision / 2 + tp / 2
  s
}

is_positive_definite <- function(Q) {
  if (is_sparse(Q)) return(sparse_pd(Q))
  # The factorisation polls for interrupts, where chol() cannot be stopped.
  !is.null(.Call(QUORB_dense_factor, Q))
}

# Runs `burn` sweeps, then n * thin sweeps of a dense precision in one
# compiled call, returning every thin-th point as a row of an n x p matrix.
dense_chunk <- function(precision, mean, multiplier, sd, lower, upper, fast = FALSE) {
  force(precision); force(mean); force(multiplier); force(sd); force(lower); force(upper)
  force(fast)
  function(x, n, thin, burn) {
    if (fast)
      .Call(QUORB_rcppchain_fast, precision, x, mean, multiplier, sd, lower, upper, n, thin, burn)
    else .Call(QUORB_rcppchain, precision, x, mean, multiplier, sd, lower, upper, n, thin, burn)
  }
}

# Sweeps per compiled call: about 20 ms of work each (from a rough cost of a
# dense sweep), so that the calls cost well under 1% and the progress bar and
# interrupts are served between them. The draws do not depend on it.
sweeps_per_call <- function(p) {
  ns <- 0.5 * p * p + 60 * p + 50
  max(1, floor(2e7 / ns))
}

# One chain: `burn` + n * thin sweeps from x0 through `chunk` (as made by
# dense_chunk() or any function of the same form), in calls of at most
# `per_call` sweeps. Returns the n x p matrix of kept points.
run_chain <- function(chunk, x0, n, thin, burn, bar, per_call) {
  p <- length(x0)
  x <- x0
  done <- 0
  # A chunk may report counts of what it did (attr "counts", a named numeric
  # vector): they are summed over the calls and returned the same way.
  counts <- NULL
  # A chunk whose state is more than its last point (attr "state") has the
  # last call's returned the same way.
  state <- NULL
  chunk_of <- chunk
  chunk <- function(...) {
    r <- chunk_of(...)
    k <- attr(r, "counts")
    if (!is.null(k)) {
      counts <<- if (is.null(counts)) k else counts + k
      attr(r, "counts") <- NULL
    }
    if (!is.null(attr(r, "state"))) {
      state <<- attr(r, "state")
      attr(r, "state") <- NULL
    }
    r
  }
  with_counts <- function(out) {
    attr(out, "counts") <- counts
    attr(out, "state") <- state
    out
  }
  # Runs `s` sweeps that keep only their last point.
  skip <- function(s) {
    while (s > 0) {
      m <- min(s, per_call)
      x <<- chunk(x, 1, 1, m - 1)[1, ]
      s <- s - m
      done <<- done + m
      bar$update(done)
    }
  }
  lead <- burn %% per_call
  skip(burn - lead)
  if (thin > per_call) {
    out <- matrix(NA_real_, n, p)
    skip(lead)
    for (k in seq_len(n)) {
      skip(thin)
      out[k, ] <- x
    }
    return(with_counts(out))
  }
  rows <- max(1, (per_call - lead) %/% thin)
  if (n <= rows) {
    out <- chunk(x, n, thin, lead)
    bar$update(burn + n * thin)
    return(with_counts(out))
  }
  out <- matrix(NA_real_, n, p)
  k <- 0
  while (k < n) {
    m <- min(rows, n - k)
    block <- chunk(x, m, thin, lead)
    out[k + seq_len(m), ] <- block
    x <- block[m, ]
    k <- k + m
    lead <- 0
    rows <- max(1, per_call %/% thin)
    bar$update(burn + k * thin)
  }
  with_counts(out)
}

# Several chains through the future framework, one L'Ecuyer-CMRG stream per
# chain (future.seed = TRUE), so that the draws do not depend on where or in
# what order the chains run. `make_chunk` (such as dense_chunk) is called with
# `chunk_args` in each worker to make the chain's `chunk` function: plain
# data and a package function travel to the workers much faster than a
# closure, whose environments the framework would search for globals.
# Returns the iterations x chains x variables array. A chain continued
# from where an earlier run left it takes that run's streams as `seeds` (a
# list of one L'Ecuyer-CMRG seed per chain) and, when its chunk keeps more
# than its last point, the chunk's `state` from `states`; with
# `with_states`, attr "states" gives each chain's list(state, seed) for that.
run_chains <- function(make_chunk, chunk_args, starts, n, thin, burn, per_call, names,
                       seeds = TRUE, states = NULL, with_states = FALSE) {
  k <- nrow(starts)
  if (is.function(make_chunk)) make_chunk <- chunk_name(make_chunk)
  runs <- future.apply::future_lapply(
    seq_len(k), chain_entry, libs = chain_libs(), make_chunk = make_chunk,
    chunk_args = chunk_args, starts = starts, n = n, thin = thin, burn = burn,
    per_call = per_call, states = states, future.seed = seeds, future.packages = NULL)
  out <- array(NA_real_, c(n, k, ncol(starts)),
               dimnames = list(iteration = NULL, chain = NULL, variable = names))
  counts <- NULL
  for (i in seq_len(k)) {
    out[, i, ] <- runs[[i]]
    r <- attr(runs[[i]], "counts")
    if (!is.null(r)) counts <- if (is.null(counts)) r else counts + r
  }
  attr(out, "counts") <- counts
  if (with_states)
    attr(out, "states") <- lapply(runs, function(r) list(state = attr(r, "state"),
                                                         seed = attr(r, "seed")))
  out
}

# The libraries a worker looks in: first the one this session's QUORB was
# loaded from (which library(QUORB, lib.loc = ) need not have put on
# .libPaths()), so that the workers load the same build, then the session's.
chain_libs <- function() {
  unique(c(dirname(getNamespaceInfo("QUORB", "path")), .libPaths()))
}

# What a worker runs first: the session's library paths, so that a QUORB
# installed in a private library is found there too, then chain i. It lives
# in the base environment, not QUORB's namespace: a function of the namespace
# would need QUORB loaded before it could even be read in the worker.
chain_entry <- function(i, libs, make_chunk, ...) {
  .libPaths(unique(c(libs, .libPaths())))
  ns <- asNamespace("QUORB")
  ns$chain_worker(i, get(make_chunk, envir = ns), ...)
}
environment(chain_entry) <- baseenv()

# The name in QUORB's namespace of a chunk maker given as a function: the
# workers get the name, and find the function once QUORB is loaded there.
chunk_name <- function(f) {
  ns <- asNamespace("QUORB")
  for (nm in ls(ns, all.names = TRUE)) if (identical(get(nm, envir = ns), f)) return(nm)
  stop("run_chains(): the chunk maker is not a function of QUORB's namespace")
}

# Chain i of run_chains(), in whichever process the plan gives it.
chain_worker <- function(i, make_chunk, chunk_args, starts, n, thin, burn, per_call,
                         states = NULL) {
  if (!is.null(states[[i]])) chunk_args$state <- states[[i]]
  chunk <- do.call(make_chunk, chunk_args)
  out <- run_chain(chunk, starts[i, ], n, thin, burn, chain_progress(0, FALSE), per_call)
  attr(out, "seed") <- get(".Random.seed", envir = globalenv())
  out
}

# A progress bar that appears only once a run has taken `show_after` seconds,
# so that short runs print nothing. It draws no random numbers.
chain_progress <- function(total, enabled, show_after = 1) {
  start <- proc.time()[["elapsed"]]
  bar <- NULL
  list(
    update = function(done) {
      if (!enabled) return(invisible())
      if (is.null(bar)) {
        if (proc.time()[["elapsed"]] - start < show_after) return(invisible())
        bar <<- utils::txtProgressBar(min = 0, max = total, initial = done, style = 3)
      }
      utils::setTxtProgressBar(bar, done)
    },
    finish = function() if (!is.null(bar)) close(bar)
  )
}
