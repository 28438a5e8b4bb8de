// Draws from the normal in canonical form, N(P^-1 b, P^-1), for a dense
// precision P: one Cholesky factorisation P = U'U, the mean by two triangular
// solves, and each draw as mean + U^-1 z with z standard normal (U^-1 z has
// covariance U^-1 U^-T = P^-1).
#include "canonical.h"

#include "linalg.h"
#include "sparse_factor.h"

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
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

// --- sparse ----------------------------------------------------------------------

namespace {

const char* const factor_tag = "QUORB_sparse_factor";

void finalize_factor(SEXP ptr) {
    delete static_cast<quorb::sf::factor*>(R_ExternalPtrAddr(ptr));
    R_ClearExternalPtr(ptr);
}

// The factor behind `ptr`, or nullptr when it is not a live factor (one
// that did not survive saving, or anything else).
quorb::sf::factor* factor_of(SEXP ptr) {
    if (TYPEOF(ptr) != EXTPTRSXP) return nullptr;
    SEXP tag = R_NilValue;
    quorb::r_guarded([&] { tag = Rf_install(factor_tag); });
    if (R_ExternalPtrTag(ptr) != tag) return nullptr;
    return static_cast<quorb::sf::factor*>(R_ExternalPtrAddr(ptr));
}

// An integer vector's read-only storage, of length `len`.
const int* ints(SEXP x, R_xlen_t len, const char* what) {
    if (TYPEOF(x) != INTSXP || quorb::length_of(x) != len)
        quorb::refuse(std::string("`precision` is not a valid sparse matrix (its ") + what +
                      " do not agree with its size)");
    const int* p = nullptr;
    quorb::r_guarded([&] { p = INTEGER_RO(x); });
    return p;
}

}  // namespace

quorb::result sparse_factor_make(SEXP factor_, SEXP dim_, SEXP colptr_, SEXP rowind_,
                                 SEXP values_) {
    const int* dim = ints(dim_, 2, "dimensions");
    if (dim[0] != dim[1] || dim[0] < 0) quorb::refuse("`precision` must be a square matrix");
    quorb::sf::upper a;
    a.n = static_cast<uword>(dim[0]);
    a.p = ints(colptr_, static_cast<R_xlen_t>(a.n) + 1, "column offsets");
    const R_xlen_t nnz = a.p[a.n];
    if (nnz < 0) quorb::refuse("`precision` is not a valid sparse matrix (its column offsets "
                               "do not agree with its entries)");
    a.i = ints(rowind_, nnz, "row indices");
    const quorb::dview x = quorb::row_arg(values_);
    if (x.size() != static_cast<uword>(nnz))
        quorb::refuse("`precision` is not a valid sparse matrix (its values do not agree with "
                      "its row indices)");
    a.x = x.p;
    quorb::sf::check_upper(a, "precision");
    for (uword q = 0; q < x.size(); ++q)
        if (!std::isfinite(x[q])) quorb::refuse("`precision` must have finite entries");

    quorb::sf::factor* reuse = factor_of(factor_);
    std::unique_ptr<quorb::sf::factor> made;
    quorb::sf::factor* f = reuse;
    if (!f) {
        made.reset(new quorb::sf::factor);
        f = made.get();
    }
    const uword failed = quorb::sf::factorise(a, *f);
    if (failed)
        return quorb::result::make([&] { return Rf_ScalarInteger(static_cast<int>(failed)); });
    if (reuse) return quorb::result::make([&] { return factor_; });
    quorb::result out = quorb::result::make([&] {
        SEXP ptr = PROTECT(R_MakeExternalPtr(f, Rf_install(factor_tag), R_NilValue));
        R_RegisterCFinalizerEx(ptr, finalize_factor, TRUE);
        UNPROTECT(1);
        return ptr;
    });
    made.release();
    return out;
}

quorb::result rmvn_canonical_sparse(SEXP factor_, SEXP b_, SEXP n_) {
    const quorb::sf::factor* f = factor_of(factor_);
    if (!f || !f->ready) quorb::refuse("`factor` holds no factor: make it with canonical_factor()");
    const quorb::dview b = quorb::row_arg(b_);
    const uword n = static_cast<uword>(quorb::count_arg(n_, "n", 1, 2147483647.0));
    const uword p = f->n;
    if (b.size() != p)
        quorb::refuse("`b` must have " + std::to_string(p) + " entries, one per row of `precision`");
    for (uword j = 0; j < p; ++j)
        if (!std::isfinite(b[j])) quorb::refuse("`b` must be a finite numeric vector");
    quorb::check_result_size(n, p);
    const char* too_far =
        "`precision` is too close to singular for doubles: the mean or a draw of "
        "N(solve(precision, b), solve(precision)) is beyond the range of a double";
    // x = perm' L^-T (L^-1 b[perm] + z): the mean and the draw share the
    // solve with L'.
    quorb::buffer u(p), v(p);
    for (uword k = 0; k < p; ++k) u.data()[k] = b[f->perm[k]];
    quorb::sf::solve_l(*f, u.data());
    // The mean first, so that a call that fails draws nothing.
    std::copy(u.data(), u.data() + p, v.data());
    quorb::sf::solve_lt(*f, v.data());
    for (uword k = 0; k < p; ++k)
        if (!std::isfinite(v.data()[k])) quorb::fail_numeric(too_far);
    quorb::result out = n == 1 ? quorb::vector_alloc(p) : quorb::matrix_alloc(n, p);
    double* res = REAL(out.get());
    quorb::rng_get();
    for (uword d = 0; d < n; ++d) {
        for (uword k = 0; k < p; ++k) v.data()[k] = u.data()[k] + norm_rand();
        quorb::sf::solve_lt(*f, v.data());
        for (uword k = 0; k < p; ++k) {
            const double y = v.data()[k];
            if (!std::isfinite(y)) {
                quorb::rng_put();
                quorb::fail_numeric(too_far);
            }
            res[d + static_cast<uword>(f->perm[k]) * n] = y;
        }
    }
    quorb::rng_put();
    return out;
}

quorb::result sparse_factor_size(SEXP factor_) {
    const quorb::sf::factor* f = factor_of(factor_);
    if (!f || !f->ready) return quorb::result();
    const double n = static_cast<double>(f->n), entries = static_cast<double>(f->lp[f->n]);
    return quorb::result::make([&] {
        SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
        REAL(out)[0] = n;
        REAL(out)[1] = entries;
        UNPROTECT(1);
        return out;
    });
}

quorb::result sparse_factor_parts(SEXP factor_) {
    const quorb::sf::factor* f = factor_of(factor_);
    if (!f || !f->ready) quorb::refuse("`factor` holds no factor");
    const uword n = f->n;
    const long long nnz = f->lp[n];
    if (nnz > 2147483647LL)
        quorb::refuse("the sparse factor has more than 2147483647 entries");
    return quorb::result::make([&] {
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
        SEXP lp = SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, n + 1));
        for (uword k = 0; k <= n; ++k) INTEGER(lp)[k] = static_cast<int>(f->lp[k]);
        SEXP li = SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, nnz));
        std::copy(f->li.begin(), f->li.end(), INTEGER(li));
        SEXP lx = SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, nnz));
        std::copy(f->lx.begin(), f->lx.end(), REAL(lx));
        SEXP perm = SET_VECTOR_ELT(out, 3, Rf_allocVector(INTSXP, n));
        std::copy(f->perm.begin(), f->perm.end(), INTEGER(perm));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
        const char* nm[] = {"lp", "li", "lx", "perm"};
        for (int k = 0; k < 4; ++k) SET_STRING_ELT(names, k, Rf_mkChar(nm[k]));
        Rf_setAttrib(out, R_NamesSymbol, names);
        UNPROTECT(2);
        return out;
    });
}
