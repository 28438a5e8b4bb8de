// Gibbs sweeps with a sparse precision (compressed columns, as the Matrix
// package stores it): O(nonzeros + p) time per sweep and O(nonzeros + p)
// memory per call, with the numbers and the random stream of the dense
// sweeps on the same matrix.

#include "sampler_fast.h"
#include "step.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

using quorb::uword;

namespace {

// An uninitialised array owned by the call; failing to get it is the
// package's out-of-memory error, as for `buffer`.
template <class T>
class owned {
public:
    explicit owned(uword n) {
        if (n == 0) return;
        p_.reset(new (std::nothrow) T[n]);
        if (!p_) quorb::fail_oom();
    }
    T* data() { return p_.get(); }
    const T* data() const { return p_.get(); }
    T& operator[](uword k) { return p_[k]; }
    const T& operator[](uword k) const { return p_[k]; }
private:
    std::unique_ptr<T[]> p_;
};

[[noreturn]] void bad_argument(const std::string& msg) { throw std::invalid_argument(msg); }

[[noreturn]] void malformed(const std::string& why) {
    bad_argument("`precision` is not a valid compressed sparse matrix: " + why);
}

std::string str(uword k) { return std::to_string(k); }

// Pointer access can materialise an ALTREP vector, which allocates: guarded.
const int* int_arg(SEXP x, const char* what) {
    if (TYPEOF(x) != INTSXP) malformed(std::string(what) + " must be an integer vector");
    const int* p = nullptr;
    quorb::r_guarded([&] { p = INTEGER_RO(x); });
    return p;
}

// The first `m` rows of the precision, each read as the dense sweep reads
// it: the entries right of the diagonal, then those left of it, each part in
// increasing column. The dense sweep adds the terms of the dot product in
// that order, so both give the same sums to the last bit. The diagonal is
// kept apart: it enters only as diag[j] * 0.0, as in the dense form.
struct sparse_rows {
    uword m = 0, n = 0;  // rows kept, columns
    uword nrow = 0;      // rows of the matrix
    owned<std::size_t> start{0};  // m + 1 offsets into col / val
    owned<int> col{0};
    quorb::buffer val, diag;
};

// Reads the compressed-column arrays of an nr x nc matrix (the slots Dim, p,
// i and x of a Matrix dgCMatrix or dsCMatrix) and checks them; `uplo` is "G"
// for a general matrix, else "U" or "L": the triangle a symmetric one
// stores. Keeps rows 0 .. m-1 only.
sparse_rows read_precision(SEXP dim_, SEXP colptr_, SEXP rowind_, SEXP values_, SEXP uplo_,
                           uword m) {
    if (TYPEOF(dim_) != INTSXP || quorb::length_of(dim_) != 2)
        malformed("its dimensions must be two integers");
    const int* dim = int_arg(dim_, "its dimensions");
    if (dim[0] < 0 || dim[1] < 0) malformed("its dimensions must not be negative");
    const uword nr = static_cast<uword>(dim[0]), nc = static_cast<uword>(dim[1]);
    const char* u = nullptr;
    if (TYPEOF(uplo_) == STRSXP && quorb::length_of(uplo_) == 1)
        quorb::r_guarded([&] {
            SEXP e = STRING_ELT(uplo_, 0);
            if (e != NA_STRING) u = CHAR(e);
        });
    if (!u) malformed("its storage must be one of \"G\", \"U\" or \"L\"");
    const int shape = !std::strcmp(u, "G") ? 0 : !std::strcmp(u, "U") ? 1 : !std::strcmp(u, "L") ? 2 : -1;
    if (shape < 0) malformed("its storage must be one of \"G\", \"U\" or \"L\"");
    if (shape && nr != nc) malformed("a symmetric matrix must be square");

    const int* cp = int_arg(colptr_, "its column pointers");
    const int* ri = int_arg(rowind_, "its row indices");
    const R_xlen_t ncp = quorb::length_of(colptr_);
    if (static_cast<uword>(ncp) != nc + 1)
        malformed("it needs " + str(nc + 1) + " column pointers, not " + str(ncp));
    const uword nnz = static_cast<uword>(quorb::length_of(rowind_));
    if (cp[0] != 0 || cp[nc] < 0 || static_cast<uword>(cp[nc]) != nnz)
        malformed("its column pointers must run from 0 to the number of row indices");
    const quorb::dview val = quorb::row_arg(values_);
    if (val.size() != nnz) malformed("it needs one value per row index");

    // One pass to check and count, one to place. Entry (r, c) is an entry of
    // row r at column c and, when stored for a symmetric matrix off the
    // diagonal, also one of row c at column r.
    sparse_rows Q;
    Q.m = std::min(m, nr);
    Q.n = nc;
    Q.nrow = nr;
    owned<std::size_t> right(Q.m + 1), left(Q.m + 1);
    std::fill(right.data(), right.data() + Q.m + 1, 0);
    std::fill(left.data(), left.data() + Q.m + 1, 0);
    for (uword c = 0; c < nc; ++c) {
        const int lo = cp[c], hi = cp[c + 1];
        if (hi < lo || static_cast<uword>(hi) > nnz)
            malformed("its column pointers must not decrease");
        for (int e = lo; e < hi; ++e) {
            const int r = ri[e];
            if (r < 0 || static_cast<uword>(r) >= nr)
                malformed("row index " + std::to_string(r) + " in column " + str(c + 1) +
                          (nr ? " lies outside 0 .. " + str(nr - 1) : " but there are no rows"));
            if (e > lo && r <= ri[e - 1])
                malformed("the row indices of column " + str(c + 1) + " must increase");
            const uword ur = static_cast<uword>(r);
            if ((shape == 1 && ur > c) || (shape == 2 && ur < c))
                malformed("a symmetric matrix stored as \"" + std::string(u) +
                          "\" must keep to that triangle");
            if (ur == c) continue;
            if (ur < Q.m) ++(c > ur ? right : left)[ur];
            if (shape && c < Q.m) ++(ur > c ? right : left)[c];
        }
    }
    Q.start = owned<std::size_t>(Q.m + 1);
    std::size_t total = 0;
    for (uword j = 0; j < Q.m; ++j) {
        Q.start[j] = total;
        const std::size_t nright = right[j];
        right[j] = total;  // from here on: where the next entry of each part goes
        total += nright;
        const std::size_t nleft = left[j];
        left[j] = total;
        total += nleft;
    }
    Q.start[Q.m] = total;
    Q.col = owned<int>(total);
    Q.val = quorb::buffer(total);
    Q.diag = quorb::buffer(Q.m);
    std::fill(Q.diag.data(), Q.diag.data() + Q.m, 0.0);
    int* qc = Q.col.data();
    double* qv = Q.val.data();
    // Columns in increasing order give every part of every row in increasing
    // column: row r's entries at column c arrive in the pass over column c,
    // and for a symmetric matrix all the mirrored entries of row c come in
    // the pass over column c itself, in increasing row.
    for (uword c = 0; c < nc; ++c) {
        for (int e = cp[c]; e < cp[c + 1]; ++e) {
            const uword r = static_cast<uword>(ri[e]);
            const double v = val[e];
            if (r == c) {
                if (r < Q.m) Q.diag.data()[r] = v;
                continue;
            }
            if (r < Q.m) {
                std::size_t& at = (c > r ? right : left)[r];
                qc[at] = static_cast<int>(c);
                qv[at++] = v;
            }
            if (shape && c < Q.m) {
                std::size_t& at = (r > c ? right : left)[c];
                qc[at] = static_cast<int>(r);
                qv[at++] = v;
            }
        }
    }
    return Q;
}

// Redraws coordinates 0 .. m-1 of the point x of Q.n coordinates in place;
// d holds x - mean for all of them and is kept up to date. `column` labels
// interval errors as in the dense sweeps.
template <class Draw>
void sweep_rows(const Draw& draw, const sparse_rows& Q, double* x, double* d, const double* mean,
                const double* mult, const double* sd, const double* lower, const double* upper,
                long column, quorb::poller& work) {
    const std::size_t* start = Q.start.data();
    const int* col = Q.col.data();
    const double* val = Q.val.data();
    const double* diag = Q.diag.data();
    uword j = 0;
    try {
        for (; j < Q.m; ++j) {
            double s = 0.0;
            for (std::size_t e = start[j]; e < start[j + 1]; ++e) s += val[e] * d[col[e]];
            s = s + diag[j] * 0.0;
            const double mu = mean[j] - s * mult[j];
            x[j] = quorb::draw_coordinate(draw, mu, sd[j], lower[j], upper[j]);
            d[j] = x[j] - mean[j];
        }
    } catch (const quorb::interval_error& e) {
        quorb::coordinate_failed(e, j, column);
    }
    // A draw costs some tens of stored entries' work.
    work.tick(Q.start[Q.m] + 32 * Q.m);
}

void fill_difference(double* d, const double* x, const double* mean, uword n) {
    for (uword k = 0; k < n; ++k) d[k] = x[k] - mean[k];
}

std::string shape_of(const sparse_rows& Q) { return str(Q.nrow) + " x " + str(Q.n); }

void check_columns(const sparse_rows& Q, uword n, const char* what) {
    if (Q.n != n)
        quorb::fail_logic("`precision` is " + shape_of(Q) + ", but it needs " + str(n) +
                          " columns (" + what + ")");
}

void check_rows(const sparse_rows& Q, uword p, const char* what) {
    if (Q.nrow < p)
        quorb::fail_logic("`precision` is " + shape_of(Q) + ", but it needs at least " + str(p) +
                          " rows (" + what + ")");
}

}  // namespace

quorb::result rcpptno_sparse(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo, SEXP state_,
                    SEXP mean_, SEXP multiplier_, SEXP sd_, SEXP lower_, SEXP upper_) {
    const quorb::dview state = quorb::row_arg(state_);
    const quorb::dview mean = quorb::row_arg(mean_);
    const quorb::dview mult = quorb::row_arg(multiplier_);
    const quorb::dview sd = quorb::row_arg(sd_);
    const quorb::dview lower = quorb::row_arg(lower_);
    const quorb::dview upper = quorb::row_arg(upper_);
    const uword p = state.size();
    const sparse_rows Q = read_precision(dim, colptr, rowind, values, uplo, p);

    if (mean.size() != p)
        quorb::fail_logic("`mean` has " + str(mean.size()) + " entries, but `state` has " +
                          str(p));
    check_columns(Q, p, "one per entry of `state`");
    check_rows(Q, p, "one per entry of `state`");
    quorb::need_lengths(mult, sd, lower, upper, p);

    quorb::buffer x(p), d(p);
    std::copy(state.p, state.p + p, x.data());
    fill_difference(d.data(), x.data(), mean.p, p);
    quorb::reset_attempts();
    quorb::poller work;
    quorb::rng_get();
    sweep_rows(quorb::kernel_draw(), Q, x.data(), d.data(), mean.p, mult.p, sd.p, lower.p, upper.p,
               -1, work);
    quorb::rng_put();
    return quorb::matrix_result(x.data(), 1, p);
}

quorb::result rcpptnm_sparse(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo, SEXP state_,
                    SEXP mean_, SEXP multiplier_, SEXP sd_, SEXP lower_, SEXP upper_) {
    const quorb::dview state = quorb::matrix_arg(state_);
    const quorb::dview mean = quorb::matrix_arg(mean_);
    const quorb::dview mult = quorb::row_arg(multiplier_);
    const quorb::dview sd = quorb::row_arg(sd_);
    const quorb::dview lower = quorb::matrix_arg(lower_);
    const quorb::dview upper = quorb::matrix_arg(upper_);
    const uword n = state.rows, N = state.cols, p = sd.size();
    const sparse_rows Q = read_precision(dim, colptr, rowind, values, uplo, p);

    if (p > n)
        quorb::fail_logic("`sd` has " + str(p) + " entries, but `state` has only " + str(n) +
                          " rows (one per coordinate)");
    check_columns(Q, n, "one per row of `state`");
    check_rows(Q, p, "one per entry of `sd`");
    if (mean.rows != n || mean.cols < N)
        quorb::fail_logic("`mean` is " + str(mean.rows) + " x " + str(mean.cols) +
                          ", but it needs " + str(n) + " rows and at least " + str(N) +
                          " columns (those of `state`)");
    const quorb::dview* bounds[2] = {&lower, &upper};
    const char* names[2] = {"lower", "upper"};
    for (int b = 0; b < 2; ++b)
        if (bounds[b]->rows < p || bounds[b]->cols < N)
            quorb::fail_logic("`" + std::string(names[b]) + "` is " + str(bounds[b]->rows) +
                              " x " + str(bounds[b]->cols) + ", but it needs at least " +
                              str(p) + " rows (one per entry of `sd`) and " + str(N) +
                              " columns (those of `state`)");
    quorb::need_length(mult, "multiplier", p);

    quorb::buffer X(n * N), d(n);
    std::copy(state.p, state.p + n * N, X.data());
    quorb::reset_attempts();
    quorb::poller work;
    quorb::rng_get();
    for (uword i = 0; i < N; ++i) {
        double* x = X.data() + i * n;
        fill_difference(d.data(), x, mean.col(i), n);
        sweep_rows(quorb::kernel_draw(), Q, x, d.data(), mean.col(i), mult.p, sd.p, lower.col(i),
                   upper.col(i), static_cast<long>(i), work);
    }
    quorb::rng_put();
    return quorb::matrix_result(X.data(), n, N);
}

// burn + n * thin sweeps from x0; row k of the n x p result is the point
// after sweep burn + k * thin. The arguments are those of tmvn_chain(),
// checked in R; the conversions and sizes are checked again here, as the
// dense chain checks them.
namespace {

template <class Draw>
quorb::result chain_by(const Draw& draw, SEXP dim, SEXP colptr, SEXP rowind, SEXP values,
                       SEXP uplo, SEXP x0_, SEXP mean_, SEXP multiplier_, SEXP sd_, SEXP lower_,
                       SEXP upper_, SEXP n_, SEXP thin_, SEXP burn_) {
    const quorb::dview x0 = quorb::row_arg(x0_);
    const quorb::dview mean = quorb::row_arg(mean_);
    const quorb::dview mult = quorb::row_arg(multiplier_);
    const quorb::dview sd = quorb::row_arg(sd_);
    const quorb::dview lower = quorb::row_arg(lower_);
    const quorb::dview upper = quorb::row_arg(upper_);
    const quorb::chain_counts counts = quorb::chain_counts_arg(n_, thin_, burn_);
    const uword p = x0.size();
    const sparse_rows Q = read_precision(dim, colptr, rowind, values, uplo, p);
    quorb::check_chain(p, Q.nrow, Q.n, mean, mult, sd, lower, upper);

    quorb::buffer x(p), d(p);
    std::copy(x0.p, x0.p + p, x.data());
    fill_difference(d.data(), x.data(), mean.p, p);
    quorb::reset_attempts();
    quorb::poller work;
    return quorb::run_chain(counts, x.data(), p, [&] {
        sweep_rows(draw, Q, x.data(), d.data(), mean.p, mult.p, sd.p, lower.p, upper.p, -1, work);
    });
}

}  // namespace

quorb::result chain_sparse(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo, SEXP x0,
                           SEXP mean, SEXP multiplier, SEXP sd, SEXP lower, SEXP upper, SEXP n,
                           SEXP thin, SEXP burn) {
    return chain_by(quorb::kernel_draw(), dim, colptr, rowind, values, uplo, x0, mean,
                    multiplier, sd, lower, upper, n, thin, burn);
}

quorb::result chain_sparse_fast(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo,
                                SEXP x0, SEXP mean, SEXP multiplier, SEXP sd, SEXP lower,
                                SEXP upper, SEXP n, SEXP thin, SEXP burn) {
    return chain_by(quorb::fast::fast_draw(), dim, colptr, rowind, values, uplo, x0, mean,
                    multiplier, sd, lower, upper, n, thin, burn);
}
