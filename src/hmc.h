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

#endif
