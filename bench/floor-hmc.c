/* The floor of an exact HMC iteration for a normal truncated to lower
 * bounds (x >= lower, mean 0): the same trajectory as tmvn_chain(method =
 * "hmc") in a bare C loop, with the whole covariance given and nothing
 * checked, cached or blocked. Each iteration draws its time and p normals,
 * solves R u = v for the velocity, then repeatedly finds the first wall by
 * atan2 and acos for every coordinate, moves there and reflects.
 *
 * .Call("floor_hmc", R, Sigma, x0, lower, n) returns the point after n
 * iterations. */
#include <R.h>
#include <Rinternals.h>
#include <math.h>
#include <stdlib.h>

SEXP floor_hmc(SEXP R_, SEXP S_, SEXP x0_, SEXP lower_, SEXP n_) {
    const int p = length(x0_), n = asInteger(n_);
    const double *R = REAL(R_), *S = REAL(S_), *lo = REAL(lower_);
    SEXP out = PROTECT(duplicate(x0_));
    double *x = REAL(out);
    double *v = (double *) R_alloc(p, sizeof(double));
    double *b = (double *) R_alloc(p, sizeof(double));
    const double pi = 3.141592653589793;
    GetRNGstate();
    for (int it = 0; it < n; ++it) {
        double rem = pi / 2 * (1 + 0.2 * (2 * unif_rand() - 1));
        for (int i = 0; i < p; ++i) v[i] = norm_rand();
        for (int j = p - 1; j >= 0; --j) {
            const double z = v[j] / R[j + j * p];
            b[j] = z;
            for (int i = 0; i < j; ++i) v[i] -= R[i + j * p] * z;
        }
        int last = -1;
        for (int bounce = 0; bounce < 1000 + 10 * p && rem > 0; ++bounce) {
            double best = rem;
            int hit = -1;
            for (int k = 0; k < p; ++k) {
                const double A = x[k], B = b[k], h = lo[k];
                const double r = sqrt(A * A + B * B);
                if (h <= -r) continue;
                double t = fmod(atan2(B, A) + acos(fmin(1, h / r)) + 2 * pi, 2 * pi);
                if (k == last && t < 1e-12) continue;
                if (t < best) { best = t; hit = k; }
            }
            const double c = cos(best), s = sin(best);
            for (int i = 0; i < p; ++i) {
                const double a = x[i];
                x[i] = a * c + b[i] * s;
                b[i] = b[i] * c - a * s;
            }
            rem -= best;
            if (hit < 0) break;
            const double coef = 2 * b[hit] / S[hit + hit * p];
            for (int i = 0; i < p; ++i) b[i] -= coef * S[i + hit * p];
            x[hit] = lo[hit];
            last = hit;
        }
    }
    PutRNGstate();
    UNPROTECT(1);
    return out;
}
