// The .Call entry points, as the registration table names them.
#ifndef QUORB_ENTRY_H
#define QUORB_ENTRY_H

#include "quorb.h"

extern "C" {
// C linkage allows one function per name, so a definition in src/entry.cpp with a different number
// of parameters fails to compile instead of becoming an overload. Arguments in the wrong order go
// unnoticed, since every parameter is a SEXP.
SEXP QUORB_rcpptno(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rcpptnm(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
// The second and third arguments must be single values and the other four matrices. B and Z need
// at least as many columns as D, whose column count sets the number of draws.
SEXP QUORB_rcppng(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
// C must be square, with as many rows as both V and D have.
SEXP QUORB_rcppcomdel(SEXP, SEXP, SEXP);
SEXP QUORB_rcppchain(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rtnorm(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rtnorm_fast(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rcpptno_sparse(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rcpptnm_sparse(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_chain_sparse(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                        SEXP, SEXP);
SEXP QUORB_rmvn_canonical(SEXP, SEXP, SEXP);
SEXP QUORB_sparse_rows(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rcpptno_rows(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rcpptnm_rows(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_chain_rows(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rcppchain_fast(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_chain_sparse_fast(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                             SEXP, SEXP, SEXP);
SEXP QUORB_mvprobit_chain(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                          SEXP, SEXP, SEXP);
SEXP QUORB_probit_chain(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_tobit_chain(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                       SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_oprobit_chain(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                         SEXP, SEXP, SEXP);
SEXP QUORB_hmc_setup(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_hmc_run(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_hmc_pilot_cap(SEXP, SEXP);
SEXP QUORB_pilot_stats(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_hmc_setup_shared(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_hmc_factor_covariance(SEXP);
SEXP QUORB_prepared_hmc(SEXP, SEXP);
SEXP QUORB_prepared_rows(SEXP);
SEXP QUORB_prepared_step(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_dense_factor(SEXP);
// The result has two possible types, an external pointer or an integer column number.
SEXP QUORB_sparse_factor(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rmvn_canonical_sparse(SEXP, SEXP, SEXP);
SEXP QUORB_sparse_factor_size(SEXP);
// The indices in the returned list count from 0, so R code must add 1 before subsetting with them.
SEXP QUORB_sparse_factor_parts(SEXP);
SEXP QUORB_prepared_seal(SEXP);
// This and the next entry return their function's SEXP directly, with no protocol around it,
// though their signatures look like the rest.
SEXP QUORB_prepared_check(SEXP);
SEXP QUORB_self_check(SEXP);
SEXP QUORB_tilt_setup(SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_tilt_draw(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                     SEXP, SEXP);
SEXP QUORB_tilt_prob(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_relaxed_chain(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                         SEXP);
// Seventeen parameters, the longest list here.
SEXP QUORB_linear_chain(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                        SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_linear_map(SEXP, SEXP, SEXP, SEXP, SEXP);
// In C++ the empty parentheses declare a function of no arguments, so its registered count is 0.
SEXP QUORB_ziggurat_tables();
}

#endif
