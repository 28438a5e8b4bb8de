# The overrelaxed chain of tmvn_chain(method = "overrelaxed"): its plan, its
# chunk function and what it reports.

# Adler's coefficient: each coordinate is carried past its conditional mean
# to 0.9 of its distance on the other side, plus noise of sd
# sqrt(1 - 0.9^2) = 0.44 of the conditional's (bench/results-overrelaxed.md
# compares -0.5 to -0.98 on the lattice).
overrelaxed_alpha <- -0.9
# A coordinate whose conditional mean lies less than this many conditional
# sds inside its box gets a fresh draw instead: the move, carried to the far
# side of the mean, would mostly leave the box there and be refused.
overrelaxed_within <- 1

# The plan of an overrelaxed chain (see gibbs_plan()): the precision's rows
# prepared once (a dense precision is read as a sparse one), the
# coefficient, the sweeps per call, what the counts say, and the expected
# cost of a sweep for method = "auto".
overrelaxed_plan <- function(precision, prepared, mean, lower, upper, progress) {
  if (!prepared) precision <- tmvn_precision_of(precision)
  # A dense one's rows are made in compiled code from its nonzero entries
  # (the rows methods::as(Q, "CsparseMatrix") would give, without needing
  # Matrix's coercions loaded) and, prepared, kept with it.
  rows <- if (is.null(precision$sparse)) .Call(QUORB_prepared_rows, precision) else precision$sparse
  list(make_chunk = "overrelaxed_chunk",
       chunk_args = list(rows, mean, precision$multiplier, precision$sd, lower, upper,
                         overrelaxed_alpha, overrelaxed_within),
       per_call = sparse_sweeps_per_call(rows, progress),
       summarise = overrelaxed_summary,
       cost = overrelaxed_cost(length(rows$col), length(rows$diag)))
}

# The chunk function: sweeps of the prepared rows from the point given.
overrelaxed_chunk <- function(rows, mean, multiplier, sd, lower, upper, alpha, within) {
  force(rows); force(mean); force(multiplier); force(sd); force(lower); force(upper)
  force(alpha); force(within)
  function(x, n, thin, burn) {
    .Call(QUORB_relaxed_chain, rows, x, mean, multiplier, sd, lower, upper, n, thin, burn, alpha,
          within)
  }
}

# What attr(draws, "quorb") says besides the method: the coefficient, the
# share of coordinate updates that were fresh draws near a bound, and the
# share of moves refused because they left the box.
overrelaxed_summary <- function(counts) {
  n <- counts[["coordinates"]]
  list(alpha = overrelaxed_alpha, fresh = unname(counts[["fresh"]] / n),
       refused = unname(counts[["refused"]] / n))
}

# Expected nanoseconds per iteration (one sweep) on this kind of machine, for
# a precision of `stored` entries off the diagonal and p coordinates: a
# stored entry's read and multiply-add, and per coordinate a ziggurat normal
# and the move (bench/results-overrelaxed.md). The chain needs about as
# many sweeps per effective sample as a Gibbs chain of independent draws
# needs draws when the coupling is weak, and far fewer than Gibbs when it is
# strong (see the help).
overrelaxed_cost <- function(stored, p) 1.5 * stored + 12 * p + 200

#' @rdname tmvn_chain
#' @name tmvn_chain
#' @section Overrelaxed sweeps (`method = "overrelaxed"`):
#' For large, strongly coupled sparse precisions, such as Gaussian Markov
#' random fields on lattices and graphs with a small ridge, where the Gibbs
#' chain crosses the field by a random walk of small steps. Each sweep
#' visits coordinate j = 1, ..., p in turn, as a Gibbs sweep does, with the
#' conditional mean `mu` and sd `s` of the Gibbs chain, but instead of a
#' fresh draw it proposes Adler's (1981) overrelaxed move
#' `y = mu + alpha * (x[j] - mu) + s * sqrt(1 - alpha^2) * z`, z a standard
#' normal, with `alpha = -0.9`, and keeps it when y lies in
#' `[lower[j], upper[j]]`; otherwise `x[j]` stays. A coordinate whose
#' conditional mean lies less than one conditional sd inside its box
#' (`mu - s < lower[j]` or `mu + s > upper[j]`), where the move would
#' mostly leave the box, gets a fresh draw from its truncated conditional
#' instead, by the fast method of [rtnorm()], as in a Gibbs sweep.
#'
#' *Exact.* The move is reversible for the untruncated conditional
#' N(mu, s^2) for any alpha in (-1, 1); a Metropolis step with that proposal
#' and the truncated conditional as its target accepts with probability
#' exactly 1 inside the box and 0 outside, so refusing the moves that leave
#' the box leaves the truncated conditional, and with it the target,
#' unchanged (Neal 1998, section 2). Which of the two updates a coordinate
#' takes depends on mu, s and the box only, not on `x[j]`, and each leaves
#' the conditional unchanged, so the sweep does too. Every kept draw lies
#' in the box, and a sweep costs O(nonzeros + p): the row reads of a Gibbs
#' sweep and about one ziggurat normal per coordinate.
#'
#' *Why it mixes.* With alpha near -1 each sweep carries every coordinate
#' to the far side of its conditional mean, so a slow, smooth mode of the
#' field keeps moving in one direction over many sweeps instead of
#' diffusing: for a Gaussian field of correlation length L the sweeps per
#' independent draw fall from the order of L^2 (Gibbs) to the order of L
#' (Adler 1981; Neal 1998). On the 4-neighbour lattice with ridge 0.01,
#' p = 10^4, in the positive orthant it gives about 20 times the effective
#' samples per second of the Gibbs chain (the smallest bulk ESS over 400
#' sites) and 10 times in tail ESS, 17 times in the box \[-2, 2\]; with
#' ridge 0.1, 3 to 8 times (`bench/results-sparse.md`, and
#' `bench/results-overrelaxed.md`, where alpha from -0.5 to -0.98 is
#' compared: -0.9 is near the best for both ridges). The price is an antithetic chain: for a coordinate that is
#' nearly independent of the others its draws alternate about the mean,
#' which makes means converge faster than independent draws would and the
#' spread (`x^2`, quantiles) slower; for weakly coupled targets, and for
#' small dense ones, the Gibbs chain is the better choice.
#'
#' *Other candidates, and why not them.* Exact HMC (`method = "hmc"`)
#' meets O(p) walls per trajectory in an orthant of a large field, each at
#' the cost of a covariance column (a sparse triangular solve pair with the
#' factor, O(nonzeros of the factor)), so a trajectory costs O(p) such
#' solves (0.36 effective samples per second at p = 10^4). The Hamiltonian
#' zigzag of Nishimura, Zhang and Suchard (2021) costs O(nonzeros of a
#' column + log p) per event, but its unit speed needs trajectories of
#' length of the order of the field's largest sd (10 at ridge 0.01), about
#' 25 events per coordinate with a priority-queue update each, for each
#' independent draw: by that count it gains on Gibbs only in the slowest
#' mode, not in the site marginals we measure. Exact blocked Gibbs needs
#' exact joint draws of truncated blocks, the same problem again (the
#' independent red-black blocks of a lattice give the Gibbs chain itself).
#'
#' *Reproducibility and reporting.* The draws come from R's `unif_rand()`
#' through the package's ziggurat (see [rtnorm()]), coordinate after
#' coordinate, so a chain is reproducible from [set.seed()], the same
#' however it is cut into calls, and `chains = k` gives the same draws
#' under every [future::plan()]; a long run is interruptible. The draws
#' carry `attr(draws, "quorb")`: `method`, `alpha`, `fresh` (the share of
#' coordinate updates that were fresh draws near a bound) and `refused` (the
#' share of moves refused at a bound). A dense precision is read as a sparse
#' one (its nonzeros), a prepared one ([tmvn_precision()]) as it is.
#'
#' @references
#' Adler, S. L. (1981). Over-relaxation method for the Monte Carlo
#' evaluation of the partition function for multiquadratic actions.
#' *Physical Review D* 23, 2901-2904.
#'
#' Neal, R. M. (1998). Suppressing random walks in Markov chain Monte Carlo
#' using ordered overrelaxation. In *Learning in Graphical Models*, 205-228.
#'
#' Nishimura, A., Zhang, Z. and Suchard, M. A. (2021). Zigzag path connects
#' two Monte Carlo samplers: Hamiltonian counterpart to a piecewise
#' deterministic Markov process. arXiv:2104.07694.
#' @examples
#'
#' # A strongly coupled field on a 40 x 40 lattice, positive everywhere:
#' side <- 40; p <- side^2
#' id <- matrix(seq_len(p), side)
#' e <- rbind(cbind(c(id[-side, ]), c(id[-1, ])), cbind(c(id[, -side]), c(id[, -1])))
#' Q <- Matrix::sparseMatrix(i = c(e[, 1], e[, 2], 1:p), j = c(e[, 2], e[, 1], 1:p),
#'                           x = c(rep(-1, 2 * nrow(e)), tabulate(c(e), p) + 0.01))
#' set.seed(5)
#' f <- tmvn_chain(200, rep(0.5, p), Q, lower = 0, method = "overrelaxed")
#' attr(f, "quorb")
#' all(f >= 0)
NULL
