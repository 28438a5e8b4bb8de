// Overrelaxation (Adler, 1981; Neal, 1998), shared by the samplers that
// draw a parameter from a full conditional they know: instead of a fresh
// draw, the current value is carried past the conditional mean, which
// leaves the conditional unchanged and cancels much of the lag-1
// correlation of a Gibbs sampler.
#ifndef QUORB_RELAX_H
#define QUORB_RELAX_H

#include "quorb.h"

#include <R_ext/Random.h>
#include <Rmath.h>

#include <cmath>

namespace quorb {
namespace relax {

// For v a value of N(m, 1): m + a (v - m) + keep z, z ~ N(0, 1) drawn here
// and keep = sqrt(1 - a^2), is again a value of N(m, 1), for any a in
// (-1, 1); negative a carries v past m.
// With the normal given as z (scaled by the caller: keep * z must be the
// move's noise), for samplers that draw it from a generator of their own.
inline double gaussian(double v, double m, double a, double keep, double z) {
    return m + a * (v - m) + keep * z;
}
inline double gaussian(double v, double m, double a, double keep) {
    return gaussian(v, m, a, keep, norm_rand());
}

// The same for N(M, (R'R)^-1) in the coordinates where it is N(R M, I):
// beta <- R^-1 (m + a (w - m) + keep z) with m = R M and w = R beta, the
// p normals drawn in order.
void gaussian_factored(const double* R, uword p, const double* m, const double* w, double a,
                       double keep, double* beta);

// x overrelaxed through its continuous distribution function F, whose
// support is (lo, hi): x is carried to its normal score Phi^-1(F(x)), moved
// there as above and carried back by F^-1, which leaves F unchanged. Each
// way goes through the log probability of the nearer tail, so that neither
// tail loses its precision. `log_cdf(v, lower)` is log F(v) (lower = 1) or
// log(1 - F(v)) (lower = 0); `quantile(lp, lower)` inverts it.
//
// A score that cannot be formed (x at an end of the support, which has
// probability zero) takes `fresh()`, a plain draw of F; so does a score
// beyond +-far. That is for starts: carried through the far tail to the
// opposite far tail, such a value would take the other parameters of a
// Gibbs chain with it, where they hold each other for thousands of
// iterations (or, for a covariance, until a factorisation fails). F gives
// those values probability 2 Phi(-10) = 1.5e-23: the rule changes the
// kernel only there, ten million times less often than the rounding of the
// CDF and quantile evaluations, which every overrelaxation through a CDF
// carries, changes it everywhere. A move whose image
// rounds onto an end of the support or past it is refused and x stays.
const double far_score = 10;

template <class LogCdf, class Quantile, class Fresh>
double by_cdf(double x, double a, double keep, LogCdf log_cdf, Quantile quantile, Fresh fresh,
              double lo, double hi, double far = R_PosInf) {
    const double lower = log_cdf(x, 1);
    const double eta = lower < -M_LN2 ? Rf_qnorm5(lower, 0, 1, 1, 1)
                                      : -Rf_qnorm5(log_cdf(x, 0), 0, 1, 1, 1);
    if (!(std::fabs(eta) <= far)) return fresh();
    const double moved = a * eta + keep * norm_rand();
    const double y = moved < 0 ? quantile(Rf_pnorm5(moved, 0, 1, 1, 1), 1)
                               : quantile(Rf_pnorm5(-moved, 0, 1, 1, 1), 0);
    return y > lo && y < hi ? y : x;
}

}  // namespace relax
}  // namespace quorb

#endif
