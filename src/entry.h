// The .Call entry points, as the registration table names them.
#ifndef QUORB_ENTRY_H
#define QUORB_ENTRY_H

#include "quorb.h"

extern "C" {
SEXP QUORB_rcpptno(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rcpptnm(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rcppng(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rcppcomdel(SEXP, SEXP, SEXP);
SEXP QUORB_rcppchain(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rtnorm(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rtnorm_fast(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rcpptno_sparse(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_rcpptnm_sparse(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_chain_sparse(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                        SEXP, SEXP);
SEXP QUORB_rcppchain_fast(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP QUORB_chain_sparse_fast(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                             SEXP, SEXP, SEXP);
}

#endif
