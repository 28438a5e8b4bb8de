// Gaussian column kernels: the per-column Gaussian draw and the per-column
// accumulation of the two sums.

#include "gauss.h"

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using quorb::uword;

namespace {

const double H = 1.7976931348623157e308;

// y += alpha * x over n entries.
inline void axpy(uword n, double alpha, const double* __restrict x, double* __restrict y) {
    for (uword k = 0; k < n; ++k) y[k] += x[k] * alpha;
}

// y = M x for an n x n column-major M, every entry taking part.
inline void matvec(uword n, const double* M, const double* x, double* y) {
    std::fill(y, y + n, 0.0);
    for (uword k = 0; k < n; ++k) axpy(n, x[k], M + k * n, y);
}

bool all_finite(const double* p, uword n) {
    for (uword k = 0; k < n; ++k)
        if (!std::isfinite(p[k])) return false;
    return true;
}

double max_abs(const double* p, uword n) {
    double m = 0;
    for (uword k = 0; k < n; ++k) m = std::max(m, std::fabs(p[k]));
    return m;
}

// The fused terms of columns 0 .. 4k-1 of a column i > 0, four columns of C
// per pass over c1: c1[r] takes its terms in column order, and every entry
// of t2 its own term, exactly as one column at a time would. Returns 4k.
uword fused_add4(uword q, const double* __restrict d, const double* C,
                 const double* __restrict v, double* __restrict c1, double* t2) {
    uword c = 0;
    for (; c + 4 <= q; c += 4) {
        const double* __restrict a0 = C + c * q;
        const double* __restrict a1 = a0 + q;
        const double* __restrict a2 = a1 + q;
        const double* __restrict a3 = a2 + q;
        double* __restrict t0 = t2 + c * q;
        double* __restrict u1 = t0 + q;
        double* __restrict u2 = u1 + q;
        double* __restrict u3 = u2 + q;
        const double v0 = v[c], v1 = v[c + 1], v2 = v[c + 2], v3 = v[c + 3];
        const double d0 = d[c], d1 = d[c + 1], d2 = d[c + 2], d3 = d[c + 3];
        for (uword r = 0; r < q; ++r) {
            const double dr = d[r];
            const double e0 = dr * a0[r], e1 = dr * a1[r], e2 = dr * a2[r], e3 = dr * a3[r];
            double s = c1[r];
            s += e0 * v0;
            s += e1 * v1;
            s += e2 * v2;
            s += e3 * v3;
            c1[r] = s;
            t0[r] = e0 * d0 + t0[r];
            u1[r] = e1 * d1 + u1[r];
            u2[r] = e2 * d2 + u2[r];
            u3[r] = e3 * d3 + u3[r];
        }
    }
    return c;
}

}  // namespace

quorb::result rcppng(SEXP amat_, SEXP s1_, SEXP s2_, SEXP dcols_, SEXP bcols_, SEXP zcols_) {
    const quorb::dview A = quorb::matrix_arg(amat_);
    const quorb::dview D = quorb::matrix_arg(dcols_);
    const quorb::dview B = quorb::matrix_arg(bcols_);
    const quorb::dview Z = quorb::matrix_arg(zcols_);
    const double s1 = quorb::scalar_arg(s1_);
    const double s2 = quorb::scalar_arg(s2_);

    const uword n = D.rows, m = D.cols;
    quorb::buffer out(n * m);
    if (m == 0) return quorb::matrix_result(out.data(), n, 0);

    const double s = s1 * s2;
    quorb::check_size(n, n);
    if (A.rows != n || A.cols != n) quorb::fail_size("addition", A.rows, A.cols, n, n);

    // One set of buffers serves every column.
    quorb::buffer P(n * n), L(n * n), mu(n);
    const int ni = static_cast<int>(n);
    // Polled after every LAPACK call as well as between columns, so that an
    // interrupt or a time limit waits for at most one factorisation or
    // inversion of an n x n matrix.
    quorb::poller work;
    const uword cube = n * n * n;
    for (uword i = 0; i < m; ++i) {
        const double* d = D.col(i);
        double* x = out.data() + i * n;
        // Precision s * D_i + A; dpotrf and dpotri read only the upper triangle.
        for (uword k = 0; k < n; ++k) {
            const double* a = A.col(k);
            double* pk = P.data() + k * n;
            for (uword j = 0; j < k; ++j) pk[j] = s * 0.0 + a[j];
            pk[k] = s * d[k] + a[k];
        }
        work.tick(n * n + 1);
        if (n > 0) {
            int info = 0;
            F77_CALL(dpotrf)("U", &ni, P.data(), &ni, &info FCONE);
            work.tick(cube / 3 + 1);
            if (info == 0) {
                F77_CALL(dpotri)("U", &ni, P.data(), &ni, &info FCONE);
                work.tick(2 * (cube / 3) + 1);
            }
            if (info != 0) quorb::fail_runtime("inv_sympd(): matrix appears to be singular");
            double* S = P.data();
            for (uword k = 0; k < n; ++k)
                for (uword j = 0; j < k; ++j) S[k + j * n] = S[j + k * n];
        }
        if (i >= Z.cols || i >= B.cols) quorb::fail_logic("Mat::col(): index out of bounds");
        if (B.rows != n) quorb::fail_size("matrix multiplication", n, n, B.rows, 1);
        matvec(n, P.data(), B.col(i), mu.data());
        work.tick(2 * n * n + 1);
        if (n > 0) {
            // Lower factor of the explicit inverse, from its lower triangle.
            double* l = L.data();
            for (uword k = 0; k < n; ++k) {
                std::fill(l + k * n, l + k * n + k, 0.0);
                std::memcpy(l + k * n + k, P.data() + k * n + k, (n - k) * sizeof(double));
            }
            int info = 0;
            F77_CALL(dpotrf)("L", &ni, l, &ni, &info FCONE);
            work.tick(cube / 3 + 1);
            if (info != 0) quorb::fail_runtime("chol(): failed to converge");
        }
        if (Z.rows != n) quorb::fail_size("matrix multiplication", n, n, Z.rows, 1);
        matvec(n, L.data(), Z.col(i), x);
        for (uword k = 0; k < n; ++k) x[k] = mu.data()[k] + x[k];
        work.tick(n * n + 1);
    }
    return quorb::matrix_result(out.data(), n, m);
}

namespace {

// One column's terms by the dense products (D_i C) v_i and (D_i C) D_i. Used
// where a non-finite value would make a product with the zeros of D_i NaN.
// Polled by work, a column of E or of t2 (q * q products) at a time.
void dense_terms(uword q, const double* d, const double* C, const double* v, double* Dm,
                 double* E, double* t1, double* t2, quorb::poller& work) {
    std::fill(Dm, Dm + q * q, 0.0);
    for (uword k = 0; k < q; ++k) Dm[k + k * q] = d[k];
    for (uword c = 0; c < q; ++c) {
        double* e = E + c * q;
        std::fill(e, e + q, 0.0);
        for (uword k = 0; k < q; ++k) axpy(q, C[k + c * q], Dm + k * q, e);
        work.tick(q * q + 1);
    }
    matvec(q, E, v, t1);
    for (uword c = 0; c < q; ++c) {
        double* t = t2 + c * q;
        std::fill(t, t + q, 0.0);
        for (uword k = 0; k < q; ++k) axpy(q, Dm[k + c * q], E + k * q, t);
        work.tick(q * q + 1);
    }
}

// All R allocations in one guarded call: a guarded call nested inside another
// would throw through R's unwind frame if an allocation failed.
quorb::result termd_list(const double* t1, const double* t2, uword q) {
    return quorb::result::make([&] {
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(out, 0, quorb::new_matrix(t1, q, 1));
        SET_VECTOR_ELT(out, 1, quorb::new_matrix(t2, q, q));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
        SET_STRING_ELT(names, 0, Rf_mkChar("termd1"));
        SET_STRING_ELT(names, 1, Rf_mkChar("termd2"));
        Rf_setAttrib(out, R_NamesSymbol, names);
        UNPROTECT(2);
        return out;
    });
}

}  // namespace

quorb::result rcppcomdel(SEXP vcols_, SEXP dcols_, SEXP cmat_) {
    const quorb::dview V = quorb::matrix_arg(vcols_);
    const quorb::dview D = quorb::matrix_arg(dcols_);
    const quorb::dview C = quorb::matrix_arg(cmat_);
    const uword q = D.rows, n = V.cols;

    if (D.cols == 0) quorb::fail_logic("Mat::col(): index out of bounds");
    quorb::check_size(q, q);
    if (C.rows != q) quorb::fail_size("matrix multiplication", q, q, C.rows, C.cols);
    const uword s = C.cols;
    if (V.cols == 0) quorb::fail_logic("Mat::col(): index out of bounds");
    if (V.rows != s) quorb::fail_size("matrix multiplication", q, s, V.rows, 1);
    if (s != q) quorb::fail_size("matrix multiplication", q, s, q, q);

    quorb::buffer t1(q), t2(q * q), tmp(q);
    quorb::buffer Dm, E, T2;  // only for the dense form
    const bool c_finite = all_finite(C.p, q * q);
    const double c_max = c_finite ? max_abs(C.p, q * q) : 0;
    quorb::poller work;

    for (uword i = 0; i < n; ++i) {
        if (i >= D.cols) quorb::fail_logic("Mat::col(): index out of bounds");
        const double* d = D.col(i);
        const double* v = V.col(i);
        double* c1 = i == 0 ? t1.data() : tmp.data();
        // With finite C and no overflow in d[r] * C[r, c], every product with
        // a zero of D_i is an exact zero and the terms can be formed directly.
        const bool fused = c_finite && all_finite(d, q) && max_abs(d, q) * c_max <= H;
        if (fused) {
            std::fill(c1, c1 + q, 0.0);
            const uword c0 = i == 0 ? 0 : fused_add4(q, d, C.p, v, c1, t2.data());
            for (uword c = c0; c < q; ++c) {
                const double* cc = C.col(c);
                double* t = t2.data() + c * q;
                const double vc = v[c], dc = d[c];
                if (i == 0) {
                    // The dense product's sums start from +0, so a zero term
                    // is +0 there even when d[r] * C[r, c] * d[c] is -0.
                    for (uword r = 0; r < q; ++r) {
                        const double e = d[r] * cc[r];
                        c1[r] += e * vc;
                        t[r] = 0.0 + e * dc;
                    }
                } else {
                    for (uword r = 0; r < q; ++r) {
                        const double e = d[r] * cc[r];
                        c1[r] += e * vc;
                        t[r] = e * dc + t[r];
                    }
                }
            }
            work.tick(q * q + 1);
        } else {
            if (Dm.size() == 0) {
                Dm = quorb::buffer(q * q);
                E = quorb::buffer(q * q);
                T2 = quorb::buffer(q * q);
            }
            double* t = i == 0 ? t2.data() : T2.data();
            dense_terms(q, d, C.p, v, Dm.data(), E.data(), c1, t, work);
            if (i > 0)
                for (uword k = 0; k < q * q; ++k) t2.data()[k] = t[k] + t2.data()[k];
            work.tick(q * q + 1);
        }
        if (i > 0)
            for (uword r = 0; r < q; ++r) t1.data()[r] = c1[r] + t1.data()[r];
    }
    return termd_list(t1.data(), t2.data(), q);
}
