// Whole-chain samplers of latent-Gaussian regression models (src/models.cpp).
#ifndef QUORB_MODELS_H
#define QUORB_MODELS_H

#include "quorb.h"

// Each runs `burn` + n * thin iterations from the parameter vector x0 and
// returns the n x q matrix of every thin-th parameter vector. An iteration
// starts by drawing the latent data given the parameters, so a chain split
// into several calls draws exactly what one call draws.
quorb::result probit_chain(SEXP X, SEXP y, SEXP prior_mean, SEXP prior_precision, SEXP x0, SEXP n,
                           SEXP thin, SEXP burn);
quorb::result tobit_chain(SEXP X, SEXP y, SEXP below, SEXP above, SEXP prior_mean,
                 SEXP prior_precision, SEXP shape, SEXP rate, SEXP x0, SEXP n, SEXP thin,
                 SEXP burn);
quorb::result oprobit_chain(SEXP X, SEXP y, SEXP categories, SEXP prior_mean, SEXP prior_precision,
                   SEXP x0, SEXP n, SEXP thin, SEXP burn);

#endif
