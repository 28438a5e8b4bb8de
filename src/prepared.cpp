// Sparse sweeps over rows prepared once (tmvn_precision()): the rows are
// built by read_precision() and handed to R as plain vectors, and each call
// views them instead of building them again. A call checks what it views in
// O(nonzeros): the object is an ordinary R list that anyone can alter.

#include "relaxed.h"
#include "sparse.h"

#include <cmath>
#include <string>

using quorb::uword;

namespace {

// The elements of a prepared object, in this order.
enum { START, COL, VAL, DIAG, SHAPE, PARTS };

[[noreturn]] void bad_rows(const std::string& why) {
    quorb::refuse("`precision` is not a valid prepared precision (" + why +
                  "): make it again with tmvn_precision()");
}

// Views the first `m` rows of a prepared object; the offsets are copied into
// the view's own storage as counts, after they are checked.
quorb::sparse_rows view_rows(SEXP rows, uword m) {
    if (TYPEOF(rows) != VECSXP || quorb::length_of(rows) != PARTS) bad_rows("not a list of 5");
    SEXP start_ = VECTOR_ELT(rows, START), col_ = VECTOR_ELT(rows, COL);
    SEXP val_ = VECTOR_ELT(rows, VAL), diag_ = VECTOR_ELT(rows, DIAG);
    SEXP shape_ = VECTOR_ELT(rows, SHAPE);
    if (TYPEOF(start_) != REALSXP || TYPEOF(col_) != INTSXP || TYPEOF(val_) != REALSXP ||
        TYPEOF(diag_) != REALSXP || TYPEOF(shape_) != INTSXP || quorb::length_of(shape_) != 2)
        bad_rows("its parts are not of their types");
    const double* start = nullptr;
    const int* col = nullptr;
    const int* shape = nullptr;
    quorb::sparse_rows Q;
    quorb::r_guarded([&] {
        start = REAL_RO(start_);
        col = INTEGER_RO(col_);
        shape = INTEGER_RO(shape_);
        Q.val = REAL_RO(val_);
        Q.diag = REAL_RO(diag_);
    });
    const uword rows_kept = static_cast<uword>(quorb::length_of(diag_));
    const uword nnz = static_cast<uword>(quorb::length_of(col_));
    if (shape[0] < 0 || shape[1] < 0 || rows_kept > static_cast<uword>(shape[0]))
        bad_rows("its shape does not fit its rows");
    if (static_cast<uword>(quorb::length_of(start_)) != rows_kept + 1 ||
        static_cast<uword>(quorb::length_of(val_)) != nnz)
        bad_rows("its parts have lengths that disagree");
    Q.nrow = static_cast<uword>(shape[0]);
    Q.n = static_cast<uword>(shape[1]);
    Q.m = std::min(m, rows_kept);
    Q.own_start = quorb::owned<std::size_t>(Q.m + 1);
    double last = 0;
    for (uword j = 0; j <= Q.m; ++j) {
        const double s = start[j];
        if (!(s >= last) || s > static_cast<double>(nnz) || s != std::floor(s) || (j == 0 && s != 0))
            bad_rows("its row offsets do not run from 0 up through its entries");
        Q.own_start[j] = static_cast<std::size_t>(s);
        last = s;
    }
    const std::size_t used = Q.own_start[Q.m];
    const int nc = shape[1];
    for (std::size_t e = 0; e < used; ++e)
        if (col[e] < 0 || col[e] >= nc) bad_rows("a column index lies outside the matrix");
    Q.start = Q.own_start.data();
    Q.col = col;
    return Q;
}

}  // namespace

// The rows of a checked sparse precision as a list of plain vectors:
// offsets (doubles), columns (0-based), values, the diagonal, and the shape.
quorb::result sparse_rows_build(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo) {
    const quorb::sparse_rows Q =
        quorb::read_precision(dim, colptr, rowind, values, uplo, static_cast<uword>(-1));
    const std::size_t nnz = Q.start[Q.m];
    return quorb::result::make([&] {
        SEXP out = PROTECT(Rf_allocVector(VECSXP, PARTS));
        SEXP start = SET_VECTOR_ELT(out, START, Rf_allocVector(REALSXP, Q.m + 1));
        for (uword j = 0; j <= Q.m; ++j) REAL(start)[j] = static_cast<double>(Q.start[j]);
        SEXP col = SET_VECTOR_ELT(out, COL, Rf_allocVector(INTSXP, nnz));
        std::copy(Q.col, Q.col + nnz, INTEGER(col));
        SEXP val = SET_VECTOR_ELT(out, VAL, Rf_allocVector(REALSXP, nnz));
        std::copy(Q.val, Q.val + nnz, REAL(val));
        SEXP diag = SET_VECTOR_ELT(out, DIAG, Rf_allocVector(REALSXP, Q.m));
        std::copy(Q.diag, Q.diag + Q.m, REAL(diag));
        SEXP shape = SET_VECTOR_ELT(out, SHAPE, Rf_allocVector(INTSXP, 2));
        INTEGER(shape)[0] = static_cast<int>(Q.nrow);
        INTEGER(shape)[1] = static_cast<int>(Q.n);
        SEXP names = PROTECT(Rf_allocVector(STRSXP, PARTS));
        const char* nm[PARTS] = {"start", "col", "val", "diag", "shape"};
        for (int k = 0; k < PARTS; ++k) SET_STRING_ELT(names, k, Rf_mkChar(nm[k]));
        Rf_setAttrib(out, R_NamesSymbol, names);
        UNPROTECT(2);
        return out;
    });
}

quorb::result rcpptno_rows(SEXP rows, SEXP state, SEXP mean, SEXP multiplier, SEXP sd,
                           SEXP lower, SEXP upper) {
    const quorb::sweep_args a(state, mean, multiplier, sd, lower, upper, false);
    return quorb::sweep_point_rows(view_rows(rows, a.state.size()), a);
}

quorb::result rcpptnm_rows(SEXP rows, SEXP state, SEXP mean, SEXP multiplier, SEXP sd,
                           SEXP lower, SEXP upper) {
    const quorb::sweep_args a(state, mean, multiplier, sd, lower, upper, true);
    return quorb::sweep_columns_rows(view_rows(rows, a.sd.size()), a);
}

quorb::result chain_rows_call(SEXP rows, SEXP x0, SEXP mean, SEXP multiplier, SEXP sd,
                              SEXP lower, SEXP upper, SEXP n, SEXP thin, SEXP burn, SEXP fast) {
    const quorb::sweep_args a(x0, mean, multiplier, sd, lower, upper, false);
    const quorb::chain_counts counts = quorb::chain_counts_arg(n, thin, burn);
    if (TYPEOF(fast) != LGLSXP || quorb::length_of(fast) != 1 || LOGICAL_ELT(fast, 0) == NA_LOGICAL)
        quorb::refuse("`fast` must be TRUE or FALSE");
    return quorb::chain_rows(view_rows(rows, a.state.size()), counts, a, LOGICAL_ELT(fast, 0) != 0);
}

// The overrelaxed chain (src/relaxed.cpp) over prepared rows.
quorb::result relaxed_chain_call(SEXP rows, SEXP x0, SEXP mean, SEXP multiplier, SEXP sd,
                                 SEXP lower, SEXP upper, SEXP n, SEXP thin, SEXP burn,
                                 SEXP alpha, SEXP within) {
    const quorb::sweep_args a(x0, mean, multiplier, sd, lower, upper, false);
    const quorb::chain_counts counts = quorb::chain_counts_arg(n, thin, burn);
    return quorb::relaxed_chain_rows(view_rows(rows, a.state.size()), counts, a,
                                     quorb::scalar_arg(alpha), quorb::scalar_arg(within));
}
