// The fast univariate truncated normal sampler, inline like the kernel one
// (src/sampler.h) and planned once, then run: for each standardised interval
// [a, b] the method of least expected cost per accepted draw, among
//   whole:     z = Phi^-1(u), on the whole line
//   normal:    normal rejection, around the mean
//   folded:    |z| rejection, for [a, b] near the mean on one side
//   invert:    z = -Phi^-1(u Phi(-a)), for a half-line [a, inf) with a near 0
//   uniform:   uniform proposals, for narrow intervals
//   expo:      exponential proposals at rate lambda (Robert), for a moderate
//   rayleigh:  z = sqrt(a^2 + 2E) accepted with probability a / z
//              (Marsaglia), for tails; the exponential truncated to keep
//              z <= b when b is near (rayleigh_cut)
// all drawn from R's generator: unif_rand() and R's qnorm()/pnorm(). Every
// method accepts at least 39% of its attempts (uniform proposals on
// [0, 3.2]), however far or narrow the interval, so that every draw takes
// bounded expected time.
//
// Costs measured here (AMD EPYC, R 4.2, Mersenne-Twister), in ns, one call
// after another: unif_rand 8, norm_rand 43.5 (two uniforms and a qnorm),
// exp_rand 34, qnorm 20-34, pnorm 18 within 0.66 of 0 and 68 beyond, exp 9,
// log 8.5, log1p 15. So an exponential is -log(u) (16.5) rather than
// exp_rand(), and a normal is one uniform and a qnorm (33) rather than
// norm_rand(). The thresholds below are where the measured times per
// accepted draw cross (bench/tune-fast.R).
#ifndef QUORB_SAMPLER_FAST_H
#define QUORB_SAMPLER_FAST_H

#include "sampler.h"

namespace quorb {
namespace fast {

// A uniform in (0, 1) resolved finely near 0: one below eps is replaced by
// eps times a fresh one, again and again, so that inversion reaches the far
// tails with the relative resolution of the upper part (R's uniforms alone
// stop at 2^-32). The scale stops above 1e-300, where a user's generator
// that only gives tiny values would otherwise keep the loop going.
const double eps = 1.0 / 256;

inline double low_uniform() {
    double u = tn::unif01();
    if (u < eps) {
        double s = eps;
        while ((u = tn::unif01()) < eps && s > 1e-300) s *= eps;
        u *= s;
    }
    return u;
}

// A standard normal by inversion of one uniform, each tail beyond eps
// resolved by low_uniform().
inline double std_normal() {
    const double u = tn::unif01();
    if (u < eps) return Rf_qnorm5(eps * low_uniform(), 0.0, 1.0, 1, 0);
    if (u > 1 - eps) return -Rf_qnorm5(eps * low_uniform(), 0.0, 1.0, 1, 0);
    return Rf_qnorm5(u, 0.0, 1.0, 1, 0);
}

// |z| for a standard normal z.
inline double half_normal() { return -Rf_qnorm5(0.5 * low_uniform(), 0.0, 1.0, 1, 0); }

// --- thresholds (in sd units), from bench/tune-fast.R ---------------------
//
// Measured as in a sweep: each draw planned afresh and waiting for the one
// before, so that a pnorm or qnorm counts with its latency (25-30 ns with
// unpredictable arguments) rather than its throughput.

// Around the mean, uniform proposals beat normal rejection on every
// interval narrower than this: their acceptance rates share the interval's
// mass, so the crossing is sqrt(2 pi) times the ratio of the costs of an
// attempt (3.2 measured).
const double around = 3.2;
// A half-line [a, inf) with |a| below this: inversion, as R's pnorm is
// cheap there, beats normal rejection (a < 0) and exponential proposals.
const double invert_within = 0.66;
// A half-line [a, inf), a >= 0: |z| rejection below fold_below, then
// inversion, exponential proposals from invert_within, Rayleigh proposals
// from rayleigh_from (the two cost within a few per cent of each other from
// 1.6 to 2.4).
const double fold_below = 0.3;
const double rayleigh_from = 2.0;
// A finite [a, b], a >= 0, with g = (b - a)(b + a) / 2 (the fall of the log
// density across it) below these: uniform proposals; otherwise the method of
// the half-line [a, inf) restricted to [a, b] (exponential proposals for
// the inversion band: inversion would need a second pnorm).
const double flat_fold = 1.0, flat_expo = 1.8, flat_rayleigh = 1.5;
// Rayleigh proposals start over above b rather than truncate the exponential
// when g is this large: a restart is then this rare (e^-30).
const double cut_until = 30;

enum method { point, whole, normal, folded, invert, uniform, expo, rayleigh, rayleigh_cut, kernel };

// A planned draw: mean + scale * z, clamped into [lo, hi], z drawn by `how`
// on [a, b]; c is lambda (expo), a * a (rayleigh), the truncation
// 1 - exp(-g) (rayleigh_cut, with a * a in aa) or Phi(-a) (invert). The
// intervals the kernel plan refuses or draws nothing from go to it
// (`kernel`, with scale the sd given).
struct plan {
    method how;
    double a, b, c, aa, mean, scale, lo, hi;
    tn::plan kernel_plan() const { return tn::make_plan(mean, scale, lo, hi); }
};

// Inlined into the sweeps' loops: a call per coordinate would cost as much
// as the draw's own arithmetic.
#if defined(__GNUC__)
#define QUORB_INLINE inline __attribute__((always_inline))
#else
#define QUORB_INLINE inline
#endif

// The plan on the canonical [a, b]: a >= 0, or a < 0 < b with -a <= b.
QUORB_INLINE void choose(plan& p) {
    const double a = p.a, b = p.b;
    if (a < 0) {
        if (b <= tn::H)
            p.how = b - a < around ? uniform : normal;
        else if (a < -tn::H)
            p.how = whole;
        else if (a > -invert_within)
            p.how = invert;
        else
            p.how = normal;
        if (p.how == invert) p.c = Rf_pnorm5(-a, 0.0, 1.0, 1, 0);
        return;
    }
    if (a == b) {
        p.how = point;
        return;
    }
    // The half-line's method, and how flat [a, b] must be for uniform
    // proposals to beat it.
    double flat;
    if (a < fold_below) {
        p.how = folded;
        flat = flat_fold;
    } else if (a < rayleigh_from) {
        p.how = expo;
        p.c = tn::rate(tn::root4(a), a);
        flat = flat_expo;
    } else {
        p.how = rayleigh;
        p.c = a * a;
        flat = flat_rayleigh;
    }
    if (b > tn::H) {
        if (a < invert_within && p.how == expo) {
            p.how = invert;
            p.c = Rf_pnorm5(-a, 0.0, 1.0, 1, 0);
        }
        return;
    }
    const double g = (b - a) * (0.5 * b + 0.5 * a);
    if (g < flat) {
        p.how = uniform;
    } else if (p.how == rayleigh && g < cut_until) {
        p.how = rayleigh_cut;
        p.aa = p.c;
        p.c = -std::expm1(-g);
    }
}

QUORB_INLINE plan make_plan(double mean, double sd, double lower, double upper) {
    plan p;
    p.mean = mean;
    p.scale = sd;
    p.lo = lower;
    p.hi = upper;
    p.c = p.aa = 0;
    if (sd == 0 && lower <= mean && mean <= upper) {
        // The mean itself (sd = -0 too), without a draw.
        p.how = point;
        p.a = p.b = 0;
        return p;
    }
    p.a = (lower - mean) / sd;
    p.b = (upper - mean) / sd;
    // NaN, an sd that is not positive and finite, an empty interval, or both
    // bounds infinite on one side: the kernel's rules and messages.
    if (!(sd > 0 && sd <= tn::H && p.a <= p.b && p.a <= tn::H && p.b >= -tn::H)) {
        // Refused here, before any draw; made again when run.
        tn::make_plan(mean, sd, lower, upper);
        p.how = kernel;
        return p;
    }
    // Mirror so that the interval is canonical.
    if (p.b <= 0 || (p.a < 0 && -p.a > p.b)) {
        const double a = p.a;
        p.a = -p.b;
        p.b = -a;
        p.scale = -sd;
    }
    choose(p);
    return p;
}

// z on the plan's [a, b]; polls once per attempt.
template <class P>
QUORB_INLINE double draw_z(const plan& p, P& poll) {
    const double a = p.a, b = p.b;
    double z;
    switch (p.how) {
    case whole:
        return std_normal();
    case normal:
        do {
            poll.tick();
            z = std_normal();
        } while (!(a <= z && z <= b));
        return z;
    case folded:
        do {
            poll.tick();
            z = half_normal();
        } while (!(a <= z && z <= b));
        return z;
    case invert:
        return -Rf_qnorm5(p.c * low_uniform(), 0.0, 1.0, 1, 0);
    case uniform: {
        const double w = b - a, m = a > 0 ? a : 0;
        for (;;) {
            poll.tick();
            z = a + w * tn::unif01();
            const double t = (z - m) * (0.5 * z + 0.5 * m);
            if (tn::unif01() <= std::exp(-t)) return z;
        }
    }
    case expo: {
        const double lambda = p.c;
        for (;;) {
            poll.tick();
            z = a - std::log(tn::unif01()) / lambda;
            if (z > b) continue;
            const double d = z - lambda;
            if (tn::unif01() <= std::exp(-0.5 * (d * d))) return z;
        }
    }
    case rayleigh:
        // Beyond 1e154 sd every exact draw rounds to a.
        if (!(p.c <= tn::H)) return a;
        for (;;) {
            poll.tick();
            z = std::sqrt(p.c - 2 * std::log(tn::unif01()));
            if (z > b) continue;
            if (tn::unif01() * z <= a) return z;
        }
    case rayleigh_cut:
        for (;;) {
            poll.tick();
            z = std::sqrt(p.aa - 2 * std::log1p(-tn::unif01() * p.c));
            if (tn::unif01() * z <= a) return z;
        }
    case point:
        return a;
    case kernel:
        break;
    }
    return tn::run_plan(p.kernel_plan(), poll);
}

// mean + scale * z can round past the bound that z reached: put it back.
inline double place(const plan& p, double z) {
    const double x = p.mean + p.scale * z;
    return x < p.lo ? p.lo : (x > p.hi ? p.hi : x);
}

template <class P>
QUORB_INLINE double run_plan(const plan& p, P& poll) {
    if (p.how == kernel) return tn::run_plan(p.kernel_plan(), poll);
    return place(p, draw_z(p, poll));
}

// n draws of one plan into x.
template <class P>
inline void fill_plan(const plan& p, double* x, uword n, P& poll) {
    if (p.how == kernel) {
        tn::fill_plan(p.kernel_plan(), x, n, poll);
        return;
    }
    for (uword i = 0; i < n; ++i) x[i] = place(p, draw_z(p, poll));
}

// As for the kernel: rtnorm() and the interface refuse a NaN anywhere.
inline plan make_checked_plan(double mean, double sd, double lower, double upper) {
    if (ISNAN(mean) || ISNAN(sd) || ISNAN(lower) || ISNAN(upper))
        tn::bad_interval("a bound, the mean or sd is NaN", mean, sd, lower, upper);
    return make_plan(mean, sd, lower, upper);
}

// The fast method as tn::fill_recycled() takes it.
typedef tn::method_of<plan, make_checked_plan> method_traits;

// The fast method as a draw policy of the sweeps (src/step.h), polling
// with the sampler's shared poller.
struct fast_draw {
    double operator()(double mean, double sd, double lower, double upper) const {
        return run_plan(make_plan(mean, sd, lower, upper), attempts);
    }
};

}  // namespace fast
}  // namespace quorb

#endif
