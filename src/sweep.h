// The dense Gibbs sweeps and chains (src/sweep.cpp).
#ifndef QUORB_SWEEP_H
#define QUORB_SWEEP_H

#include "quorb.h"

namespace quorb {

// Redraws coordinates 0 .. jstop-1 of the point x of n coordinates, in
// place, with the dense column-major precision `prec` of leading dimension
// ld; `acc` is scratch of jstop doubles. `column` (0-based, or -1 for a
// single point) only labels interval errors. R's generator state must be
// loaded around it.
void sweep_point(const double* prec, uword ld, uword n, uword jstop, double* x,
                 const double* mean, const double* mult, const double* sd,
                 const double* lower, const double* upper, double* acc, long column,
                 poller& work);
// The same with the fast univariate method.
void sweep_point_fast(const double* prec, uword ld, uword n, uword jstop, double* x,
                      const double* mean, const double* mult, const double* sd,
                      const double* lower, const double* upper, double* acc, long column,
                      poller& work);

// One Gibbs sweep of the dense precision `prec` (p x p) from `state` into
// `out`, the one a chain makes (`fast`: with the fast univariate method);
// the lengths checked by the caller, R's generator state loaded around it.
void dense_step(const double* prec, uword p, const double* state, const double* mean,
                const double* mult, const double* sd, const double* lower, const double* upper,
                bool fast, double* out);

}  // namespace quorb

// Kernels (one object in, one out; arguments converted inside).
quorb::result rcpptno(SEXP precision, SEXP state, SEXP mean, SEXP multiplier, SEXP sd,
                      SEXP lower, SEXP upper);
quorb::result rcpptnm(SEXP precision, SEXP state, SEXP mean, SEXP multiplier, SEXP sd,
                      SEXP lower, SEXP upper);
// The chain of tmvn_chain(draw = "kernel") and of draw = "fast".
quorb::result rcppchain(SEXP precision, SEXP state, SEXP mean, SEXP multiplier, SEXP sd,
                        SEXP lower, SEXP upper, SEXP n, SEXP thin, SEXP burn);
quorb::result rcppchain_fast(SEXP precision, SEXP state, SEXP mean, SEXP multiplier, SEXP sd,
                             SEXP lower, SEXP upper, SEXP n, SEXP thin, SEXP burn);

#endif
