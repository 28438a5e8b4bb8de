// The Gibbs chain of a normal truncated to a polytope lower <= D x <= upper
// (tmvn_chain(method = "gibbs", D = D), the sweep over x): each coordinate
// drawn from its conditional on the interval that every constraint it
// enters leaves it.
#ifndef QUORB_LINEAR_H
#define QUORB_LINEAR_H

#include "quorb.h"

// The chain: a dense precision `Q` (p x p, or NULL) or the rows of a
// prepared sparse one (`start`, `col`, `val`: the off-diagonal entries as
// src/sparse.h lays them out), D by compressed columns (`Dp`, `Di` 0-based,
// `Dx`), then the arguments of the box chains, with lower and upper of
// length m (the rows of D) and `fast` TRUE or FALSE.
quorb::result linear_chain(SEXP Q, SEXP start, SEXP col, SEXP val, SEXP Dp, SEXP Di, SEXP Dx,
                           SEXP x0, SEXP mean, SEXP multiplier, SEXP sd, SEXP lower,
                           SEXP upper, SEXP n, SEXP thin, SEXP burn, SEXP fast);

// x = D^-1 y for the rows of Y, with attr "near": the rows that come so
// close to a bound that D %*% x must be checked (src/linear.cpp).
quorb::result linear_map(SEXP Y, SEXP Dinv, SEXP lower, SEXP upper, SEXP slack);

#endif
