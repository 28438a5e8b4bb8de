/* The compiled floor of one single-sweep call, for bench/bench-call.R: what
 * any kernel that keeps QUORB's random-number contract pays per call, with
 * no conversions, checks or guards. */
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

/* A .Call of seven arguments that does nothing. */
SEXP floor_noop7(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g) {
    return R_NilValue;
}

/* Two loads and saves of R's generator state: the random-number scope's
 * pair and the kernel's own. */
SEXP floor_rng2(void) {
    GetRNGstate();
    GetRNGstate();
    PutRNGstate();
    PutRNGstate();
    return R_NilValue;
}

/* One unbounded sweep of a p-point from a dense precision: the two pairs,
 * the dot products, one normal per coordinate and a 1 x p result. */
SEXP floor_call_sweep(SEXP Q, SEXP x0, SEXP mu, SEXP mult, SEXP sd) {
    const int p = LENGTH(x0);
    const double *q = REAL(Q), *m = REAL(mu), *c = REAL(mult), *s = REAL(sd);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, 1, p));
    double *x = REAL(out);
    for (int j = 0; j < p; ++j) x[j] = REAL(x0)[j];
    GetRNGstate();
    GetRNGstate();
    for (int j = 0; j < p; ++j) {
        double acc = 0;
        for (int k = 0; k < p; ++k)
            if (k != j) acc += q[j + k * p] * (x[k] - m[k]);
        x[j] = m[j] - acc * c[j] + s[j] * norm_rand();
    }
    PutRNGstate();
    PutRNGstate();
    UNPROTECT(1);
    return out;
}
