#' One Gibbs sweep of a box-truncated multivariate normal
#'
#' Redraws the p coordinates of one point in turn, j = 1, ..., p. Coordinate
#' j is drawn from the normal with mean
#' \deqn{\mu_j = m_j - \left(\sum_{k \ne j} Q_{jk} (x_k - m_k)\right) c_j}{mu_j = m_j - (sum_{k != j} Q[j, k] (x_k - m_k)) * c_j}
#' and standard deviation \eqn{s_j}, truncated to
#' \eqn{[l_j, u_j]}{[l_j, u_j]}, where Q is `precision`, m `mean`, c
#' `multiplier`, s `sd`, l and u the bounds, and x holds the coordinates
#' already redrawn in this sweep at their new values and the others at their
#' values in `state`.
#'
#' With Q the precision matrix of a multivariate normal with mean m,
#' `multiplier = 1 / diag(Q)` and `sd = 1 / sqrt(diag(Q))` (the defaults), \eqn{\mu_j}{mu_j}
#' and \eqn{s_j^2}{s_j^2} are the exact conditional mean and variance of
#' coordinate j given the others, so one call is one systematic-scan Gibbs
#' sweep for that normal truncated to the box. [tmvn_chain()] runs a whole
#' chain of such sweeps in one call. The arguments are not checked for that
#' form: the sweep computes the formula above with whatever it is given.
#'
#' @details
#' **Draws and reproducibility.** All randomness comes from R's generator
#' (the streams behind [rnorm()], [rexp()] and [runif()]), coordinate by
#' coordinate in increasing order, so the same seed ([set.seed()]) and the
#' same arguments give the same point and leave `.Random.seed` in the same
#' state. Each coordinate is drawn by rejection in standard units
#' \eqn{a = (l_j - \mu_j) / s_j}{a = (l_j - mu_j) / s_j},
#' \eqn{b = (u_j - \mu_j) / s_j}{b = (u_j - mu_j) / s_j}:
#' \itemize{
#'   \item an interval containing the conditional mean (\eqn{a \le 0 \le b}{a <= 0 <= b},
#'     including the whole line) and at least \eqn{10^{-4}}{1e-4} wide by
#'     normal rejection: one normal draw per try;
#'   \item \eqn{[a, \infty)}{[a, Inf)} with a > 0, and its mirror
#'     \eqn{(-\infty, b]}{(-Inf, b]} with b < 0, by shifted exponential
#'     proposals: an exponential then a uniform draw per try;
#'   \item an interval around the mean narrower than \eqn{b - a < 10^{-4}}{b - a < 1e-4}
#'     by uniform proposals weighted by the density (two draws per try,
#'     almost always accepted at once): normal rejection would need about
#'     25 000 tries there, and more without bound as the interval narrows.
#'     An interval of width exactly 0 at the mean is the mean, without a draw;
#'   \item a finite interval above the mean (a > 0) by exponential
#'     proposals (rejecting those above b) or by uniform proposals, whichever
#'     accepts more often: two draws per try;
#'   \item a finite interval below the mean (b < 0) by uniform proposals
#'     while \eqn{(b - a) \max(|b|, 1) \le 10^4}{(b - a) * max(|b|, 1) <= 1e4},
#'     and beyond that, where uniform proposals would need more than about
#'     \eqn{10^4}{1e4} tries, as the negative of an exponential-proposal draw
#'     on \eqn{[-b, -a]}{[-b, -a]} (rejecting those above -a), so that a
#'     large negative number in place of `-Inf` draws at once too.
#' }
#' The two thresholds, the width \eqn{10^{-4}}{1e-4} around the mean and
#' \eqn{10^4}{1e4} below it, are where the methods change; every interval on
#' the other side of them is drawn as in earlier versions, with the same
#' draws. `sd = 0` gives the mean where the mean lies in the interval (after
#' one normal draw when it lies strictly inside) and an error otherwise.
#' With all bounds infinite a sweep takes exactly p normal draws.
#'
#' A call keeps nothing: pass the returned point back as `state` for the next
#' sweep. A call that fails part-way through the sweep returns nothing, but
#' R's random-number state keeps the draws made before the failure.
#'
#' Only the first p entries of `multiplier`, `sd`, `lower` and `upper` and the
#' first p rows of `precision` are read; a finite diagonal of `precision`
#' takes no part in the mean. Attributes (names, dimnames) are ignored and
#' integer and logical values are taken as doubles.
#'
#' **Missing values** are not rejected up front. A NA or NaN that reaches the
#' conditional mean or the standard deviation of coordinate j (through
#' `precision`, `state`, `mean`, `multiplier` or `sd`) makes that coordinate
#' NaN without a draw, and a NaN coordinate enters the conditional means of
#' the coordinates after it. A NaN lower bound with an upper bound at or
#' above the conditional mean (or a NaN upper bound with a lower bound at or
#' below it) gives that mean itself, without a draw; any other NaN bound is
#' an error. [tmvn_chain()] refuses all of these before its first sweep.
#'
#' @param precision numeric matrix with p columns and at least p rows (rows
#'   after the p-th are ignored): Q; row j is dotted with the current
#'   difference `x - mean` (with entry j set to zero). Or a sparse matrix of
#'   the Matrix package of that shape: see [quorb-sparse] for what a sweep
#'   then costs and allocates. Or a p x p precision prepared once with
#'   [tmvn_precision()], for many calls with one precision: the same draws,
#'   without the per-call work a sparse matrix costs.
#' @param state numeric vector of p entries, or a 1 x p matrix such as the
#'   previous result: the current point, what [tmvn_chain()] calls `x0`. Its
#'   length sets p (p = 0 gives a 1 x 0 result and draws nothing). When it
#'   is missing, the sweep starts from the mean moved into the box,
#'   `pmin(pmax(mean, lower), upper)`, as [tmvn_chain()] does without `x0`.
#' @param mean numeric vector of exactly p entries: m, the mean of the
#'   untruncated normal.
#' @param multiplier numeric vector of at least p entries: c, the factor
#'   applied to the dot product for coordinate j. `NULL` (the default) gives
#'   `1 / diag(precision)`, read with `Matrix::diag()` for a sparse matrix
#'   (whatever is attached) and taken from a prepared precision; a diagonal
#'   entry that is not positive is then an error.
#' @param sd numeric vector of at least p entries: s, the standard deviation
#'   of the draw for coordinate j; must be finite and not negative. `NULL`
#'   (the default) gives `1 / sqrt(diag(precision))`, as for `multiplier`.
#' @param lower,upper numeric vectors of at least p entries: the box, with
#'   `lower[j] <= upper[j]`; `-Inf` and `Inf` are allowed, and
#'   `lower[j] == upper[j]` fixes coordinate j at that value (the sweep still
#'   makes the draws it makes for it).
#' @return 1 x p numeric matrix holding the new point, never a plain vector.
#'
#' @section Errors:
#' Every error is an R condition whose first class names its kind, followed
#' by `"C++Error"`, `"error"` and `"condition"`. The size and index failures
#' are also echoed on the console output before the error, as an empty line,
#' `error: <message>` and an empty line; `invisible(capture.output(...))`
#' silences the echo, [suppressMessages()] does not. Each failure below is
#' given as cause: first class, message.
#'
#' - `precision` is not a matrix (no `dim` of two non-negative counts whose
#'   product is its length):
#'   `Rcpp::not_a_matrix`, `"not a matrix"`.
#' - An argument of character, list or other non-numeric type:
#'   `Rcpp::not_compatible`, `"not compatible with requested type"`.
#' - `mean` has q != p entries (echoed; nothing drawn): `std::logic_error`,
#'   `"subtraction: incompatible matrix dimensions: 1xp and 1xq"`.
#' - `precision` has at least one row but not p columns (echoed; nothing
#'   drawn): `std::logic_error`, `"as_scalar(): incompatible dimensions"`.
#' - `precision` has r < p rows (echoed; after the draws of the first r
#'   coordinates): `std::logic_error`, `"Mat::row(): index out of bounds"`.
#' - `multiplier`, `sd`, `lower` or `upper` shorter than p (nothing drawn):
#'   `std::invalid_argument`, for instance
#'   `` "`sd` has 2 entries, but the sweep needs 3 (one per coordinate)" ``.
#' - From the R function itself (not echoed; nothing drawn), first class
#'   `std::invalid_argument`: a diagonal the default `multiplier` and `sd`
#'   cannot use,
#'   `` "`precision` must have a positive diagonal for the default `multiplier` and `sd` (1 / diag and 1 / sqrt(diag)), but entry [2, 2] is 0" ``;
#'   a `state` that does not fit a prepared precision,
#'   `` "`state` must have 3 entries, not 2 (one per row and column of `precision`)" ``;
#'   a prepared precision altered by hand,
#'   `` "`precision` is not a valid prepared precision (...): make it again with tmvn_precision()" ``.
#' - An interval the sampler cannot draw from: `lower[j] > upper[j]`,
#'   `sd[j]` negative or infinite (whatever the bounds; the reason is
#'   `"sd is negative"` or `"sd is infinite"`), another NaN bound, or both
#'   bounds infinite on the same side: `std::domain_error`, `"coordinate j: cannot draw from the
#'   normal with mean ... and sd ... truncated to [..., ...]: <reason>"`.
#'
#' For example:
#' \preformatted{> rcpptno(diag(2), c(0, 0, 0), c(0, 0), 1, 1, 0, 1)
#'
#' error: subtraction: incompatible matrix dimensions: 1x3 and 1x2
#'
#' Error: subtraction: incompatible matrix dimensions: 1x3 and 1x2}
#'
#' @seealso [tmvn_chain()] for a whole chain in one call; [rcpptnm()] for
#'   many points at once; [rtnorm()] for independent univariate draws.
#' @examples
#' # A 2-d normal with correlated coordinates, truncated to
#' # [0, Inf) x (-Inf, 1]: a short Gibbs chain, one sweep per call.
#' Q <- matrix(c(2, -0.8, -0.8, 1), 2)   # precision matrix
#' m <- c(0, 0)
#' lower <- c(0, -Inf)
#' upper <- c(Inf, 1)
#' set.seed(1)
#' x <- c(0.5, 0.5)
#' draws <- matrix(NA_real_, 2000, 2)
#' for (i in 1:2000) {
#'   x <- rcpptno(Q, x, m, lower = lower, upper = upper)  # scalings from Q
#'   draws[i, ] <- x
#' }
#' dim(x)                      # 1 x 2: always a one-row matrix
#' colMeans(draws[-(1:200), ]) # after a burn-in of 200 sweeps
#' apply(draws, 2, range)      # inside the box
#'
#' # The scalings the defaults use, written out:
#' set.seed(3); a <- rcpptno(Q, x, m, lower = lower, upper = upper)
#' set.seed(3); identical(a, rcpptno(Q, x, m, 1 / diag(Q), 1 / sqrt(diag(Q)), lower, upper))
#'
#' # The same seed gives the same sweep and the same generator state:
#' sweep <- function(x)
#'   rcpptno(Q, x, m, 1 / diag(Q), 1 / sqrt(diag(Q)), lower, upper)
#' set.seed(7); a <- sweep(x)
#' s1 <- .Random.seed
#' set.seed(7); b <- sweep(x)
#' identical(a, b) && identical(s1, .Random.seed)
#'
#' # A failure is an R error; the echo is console output:
#' err <- tryCatch(invisible(capture.output(
#'   rcpptno(Q, c(0, 0, 0), m, 1, 1, 0, 1))), error = function(e) e)
#' class(err)
#' conditionMessage(err)
#' @export
rcpptno <- function(precision, state, mean, multiplier = NULL, sd = NULL, lower, upper) {
  if (missing(state)) state <- default_state(precision, mean, lower, upper)
  # A prepared sparse precision with its own scalings, as an outer sampler
  # calls it many times: straight to its kernel, which checks every size.
  if (is.list(precision) && is.null(multiplier) && is.null(sd) && is_prepared(precision) &&
      !is.null(precision$sparse) && is.null(.Call(QUORB_prepared_check, precision)))
    return(.Call(QUORB_rcpptno_rows, precision$sparse, state, mean, precision$multiplier,
                 precision$sd, lower, upper))
  # Primitives only on the way to a dense call with every argument given.
  if (isS4(precision) || is.list(precision) || is.null(multiplier) || is.null(sd))
    return(sweep_call("tno", precision, state, mean, multiplier, sd, lower, upper))
  .Call(QUORB_rcpptno, precision, state, mean, multiplier, sd, lower, upper)
}

#' Gibbs sweeps over the columns of a matrix of points
#'
#' Gives each column of `state` one sweep as [rcpptno()] does, column after
#' column, each with its own mean and bounds (the columns of `mean`, `lower`
#' and `upper`) and all sharing `precision`, `multiplier` and `sd`.
#' Coordinate j of point i is drawn from the normal with mean
#' \deqn{\mu_{ji} = M_{ji} - \left(\sum_{k \ne j} Q_{jk} (X_{ki} - M_{ki})\right) c_j}{mu[j, i] = M[j, i] - (sum_{k != j} Q[j, k] (X[k, i] - M[k, i])) * c_j}
#' and standard deviation \eqn{s_j}, truncated to
#' `[lower[j, i], upper[j, i]]`, where X holds the coordinates of column i
#' already redrawn at their new values and the others at their values in
#' `state`. Columns do not interact.
#'
#' A typical use is a model with N independent latent vectors that share one
#' precision matrix, for instance the latent utilities of a multivariate
#' probit model, each with its own mean and its own truncation from the
#' observed outcome: one call updates all of them.
#'
#' @details
#' The number of coordinates redrawn in each column is p = `length(sd)`,
#' which may be less than the number of rows n of `state`: rows p + 1, ...,
#' n keep their values but still enter every conditional mean through
#' `precision`.
#'
#' Draws are made column by column and, within a column, coordinate by
#' coordinate, with the sampler described in [rcpptno()], all from R's
#' generator, so a call is reproducible from [set.seed()]. A one-column call
#' with p = n draws exactly what [rcpptno()] draws for that point. A call
#' that fails part-way returns nothing, but R's random-number state keeps the
#' draws made before the failure.
#'
#' @param precision numeric matrix with exactly n columns and at least p rows:
#'   Q, shared by all columns. Or a sparse matrix of the Matrix package of
#'   that shape: see [quorb-sparse]. Or an n x n precision prepared once with
#'   [tmvn_precision()].
#' @param state n x N numeric matrix: column i is the current point i.
#' @param mean numeric matrix with exactly n rows and at least N columns:
#'   column i is the mean of point i (extra columns are ignored). Or a plain
#'   vector of length n: the mean of every point.
#' @param multiplier numeric vector of at least p entries: the factor applied
#'   to the dot product for coordinate j. `NULL` (the default) gives
#'   `1 / diag(precision)`, as in [rcpptno()].
#' @param sd numeric vector of p entries, p <= n: the standard deviation of
#'   the draw for coordinate j; its length sets p. `NULL` (the default) gives
#'   `1 / sqrt(diag(precision))`, so p = n.
#' @param lower,upper numeric matrices with at least p rows and at least N
#'   columns: the bounds of coordinate j of point i at `[j, i]`, with
#'   `lower <= upper` (equality fixes the coordinate). Or plain vectors of
#'   length p: the bounds of every point.
#' @return n x N numeric matrix of the new points.
#'
#' @section Errors:
#' As for [rcpptno()]: conversion failures (`"not a matrix"`,
#' `"not compatible with requested type"`), and these, each echoed on the
#' console output first and raised with first class `std::logic_error`
#' (each given as cause: message):
#'
#' - `mean` has q != n rows (nothing drawn):
#'   `"subtraction: incompatible matrix dimensions: nx1 and qx1"`.
#' - `mean` has fewer than N columns (raised at the first missing column):
#'   `"Mat::col(): index out of bounds"`.
#' - `lower` or `upper` has fewer than p rows or N columns, or p > n:
#'   `"Mat::operator(): index out of bounds"`.
#' - `precision` has fewer than p rows: `"Mat::row(): index out of bounds"`.
#' - `precision` does not have n columns:
#'   `"as_scalar(): incompatible dimensions"`.
#'
#' A plain vector for `mean`, `lower` or `upper` of another length than it
#' needs fails in the R function (first class `std::invalid_argument`, not
#' echoed), for instance
#' `` "`lower` must be a matrix, or a vector of length 3 used for every column (one per coordinate, as `sd` has), not a vector of length 2" ``;
#' the defaults and a prepared precision fail as in [rcpptno()].
#'
#' A `multiplier` shorter than p fails with first class
#' `std::invalid_argument`, and an interval the sampler cannot draw from with
#' `std::domain_error` and a message that starts
#' `"coordinate j of column i: cannot draw from the normal ..."`; these two are
#' not echoed.
#'
#' @seealso [rcpptno()] for one point, [tmvn_chain()] for a whole chain.
#' @examples
#' # Five independent points, each the latent vector of one subject, with a
#' # shared 2 x 2 precision and per-subject means and truncations: the sign
#' # of each latent coordinate is the observed outcome (y = 1: positive).
#' Q <- matrix(c(1, 0.5, 0.5, 1), 2)
#' N <- 5
#' set.seed(2)
#' M <- matrix(rnorm(2 * N, sd = 0.5), 2, N)       # per-subject means
#' y <- matrix(c(1, 0, 1, 1, 0, 0, 1, 0, 1, 1), 2)  # observed outcomes
#' lower <- ifelse(y == 1, 0, -Inf)
#' upper <- ifelse(y == 1, Inf, 0)
#' state <- ifelse(y == 1, 0.5, -0.5)               # a start inside the box
#' for (sweep in 1:100)
#'   state <- rcpptnm(Q, state, M, lower = lower, upper = upper)
#' state                                            # 2 x 5
#' all((state > 0) == (y == 1))
#'
#' # The scalings written out, and one mean and box for every column:
#' X <- rcpptnm(Q, matrix(0.5, 2, 4), c(0, 0), 1 / diag(Q), 1 / sqrt(diag(Q)),
#'              c(0, 0), c(Inf, Inf))
#' dim(X)                                           # 2 x 4
#' @export
rcpptnm <- function(precision, state, mean, multiplier = NULL, sd = NULL, lower, upper) {
  # Primitives only on the way to a dense call with every argument a matrix.
  if (isS4(precision) || is.list(precision) || is.null(multiplier) || is.null(sd) ||
      is.null(dim(mean)) || is.null(dim(lower)) || is.null(dim(upper)))
    return(sweep_call("tnm", precision, state, mean, multiplier, sd, lower, upper))
  .Call(QUORB_rcpptnm, precision, state, mean, multiplier, sd, lower, upper)
}

#' Draws from univariate truncated normal distributions
#'
#' Draws `n` values, draw i from the normal with mean `mean[i]` and standard
#' deviation `sd[i]` truncated to `[lower[i], upper[i]]`. The four
#' parameters are recycled to length `n` as [rnorm()] recycles `mean` and
#' `sd`: draw i uses entry `(i - 1) %% length(x) + 1` of each.
#'
#' @details
#' **Two methods.** `draw = "fast"` (the default since 0.3.0) picks, for
#' each standardised interval \eqn{[a, b] = [(lower - mean) / sd, (upper -
#' mean) / sd]}, the method of least expected cost per accepted draw, as
#' measured for R's generator in a Gibbs sweep, where each draw waits for
#' the one before (a uniform about 8 ns, a normal of the package's
#' ziggurat 9-19 ns, R's `norm_rand()` 43 ns; `bench/tune-fast.R` gives the
#' crossings). An interval below the mean is drawn as the mirror image of
#' one above it. With \eqn{g = (b^2 - a^2)/2}:
#' \itemize{
#'   \item the whole line: one normal of the ziggurat (below);
#'   \item around the mean (a < 0 < b): uniform proposals when
#'     b - a < 2.5, else normal rejection (a half-line holding the mean
#'     accepts at least half its normals);
#'   \item above the mean (0 <= a): on \eqn{[a, \infty)}, |z| rejection for
#'     a < 0.68, beyond it exponential proposals at rate
#'     \eqn{\lambda = (a + \sqrt{a^2 + 4})/2} (Robert 1995), z = a + E / lambda,
#'     so that far out z is a plus a small term rounded once (at a = 1e8 the
#'     draws are correctly rounded); on a finite \[a, b\], uniform proposals
#'     when g is below 1.2 (|z| band) or 1.8 (exponential band), else the
#'     band's method, proposals above b refused.
#' }
#' Every method accepts about half its proposals or more (the least, 46%,
#' for uniform proposals at g = 1.8), whatever the interval, so every draw
#' takes bounded expected time (below 1 µs here for all intervals, |a| up
#' to 1e8 and widths down to 1e-300; see `bench/results-rtnorm.md`). A draw
#' that `mean + sd * z` rounds past a bound is put on the bound.
#'
#' *The normals* are drawn by the ziggurat of Marsaglia and Tsang (2000)
#' with 256 layers of equal area under \eqn{f(x) = e^{-x^2/2}}, on R's
#' `unif_rand()` alone: one uniform picks the layer and the sign, a second
#' the position x in the layer (uniforms of their own, as Doornik 2005
#' advises). A point left of the next layer's edge lies under f and is
#' accepted at once (99.3% of draws). It is exact, not an approximation:
#' the layers have equal areas, so a point uniform in a layer chosen at
#' random is uniform on their union; in the wedge right of the edge a third
#' uniform places the point's height and it is kept only under f; the base
#' layer's part beyond r = 3.654 has the area of the tail beyond r, and a
#' point there is replaced by an exact draw from that tail (Marsaglia
#' 1964: r + E1 / r, kept when 2 E2 > (E1 / r)^2); a refused point starts
#' over. So the accepted x have density proportional to f.
#'
#' *Same bits on every platform.* The tables are stored as decimal
#' constants every compiler reads as the same doubles, and the fast method
#' uses no `qnorm()`, `pnorm()` or C library `exp()` and `log()`: its
#' exponentials and accept tests use its own exp and log, made of the four
#' operations IEEE arithmetic rounds the same everywhere (within 2 units in
#' the last place of the true values). All randomness comes from
#' `unif_rand()`.
#'
#' `draw = "kernel"` is the sampler of the Gibbs sweeps [rcpptno()] (whose
#' help describes its methods), and of `rtnorm()` before 0.3.0: draw i is
#' exactly what the one-coordinate sweep `rcpptno(matrix(1), 0, mean[i], 1,
#' sd[i], lower[i], upper[i])` draws. On the whole line it is one [rnorm()]
#' draw: `set.seed(1); rtnorm(5, draw = "kernel")` equals `set.seed(1);
#' rnorm(5)`.
#'
#' **Reproducibility.** Either way all randomness comes from R's
#' generator, draw after draw in increasing i, so the same seed
#' ([set.seed()]) gives the same values and leaves `.Random.seed` in the same
#' state, whether the parameters are scalars (planned once) or vectors
#' (planned per draw). A call that fails at draw i returns nothing, but R's
#' random-number state keeps the draws made before draw i.
#'
#' Unlike the sweeps, `rtnorm()` refuses NA and NaN in any parameter, so that
#' a missing value never passes for a draw. `sd = 0` gives `mean` where
#' `mean` lies in `[lower, upper]` (the fast method without a draw).
#'
#' C and C++ code in other packages can make the same draws through the
#' interface in the header `QUORB.h` (`quorb_rtnorm1_fast()`,
#' `quorb_rtnorm_fast()`, and `quorb_rtnorm1()`, `quorb_rtnorm()` for the
#' kernel method): see `system.file("include", "QUORB.h", package =
#' "QUORB")` and the section for package authors in the README.
#'
#' @references
#' Robert, C. P. (1995). Simulation of truncated normal variables.
#' *Statistics and Computing* 5, 121-125.
#'
#' Marsaglia, G. (1964). Generating a variable from the tail of the normal
#' distribution. *Technometrics* 6, 101-102.
#'
#' Marsaglia, G. and Tsang, W. W. (2000). The ziggurat method for generating
#' random variables. *Journal of Statistical Software* 5(8), 1-7.
#'
#' Doornik, J. A. (2005). An improved ziggurat method to generate normal
#' random samples. Technical note, University of Oxford.
#'
#' @param n number of draws: a single non-negative number (truncated to a
#'   whole number), or a vector whose length is the number, as for [rnorm()].
#' @param mean numeric vector: the means of the untruncated normals.
#' @param sd numeric vector: their standard deviations, finite and not
#'   negative.
#' @param lower,upper numeric vectors: the ends of the intervals, `-Inf` and
#'   `Inf` allowed, with `lower <= upper`.
#' @param draw `"fast"` (the default) or `"kernel"`: the method (see
#'   Details).
#' @return A numeric vector of length `n`, without attributes.
#'
#' @section Errors:
#' Errors are R conditions with the classes of [rcpptno()]'s errors, and
#' nothing is echoed on the console.
#'
#' | cause | first class | message |
#' |---|---|---|
#' | `n` negative, NA, infinite | `std::invalid_argument` | ``` `n` must be a number of draws (one non-negative value, or a vector whose length is the number), not -1 ``` |
#' | a parameter of length 0 while `n > 0` | `std::invalid_argument` | ``` `sd` has no values to recycle over the draws ``` |
#' | a character, list or other non-numeric argument; an `n` that is not a vector (an environment, a function) | `Rcpp::not_compatible` | `not compatible with requested type` |
#' | draw i cannot be made: `lower > upper`, `sd` negative or infinite, a NaN, both bounds infinite on the same side | `std::domain_error` | `draw i: cannot draw from the normal with mean ... and sd ... truncated to [..., ...]: <reason>` |
#'
#' @seealso [rcpptno()] for the methods, `truncnorm::rtruncnorm()` for
#'   another implementation.
#' @examples
#' set.seed(1)
#' x <- rtnorm(5, mean = 0, sd = 1, lower = 0)      # the half normal
#' x
#' # Latent utilities of a probit model: positive where y = 1, negative where y = 0.
#' y <- c(1, 0, 0, 1, 1)
#' eta <- c(0.3, -1.2, 0.5, 2, -0.4)
#' z <- rtnorm(length(y), eta, 1, ifelse(y == 1, 0, -Inf), ifelse(y == 1, Inf, 0))
#' all((z > 0) == (y == 1))
#' # Narrow and far intervals draw at once:
#' rtnorm(2, 0, 1, c(-1e-9, -1e8), c(1e-9, -4))
#' # The same seed, the same draws:
#' set.seed(3); a <- rtnorm(3, 0, 1, 2, 3)
#' set.seed(3); identical(a, rtnorm(3, 0, 1, 2, 3))
#' @export
rtnorm <- function(n, mean = 0, sd = 1, lower = -Inf, upper = Inf, draw = c("fast", "kernel")) {
  if (draw_is_fast(draw)) .Call(QUORB_rtnorm_fast, n, mean, sd, lower, upper)
  else .Call(QUORB_rtnorm, n, mean, sd, lower, upper)
}

# TRUE for draw = "fast" (the default), FALSE for "kernel"; `fail` raises
# the error, by default as one of the function that called draw_is_fast().
draw_is_fast <- function(draw, fail = function(...) stop(simpleError(paste0(...), sys.call(-2)))) {
  if (identical(draw, c("fast", "kernel"))) return(TRUE)
  if (!is.character(draw) || length(draw) != 1 || !(draw %in% c("fast", "kernel")))
    fail("`draw` must be \"fast\" or \"kernel\", not ", deparse1(draw, nlines = 1))
  draw == "fast"
}
