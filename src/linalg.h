// The dense linear algebra the samplers share: the upper Cholesky factor and
// the triangular solves with it. Each sum is a plain loop in a fixed order,
// so that the results are the same bits whatever BLAS R was built with, and
// a transcription in R can reproduce them.
#ifndef QUORB_LINALG_H
#define QUORB_LINALG_H

#include "quorb.h"

namespace quorb {
namespace la {

// The upper factor R of the p x p symmetric A = R'R, in place, from A's
// upper triangle (the strict lower triangle is left as it was and never
// read). Returns 0, or when A is not positive definite the order of the
// first leading minor that is not positive, as LAPACK does. Up to `blocked_from`
// coordinates it is one LAPACK call, as R's chol(); beyond it the same
// factorisation runs in blocks with an interrupt poll between them, so that
// a long one can be stopped.
const uword blocked_from = 1024;
uword chol_upper(double* A, uword p);

// x <- R^-T x: forward substitution, entry j's terms summed in increasing i.
void solve_rt(const double* R, uword p, double* x);
// x <- R^-1 x: back substitution, entry j's terms summed in increasing k.
void solve_r(const double* R, uword p, double* x);
// x <- R^-1 x by columns of R (an axpy per column): R is read in storage
// order, the fast way for large p. The same values as solve_r() up to
// rounding, not the same bits.
void solve_r_by_columns(const double* R, uword p, double* x);
// w <- R x for the upper triangular R.
void times_r(const double* R, uword p, const double* x, double* w);
// The sum of a[j] b[j] in increasing j.
double dot(const double* a, const double* b, uword p);
// v[i] -= c[i] * z for i < n. SSE2's packed multiply and subtract round as
// the scalar ones do, so the bits are the same either way.
void sub_scaled(double* __restrict v, const double* __restrict c, double z, uword n);

}  // namespace la
}  // namespace quorb

#endif
