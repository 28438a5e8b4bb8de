// The univariate draws of rtnorm() (src/tnorm.cpp).
#ifndef QUORB_TNORM_H
#define QUORB_TNORM_H

#include "quorb.h"

// n draws with R's recycling of the four parameters, by the kernel's method
// and by the fast one (src/sampler_fast.h).
quorb::result rtnorm(SEXP n, SEXP mean, SEXP sd, SEXP lower, SEXP upper);
quorb::result rtnorm_fast(SEXP n, SEXP mean, SEXP sd, SEXP lower, SEXP upper);

#endif
