// Whole-chain samplers of latent-Gaussian regression models (src/models.cpp).
#ifndef QUORB_MODELS_H
#define QUORB_MODELS_H

#include "quorb.h"

// Each runs `burn` + n * thin iterations from the parameter vector x0 and
// returns the n x q matrix of every thin-th parameter vector. An iteration
// starts by drawing everything else (latent data, prior scales) given the
// parameters, so the parameters are the chain's whole state: a chain split
// into several calls draws exactly what one call draws.
//
// Common arguments: X the N x p design, y the response, offset length N
// (empty for none), the coefficients' prior N(mean, precision^-1) where
// every coefficient j with mix_df[j] > 0 is instead Student-t with mix_df[j]
// degrees of freedom, location mean[j] and scale mix_scale[j] (its row and
// column of `precision` zero), and `fast` TRUE for the fast univariate
// method of the latent draws, FALSE for the kernel's.
quorb::result probit_chain(SEXP X, SEXP y, SEXP offset, SEXP prior_mean, SEXP prior_precision,
                           SEXP mix_df, SEXP mix_scale, SEXP x0, SEXP n, SEXP thin, SEXP burn,
                           SEXP fast);
quorb::result tobit_chain(SEXP X, SEXP y, SEXP offset, SEXP below, SEXP above, SEXP prior_mean,
                          SEXP prior_precision, SEXP mix_df, SEXP mix_scale, SEXP shape,
                          SEXP rate, SEXP x0, SEXP n, SEXP thin, SEXP burn, SEXP fast);
// cut_mean, cut_precision: the independent normal priors of the K - 2 free
// cut-points (precision 0: flat).
quorb::result oprobit_chain(SEXP X, SEXP y, SEXP offset, SEXP categories, SEXP prior_mean,
                            SEXP prior_precision, SEXP mix_df, SEXP mix_scale, SEXP cut_mean,
                            SEXP cut_precision, SEXP x0, SEXP n, SEXP thin, SEXP burn,
                            SEXP fast);

#endif
