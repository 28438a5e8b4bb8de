// The overrelaxed chain of tmvn_chain(method = "overrelaxed") over the rows
// of a sparse precision (src/sparse.h): each coordinate moved by Adler's
// overrelaxation of its untruncated conditional, the move refused when it
// leaves the box.
#ifndef QUORB_RELAXED_H
#define QUORB_RELAXED_H

#include "sparse.h"

namespace quorb {

// burn + n * thin sweeps from a.state, as chain_rows() runs them, with
// coefficient `alpha` in (-1, 1); the result carries attr "counts":
// c(coordinates = moves made, refused = moves refused at a bound).
result relaxed_chain_rows(const sparse_rows& Q, const chain_counts& counts, const sweep_args& a,
                          double alpha, double within);

}  // namespace quorb

// The entry point's kernel: the chain over rows prepared by tmvn_precision().
quorb::result relaxed_chain_call(SEXP rows, SEXP x0, SEXP mean, SEXP multiplier, SEXP sd,
                                 SEXP lower, SEXP upper, SEXP n, SEXP thin, SEXP burn,
                                 SEXP alpha, SEXP within);

#endif
