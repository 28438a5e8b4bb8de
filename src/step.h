// What every Gibbs sweep and chain shares, dense or sparse: the draw of one
// coordinate given its conditional mean, the label a sampler failure gets,
// the counts and checks of a chain, and the chain driver itself.
#ifndef QUORB_STEP_H
#define QUORB_STEP_H

#include "sampler.h"

#include <algorithm>
#include <string>

namespace quorb {

// The draw policy of the sweeps: the package's univariate sampler, whose
// random stream the sweeps' results are defined by.
struct kernel_draw {
    double operator()(double mean, double sd, double lower, double upper) const {
        return rrtn1(mean, sd, lower, upper);
    }
};

// Coordinate j's new value given its conditional mean mu. mean + sd * z can
// round a step past the bound z reached (always off the mean on a
// zero-width interval): such a draw is put back on the bound. NaN stays NaN.
template <class Draw>
#if defined(__GNUC__)
__attribute__((always_inline))  // in every sweep's loop
#endif
inline double draw_coordinate(const Draw& draw, double mu, double sd, double lower,
                              double upper) {
    const double v = draw(mu, sd, lower, upper);
    return v < lower ? lower : (v > upper ? upper : v);
}

// A sampler failure at coordinate j (0-based) of column `column` (-1 for a
// single point), as the domain_error the caller sees.
[[noreturn]] void coordinate_failed(const interval_error& e, uword j, long column);

// The counts of a chain: burn sweeps, then n * thin of which every thin-th
// is kept.
struct chain_counts {
    uword n, thin;
    double burn;
};
chain_counts chain_counts_arg(SEXP n, SEXP thin, SEXP burn);

// The checks a chain of p coordinates makes before its first sweep, the same
// for a dense and a sparse precision of prows x pcols.
void check_chain(uword p, uword prows, uword pcols, const dview& mean, const dview& mult,
                 const dview& sd, const dview& lower, const dview& upper);

// Rows k0 .. k0+m-1 of the n x p column-major dst get the m points held as
// the columns of src (p x m).
void flush_rows(const double* src, uword p, uword m, double* dst, uword n, uword k0);

// The chain: `sweep()` redraws the p coordinates of x in place; the point
// after sweep burn + k * thin is row k of the n x p result. Kept points
// gather as the columns of a block of up to 64 and go into their rows
// together: writing each point into its row at once would touch a cache
// line per coordinate. The generator state is loaded and saved once, so the
// draws are those of the same sweeps made one call at a time.
template <class Sweep>
result run_chain(const chain_counts& c, const double* x, uword p, Sweep&& sweep) {
    check_result_size(static_cast<double>(c.n), static_cast<double>(p));
    result out = matrix_alloc(c.n, p);
    double* res = REAL(out.get());
    const uword B = std::min<uword>(c.n, 64);
    buffer block(B * p);
    rng_get();
    // A sweep of no coordinates draws nothing and does no work a poller
    // could count: looping over them would hang beyond an interrupt's reach.
    if (p > 0) {
        for (double s = 0; s < c.burn; ++s) sweep();
        uword filled = 0;
        for (uword k = 0; k < c.n; ++k) {
            for (uword t = 0; t < c.thin; ++t) sweep();
            std::copy(x, x + p, block.data() + filled * p);
            if (++filled == B || k + 1 == c.n) {
                flush_rows(block.data(), p, filled, res, c.n, k + 1 - filled);
                filled = 0;
            }
        }
    }
    rng_put();
    // R itself looks for an interrupt only every thousand or so loop steps,
    // which between calls of many sweeps each can take seconds.
    check_interrupt();
    return out;
}

}  // namespace quorb

#endif
