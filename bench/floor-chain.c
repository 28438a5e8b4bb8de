/* The compiled floor of a whole chain: what any chain kernel has to do per
 * sweep, and nothing more. Built with R CMD SHLIB by bench/run; not part of
 * the package.
 */
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include <string.h>
#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#endif

/* Dot product as in bench/floor.c: several partial sums, two entries per
 * SSE2 instruction on x86-64. */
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

/* `sweeps` Gibbs sweeps of one point of length p in one call, each point
 * written as a row of the sweeps x p result: per coordinate one dot product
 * over a contiguous column of the symmetric `prec`, one multiply-subtract
 * and one Rf_rnorm (no truncation, no checks); the generator state is
 * loaded and saved once. */
SEXP floor_chain(SEXP prec, SEXP state, SEXP mean, SEXP mult, SEXP sd, SEXP sweeps_)
{
    const R_xlen_t p = XLENGTH(state);
    const R_xlen_t S = (R_xlen_t) Rf_asReal(sweeps_);
    const double *Q = REAL(prec), *m = REAL(mean), *w = REAL(mult), *s = REAL(sd);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, (int) S, (int) p));
    double *O = REAL(out);
    double *x = (double *) R_alloc(p ? p : 1, sizeof(double));
    double *d = (double *) R_alloc(p ? p : 1, sizeof(double));
    memcpy(x, REAL(state), p * sizeof(double));
    for (R_xlen_t k = 0; k < p; ++k) d[k] = x[k] - m[k];
    GetRNGstate();
    for (R_xlen_t t = 0; t < S; ++t) {
        for (R_xlen_t j = 0; j < p; ++j) {
            d[j] = 0;
            const double c = m[j] - dot(Q + j * p, d, p) * w[j];
            x[j] = c + s[j] * Rf_rnorm(0, 1);
            d[j] = x[j] - m[j];
        }
        for (R_xlen_t j = 0; j < p; ++j) O[t + j * S] = x[j];
    }
    PutRNGstate();
    UNPROTECT(1);
    return out;
}
