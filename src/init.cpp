// Registration: the .Call entry points with their argument counts, and the
// C interface for other packages' compiled code (inst/include/QUORB.h).

#include "entry.h"

#include "api.h"

#include "protocol.h"

#include <R_ext/Rdynload.h>

extern "C" {

// Registered with their argument counts so that a .Call with the wrong
// number of arguments is an R error instead of a read past the arguments.
static const R_CallMethodDef call_methods[] = {
    {"QUORB_rcpptno", (DL_FUNC)&QUORB_rcpptno, 7},
    {"QUORB_rcpptnm", (DL_FUNC)&QUORB_rcpptnm, 7},
    {"QUORB_rcppng", (DL_FUNC)&QUORB_rcppng, 6},
    {"QUORB_rcppcomdel", (DL_FUNC)&QUORB_rcppcomdel, 3},
    {"QUORB_rcppchain", (DL_FUNC)&QUORB_rcppchain, 10},
    {"QUORB_rtnorm", (DL_FUNC)&QUORB_rtnorm, 5},
    {"QUORB_rtnorm_fast", (DL_FUNC)&QUORB_rtnorm_fast, 5},
    {"QUORB_rcpptno_sparse", (DL_FUNC)&QUORB_rcpptno_sparse, 11},
    {"QUORB_rcpptnm_sparse", (DL_FUNC)&QUORB_rcpptnm_sparse, 11},
    {"QUORB_chain_sparse", (DL_FUNC)&QUORB_chain_sparse, 14},
    {"QUORB_rmvn_canonical", (DL_FUNC)&QUORB_rmvn_canonical, 3},
    {"QUORB_sparse_rows", (DL_FUNC)&QUORB_sparse_rows, 5},
    {"QUORB_rcpptno_rows", (DL_FUNC)&QUORB_rcpptno_rows, 7},
    {"QUORB_rcpptnm_rows", (DL_FUNC)&QUORB_rcpptnm_rows, 7},
    {"QUORB_chain_rows", (DL_FUNC)&QUORB_chain_rows, 11},
    {"QUORB_rcppchain_fast", (DL_FUNC)&QUORB_rcppchain_fast, 10},
    {"QUORB_chain_sparse_fast", (DL_FUNC)&QUORB_chain_sparse_fast, 14},
    {"QUORB_mvprobit_chain", (DL_FUNC)&QUORB_mvprobit_chain, 14},
    {"QUORB_probit_chain", (DL_FUNC)&QUORB_probit_chain, 12},
    {"QUORB_tobit_chain", (DL_FUNC)&QUORB_tobit_chain, 16},
    {"QUORB_oprobit_chain", (DL_FUNC)&QUORB_oprobit_chain, 15},
    {"QUORB_hmc_setup", (DL_FUNC)&QUORB_hmc_setup, 11},
    {"QUORB_hmc_run", (DL_FUNC)&QUORB_hmc_run, 5},
    {"QUORB_hmc_pilot_cap", (DL_FUNC)&QUORB_hmc_pilot_cap, 2},
    {"QUORB_pilot_stats", (DL_FUNC)&QUORB_pilot_stats, 5},
    {"QUORB_hmc_setup_shared", (DL_FUNC)&QUORB_hmc_setup_shared, 6},
    {"QUORB_hmc_factor_covariance", (DL_FUNC)&QUORB_hmc_factor_covariance, 1},
    {"QUORB_prepared_hmc", (DL_FUNC)&QUORB_prepared_hmc, 2},
    {"QUORB_prepared_rows", (DL_FUNC)&QUORB_prepared_rows, 1},
    {"QUORB_prepared_step", (DL_FUNC)&QUORB_prepared_step, 9},
    {"QUORB_dense_factor", (DL_FUNC)&QUORB_dense_factor, 1},
    {"QUORB_sparse_factor", (DL_FUNC)&QUORB_sparse_factor, 5},
    {"QUORB_rmvn_canonical_sparse", (DL_FUNC)&QUORB_rmvn_canonical_sparse, 3},
    {"QUORB_sparse_factor_size", (DL_FUNC)&QUORB_sparse_factor_size, 1},
    {"QUORB_sparse_factor_parts", (DL_FUNC)&QUORB_sparse_factor_parts, 1},
    {"QUORB_prepared_seal", (DL_FUNC)&QUORB_prepared_seal, 1},
    {"QUORB_prepared_check", (DL_FUNC)&QUORB_prepared_check, 1},
    {"QUORB_self_check", (DL_FUNC)&QUORB_self_check, 1},
    {"QUORB_tilt_setup", (DL_FUNC)&QUORB_tilt_setup, 4},
    {"QUORB_tilt_draw", (DL_FUNC)&QUORB_tilt_draw, 14},
    {"QUORB_tilt_prob", (DL_FUNC)&QUORB_tilt_prob, 7},
    {"QUORB_relaxed_chain", (DL_FUNC)&QUORB_relaxed_chain, 12},
    {"QUORB_linear_chain", (DL_FUNC)&QUORB_linear_chain, 17},
    {"QUORB_linear_map", (DL_FUNC)&QUORB_linear_map, 5},
    {"QUORB_ziggurat_tables", (DL_FUNC)&QUORB_ziggurat_tables, 0},
    {nullptr, nullptr, 0}};

void R_init_QUORB(DllInfo* dll) {
    // The four table slots are .C, .Call, .Fortran and .External in that order, and only the
    // second is used. R reads the rows until the one with a null name, so new rows go before it. A
    // row's count has to follow its function's signature: hmc_run() takes sampler, x, n, thin and
    // burn, and its row says 5.
    R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
    // With dynamic lookup off, R finds only registered symbols here, so an entry point left out of
    // the table fails when called by name even though the library exports it.
    R_useDynamicSymbols(dll, FALSE);
    // Other packages fetch these pointers with R_GetCCallable() by package and name, then cast
    // them to a function type themselves. Unlike the .Call table, no argument count is kept, so a
    // changed signature under the same name would go unnoticed by R and break callers already
    // compiled.
    R_RegisterCCallable("QUORB", "api_version", (DL_FUNC)&QUORB_api_version);
    R_RegisterCCallable("QUORB", "rtnorm1", (DL_FUNC)&QUORB_api_rtnorm1);
    R_RegisterCCallable("QUORB", "rtnorm", (DL_FUNC)&QUORB_api_rtnorm);
    R_RegisterCCallable("QUORB", "sweep", (DL_FUNC)&QUORB_api_sweep);
    // The fast variants have names of their own, so callers of the plain ones keep the function
    // they asked for.
    R_RegisterCCallable("QUORB", "rtnorm1_fast", (DL_FUNC)&QUORB_api_rtnorm1_fast);
    R_RegisterCCallable("QUORB", "rtnorm_fast", (DL_FUNC)&QUORB_api_rtnorm_fast);
    R_RegisterCCallable("QUORB", "sweep_fast", (DL_FUNC)&QUORB_api_sweep_fast);
    quorb::protocol_load();
}

// R calls this, also by name, when the library is unloaded; it pairs with the protocol_load() at
// the end of R_init_QUORB().
void R_unload_QUORB(DllInfo*) { quorb::protocol_unload(); }

}  // extern "C"
