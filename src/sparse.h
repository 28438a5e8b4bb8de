// The rows of a sparse precision as the sweeps read them, and the sparse
// sweeps and chain over rows built in the call (src/sparse.cpp) or prepared
// once in R (src/prepared.cpp).
#ifndef QUORB_SPARSE_H
#define QUORB_SPARSE_H

#include "step.h"

#include <memory>
#include <new>

namespace quorb {

// An uninitialised array owned by the call; failing to get it is the
// package's out-of-memory error, as for `buffer`.
template <class T>
class owned {
public:
    explicit owned(uword n) {
        if (n == 0) return;
        p_.reset(new (std::nothrow) T[n]);
        if (!p_) fail_oom();
    }
    T* data() { return p_.get(); }
    const T* data() const { return p_.get(); }
    T& operator[](uword k) { return p_[k]; }
    const T& operator[](uword k) const { return p_[k]; }
private:
    std::unique_ptr<T[]> p_;
};

// The first `m` rows of the precision, each read as the dense sweep reads
// it: the entries right of the diagonal, then those left of it, each part in
// increasing column. The dense sweep adds the terms of the dot product in
// that order, so both give the same sums to the last bit. The diagonal is
// kept apart: it enters only as diag[j] * 0.0, as in the dense form. The
// arrays are the call's own (the own_* members) or views of prepared ones.
struct sparse_rows {
    uword m = 0, n = 0;  // rows kept, columns
    uword nrow = 0;      // rows of the matrix
    const std::size_t* start = nullptr;  // m + 1 offsets into col / val
    const int* col = nullptr;
    const double* val = nullptr;
    const double* diag = nullptr;        // m entries
    owned<std::size_t> own_start{0};
    owned<int> own_col{0};
    buffer own_val, own_diag;
};

// Reads and checks the compressed-column arrays of an nr x nc matrix (the
// slots Dim, p, i and x of a Matrix dgCMatrix or dsCMatrix); `uplo` is "G"
// for a general matrix, else "U" or "L": the triangle a symmetric one
// stores. Keeps rows 0 .. m-1 only.
sparse_rows read_precision(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo, uword m);

// The per-call arguments of a sparse sweep, converted in the kernels' order:
// the point (state or x0), mean, multiplier, sd, lower, upper. `columns`
// reads the point, the mean and the bounds as matrices (one column per
// point), else every argument as a vector.
struct sweep_args {
    dview state, mean, mult, sd, lower, upper;
    sweep_args(SEXP state, SEXP mean, SEXP mult, SEXP sd, SEXP lower, SEXP upper, bool columns);
};

// The kernels once the rows are in hand: their checks, then the sweep of one
// point, of the columns of a matrix, or the chain.
result sweep_point_rows(const sparse_rows& Q, const sweep_args& a);
result sweep_columns_rows(const sparse_rows& Q, const sweep_args& a);
// `fast`: the chains' fast draw (tmvn_chain(draw = "fast")), else the kernel's.
result chain_rows(const sparse_rows& Q, const chain_counts& counts, const sweep_args& a,
                  bool fast);

}  // namespace quorb

// The kernels: the sweeps and the chain with a sparse precision given by its
// compressed columns (Dim, p, i, x) and storage ("G", or the triangle "U" /
// "L"), and over rows prepared once (src/prepared.cpp).
quorb::result rcpptno_sparse(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo,
                             SEXP state, SEXP mean, SEXP multiplier, SEXP sd, SEXP lower,
                             SEXP upper);
quorb::result rcpptnm_sparse(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo,
                             SEXP state, SEXP mean, SEXP multiplier, SEXP sd, SEXP lower,
                             SEXP upper);
quorb::result chain_sparse(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo, SEXP x0,
                           SEXP mean, SEXP multiplier, SEXP sd, SEXP lower, SEXP upper, SEXP n,
                           SEXP thin, SEXP burn);
quorb::result chain_sparse_fast(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo,
                                SEXP x0, SEXP mean, SEXP multiplier, SEXP sd, SEXP lower,
                                SEXP upper, SEXP n, SEXP thin, SEXP burn);
quorb::result sparse_rows_build(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo);
quorb::result rcpptno_rows(SEXP rows, SEXP state, SEXP mean, SEXP multiplier, SEXP sd,
                           SEXP lower, SEXP upper);
quorb::result rcpptnm_rows(SEXP rows, SEXP state, SEXP mean, SEXP multiplier, SEXP sd,
                           SEXP lower, SEXP upper);
quorb::result chain_rows_call(SEXP rows, SEXP x0, SEXP mean, SEXP multiplier, SEXP sd,
                              SEXP lower, SEXP upper, SEXP n, SEXP thin, SEXP burn, SEXP fast);

#endif
