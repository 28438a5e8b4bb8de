// Exact Hamiltonian Monte Carlo for a normal truncated to a box or to linear
// constraints: the set-up (factor, constraints, caches) lives in an external
// pointer made once per chain, and each call runs iterations from it.
#ifndef QUORB_HMC_H
#define QUORB_HMC_H

#include "quorb.h"

// The sampler of one chain, returned as an external pointer. `factor` is the
// upper Cholesky factor R of a dense precision (Q = R'R), with `covariance`
// TRUE to form the whole of Q^-1 from it at once (else its columns are
// solved for as needed); or `factor` is NULL, with the compressed columns
// `lp`, `li`, `lx` of the lower factor L of a sparse precision and its
// 0-based permutation `perm` (Q[perm, perm] = LL'). `D` is the m x p
// constraint matrix, or NULL for the box; `lower` and `upper` then bound
// D x (length m), else x (length p). `time` is the base integration time.
quorb::result hmc_setup(SEXP factor, SEXP covariance, SEXP lp, SEXP li, SEXP lx, SEXP perm,
                        SEXP D, SEXP mean, SEXP lower, SEXP upper, SEXP time);
// `burn` iterations, then n * thin of which every thin-th point is a row of
// the n x p result, from the point x, which must satisfy every constraint.
// The result carries attr "counts": the iterations run, those refused at
// the bounce cap, the walls met and the work counted, as c(iterations,
// refused, bounces, work).
quorb::result hmc_run(SEXP sampler, SEXP x, SEXP n, SEXP thin, SEXP burn);
// Lowers the bounce cap of a sampler made for a pilot run of
// method = "auto" (refusing at any cap keeps the chain exact).
quorb::result hmc_pilot_cap(SEXP sampler, SEXP cap);

// --- a factor made once for many chains (a prepared precision's) ---

namespace quorb {
namespace sf {
struct upper;
}
namespace hmc {
struct factor;
}
}  // namespace quorb

// The factor of a dense precision (symmetric, p x p) as an external
// pointer, with the whole covariance formed from it when `covariance`; or
// NULL when the precision is not positive definite. The same bits as the
// factor and covariance a chain of the plain matrix makes.
quorb::result hmc_factor_dense(SEXP precision, bool covariance);
// The same for the upper triangle of a sparse precision; an integer (the
// failed pivot) when it is not positive definite.
quorb::result hmc_factor_sparse(const quorb::sf::upper& a);
// A copy of the factor's covariance, or NULL when it was not formed.
quorb::result hmc_factor_covariance(SEXP factor);
// hmc_setup() on such a factor: the sampler shares it (and the box's
// covariance columns it caches) instead of copying it.
quorb::result hmc_setup_shared(SEXP factor, SEXP D, SEXP mean, SEXP lower, SEXP upper,
                               SEXP time);
// One iteration from x on such a factor: the draws of hmc_setup_shared()
// and hmc_run() with n = 1, returned as a plain vector; or, for input to
// refuse, a string that says why, before anything is drawn.
quorb::result hmc_step_shared(SEXP factor, SEXP x, SEXP D, SEXP mean, SEXP lower, SEXP upper,
                              double time);

#endif
