// The Gaussian column kernels (src/gauss.cpp).
#ifndef QUORB_GAUSS_H
#define QUORB_GAUSS_H

#include "quorb.h"

quorb::result rcppng(SEXP amat, SEXP s1, SEXP s2, SEXP dcols, SEXP bcols, SEXP zcols);
quorb::result rcppcomdel(SEXP vcols, SEXP dcols, SEXP cmat);

#endif
