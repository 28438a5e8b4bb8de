// The standard normal on an interval [a, b]: its log mass, cheap bounds on
// the log mass of a half-line, its moments, its inversion, and the tilt that
// gives a truncated N(mu, 1) a chosen mean. The pieces the tilted proposal
// (src/tilting.cpp) needs in its inner loops are inline here.
#ifndef QUORB_INTERVAL_H
#define QUORB_INTERVAL_H

#include "quorb.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorb {
namespace interval {

const double H = std::numeric_limits<double>::max();
const double inf = std::numeric_limits<double>::infinity();
const double log_root_2pi = 0.918938533204672741780;

inline double log_phi(double z) { return -0.5 * (z * z) - log_root_2pi; }
// log P(Z > a), from R's pnorm, accurate far into the tail.
inline double log_upper(double a) { return Rf_pnorm5(a, 0.0, 1.0, 0, 1); }

// An interval this narrow (its width times its largest |end|, at least 1)
// loses digits to the difference of two distribution functions: its mass
// and moments come from a Gauss-Legendre rule instead, whose 4 points are
// exact there to far below rounding.
const double narrow_width = 1e-3;
const double gl_x[2] = {0.339981043584856264803, 0.861136311594052575224};
const double gl_w[2] = {0.652145154862546142627, 0.347854845137453857373};

inline bool narrow(double a, double b) {
    return (b - a) * std::max(1.0, std::max(std::fabs(a), std::fabs(b))) < narrow_width;
}

// Mirrors [a, b] so that its larger part lies above 0: a >= -b after it.
inline bool canonical(double& a, double& b) {
    if (b <= 0 || (a < 0 && -a > b)) {
        const double t = a;
        a = -b;
        b = -t;
        return true;
    }
    return false;
}

// The integral of exp(-(t^2 - m^2) / 2) over [u, w] (narrow), with its first
// two moments about m when asked: the narrow interval's mass relative to
// phi(m).
inline double narrow_rule(double u, double w, double m, double* s1 = nullptr,
                          double* s2 = nullptr) {
    const double c = 0.5 * (u + w), h = 0.5 * (w - u);
    double s0 = 0, t1 = 0, t2 = 0;
    for (int i = 0; i < 2; ++i) {
        for (int sgn = -1; sgn <= 1; sgn += 2) {
            const double t = c + sgn * h * gl_x[i], e = std::exp(-0.5 * (t - m) * (t + m));
            s0 += gl_w[i] * e;
            t1 += gl_w[i] * e * (t - m);
            t2 += gl_w[i] * e * (t - m) * (t - m);
        }
    }
    if (s1) *s1 = t1 / s0;
    if (s2) *s2 = t2 / s0;
    return h * s0;
}

// P(Z > a) / phi(a) for a > 0: from R's pnorm up to 30, the asymptotic
// series beyond (its first omitted term is 2e-14 of the value at 30).
inline double mills(double a) {
    if (a < 30) return std::exp(log_upper(a) - log_phi(a));
    const double t = 1 / (a * a);
    return (1 - t * (1 - 3 * t * (1 - 5 * t * (1 - 7 * t * (1 - 9 * t))))) / a;
}

// log P(a <= Z <= b) for the standard normal Z, a < b; each tail from the
// distribution function on its own side, so that no digit is lost far out.
inline double log_mass(double a, double b) {
    canonical(a, b);
    if (narrow(a, b)) {
        const double m = 0.5 * (a + b);
        return log_phi(m) + std::log(narrow_rule(a, b, m));
    }
    if (a > 0) {
        const double la = log_upper(a);
        if (b > H) return la;
        return la + std::log1p(-std::exp(log_upper(b) - la));
    }
    if (b > H) return log_upper(a);
    return std::log1p(-(Rf_pnorm5(a, 0.0, 1.0, 1, 0) + Rf_pnorm5(b, 0.0, 1.0, 0, 0)));
}

// Bounds on log P(Z > a) that cost a few flops, for the acceptance test:
// it needs the exact value only when log U falls between the bounds'
// sums. log P(Z > a) is concave, so on [-8, 8] it lies above the chord of a
// table at spacing 1/128 and below the tangents at its ends (a gap of at
// most 1e-5); beyond 8 the asymptotic series of Mills' ratio, whose partial
// sums alternate about it, bounds it within 105 / a^8; below -8 it lies
// within 1e-15 of 0.
struct tail_table {
    static const int per = 128;
    static constexpr double from = -8;
    static const int cells = 16 * per;
    double f[cells + 1], g[cells + 1];
    tail_table() {
        for (int i = 0; i <= cells; ++i) {
            const double a = from + static_cast<double>(i) / per;
            f[i] = log_upper(a);
            g[i] = -std::exp(log_phi(a) - f[i]);
        }
    }
};

inline const tail_table& table() {
    static const tail_table t;
    return t;
}

inline void log_upper_bounds(double a, double& lo, double& hi) {
    if (a < -8) {
        lo = -1e-15;
        hi = 0;
    } else if (a < 8) {
        const tail_table& t = table();
        const double u = (a - tail_table::from) * tail_table::per;
        int i = static_cast<int>(u);
        if (i >= tail_table::cells) i = tail_table::cells - 1;
        const double d = (u - i) / tail_table::per, e = 1.0 / tail_table::per - d;
        const double f0 = t.f[i], f1 = t.f[i + 1];
        lo = f0 + (u - i) * (f1 - f0);
        hi = std::min(f0 + t.g[i] * d, f1 - t.g[i + 1] * e);
    } else {
        const double t = 1 / (a * a);
        const double s = 1 - t * (1 - 3 * t * (1 - 5 * t));
        lo = log_phi(a) - std::log(a) + std::log(s);
        hi = lo + 105 * (t * t) * (t * t) / s;
    }
}

struct moments {
    double log_mass, mean, var;
};

// The log mass, mean and variance of the standard normal truncated to
// [a, b], a < b. The variance feeds Newton's Hessian only, the mean its
// gradient.
moments truncated(double a, double b);

// The z in [a, b] whose standard normal distribution function on [a, b] is
// v, and (in lm) the log mass of [a, b]: inversion on the side of the tail.
double invert(double a, double b, double v, double& lm);

// The mu whose N(mu, 1) truncated to [alpha, beta] has mean x, alpha < x <
// beta, from the start `mu`; `at` gets the moments of [alpha - mu, beta - mu].
double tilt_for(double alpha, double beta, double x, double mu, moments& at);

}  // namespace interval
}  // namespace quorb

#endif
