// The .Call entry points: each runs its kernel through the call protocol.
//
// Written and kept by hand: Rcpp::compileAttributes() would rename the entry
// symbols (_QUORB_...) and change how they are registered.

#include "entry.h"

#include "canonical.h"
#include "gauss.h"
#include "hmc.h"
#include "models.h"
#include "mvprobit.h"
#include "relaxed.h"
#include "sparse.h"
#include "sweep.h"
#include "tnorm.h"
#include "ziggurat.h"

#include "protocol.h"

using quorb::protocol;

extern "C" {

SEXP QUORB_rcpptno(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g) {
    return protocol([&] { return rcpptno(a, b, c, d, e, f, g); });
}

SEXP QUORB_rcpptnm(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g) {
    return protocol([&] { return rcpptnm(a, b, c, d, e, f, g); });
}

SEXP QUORB_rcppng(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f) {
    return protocol([&] { return rcppng(a, b, c, d, e, f); });
}

SEXP QUORB_rcppcomdel(SEXP a, SEXP b, SEXP c) {
    return protocol([&] { return rcppcomdel(a, b, c); });
}

SEXP QUORB_rcpptno_sparse(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                          SEXP i, SEXP j, SEXP k) {
    return protocol([&] { return rcpptno_sparse(a, b, c, d, e, f, g, h, i, j, k); });
}

SEXP QUORB_rcpptnm_sparse(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                          SEXP i, SEXP j, SEXP k) {
    return protocol([&] { return rcpptnm_sparse(a, b, c, d, e, f, g, h, i, j, k); });
}

SEXP QUORB_chain_sparse(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                        SEXP i, SEXP j, SEXP k, SEXP l, SEXP m, SEXP n) {
    return protocol([&] { return chain_sparse(a, b, c, d, e, f, g, h, i, j, k, l, m, n); });
}

SEXP QUORB_rcppchain(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                     SEXP i, SEXP j) {
    return protocol([&] { return rcppchain(a, b, c, d, e, f, g, h, i, j); });
}

SEXP QUORB_rcppchain_fast(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                          SEXP i, SEXP j) {
    return protocol([&] { return rcppchain_fast(a, b, c, d, e, f, g, h, i, j); });
}

SEXP QUORB_chain_sparse_fast(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                             SEXP i, SEXP j, SEXP k, SEXP l, SEXP m, SEXP n) {
    return protocol([&] { return chain_sparse_fast(a, b, c, d, e, f, g, h, i, j, k, l, m, n); });
}

SEXP QUORB_rtnorm(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {
    return protocol([&] { return rtnorm(a, b, c, d, e); });
}

SEXP QUORB_rmvn_canonical(SEXP a, SEXP b, SEXP c) {
    return protocol([&] { return rmvn_canonical_dense(a, b, c); });
}

SEXP QUORB_sparse_rows(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {
    return protocol([&] { return sparse_rows_build(a, b, c, d, e); });
}

SEXP QUORB_rcpptno_rows(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g) {
    return protocol([&] { return rcpptno_rows(a, b, c, d, e, f, g); });
}

SEXP QUORB_rcpptnm_rows(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g) {
    return protocol([&] { return rcpptnm_rows(a, b, c, d, e, f, g); });
}

SEXP QUORB_chain_rows(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h, SEXP i,
                      SEXP j, SEXP k) {
    return protocol([&] { return chain_rows_call(a, b, c, d, e, f, g, h, i, j, k); });
}

SEXP QUORB_rtnorm_fast(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {
    return protocol([&] { return rtnorm_fast(a, b, c, d, e); });
}

SEXP QUORB_mvprobit_chain(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                          SEXP i, SEXP j, SEXP k, SEXP l, SEXP m) {
    return protocol([&] { return mvprobit_chain(a, b, c, d, e, f, g, h, i, j, k, l, m); });
}

SEXP QUORB_hmc_setup(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h, SEXP i,
                     SEXP j, SEXP k) {
    return protocol([&] { return hmc_setup(a, b, c, d, e, f, g, h, i, j, k); });
}

SEXP QUORB_hmc_run(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {
    return protocol([&] { return hmc_run(a, b, c, d, e); });
}

SEXP QUORB_probit_chain(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h) {
    return protocol([&] { return probit_chain(a, b, c, d, e, f, g, h); });
}

SEXP QUORB_tobit_chain(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                       SEXP i, SEXP j, SEXP k, SEXP l) {
    return protocol([&] { return tobit_chain(a, b, c, d, e, f, g, h, i, j, k, l); });
}

SEXP QUORB_oprobit_chain(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                         SEXP i) {
    return protocol([&] { return oprobit_chain(a, b, c, d, e, f, g, h, i); });
}

SEXP QUORB_relaxed_chain(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                         SEXP i, SEXP j, SEXP k, SEXP l) {
    return protocol([&] { return relaxed_chain_call(a, b, c, d, e, f, g, h, i, j, k, l); });
}

SEXP QUORB_ziggurat_tables() {
    return protocol([&] { return ziggurat_tables(); });
}

}  // extern "C"
