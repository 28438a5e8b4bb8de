// Gibbs sweeps of a normal truncated to the polytope lower <= D x <= upper.
//
// Coordinate j's conditional given the others is the untruncated one,
// N(mu_j, 1 / Q_jj), restricted to the t for which every row i of D with
// D_ij != 0 holds: lower_i <= rest_i + D_ij t <= upper_i, where rest_i is
// row i's value without coordinate j. The row values r = D x are kept as the
// sweep goes (r_i = rest_i + D_ij t after each draw), so a coordinate costs
// its row of Q and its column of D, not the whole of D.
//
// Rounding. r is summed afresh at the start of every sweep, so that its
// drift never outlives a sweep. Each bound is moved inward by a margin of a
// few roundings of its row's sum (the sum of |D_ik x_k| over the row), so
// that the value R computes for D %*% x, in any order, lies within the
// bounds too; where the narrowed interval is empty (a polytope thinner than
// the margin) the bounds themselves are used, and where even that is empty,
// or a draw's new row value still falls outside, the coordinate keeps its
// value (it satisfies every constraint).

#include "linear.h"

#include "sampler_fast.h"
#include "step.h"

#include <algorithm>
#include <cmath>
#include <cfloat>
#include <limits>
#include <vector>

using quorb::uword;

namespace {

// Roundings per term that a row's margin allows for: R's sum of the row may
// take its terms in another order, and each of its additions rounds.
const double margin_roundings = 4;

struct polytope {
    uword p = 0, m = 0;
    const double* Q = nullptr;  // dense, column-major; or the sparse rows:
    const std::size_t* start = nullptr;
    const int* qcol = nullptr;
    const double* qval = nullptr;
    const int* dp = nullptr;  // D by columns
    const int* di = nullptr;
    const double* dx = nullptr;
    std::vector<double> dw_;  // 1 / dx
    const double* dw = nullptr;
    const double *mean = nullptr, *mult = nullptr, *sd = nullptr, *lower = nullptr,
                 *upper = nullptr;
    std::vector<double> terms;  // per row of D: its count of entries, plus one
};

// The conditional sum of coordinate j, sum over k != j of Q_jk (x_k -
// mean_k), the entries right of the diagonal first, then those left of it,
// as the sparse rows lay them out: dense and sparse give the same bits.
inline double conditional_sum(const polytope& P, uword j, const double* d) {
    double s = 0.0;
    if (P.Q) {
        const double* c = P.Q + j * P.p;
        for (uword k = j + 1; k < P.p; ++k) s += c[k] * d[k];
        for (uword k = 0; k < j; ++k) s += c[k] * d[k];
    } else {
        for (std::size_t e = P.start[j]; e < P.start[j + 1]; ++e) s += P.qval[e] * d[P.qcol[e]];
    }
    return s;
}

inline double draw_at(const quorb::kernel_draw& draw, double mu, double sd, double, double lo,
                      double hi) {
    return quorb::draw_coordinate(draw, mu, sd, lo, hi);
}
QUORB_INLINE double draw_at(const quorb::fast::fast_draw&, double mu, double sd, double inv,
                            double lo, double hi) {
    const double v = quorb::fast::draw_sweep(mu, sd, inv, lo, hi, quorb::attempts);
    return v < lo ? lo : (v > hi ? hi : v);
}

// Scratch of a sweep: the row values, the narrowed bounds, and the rest of
// each row of the coordinate being drawn.
struct scratch {
    quorb::buffer r, lower, upper, rest;
    scratch(uword m, uword longest) : r(m), lower(m), upper(m), rest(longest) {}
};

// One sweep of x (d = x - mean kept up to date). Returns the coordinates
// that kept their value for rounding.
template <class Draw>
double sweep_linear(const Draw& draw, const polytope& P, double* x, double* d, scratch& w,
                    const double* inv, quorb::poller& work) {
    const int *dp = P.dp, *di = P.di;
    const double *dx = P.dx, *dw = P.dw;
    const double *lower = P.lower, *upper = P.upper;
    double *r = w.r.data(), *ln = w.lower.data(), *un = w.upper.data(), *rest = w.rest.data();
    const double inf = std::numeric_limits<double>::infinity();
    // The row values and, in ln, the sums of |D_ik x_k|.
    std::fill(r, r + P.m, 0.0);
    std::fill(ln, ln + P.m, 0.0);
    for (uword j = 0; j < P.p; ++j) {
        const double xj = x[j];
        for (int e = dp[j]; e < dp[j + 1]; ++e) {
            const double v = dx[e] * xj;
            r[di[e]] += v;
            ln[di[e]] += std::fabs(v);
        }
    }
    for (uword i = 0; i < P.m; ++i) {
        double margin = margin_roundings * DBL_EPSILON * P.terms[i] * ln[i];
        // Row values near the range of a double: no margin (such a row's
        // draws are kept only where its own check passes).
        if (!(margin <= quorb::tn::H)) margin = 0;
        ln[i] = lower[i] + margin;
        un[i] = upper[i] - margin;
    }
    double held = 0;
    uword j = 0;
    try {
        for (; j < P.p; ++j) {
            const double mu = P.mean[j] - conditional_sum(P, j, d) * P.mult[j];
            const double xj = x[j];
            // The interval of t on the narrowed bounds; each row's two ends
            // ordered by min and max rather than by the sign of D_ij, a
            // branch that random signs would mispredict half the time.
            double lo = -inf, hi = inf;
            bool finite = true;
            const int e0 = dp[j], e1 = dp[j + 1];
            for (int e = e0; e < e1; ++e) {
                const uword i = static_cast<uword>(di[e]);
                const double iv = dw[e];
                const double s = r[i] - dx[e] * xj;
                rest[e - e0] = s;
                finite &= std::fabs(s) <= quorb::tn::H;
                const double c = (ln[i] - s) * iv, u = (un[i] - s) * iv;
                lo = std::max(lo, std::min(c, u));
                hi = std::min(hi, std::max(c, u));
            }
            if (!(lo <= hi)) {
                // A polytope thinner than the margins here: the bounds themselves.
                lo = -inf;
                hi = inf;
                for (int e = e0; e < e1; ++e) {
                    const uword i = static_cast<uword>(di[e]);
                    const double c = (lower[i] - rest[e - e0]) * dw[e],
                                 u = (upper[i] - rest[e - e0]) * dw[e];
                    lo = std::max(lo, std::min(c, u));
                    hi = std::min(hi, std::max(c, u));
                }
            }
            bool keep = !(finite && lo <= hi);
            double t = xj;
            if (!keep) {
                t = draw_at(draw, mu, P.sd[j], inv[j], lo, hi);
                for (int e = e0; e < e1; ++e) {
                    const uword i = static_cast<uword>(di[e]);
                    const double nr = rest[e - e0] + dx[e] * t;
                    keep |= !(lower[i] <= nr && nr <= upper[i]);
                }
            }
            if (keep) {
                held += 1;
                continue;
            }
            for (int e = e0; e < e1; ++e) r[di[e]] = rest[e - e0] + dx[e] * t;
            x[j] = t;
            d[j] = t - P.mean[j];
        }
    } catch (const quorb::interval_error& e) {
        quorb::coordinate_failed(e, j, -1);
    }
    work.tick((P.Q ? P.p * P.p : P.start[P.p]) + 3 * static_cast<uword>(dp[P.p]) + 8 * P.p);
    return held;
}

const int* int_vector(SEXP x, const char* name, uword n) {
    if (TYPEOF(x) != INTSXP || static_cast<uword>(quorb::length_of(x)) != n)
        quorb::refuse(std::string("`") + name + "` must be an integer vector of length " +
                      std::to_string(n));
    const int* p = nullptr;
    quorb::r_guarded([&] { p = INTEGER_RO(x); });
    return p;
}

const double* double_vector(SEXP x, const char* name, uword n) {
    if (TYPEOF(x) != REALSXP || static_cast<uword>(quorb::length_of(x)) != n)
        quorb::refuse(std::string("`") + name + "` must be a double vector of length " +
                      std::to_string(n));
    const double* p = nullptr;
    quorb::r_guarded([&] { p = REAL_RO(x); });
    return p;
}

// Offsets 0 = o[0] <= o[1] <= ... <= o[n] = total.
template <class T>
void check_offsets(const T* o, uword n, double total, const char* name) {
    bool ok = o[0] == 0 && static_cast<double>(o[n]) == total;
    for (uword k = 0; ok && k < n; ++k) ok = o[k] <= o[k + 1];
    if (!ok) quorb::refuse(std::string("`") + name + "` must run from 0 up through its entries");
}

template <class Draw>
quorb::result run_linear(const Draw& draw, polytope& P, const quorb::chain_counts& counts,
                         const double* x0) {
    const uword p = P.p;
    uword longest = 0;
    for (uword j = 0; j < p; ++j)
        longest = std::max(longest, static_cast<uword>(P.dp[j + 1] - P.dp[j]));
    quorb::buffer x(p), d(p), inv(p);
    scratch w(P.m, longest);
    std::copy(x0, x0 + p, x.data());
    for (uword k = 0; k < p; ++k) {
        d.data()[k] = x.data()[k] - P.mean[k];
        inv.data()[k] = 1 / P.sd[k];
    }
    quorb::reset_attempts();
    quorb::poller work;
    double held = 0;
    quorb::result out = quorb::run_chain(counts, x.data(), p, [&] {
        held += sweep_linear(draw, P, x.data(), d.data(), w, inv.data(), work);
    });
    quorb::r_guarded([&] {
        SEXP k = PROTECT(Rf_allocVector(REALSXP, 1));
        REAL(k)[0] = held;
        SEXP nm = PROTECT(Rf_mkString("held"));
        Rf_setAttrib(k, R_NamesSymbol, nm);
        Rf_setAttrib(out.get(), Rf_install("counts"), k);
        UNPROTECT(2);
    });
    return out;
}

}  // namespace

quorb::result linear_chain(SEXP Q_, SEXP start_, SEXP col_, SEXP val_, SEXP Dp_, SEXP Di_,
                           SEXP Dx_, SEXP x0_, SEXP mean_, SEXP mult_, SEXP sd_, SEXP lower_,
                           SEXP upper_, SEXP n_, SEXP thin_, SEXP burn_, SEXP fast_) {
    const quorb::chain_counts counts = quorb::chain_counts_arg(n_, thin_, burn_);
    if (TYPEOF(fast_) != LGLSXP || quorb::length_of(fast_) != 1 ||
        LOGICAL_ELT(fast_, 0) == NA_LOGICAL)
        quorb::refuse("`fast` must be TRUE or FALSE");
    polytope P;
    P.p = static_cast<uword>(quorb::length_of(x0_));
    P.m = static_cast<uword>(quorb::length_of(lower_));
    const uword p = P.p, m = P.m;
    const double* x0 = double_vector(x0_, "x0", p);
    P.mean = double_vector(mean_, "mean", p);
    P.mult = double_vector(mult_, "multiplier", p);
    P.sd = double_vector(sd_, "sd", p);
    P.lower = double_vector(lower_, "lower", m);
    P.upper = double_vector(upper_, "upper", m);
    P.dp = int_vector(Dp_, "Dp", p + 1);
    const uword nnz = static_cast<uword>(quorb::length_of(Di_));
    P.di = int_vector(Di_, "Di", nnz);
    P.dx = double_vector(Dx_, "Dx", nnz);
    check_offsets(P.dp, p, static_cast<double>(nnz), "Dp");
    P.terms.assign(m, 1.0);
    P.dw_.resize(nnz);
    for (uword e = 0; e < nnz; ++e) {
        if (P.di[e] < 0 || static_cast<uword>(P.di[e]) >= m)
            quorb::refuse("`Di` must hold row indices from 0 to m - 1");
        if (!(P.dx[e] != 0 && std::fabs(P.dx[e]) <= quorb::tn::H))
            quorb::refuse("`Dx` must hold finite nonzero entries");
        P.terms[P.di[e]] += 1;
        P.dw_[e] = 1 / P.dx[e];
    }
    P.dw = P.dw_.data();
    std::vector<std::size_t> start;
    if (Q_ != R_NilValue) {
        P.Q = double_vector(Q_, "Q", p * p);
    } else {
        const double* s = double_vector(start_, "start", p + 1);
        const uword qn = static_cast<uword>(quorb::length_of(col_));
        P.qcol = int_vector(col_, "col", qn);
        P.qval = double_vector(val_, "val", qn);
        check_offsets(s, p, static_cast<double>(qn), "start");
        start.resize(p + 1);
        for (uword k = 0; k <= p; ++k) {
            if (s[k] != std::floor(s[k])) quorb::refuse("`start` must hold whole numbers");
            start[k] = static_cast<std::size_t>(s[k]);
        }
        for (uword e = 0; e < qn; ++e)
            if (P.qcol[e] < 0 || static_cast<uword>(P.qcol[e]) >= p)
                quorb::refuse("`col` must hold column indices from 0 to p - 1");
        P.start = start.data();
    }
    if (LOGICAL_ELT(fast_, 0)) return run_linear(quorb::fast::fast_draw(), P, counts, x0);
    return run_linear(quorb::kernel_draw(), P, counts, x0);
}

// x = D^-1 y for each row y of the n x p matrix Y (the draws of the sweep
// over y), as the n x p matrix X = Y t(Dinv), with attr "near": the rows
// (1-based) whose y comes within slack * max |y| of a bound, the only ones
// whose D %*% x can round outside.
quorb::result linear_map(SEXP Y_, SEXP Dinv_, SEXP lower_, SEXP upper_, SEXP slack_) {
    const quorb::dview Y = quorb::matrix_arg(Y_);
    const quorb::dview Dinv = quorb::matrix_arg(Dinv_);
    const uword n = Y.rows, p = Y.cols;
    if (Dinv.rows != p || Dinv.cols != p) quorb::refuse("`Dinv` must be p x p");
    const double* lower = double_vector(lower_, "lower", p);
    const double* upper = double_vector(upper_, "upper", p);
    const double slack = quorb::scalar_arg(slack_);
    quorb::check_result_size(static_cast<double>(n), static_cast<double>(p));
    quorb::result out = quorb::matrix_alloc(n, p);
    double* X = REAL(out.get());
    std::fill(X, X + n * p, 0.0);
    // Column by column of Y, so that the inner loop runs down contiguous
    // columns: X[, i] += Dinv[i, l] * Y[, l].
    for (uword l = 0; l < p; ++l) {
        const double* y = Y.col(l);
        for (uword i = 0; i < p; ++i) {
            const double c = Dinv(i, l);
            if (c == 0) continue;
            double* x = X + i * n;
            for (uword k = 0; k < n; ++k) x[k] += c * y[k];
        }
    }
    std::vector<int> near;
    for (uword k = 0; k < n; ++k) {
        double big = 0, room = std::numeric_limits<double>::infinity();
        for (uword i = 0; i < p; ++i) {
            const double y = Y.p[k + i * n];
            big = std::max(big, std::fabs(y));
            room = std::min(room, std::min(y - lower[i], upper[i] - y));
        }
        if (!(room > slack * big)) near.push_back(static_cast<int>(k + 1));
    }
    quorb::r_guarded([&] {
        SEXP v = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(near.size())));
        std::copy(near.begin(), near.end(), INTEGER(v));
        Rf_setAttrib(out.get(), Rf_install("near"), v);
        UNPROTECT(1);
    });
    return out;
}
