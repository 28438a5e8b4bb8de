// Draws from a normal in canonical form (src/canonical.cpp).
#ifndef QUORB_CANONICAL_H
#define QUORB_CANONICAL_H

#include "quorb.h"

// n draws from N(P^-1 b, P^-1) for a dense precision P.
quorb::result rmvn_canonical_dense(SEXP precision, SEXP b, SEXP n);
// The upper Cholesky factor R (precision = R'R, the strict lower triangle
// zero) of a dense p x p precision read from its upper triangle, as R's
// chol() gives it, or NULL when the precision is not positive definite.
// Beyond la::blocked_from coordinates it polls for interrupts.
quorb::result dense_factor(SEXP precision);

#endif
