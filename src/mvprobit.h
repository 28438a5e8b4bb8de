// The multivariate probit chain (src/mvprobit.cpp).
#ifndef QUORB_MVPROBIT_H
#define QUORB_MVPROBIT_H

#include "quorb.h"

// y: q x N outcomes (0 or 1); X: N x K covariates; eq: length-K outcomes of
// the coefficients (1-based); the prior's mean, precision, nu and scale;
// state: beta, Sigma, C = Sigma^-1, W stacked; expand: the scale move on or
// off; relax: the overrelaxation in (-1, 1), 0 for plain draws; fast: the
// utilities by the fast univariate method (TRUE) or the kernel's. Returns
// list(draws n x (K + q(q-1)/2) of the identified quantities, the state
// after the last iteration), so that a chain split into calls draws exactly
// what one call draws.
quorb::result mvprobit_chain(SEXP y, SEXP X, SEXP eq, SEXP mean, SEXP precision, SEXP nu,
                             SEXP scale, SEXP state, SEXP n, SEXP thin, SEXP burn, SEXP expand,
                             SEXP relax, SEXP fast);

#endif
