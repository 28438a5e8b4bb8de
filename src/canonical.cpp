// Draws from the normal in canonical form, N(P^-1 b, P^-1), for a dense
// precision P: one Cholesky factorisation P = U'U, the mean by two triangular
// solves, and each draw as mean + U^-1 z with z standard normal (U^-1 z has
// covariance U^-1 U^-T = P^-1).
#include "canonical.h"

#include "linalg.h"

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

using quorb::uword;

namespace {

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", v);
    return buf;
}

// Finite and symmetric up to rounding (as tmvn_chain() takes it: a relative
// gap of 1e-8); LAPACK then reads the upper triangle. Done here because the
// same test in R costs more than the factorisation for small p.
void check_symmetric(const double* P, uword p) {
    double big = 0.0;
    for (uword k = 0; k < p * p; ++k) {
        if (!std::isfinite(P[k])) quorb::refuse("`precision` must have finite entries");
        big = std::max(big, std::fabs(P[k]));
    }
    for (uword j = 0; j < p; ++j)
        for (uword i = j + 1; i < p; ++i) {
            const double gap = std::fabs(P[i + j * p] - P[j + i * p]);
            if (gap > 1e-8 * big)
                quorb::refuse(
                    "`precision` must be symmetric, but [" + std::to_string(j + 1) + ", " +
                    std::to_string(i + 1) + "] and [" + std::to_string(i + 1) + ", " +
                    std::to_string(j + 1) + "] differ by " + num(gap) +
                    " (up to 1e-8 times its largest entry is taken as rounding)");
        }
}

}  // namespace

// The shapes are checked in R (a p x p precision, a finite length-p b, a
// count n) and again here. The result is a length-p vector for n = 1, else
// an n x p matrix whose row k is draw k. Draw k takes p normal deviates,
// coordinate 1 first, as rnorm(p).
quorb::result rmvn_canonical_dense(SEXP precision_, SEXP b_, SEXP n_) {
    const quorb::dview P = quorb::matrix_arg(precision_);
    const quorb::dview b = quorb::row_arg(b_);
    const uword n = static_cast<uword>(quorb::count_arg(n_, "n", 1, 2147483647.0));
    const uword p = b.size();
    if (P.rows != p || P.cols != p)
        quorb::refuse("`precision` must be " + std::to_string(p) + " x " + std::to_string(p) +
                      ", not " + std::to_string(P.rows) + " x " + std::to_string(P.cols) +
                      " (one row and column per entry of `b`)");
    quorb::check_result_size(n, p);
    if (p > 2147483647u) quorb::refuse("`b` has too many entries");
    for (uword j = 0; j < p; ++j)
        if (!std::isfinite(b[j])) quorb::refuse("`b` must be a finite numeric vector");
    const int ip = static_cast<int>(p), one = 1;
    check_symmetric(P.p, p);

    quorb::buffer U(p * p), mu(p), z(p);
    std::copy(P.p, P.p + p * p, U.data());
    const uword info = quorb::la::chol_upper(U.data(), p);
    if (info != 0)
        quorb::fail_numeric("`precision` is not positive definite (its leading minor of order " +
                            std::to_string(info) + " is not positive)");
    quorb::check_interrupt();
    std::copy(b.p, b.p + p, mu.data());
    if (p > 0) {
        F77_CALL(dtrsv)("U", "T", "N", &ip, U.data(), &ip, mu.data(), &one FCONE FCONE FCONE);
        F77_CALL(dtrsv)("U", "N", "N", &ip, U.data(), &ip, mu.data(), &one FCONE FCONE FCONE);
    }
    // A precision of entries near the smallest doubles (or a nearly singular
    // one) has a mean or draws past the largest: an error, not Inf or NaN.
    const char* too_far =
        "`precision` is too close to singular for doubles: the mean or a draw of "
        "N(solve(precision, b), solve(precision)) is beyond the range of a double";
    for (uword j = 0; j < p; ++j)
        if (!std::isfinite(mu.data()[j])) quorb::fail_numeric(too_far);

    quorb::result out = n == 1 ? quorb::vector_alloc(p) : quorb::matrix_alloc(n, p);
    double* res = REAL(out.get());
    quorb::poller work;
    quorb::rng_get();
    for (uword k = 0; k < n; ++k) {
        for (uword j = 0; j < p; ++j) z.data()[j] = norm_rand();
        if (p > 0)
            F77_CALL(dtrsv)("U", "N", "N", &ip, U.data(), &ip, z.data(), &one FCONE FCONE FCONE);
        for (uword j = 0; j < p; ++j) {
            const double v = mu.data()[j] + z.data()[j];
            if (!std::isfinite(v)) {
                quorb::rng_put();
                quorb::fail_numeric(too_far);
            }
            res[k + j * n] = v;
        }
        work.tick(p * p + 32);
    }
    quorb::rng_put();
    return out;
}

quorb::result dense_factor(SEXP precision_) {
    const quorb::dview P = quorb::matrix_arg(precision_);
    const uword p = P.rows;
    if (P.cols != p)
        quorb::refuse("`precision` must be a square matrix, not " + std::to_string(P.rows) +
                      " x " + std::to_string(P.cols));
    for (uword j = 0; j < p; ++j)
        for (uword i = 0; i <= j; ++i)
            if (!std::isfinite(P(i, j))) quorb::refuse("`precision` must have finite entries");
    quorb::buffer U(p * p);
    for (uword j = 0; j < p; ++j)
        for (uword i = 0; i < p; ++i) U.data()[i + j * p] = i <= j ? P(i, j) : 0.0;
    if (quorb::la::chol_upper(U.data(), p) != 0) return quorb::result();
    return quorb::matrix_result(U.data(), p, p);
}
