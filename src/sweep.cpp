// The Gibbs sweeps of a box-truncated multivariate normal with a dense
// precision, and the dense chain, built on the shared per-coordinate step.

#include "sweep.h"

#include "sampler_fast.h"
#include "step.h"

#include <algorithm>
#include <cmath>
#include <string>

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#endif

using quorb::uword;

namespace {

// acc[r] = (((acc[r] + c0[r] * d0) + c1[r] * d1) + c2[r] * d2) + c3[r] * d3
// for lo <= r < hi: four columns' terms per pass over acc, each acc[r] taking
// them in column order, as four separate passes would.
inline void add4(double* __restrict acc, const double* __restrict c0,
                 const double* __restrict c1, const double* __restrict c2,
                 const double* __restrict c3, double d0, double d1, double d2, double d3,
                 uword lo, uword hi) {
    uword r = lo;
#if defined(__x86_64__) && defined(__SSE2__)
    // Two rows per instruction. SSE2 is in every x86-64, and its packed
    // multiply and add round exactly as the scalar ones, so each acc[r] gets
    // the same sum; only which of NA and NaN survives where both meet may
    // differ, which R leaves unspecified.
    const __m128d e0 = _mm_set1_pd(d0), e1 = _mm_set1_pd(d1), e2 = _mm_set1_pd(d2),
                  e3 = _mm_set1_pd(d3);
    for (; r + 2 <= hi; r += 2) {
        __m128d a = _mm_loadu_pd(acc + r);
        a = _mm_add_pd(a, _mm_mul_pd(_mm_loadu_pd(c0 + r), e0));
        a = _mm_add_pd(a, _mm_mul_pd(_mm_loadu_pd(c1 + r), e1));
        a = _mm_add_pd(a, _mm_mul_pd(_mm_loadu_pd(c2 + r), e2));
        a = _mm_add_pd(a, _mm_mul_pd(_mm_loadu_pd(c3 + r), e3));
        _mm_storeu_pd(acc + r, a);
    }
#endif
    for (; r < hi; ++r) {
        double a = acc[r];
        a += c0[r] * d0;
        a += c1[r] * d1;
        a += c2[r] * d2;
        a += c3[r] * d3;
        acc[r] = a;
    }
}

}  // namespace

namespace {

// The draw of coordinate j: the kernel's from (mu, sd, lower, upper); the
// fast method's with inv = 1 / sd made once per chain, when given.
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

// Redraws coordinates 0 .. jstop-1 of one point x of n coordinates.
//
// The dot product of row j of `prec` (leading dimension ld) with d = x - mean,
// d[j] = 0, is accumulated column by column so that the matrix is read in
// storage order: the terms of coordinates above j (still at their old values)
// before the sweep, each term of a coordinate below j once it is drawn. Every
// term is the product the row-by-row form would use; only the order of the
// additions differs. Columns are taken four at a time, which keeps each
// acc[r]'s order (increasing column) but reads and writes acc a quarter as
// often; the terms of a block of four draws wait until the block is drawn,
// except those the block's own later coordinates need. acc must hold jstop
// doubles.
template <class Draw>
void sweep_dense(const Draw& draw, const double* prec, uword ld, uword n, uword jstop, double* x,
                 const double* mean, const double* mult, const double* sd, const double* lower,
                 const double* upper, double* acc, long column, quorb::poller& work,
                 const double* inv = nullptr) {
    if (jstop == 0) return;
    std::fill(acc, acc + jstop, 0.0);
    uword k = 1;
    for (; k + 4 <= n; k += 4) {
        const double* c0 = prec + k * ld;
        const double *c1 = c0 + ld, *c2 = c1 + ld, *c3 = c2 + ld;
        const double d0 = x[k] - mean[k], d1 = x[k + 1] - mean[k + 1],
                     d2 = x[k + 2] - mean[k + 2], d3 = x[k + 3] - mean[k + 3];
        add4(acc, c0, c1, c2, c3, d0, d1, d2, d3, 0, std::min(k, jstop));
        // Rows k .. k+2 take only the columns to their right.
        if (k < jstop) acc[k] = ((acc[k] + c1[k] * d1) + c2[k] * d2) + c3[k] * d3;
        if (k + 1 < jstop) acc[k + 1] = (acc[k + 1] + c2[k + 1] * d2) + c3[k + 1] * d3;
        if (k + 2 < jstop) acc[k + 2] = acc[k + 2] + c3[k + 2] * d3;
    }
    for (; k < n; ++k) {
        const double dk = x[k] - mean[k];
        const double* col = prec + k * ld;
        const uword lim = std::min(k, jstop);
        for (uword j = 0; j < lim; ++j) acc[j] += col[j] * dk;
    }
    work.tick(jstop * n);
    uword j = 0;
    double dj[4];
    try {
        for (uword J = 0; J < jstop; J += 4) {
            const uword Jend = std::min(J + 4, jstop);
            for (j = J; j < Jend; ++j) {
                const double* col = prec + j * ld;
                const double s = acc[j] + col[j] * 0.0;
                const double mu = mean[j] - s * mult[j];
                x[j] = draw_at(draw, mu, sd[j], inv, j, lower[j], upper[j]);
                dj[j - J] = x[j] - mean[j];
                for (uword r = j + 1; r < Jend; ++r) acc[r] += col[r] * dj[j - J];
            }
            // Only the last block can be short, and no row follows it.
            if (Jend < jstop) {
                const double* c0 = prec + J * ld;
                add4(acc, c0, c0 + ld, c0 + 2 * ld, c0 + 3 * ld, dj[0], dj[1], dj[2], dj[3],
                     Jend, jstop);
            }
        }
    } catch (const quorb::interval_error& e) {
        quorb::coordinate_failed(e, j, column);
    }
}


}  // namespace

void quorb::sweep_point(const double* prec, uword ld, uword n, uword jstop, double* x,
                        const double* mean, const double* mult, const double* sd,
                        const double* lower, const double* upper, double* acc, long column,
                        poller& work) {
    sweep_dense(kernel_draw(), prec, ld, n, jstop, x, mean, mult, sd, lower, upper, acc, column,
                work);
}

void quorb::sweep_point_fast(const double* prec, uword ld, uword n, uword jstop, double* x,
                             const double* mean, const double* mult, const double* sd,
                             const double* lower, const double* upper, double* acc,
                             long column, poller& work) {
    sweep_dense(fast::fast_draw(), prec, ld, n, jstop, x, mean, mult, sd, lower, upper, acc,
                column, work);
}

quorb::result rcpptno(SEXP precision_, SEXP state_, SEXP mean_, SEXP multiplier_, SEXP sd_,
             SEXP lower_, SEXP upper_) {
    const quorb::dview prec = quorb::matrix_arg(precision_);
    const quorb::dview state = quorb::row_arg(state_);
    const quorb::dview mean = quorb::row_arg(mean_);
    const quorb::dview mult = quorb::row_arg(multiplier_);
    const quorb::dview sd = quorb::row_arg(sd_);
    const quorb::dview lower = quorb::row_arg(lower_);
    const quorb::dview upper = quorb::row_arg(upper_);

    const uword p = state.size();
    quorb::buffer x(p), acc(p);
    std::copy(state.p, state.p + p, x.data());
    quorb::reset_attempts();
    quorb::poller work;

    quorb::rng_get();
    if (p > 0) {
        if (mean.size() != p) quorb::fail_size("subtraction", 1, p, 1, mean.size());
        if (prec.rows == 0) quorb::fail_logic("Mat::row(): index out of bounds");
        if (prec.cols != p) quorb::fail_logic("as_scalar(): incompatible dimensions");
        quorb::need_lengths(mult, sd, lower, upper, p);
        const uword jstop = std::min(p, prec.rows);
        sweep_point(prec.p, prec.rows, p, jstop, x.data(), mean.p, mult.p, sd.p, lower.p,
                    upper.p, acc.data(), -1, work);
        if (jstop < p) quorb::fail_logic("Mat::row(): index out of bounds");
    }
    quorb::rng_put();
    return quorb::matrix_result(x.data(), 1, p);
}

quorb::result rcpptnm(SEXP precision_, SEXP state_, SEXP mean_, SEXP multiplier_, SEXP sd_,
             SEXP lower_, SEXP upper_) {
    const quorb::dview prec = quorb::matrix_arg(precision_);
    const quorb::dview state = quorb::matrix_arg(state_);
    const quorb::dview mean = quorb::matrix_arg(mean_);
    const quorb::dview mult = quorb::row_arg(multiplier_);
    const quorb::dview sd = quorb::row_arg(sd_);
    const quorb::dview lower = quorb::matrix_arg(lower_);
    const quorb::dview upper = quorb::matrix_arg(upper_);

    const uword n = state.rows, N = state.cols, p = sd.size();
    quorb::buffer X(n * N), acc(p);
    std::copy(state.p, state.p + n * N, X.data());
    quorb::reset_attempts();
    quorb::poller work;

    // The first coordinate a check fails at is the same in every column.
    const uword jstop = std::min({p, n, lower.rows, upper.rows, prec.rows});

    quorb::rng_get();
    for (uword i = 0; p > 0 && i < N; ++i) {
        if (i >= mean.cols) quorb::fail_logic("Mat::col(): index out of bounds");
        if (mean.rows != n) quorb::fail_size("subtraction", n, 1, mean.rows, 1);
        if (n == 0 || lower.rows == 0 || upper.rows == 0 || i >= lower.cols || i >= upper.cols)
            quorb::fail_logic("Mat::operator(): index out of bounds");
        if (prec.rows == 0) quorb::fail_logic("Mat::row(): index out of bounds");
        if (prec.cols != n) quorb::fail_logic("as_scalar(): incompatible dimensions");
        if (i == 0) quorb::need_length(mult, "multiplier", p);
        sweep_point(prec.p, prec.rows, n, jstop, X.data() + i * n, mean.col(i), mult.p, sd.p,
                    lower.col(i), upper.col(i), acc.data(), static_cast<long>(i), work);
        if (jstop < p) {
            if (jstop >= n || jstop >= lower.rows || jstop >= upper.rows)
                quorb::fail_logic("Mat::operator(): index out of bounds");
            quorb::fail_logic("Mat::row(): index out of bounds");
        }
    }
    quorb::rng_put();
    return quorb::matrix_result(X.data(), n, N);
}

namespace {

// The sweep of sweep_point for a point of at most small_p coordinates: the
// same terms summed in the same order (those of the coordinates after j,
// then those before, then the diagonal times zero), without the blocking
// that pays off only for longer rows. d holds x - mean and is kept up to
// date.
const uword small_p = 8;

template <class Draw>
void sweep_small(const Draw& draw, const double* prec, uword p, double* x, double* d,
                 const double* mean, const double* mult, const double* sd, const double* lower,
                 const double* upper, const double* inv) {
    uword j = 0;
    try {
        for (; j < p; ++j) {
            const double* row = prec + j;
            double s = 0.0;
            for (uword k = j + 1; k < p; ++k) s += row[k * p] * d[k];
            for (uword k = 0; k < j; ++k) s += row[k * p] * d[k];
            s += row[j * p] * 0.0;
            const double mu = mean[j] - s * mult[j];
            x[j] = draw_at(draw, mu, sd[j], inv, j, lower[j], upper[j]);
            d[j] = x[j] - mean[j];
        }
    } catch (const quorb::interval_error& e) {
        quorb::coordinate_failed(e, j, -1);
    }
}

}  // namespace

// The whole chain in one call: `burn` sweeps, then n * thin sweeps of which
// every thin-th point is row k of the n x p result. Each sweep is exactly the
// one rcpptno makes with the same arguments, so the draws and the final state
// are those of rcpptno called burn + n * thin times in a row. The shapes are
// checked once, up front; the loop itself allocates and checks nothing.
namespace {

template <class Draw>
quorb::result chain_dense(const Draw& draw, SEXP precision_, SEXP state_, SEXP mean_,
                          SEXP multiplier_, SEXP sd_, SEXP lower_, SEXP upper_, SEXP n_,
                          SEXP thin_, SEXP burn_) {
    const quorb::dview prec = quorb::matrix_arg(precision_);
    const quorb::dview state = quorb::row_arg(state_);
    const quorb::dview mean = quorb::row_arg(mean_);
    const quorb::dview mult = quorb::row_arg(multiplier_);
    const quorb::dview sd = quorb::row_arg(sd_);
    const quorb::dview lower = quorb::row_arg(lower_);
    const quorb::dview upper = quorb::row_arg(upper_);
    const quorb::chain_counts counts = quorb::chain_counts_arg(n_, thin_, burn_);
    const uword p = state.size();
    quorb::check_chain(p, prec.rows, prec.cols, mean, mult, sd, lower, upper);

    quorb::buffer x(p), acc(p), inv(p);
    std::copy(state.p, state.p + p, x.data());
    for (uword j = 0; j < p; ++j) inv.data()[j] = 1 / sd.p[j];
    quorb::reset_attempts();
    quorb::poller work;
    double* xp = x.data();
    double* ap = acc.data();
    const double* ip = inv.data();
    // At small p the sums are short and the blocking of the long sweep is
    // overhead; acc then holds x - mean instead.
    if (p <= small_p) {
        for (uword j = 0; j < p; ++j) ap[j] = xp[j] - mean.p[j];
        return quorb::run_chain(counts, xp, p, [&] {
            sweep_small(draw, prec.p, p, xp, ap, mean.p, mult.p, sd.p, lower.p, upper.p, ip);
            work.tick(p * p);
        });
    }
    return quorb::run_chain(counts, xp, p, [&] {
        sweep_dense(draw, prec.p, p, p, p, xp, mean.p, mult.p, sd.p, lower.p, upper.p, ap, -1,
                    work, ip);
    });
}

}  // namespace

quorb::result rcppchain(SEXP precision, SEXP state, SEXP mean, SEXP multiplier, SEXP sd,
                        SEXP lower, SEXP upper, SEXP n, SEXP thin, SEXP burn) {
    return chain_dense(quorb::kernel_draw(), precision, state, mean, multiplier, sd, lower,
                       upper, n, thin, burn);
}

quorb::result rcppchain_fast(SEXP precision, SEXP state, SEXP mean, SEXP multiplier, SEXP sd,
                             SEXP lower, SEXP upper, SEXP n, SEXP thin, SEXP burn) {
    return chain_dense(quorb::fast::fast_draw(), precision, state, mean, multiplier, sd, lower,
                       upper, n, thin, burn);
}

// One sweep of chain_dense() from state into out, for tmvn_step(): the
// shapes were checked by the caller, and R's generator state is loaded and
// saved by the call protocol's scope around the call, not here (at small p
// that would cost more than the sweep).
void quorb::dense_step(const double* prec, uword p, const double* state, const double* mean,
                       const double* mult, const double* sd, const double* lower,
                       const double* upper, bool fast, double* out) {
    quorb::buffer acc(p), inv(p);
    std::copy(state, state + p, out);
    for (uword j = 0; j < p; ++j) inv.data()[j] = 1 / sd[j];
    quorb::reset_attempts();
    quorb::poller work;
    double* ap = acc.data();
    const double* ip = inv.data();
    auto sweep = [&](const auto& draw) {
        if (p <= small_p) {
            for (uword j = 0; j < p; ++j) ap[j] = out[j] - mean[j];
            sweep_small(draw, prec, p, out, ap, mean, mult, sd, lower, upper, ip);
        } else {
            sweep_dense(draw, prec, p, p, p, out, mean, mult, sd, lower, upper, ap, -1, work, ip);
        }
    };
    if (fast) sweep(quorb::fast::fast_draw());
    else sweep(quorb::kernel_draw());
}
