// Draws from a normal in canonical form (src/canonical.cpp).
#ifndef QUORB_CANONICAL_H
#define QUORB_CANONICAL_H

#include "quorb.h"

// n draws from N(P^-1 b, P^-1) for a dense precision P.
quorb::result rmvn_canonical_dense(SEXP precision, SEXP b, SEXP n);

#endif
