// Gibbs sweeps with a sparse precision (compressed columns, as the Matrix
// package stores it): O(nonzeros + p) time per sweep and O(nonzeros + p)
// memory per call, with the numbers and the random stream of the dense
// sweeps on the same matrix.

#include "sampler_fast.h"
#include "sparse.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

using quorb::owned;
using quorb::sparse_rows;
using quorb::uword;

namespace {

[[noreturn]] void malformed(const std::string& why) {
    quorb::refuse("`precision` is not a valid compressed sparse matrix: " + why);
}

std::string str(uword k) { return std::to_string(k); }

// Pointer access can materialise an ALTREP vector, which allocates: guarded.
const int* int_arg(SEXP x, const char* what) {
    if (TYPEOF(x) != INTSXP) malformed(std::string(what) + " must be an integer vector");
    const int* p = nullptr;
    quorb::r_guarded([&] { p = INTEGER_RO(x); });
    return p;
}

// Reads the compressed-column arrays of an nr x nc matrix (the slots Dim, p,
// i and x of a Matrix dgCMatrix or dsCMatrix) and checks them; `uplo` is "G"
// for a general matrix, else "U" or "L": the triangle a symmetric one
// stores. Keeps rows 0 .. m-1 only.
sparse_rows read_columns(SEXP dim_, SEXP colptr_, SEXP rowind_, SEXP values_, SEXP uplo_,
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
    Q.own_start = owned<std::size_t>(Q.m + 1);
    std::size_t total = 0;
    for (uword j = 0; j < Q.m; ++j) {
        Q.own_start[j] = total;
        const std::size_t nright = right[j];
        right[j] = total;  // from here on: where the next entry of each part goes
        total += nright;
        const std::size_t nleft = left[j];
        left[j] = total;
        total += nleft;
    }
    Q.own_start[Q.m] = total;
    Q.own_col = owned<int>(total);
    Q.own_val = quorb::buffer(total);
    Q.own_diag = quorb::buffer(Q.m);
    std::fill(Q.own_diag.data(), Q.own_diag.data() + Q.m, 0.0);
    int* qc = Q.own_col.data();
    double* qv = Q.own_val.data();
    // Columns in increasing order give every part of every row in increasing
    // column: row r's entries at column c arrive in the pass over column c,
    // and for a symmetric matrix all the mirrored entries of row c come in
    // the pass over column c itself, in increasing row.
    for (uword c = 0; c < nc; ++c) {
        for (int e = cp[c]; e < cp[c + 1]; ++e) {
            const uword r = static_cast<uword>(ri[e]);
            const double v = val[e];
            if (r == c) {
                if (r < Q.m) Q.own_diag.data()[r] = v;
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
    Q.start = Q.own_start.data();
    Q.col = Q.own_col.data();
    Q.val = Q.own_val.data();
    Q.diag = Q.own_diag.data();
    return Q;
}

// The draw of coordinate j: the kernel's from (mu, sd, lower, upper); the
// fast method's with inv = 1 / sd made once per chain.
inline double draw_at(const quorb::kernel_draw& draw, double mu, double sd, const double*,
                      uword, double lower, double upper) {
    return quorb::draw_coordinate(draw, mu, sd, lower, upper);
}
QUORB_INLINE double draw_at(const quorb::fast::fast_draw& draw, double mu, double sd,
                            const double* inv, uword j, double lower, double upper) {
    if (!inv) return quorb::draw_coordinate(draw, mu, sd, lower, upper);
    const double v = quorb::fast::draw_sweep(mu, sd, inv[j], lower, upper, quorb::attempts);
    return v < lower ? lower : (v > upper ? upper : v);
}

// Redraws coordinates 0 .. m-1 of the point x of Q.n coordinates in place;
// d holds x - mean for all of them and is kept up to date. `column` labels
// interval errors as in the dense sweeps. `inv`, if given, holds 1 / sd.
template <class Draw>
void sweep_rows(const Draw& draw, const sparse_rows& Q, double* x, double* d, const double* mean,
                const double* mult, const double* sd, const double* lower, const double* upper,
                long column, quorb::poller& work, const double* inv = nullptr) {
    const std::size_t* start = Q.start;
    const int* col = Q.col;
    const double* val = Q.val;
    const double* diag = Q.diag;
    uword j = 0;
    try {
        for (; j < Q.m; ++j) {
            double s = 0.0;
            for (std::size_t e = start[j]; e < start[j + 1]; ++e) s += val[e] * d[col[e]];
            s = s + diag[j] * 0.0;
            const double mu = mean[j] - s * mult[j];
            x[j] = draw_at(draw, mu, sd[j], inv, j, lower[j], upper[j]);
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

quorb::sweep_args::sweep_args(SEXP state_, SEXP mean_, SEXP mult_, SEXP sd_, SEXP lower_,
                              SEXP upper_, bool columns)
    : state(columns ? matrix_arg(state_) : row_arg(state_)),
      mean(columns ? matrix_arg(mean_) : row_arg(mean_)),
      mult(row_arg(mult_)),
      sd(row_arg(sd_)),
      lower(columns ? matrix_arg(lower_) : row_arg(lower_)),
      upper(columns ? matrix_arg(upper_) : row_arg(upper_)) {}

sparse_rows quorb::read_precision(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo,
                                  uword m) {
    return read_columns(dim, colptr, rowind, values, uplo, m);
}

quorb::result rcpptno_sparse(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo, SEXP state_,
                    SEXP mean_, SEXP multiplier_, SEXP sd_, SEXP lower_, SEXP upper_) {
    const quorb::sweep_args a(state_, mean_, multiplier_, sd_, lower_, upper_, false);
    return quorb::sweep_point_rows(read_columns(dim, colptr, rowind, values, uplo, a.state.size()),
                                   a);
}

quorb::result quorb::sweep_point_rows(const sparse_rows& Q, const sweep_args& a) {
    const quorb::dview &state = a.state, &mean = a.mean, &mult = a.mult, &sd = a.sd,
                       &lower = a.lower, &upper = a.upper;
    const uword p = state.size();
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
    const quorb::sweep_args a(state_, mean_, multiplier_, sd_, lower_, upper_, true);
    return quorb::sweep_columns_rows(read_columns(dim, colptr, rowind, values, uplo, a.sd.size()),
                                     a);
}

quorb::result quorb::sweep_columns_rows(const sparse_rows& Q, const sweep_args& a) {
    const quorb::dview &state = a.state, &mean = a.mean, &mult = a.mult, &sd = a.sd,
                       &lower = a.lower, &upper = a.upper;
    const uword n = state.rows, N = state.cols, p = sd.size();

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
quorb::result chain_with(const Draw& draw, const sparse_rows& Q, const quorb::chain_counts& counts,
                         const quorb::sweep_args& a) {
    const quorb::dview &x0 = a.state, &mean = a.mean, &mult = a.mult, &sd = a.sd,
                       &lower = a.lower, &upper = a.upper;
    const uword p = x0.size();
    quorb::check_chain(p, Q.nrow, Q.n, mean, mult, sd, lower, upper);

    quorb::buffer x(p), d(p), inv(p);
    std::copy(x0.p, x0.p + p, x.data());
    fill_difference(d.data(), x.data(), mean.p, p);
    for (uword j = 0; j < p; ++j) inv.data()[j] = 1 / sd.p[j];
    quorb::reset_attempts();
    quorb::poller work;
    return quorb::run_chain(counts, x.data(), p, [&] {
        sweep_rows(draw, Q, x.data(), d.data(), mean.p, mult.p, sd.p, lower.p, upper.p, -1, work,
                   inv.data());
    });
}

quorb::result chain_columns(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo, SEXP x0,
                            SEXP mean, SEXP multiplier, SEXP sd, SEXP lower, SEXP upper, SEXP n,
                            SEXP thin, SEXP burn, bool fast) {
    const quorb::sweep_args a(x0, mean, multiplier, sd, lower, upper, false);
    const quorb::chain_counts counts = quorb::chain_counts_arg(n, thin, burn);
    return quorb::chain_rows(read_columns(dim, colptr, rowind, values, uplo, a.state.size()),
                             counts, a, fast);
}

}  // namespace

quorb::result quorb::chain_rows(const sparse_rows& Q, const chain_counts& counts,
                                const sweep_args& a, bool fast) {
    if (fast) return chain_with(quorb::fast::fast_draw(), Q, counts, a);
    return chain_with(quorb::kernel_draw(), Q, counts, a);
}

quorb::result chain_sparse(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo, SEXP x0,
                           SEXP mean, SEXP multiplier, SEXP sd, SEXP lower, SEXP upper, SEXP n,
                           SEXP thin, SEXP burn) {
    return chain_columns(dim, colptr, rowind, values, uplo, x0, mean, multiplier, sd, lower,
                         upper, n, thin, burn, false);
}

quorb::result chain_sparse_fast(SEXP dim, SEXP colptr, SEXP rowind, SEXP values, SEXP uplo,
                                SEXP x0, SEXP mean, SEXP multiplier, SEXP sd, SEXP lower,
                                SEXP upper, SEXP n, SEXP thin, SEXP burn) {
    return chain_columns(dim, colptr, rowind, values, uplo, x0, mean, multiplier, sd, lower,
                         upper, n, thin, burn, true);
}
