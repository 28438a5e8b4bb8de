/* The hardware floor of a sweep with a sparse precision: per coordinate, one
 * pass over the stored entries of its column of a symmetric dgCMatrix (both
 * triangles stored, so column j is row j), one multiply-subtract and one
 * normal draw; no checks, no truncation, no structure to build. Runs
 * `sweeps` sweeps in one call, as a chain does. Built with R CMD SHLIB by
 * bench/run; not part of the package.
 */
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>
#include <string.h>

SEXP floor_sparse_sweeps(SEXP colptr, SEXP rowind, SEXP values, SEXP state, SEXP mean,
                         SEXP mult, SEXP sd, SEXP sweeps)
{
    const R_xlen_t n = XLENGTH(state);
    const int *cp = INTEGER(colptr), *ri = INTEGER(rowind);
    const double *v = REAL(values), *mu = REAL(mean), *w = REAL(mult), *s = REAL(sd);
    const int ns = Rf_asInteger(sweeps);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    double *x = REAL(out);
    memcpy(x, REAL(state), n * sizeof(double));
    double *d = (double *) R_alloc(n ? n : 1, sizeof(double));
    for (R_xlen_t k = 0; k < n; ++k) d[k] = x[k] - mu[k];
    GetRNGstate();
    for (int t = 0; t < ns; ++t) {
        for (R_xlen_t j = 0; j < n; ++j) {
            d[j] = 0;
            double acc = 0;
            for (int e = cp[j]; e < cp[j + 1]; ++e) acc += v[e] * d[ri[e]];
            x[j] = mu[j] - acc * w[j] + s[j] * norm_rand();
            d[j] = x[j] - mu[j];
        }
    }
    PutRNGstate();
    UNPROTECT(1);
    return out;
}
