/* The hardware floor for the benchmark: the least work a compiled kernel
 * has to do for each workload, with no checks, no conversions and no
 * truncation. Built with R CMD SHLIB by bench/run; not part of the package.
 */
#define USE_FC_LEN_T
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include <R_ext/Lapack.h>
#include <string.h>
#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifndef FCONE
#define FCONE
#endif

/* The cost of a .Call itself. */
SEXP floor_noop(void) { return R_NilValue; }

/* Dot product of length n with several partial sums, so that the loop runs
 * at the machine's throughput instead of the latency of one chain of adds;
 * on x86-64 two entries per SSE2 instruction. */
static double dot(const double *restrict a, const double *restrict b, R_xlen_t n)
{
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    R_xlen_t k = 0;
#if defined(__x86_64__) && defined(__SSE2__)
    __m128d v0 = _mm_setzero_pd(), v1 = v0, v2 = v0, v3 = v0;
    for (; k + 8 <= n; k += 8) {
        v0 = _mm_add_pd(v0, _mm_mul_pd(_mm_loadu_pd(a + k), _mm_loadu_pd(b + k)));
        v1 = _mm_add_pd(v1, _mm_mul_pd(_mm_loadu_pd(a + k + 2), _mm_loadu_pd(b + k + 2)));
        v2 = _mm_add_pd(v2, _mm_mul_pd(_mm_loadu_pd(a + k + 4), _mm_loadu_pd(b + k + 4)));
        v3 = _mm_add_pd(v3, _mm_mul_pd(_mm_loadu_pd(a + k + 6), _mm_loadu_pd(b + k + 6)));
    }
    double t[2];
    _mm_storeu_pd(t, _mm_add_pd(_mm_add_pd(v0, v1), _mm_add_pd(v2, v3)));
    s0 = t[0];
    s1 = t[1];
#endif
    for (; k + 4 <= n; k += 4) {
        s0 += a[k] * b[k];
        s1 += a[k + 1] * b[k + 1];
        s2 += a[k + 2] * b[k + 2];
        s3 += a[k + 3] * b[k + 3];
    }
    for (; k < n; ++k) s0 += a[k] * b[k];
    return (s0 + s1) + (s2 + s3);
}

/* The bare arithmetic of one Gibbs sweep over every column of `state`
 * (n x N): per coordinate, one dot product of length n over a contiguous
 * column of the symmetric `prec`, one multiply-subtract and one Rf_rnorm;
 * the difference vector is kept up to date one entry at a time. Returns the
 * new points, as a kernel must. */
SEXP floor_sweep(SEXP prec, SEXP state, SEXP mean, SEXP mult, SEXP sd)
{
    const R_xlen_t n = Rf_isMatrix(state) ? Rf_nrows(state) : XLENGTH(state);
    const R_xlen_t N = XLENGTH(state) / (n ? n : 1);
    const double *Q = REAL(prec), *mu = REAL(mean), *w = REAL(mult), *s = REAL(sd);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int) n, (int) N));
    double *X = REAL(out);
    memcpy(X, REAL(state), n * N * sizeof(double));
    double *d = (double *) R_alloc(n ? n : 1, sizeof(double));
    GetRNGstate();
    for (R_xlen_t i = 0; i < N; ++i) {
        double *x = X + i * n;
        const double *m = mu + i * n;
        for (R_xlen_t k = 0; k < n; ++k) d[k] = x[k] - m[k];
        for (R_xlen_t j = 0; j < n; ++j) {
            d[j] = 0;
            const double c = m[j] - dot(Q + j * n, d, n) * w[j];
            x[j] = c + s[j] * Rf_rnorm(0, 1);
            d[j] = x[j] - m[j];
        }
    }
    PutRNGstate();
    UNPROTECT(1);
    return out;
}

/* The bare LAPACK work of one column of the per-column Gaussian draw, for
 * every column of `dcols`: the copy LAPACK overwrites, dpotrf and dpotri
 * ('U') of A + s diag(d_i), the mirror of the inverse onto its lower
 * triangle and the lower factor of it (dpotrf 'L'), as the kernel must. */
SEXP floor_chol(SEXP amat, SEXP s_, SEXP dcols)
{
    const int n = Rf_nrows(dcols), m = Rf_ncols(dcols);
    const double s = Rf_asReal(s_), *A = REAL(amat), *D = REAL(dcols);
    double *P = (double *) R_alloc((size_t) n * n + 1, sizeof(double));
    int info = 0, bad = 0;
    for (int i = 0; i < m; ++i) {
        memcpy(P, A, (size_t) n * n * sizeof(double));
        for (int k = 0; k < n; ++k) P[k + (size_t) k * n] += s * D[k + (size_t) i * n];
        F77_CALL(dpotrf)("U", &n, P, &n, &info FCONE);
        bad |= info;
        F77_CALL(dpotri)("U", &n, P, &n, &info FCONE);
        bad |= info;
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < k; ++j) P[k + (size_t) j * n] = P[j + (size_t) k * n];
        F77_CALL(dpotrf)("L", &n, P, &n, &info FCONE);
        bad |= info;
    }
    return Rf_ScalarInteger(bad);
}
