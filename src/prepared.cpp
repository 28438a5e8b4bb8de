// Sparse sweeps over rows prepared once (tmvn_precision()): the rows are
// built by read_precision() and handed to R as plain vectors, and each call
// views them instead of building them again. A call checks what it views in
// O(nonzeros): the object is an ordinary R list that anyone can alter.

#include "prepared.h"
#include "hmc.h"
#include "relaxed.h"
#include "sparse.h"
#include "sparse_factor.h"
#include "step.h"
#include "sweep.h"

#include <cmath>
#include <cstdio>
#include <cstring>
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

// --- the seal ------------------------------------------------------------------
//
// A prepared precision is a plain list, so that it can be saved and sent to
// worker processes, and anyone can change it with `$<-`. Its seal holds the
// parts themselves: while it does, R's reference counts make any
// replacement function copy a part before it changes it, so an altered
// object holds a part that is not the sealed one, which a comparison of
// addresses finds in O(1). The scalars p and positive_definite are compared
// by value (R shares some scalar constants). A saved and restored object
// (the pointer does not survive serialisation) is compared with its seal's
// copies value by value, once, and sealed again.


namespace {

const char* const seal_tag = "QUORB_prepared_seal";
// The address of every seal made or checked in this process.
int live_seal;

const char* const part_names[] = {"p", "multiplier", "sd", "positive_definite", "matrix",
                                  "sparse", "seal"};
enum { P, MULT, SD, PD, MATRIX, SPARSE, SEAL, NAMES };
// The seal's list: the matrix or the rows list, multiplier, sd, copies of p
// and of the flag, what the HMC chains made of it and a dense matrix's rows
// for the overrelaxed sweeps (each NULL until the first use asks), then the
// rows' own parts.
enum { K_PART, K_MULT, K_SD, K_P, K_PD, K_HMC, K_DENSE_ROWS, K_ROWS };

// The elements of `object` by name; false when it is not a list of
// exactly the parts tmvn_precision() makes (seal included when `sealed`).
bool parts_of(SEXP object, SEXP* part, bool sealed) {
    for (int k = 0; k < NAMES; ++k) part[k] = R_NilValue;
    if (TYPEOF(object) != VECSXP) return false;
    SEXP names = Rf_getAttrib(object, R_NamesSymbol);
    const R_xlen_t n = XLENGTH(object);
    if (TYPEOF(names) != STRSXP || XLENGTH(names) != n || n != (sealed ? 6 : 5)) return false;
    for (R_xlen_t i = 0; i < n; ++i) {
        const char* nm = CHAR(STRING_ELT(names, i));
        int k = 0;
        while (k < NAMES && std::strcmp(nm, part_names[k]) != 0) ++k;
        if (k == NAMES || part[k] != R_NilValue) return false;
        part[k] = VECTOR_ELT(object, i);
    }
    const bool one_storage = (part[MATRIX] == R_NilValue) != (part[SPARSE] == R_NilValue);
    return one_storage && part[P] != R_NilValue && part[MULT] != R_NilValue &&
           part[SD] != R_NilValue && part[PD] != R_NilValue && (!sealed || part[SEAL] != R_NilValue);
}

// The seal's list for the parts.
SEXP seal_list(SEXP* part) {
    const bool sparse = part[SPARSE] != R_NilValue;
    SEXP rows = sparse ? part[SPARSE] : R_NilValue;
    const R_xlen_t nrows = sparse && TYPEOF(rows) == VECSXP ? XLENGTH(rows) : 0;
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, K_ROWS + nrows));
    SET_VECTOR_ELT(keep, K_PART, sparse ? rows : part[MATRIX]);
    SET_VECTOR_ELT(keep, K_MULT, part[MULT]);
    SET_VECTOR_ELT(keep, K_SD, part[SD]);
    SET_VECTOR_ELT(keep, K_P, Rf_duplicate(part[P]));
    SET_VECTOR_ELT(keep, K_PD, Rf_duplicate(part[PD]));
    for (R_xlen_t k = 0; k < nrows; ++k) SET_VECTOR_ELT(keep, K_ROWS + k, VECTOR_ELT(rows, k));
    UNPROTECT(1);
    return keep;
}

// Whether the parts are the sealed ones: the very objects when `same` is
// true, else equal values (a restored copy).
bool matches(SEXP* part, SEXP keep, bool same) {
    SEXP rows = part[SPARSE] != R_NilValue ? part[SPARSE] : R_NilValue;
    const R_xlen_t nrows = rows != R_NilValue && TYPEOF(rows) == VECSXP ? XLENGTH(rows) : 0;
    if (TYPEOF(keep) != VECSXP || XLENGTH(keep) != K_ROWS + nrows) return false;
    auto equal = [same](SEXP a, SEXP b) {
        return same ? a == b : static_cast<bool>(R_compute_identical(a, b, 16));
    };
    const SEXP have[] = {rows != R_NilValue ? rows : part[MATRIX], part[MULT], part[SD]};
    for (int k = 0; k < 3; ++k)
        if (!equal(have[k], VECTOR_ELT(keep, k))) return false;
    for (R_xlen_t k = 0; k < nrows; ++k)
        if (!equal(VECTOR_ELT(rows, k), VECTOR_ELT(keep, K_ROWS + k))) return false;
    return R_compute_identical(part[P], VECTOR_ELT(keep, K_P), 16) &&
           R_compute_identical(part[PD], VECTOR_ELT(keep, K_PD), 16);
}

}  // namespace

quorb::result prepared_seal(SEXP object) {
    SEXP part[NAMES];
    bool ok = false;
    quorb::r_guarded([&] { ok = parts_of(object, part, false); });
    if (!ok) quorb::refuse("`object` must be the parts of a prepared precision");
    return quorb::result::make([&] {
        SEXP keep = PROTECT(seal_list(part));
        SEXP ptr = R_MakeExternalPtr(&live_seal, Rf_install(seal_tag), keep);
        UNPROTECT(1);
        return ptr;
    });
}

SEXP prepared_check(SEXP object) {
    SEXP part[NAMES];
    if (!parts_of(object, part, true))
        return Rf_mkString("its parts are not those tmvn_precision() makes");
    SEXP seal = part[SEAL];
    if (TYPEOF(seal) != EXTPTRSXP || R_ExternalPtrTag(seal) != Rf_install(seal_tag))
        return Rf_mkString("its seal is missing");
    SEXP keep = R_ExternalPtrProtected(seal);
    const bool live = R_ExternalPtrAddr(seal) == &live_seal;
    if (!matches(part, keep, live))
        return Rf_mkString("it was altered after tmvn_precision() made it");
    if (!live) {
        // Saved and restored with the same values: sealed again here.
        R_SetExternalPtrProtected(seal, seal_list(part));
        R_SetExternalPtrAddr(seal, &live_seal);
    }
    return R_NilValue;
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

// --- what HMC keeps with a prepared precision --------------------------------
//
// The factor (and the covariance, or the columns of it met so far) is made
// from the seal's own parts, the very vectors the object was sealed with,
// at its first use and kept in the seal's list, which no R code can reach:
// a user can alter the object (an error at its next use) but not the
// factor, and the factor is always that of the sealed values.

namespace {

// The upper triangle of the prepared rows, column-compressed as a dsCMatrix
// with uplo "U" stores it: entry (r, c), r < c, of row r goes to column c,
// rows increasing, the diagonal last. These are the entries (explicit zeros
// included) that Matrix::forceSymmetric(Q, "U") keeps of the matrix the rows
// were made from.
struct upper_of_rows {
    std::vector<int> p, i;
    std::vector<double> x;
    quorb::sf::upper view;
    explicit upper_of_rows(SEXP rows, uword n) {
        const quorb::sparse_rows Q = view_rows(rows, n);
        if (Q.m != n || Q.n != n) bad_rows("its shape does not fit its rows");
        p.assign(n + 1, 0);
        for (uword r = 0; r < n; ++r)
            for (std::size_t e = Q.start[r]; e < Q.start[r + 1]; ++e)
                if (static_cast<uword>(Q.col[e]) > r) ++p[Q.col[e] + 1];
        for (uword c = 0; c < n; ++c) p[c + 1] += p[c] + 1;
        i.resize(p[n]);
        x.resize(p[n]);
        std::vector<int> next(p.begin(), p.end() - 1);
        for (uword r = 0; r < n; ++r)
            for (std::size_t e = Q.start[r]; e < Q.start[r + 1]; ++e) {
                const int c = Q.col[e];
                if (static_cast<uword>(c) <= r) continue;
                i[next[c]] = static_cast<int>(r);
                x[next[c]++] = Q.val[e];
            }
        for (uword c = 0; c < n; ++c) {
            i[next[c]] = static_cast<int>(c);
            x[next[c]] = Q.diag[c];
        }
        view.n = n;
        view.p = p.data();
        view.i = i.data();
        view.x = x.data();
    }
};

// The seal's list of a valid prepared object; refused otherwise.
SEXP sealed_parts(SEXP object) {
    SEXP why = R_NilValue;
    quorb::r_guarded([&] { why = prepared_check(object); });
    if (why != R_NilValue) {
        std::string text;
        quorb::r_guarded([&] { text = CHAR(STRING_ELT(why, 0)); });
        bad_rows(text);
    }
    SEXP part[NAMES];
    parts_of(object, part, true);
    return R_ExternalPtrProtected(part[SEAL]);
}

// The factor kept in the seal's list `keep`, made there first when it is
// not yet; FALSE (dense) or the failed pivot (sparse) when the precision is
// not positive definite, kept alike.
SEXP hmc_cached(SEXP keep, bool covariance) {
    SEXP have = VECTOR_ELT(keep, K_HMC);
    if (have != R_NilValue) return have;
    SEXP part = VECTOR_ELT(keep, K_PART);
    quorb::result made;
    if (TYPEOF(part) == VECSXP) {
        int n = 0;
        quorb::r_guarded([&] { n = Rf_asInteger(VECTOR_ELT(keep, K_P)); });
        if (n < 0) bad_rows("its order is not a count");
        const upper_of_rows a(part, static_cast<uword>(n));
        made = hmc_factor_sparse(a.view);
    } else {
        made = hmc_factor_dense(part, covariance);
        if (made.get() == R_NilValue)
            made = quorb::result::make([] { return Rf_ScalarLogical(FALSE); });
    }
    quorb::r_guarded([&] { SET_VECTOR_ELT(keep, K_HMC, made.get()); });
    return made.get();
}

bool flag_arg(SEXP x, const char* name) {
    if (TYPEOF(x) != LGLSXP || quorb::length_of(x) != 1 || LOGICAL_ELT(x, 0) == NA_LOGICAL)
        quorb::refuse(std::string("`") + name + "` must be TRUE or FALSE");
    return LOGICAL_ELT(x, 0) != 0;
}

}  // namespace

quorb::result prepared_hmc(SEXP object, SEXP covariance) {
    const bool cov = flag_arg(covariance, "covariance");
    SEXP keep = sealed_parts(object);
    SEXP f = hmc_cached(keep, cov);
    return quorb::result::make([&] { return f; });
}

// A step's prepared object opened: its seal's list and p; or, in `why`, what
// makes it no valid prepared precision (a string, for the caller's own
// error).
SEXP open_for_step(SEXP object, int& p, SEXP& why) {
    quorb::r_guarded([&] { why = prepared_check(object); });
    if (why != R_NilValue) return R_NilValue;
    SEXP part[NAMES];
    parts_of(object, part, true);
    SEXP keep = R_ExternalPtrProtected(part[SEAL]);
    quorb::r_guarded([&] { p = Rf_asInteger(VECTOR_ELT(keep, K_P)); });
    return keep;
}

quorb::result prepared_hmc_step(SEXP object, double limit, SEXP x, SEXP D, SEXP mean,
                                SEXP lower, SEXP upper, double time) {
    SEXP why = R_NilValue;
    int p = 0;
    SEXP keep = open_for_step(object, p, why);
    if (why != R_NilValue) return quorb::result::make([&] { return why; });
    SEXP f = hmc_cached(keep, p <= limit);
    if (TYPEOF(f) != EXTPTRSXP) return quorb::result::make([&] { return f; });
    return hmc_step_shared(f, x, D, mean, lower, upper, time);
}

namespace {
quorb::result message_of(const std::string& why) {
    return quorb::result::make([&] { return Rf_mkString(why.c_str()); });
}
}  // namespace

namespace {

// The rows of the dense matrix sealed in `keep`: the nonzero entries by
// columns, as methods::as(Q, "CsparseMatrix") keeps them, laid out as rows
// as for any sparse precision; made at the first call and kept in the seal.
SEXP dense_rows(SEXP keep) {
    SEXP have = VECTOR_ELT(keep, K_DENSE_ROWS);
    if (have != R_NilValue) return have;
    const quorb::dview Q = quorb::matrix_arg(VECTOR_ELT(keep, K_PART));
    const uword p = Q.rows;
    std::vector<int> cp(p + 1, 0), ri;
    std::vector<double> x;
    for (uword c = 0; c < p; ++c) {
        for (uword r = 0; r < p; ++r)
            if (Q(r, c) != 0) {
                ri.push_back(static_cast<int>(r));
                x.push_back(Q(r, c));
            }
        cp[c + 1] = static_cast<int>(ri.size());
    }
    SEXP dim_ = R_NilValue, cp_ = R_NilValue, ri_ = R_NilValue, x_ = R_NilValue, u_ = R_NilValue;
    quorb::result hold = quorb::result::make([&] {
        SEXP all = PROTECT(Rf_allocVector(VECSXP, 5));
        dim_ = SET_VECTOR_ELT(all, 0, Rf_allocVector(INTSXP, 2));
        INTEGER(dim_)[0] = INTEGER(dim_)[1] = static_cast<int>(p);
        cp_ = SET_VECTOR_ELT(all, 1, Rf_allocVector(INTSXP, cp.size()));
        std::copy(cp.begin(), cp.end(), INTEGER(cp_));
        ri_ = SET_VECTOR_ELT(all, 2, Rf_allocVector(INTSXP, ri.size()));
        std::copy(ri.begin(), ri.end(), INTEGER(ri_));
        x_ = SET_VECTOR_ELT(all, 3, Rf_allocVector(REALSXP, x.size()));
        std::copy(x.begin(), x.end(), REAL(x_));
        u_ = SET_VECTOR_ELT(all, 4, Rf_mkString("G"));
        UNPROTECT(1);
        return all;
    });
    quorb::result rows = sparse_rows_build(dim_, cp_, ri_, x_, u_);
    quorb::r_guarded([&] { SET_VECTOR_ELT(keep, K_DENSE_ROWS, rows.get()); });
    return rows.get();
}

}  // namespace

quorb::result prepared_rows(SEXP object) {
    SEXP keep = sealed_parts(object);
    SEXP part = VECTOR_ELT(keep, K_PART);
    SEXP rows = TYPEOF(part) == VECSXP ? part : dense_rows(keep);
    return quorb::result::make([&] { return rows; });
}

namespace {

bool plain_numeric(SEXP x) {
    return (TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) &&
           Rf_getAttrib(x, R_DimSymbol) == R_NilValue;
}

std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7g", v);
    return buf;
}

// Why x, mean and the box are not fit for a step of p coordinates, or "".
std::string box_problem(uword p, SEXP x_, SEXP mean_, SEXP lower_, SEXP upper_) {
    const char* names[] = {"x", "mean", "lower", "upper"};
    SEXP args[] = {x_, mean_, lower_, upper_};
    for (int k = 0; k < 4; ++k)
        if (!plain_numeric(args[k]) || static_cast<uword>(quorb::length_of(args[k])) != p)
            return std::string("`") + names[k] + "` must be a numeric vector of length " +
                   std::to_string(p) + " (one per coordinate)";
    const quorb::dview x = quorb::row_arg(x_), mean = quorb::row_arg(mean_);
    const quorb::dview lower = quorb::row_arg(lower_), upper = quorb::row_arg(upper_);
    for (uword j = 0; j < p; ++j) {
        if (!std::isfinite(x[j]))
            return "`x` must be finite, but entry " + std::to_string(j + 1) + " is " + number(x[j]);
        if (!std::isfinite(mean[j]))
            return "`mean` must be finite, but entry " + std::to_string(j + 1) + " is " +
                   number(mean[j]);
    }
    for (uword j = 0; j < p; ++j) {
        if (std::isnan(lower[j]) || std::isnan(upper[j]))
            return std::string("`") + (std::isnan(lower[j]) ? "lower" : "upper") +
                   "` must not be NA or NaN, but entry " + std::to_string(j + 1) + " is";
        if (!(x[j] >= lower[j] && x[j] <= upper[j]))
            return "`x` must lie inside the box, but coordinate " + std::to_string(j + 1) + " is " +
                   number(x[j]) + ", outside [" + number(lower[j]) + ", " + number(upper[j]) + "]";
    }
    return "";
}

quorb::result vector_of(const double* x, uword p) {
    return quorb::result::make([&] {
        SEXP out = Rf_allocVector(REALSXP, p);
        std::copy(x, x + p, REAL(out));
        return out;
    });
}

}  // namespace

quorb::result prepared_box_step(SEXP object, int how, SEXP x, SEXP mean, SEXP lower,
                                SEXP upper, double alpha, double within) {
    SEXP why = R_NilValue;
    int p = 0;
    SEXP keep = open_for_step(object, p, why);
    if (why != R_NilValue) return quorb::result::make([&] { return why; });
    const std::string problem = box_problem(static_cast<uword>(p), x, mean, lower, upper);
    if (!problem.empty()) return message_of(problem);
    SEXP mult = VECTOR_ELT(keep, K_MULT), sd = VECTOR_ELT(keep, K_SD);
    SEXP stored = VECTOR_ELT(keep, K_PART);
    const quorb::chain_counts one{1, 1, 0.0};
    if (how != 2 && TYPEOF(stored) != VECSXP) {
        const quorb::dview Q = quorb::matrix_arg(stored);
        const quorb::dview xv = quorb::row_arg(x), mv = quorb::row_arg(mean);
        const quorb::dview lv = quorb::row_arg(lower), uv = quorb::row_arg(upper);
        const quorb::dview mu = quorb::row_arg(mult), sv = quorb::row_arg(sd);
        quorb::buffer out(p);
        quorb::dense_step(Q.p, static_cast<uword>(p), xv.p, mv.p, mu.p, sv.p, lv.p, uv.p, how == 1,
                          out.data());
        return vector_of(out.data(), static_cast<uword>(p));
    }
    SEXP rows = stored;
    if (how == 2 && TYPEOF(stored) != VECSXP) rows = dense_rows(keep);
    const quorb::sweep_args a(x, mean, mult, sd, lower, upper, false);
    const quorb::sparse_rows Q = view_rows(rows, static_cast<uword>(p));
    quorb::result r = how == 2
        ? quorb::relaxed_chain_rows(Q, one, a, alpha, within)
        : quorb::chain_rows(Q, one, a, how == 1);
    return vector_of(REAL(r.get()), static_cast<uword>(p));
}

quorb::result prepared_step(SEXP object, SEXP method, SEXP draw, SEXP x, SEXP D, SEXP mean,
                            SEXP lower, SEXP upper, SEXP constants) {
    auto is = [](SEXP v, const char* what) {
        return TYPEOF(v) == STRSXP && XLENGTH(v) == 1 && STRING_ELT(v, 0) != NA_STRING &&
               !std::strcmp(CHAR(STRING_ELT(v, 0)), what);
    };
    if (TYPEOF(constants) != REALSXP || XLENGTH(constants) != 4)
        quorb::refuse("`constants` must be 4 numbers");
    const double* k = REAL(constants);
    if (is(method, "hmc")) return prepared_hmc_step(object, k[0], x, D, mean, lower, upper, k[1]);
    if (D != R_NilValue) return quorb::result();
    int how = -1;
    if (is(method, "overrelaxed")) how = 2;
    else if (is(method, "gibbs")) how = is(draw, "fast") ? 1 : is(draw, "kernel") ? 0 : -1;
    if (how < 0) return quorb::result();
    return prepared_box_step(object, how, x, mean, lower, upper, k[2], k[3]);
}
