// The seal of a prepared precision (tmvn_precision()): what makes "an
// altered object is an error" true at O(1) per use (src/prepared.cpp).
#ifndef QUORB_PREPARED_H
#define QUORB_PREPARED_H

#include "quorb.h"

// The seal of `object`, a list of p, multiplier, sd, positive_definite and
// matrix or sparse as tmvn_precision() makes it: an external pointer that
// holds those very parts (and copies of p and the flag).
quorb::result prepared_seal(SEXP object);
// NULL when `object` (with its seal as element "seal") holds the parts its
// seal was made with, else why not, as a string. It runs once per use of
// the object, so it runs without the call protocol and its random-number
// scope: it owns no C++ object and draws nothing, so an R error inside it
// (memory) may unwind through it as through any C code.
SEXP prepared_check(SEXP object);

// The HMC factor of a valid prepared `object` (an external pointer for
// hmc_setup_shared()), made from the sealed parts at the first call and kept
// in the seal; FALSE or an integer pivot when the precision is not positive
// definite. `covariance`: whether a dense factor forms the whole covariance.
quorb::result prepared_hmc(SEXP object, SEXP covariance);
// prepared_hmc() (a dense factor forms the covariance up to p = `limit`)
// and then hmc_step_shared() in one call; its not positive definite outcome
// is returned as prepared_hmc() returns it, and an invalid object's reason
// (or that it is none) as a string.
quorb::result prepared_hmc_step(SEXP object, double limit, SEXP x, SEXP D, SEXP mean,
                                SEXP lower, SEXP upper, double time);
// The rows of a valid prepared `object` as the sparse sweeps read them: a
// sparse one's own, or those of a dense one's nonzero entries, made at the
// first call and kept in the seal.
quorb::result prepared_rows(SEXP object);
// One sweep from x of a valid prepared `object`: `method` 0 a Gibbs sweep
// (the kernel's draws), 1 one with the fast draws, 2 an overrelaxed sweep
// with `alpha` and `within`; the draws a chain of one sweep makes, as a
// plain vector. An invalid object or input gives why, as a string, before
// anything is drawn.
quorb::result prepared_box_step(SEXP object, int method, SEXP x, SEXP mean, SEXP lower,
                                SEXP upper, double alpha, double within);
// tmvn_step()'s entry: prepared_hmc_step() for `method` "hmc",
// prepared_box_step() for "gibbs" (with `draw` "fast" or "kernel") and
// "overrelaxed" on the box; NULL for anything else, which R handles.
// `constants`: HMC's covariance limit and time, the overrelaxed alpha and
// within.
quorb::result prepared_step(SEXP object, SEXP method, SEXP draw, SEXP x, SEXP D, SEXP mean,
                            SEXP lower, SEXP upper, SEXP constants);

#endif
