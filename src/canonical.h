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

// The sparse factor of a precision given by the upper triangle of a
// dsCMatrix (`dim`, `colptr`, `rowind`, `values`; src/sparse_factor.h),
// kept in an external pointer. `factor` is such a pointer to reuse (its
// ordering and structure when the pattern is its own, the whole factor when
// the values are too) or anything else. Returns the pointer holding the
// factor (`factor` itself when reused) or, for a precision that is not
// positive definite, the 1-based column of the reordered matrix where the
// factorisation failed, as an integer.
quorb::result sparse_factor_make(SEXP factor, SEXP dim, SEXP colptr, SEXP rowind, SEXP values);
// n draws from N(P^-1 b, P^-1) with the factor of P: as rmvn_canonical_dense,
// p normal deviates per draw, in the order of the factor's coordinates.
quorb::result rmvn_canonical_sparse(SEXP factor, SEXP b, SEXP n);
// list(n, entries) of a live factor, else NULL.
quorb::result sparse_factor_size(SEXP factor);
// The factor as the HMC sampler takes it: list(lp, li, lx, perm), 0-based.
quorb::result sparse_factor_parts(SEXP factor);

#endif
