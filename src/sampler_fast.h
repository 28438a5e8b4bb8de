// The fast univariate truncated normal sampler, inline like the kernel one
// (src/sampler.h) and planned once, then run: for each standardised interval
// [a, b] the method of least expected cost per accepted draw, among
//   whole:     a normal of the package's ziggurat (src/ziggurat.h)
//   half:      for a half-line [a, inf) with a < 0.68: normal rejection
//              when it holds the mean, |z| rejection when it does not
//   normal:    normal rejection, for wide intervals around the mean
//   folded:    |z| rejection, for [a, b] near the mean on one side
//   uniform:   uniform proposals, for narrow intervals
//   expo:      exponential proposals at rate lambda (Robert 1995), for the
//              tails: z = a + E / lambda, so that far out z is a plus a
//              small term, rounded once
// all drawn from R's unif_rand() alone, with no qnorm, pnorm or C library
// exp() and log(): the exponentials and the accept tests use the ziggurat
// unit's exp_det() and log_det(), so a seed gives the same bits on every
// platform. Every method accepts at least 39% of its attempts (uniform
// proposals on [0, 2.5]), however far or narrow the interval, so that every
// draw takes bounded expected time.
//
// Costs measured here (AMD EPYC, R 4.2, Mersenne-Twister), in ns, one draw
// after another (bench/tune-fast.R): unif_rand 8, a ziggurat normal 9-19
// (R's norm_rand() 43.5: two uniforms and a qnorm), an exponential
// proposal's attempt 30-35. The thresholds below are where the measured
// times per accepted draw cross.
#ifndef QUORB_SAMPLER_FAST_H
#define QUORB_SAMPLER_FAST_H

#include "sampler.h"
#include "ziggurat.h"

// QUORB_INLINE (src/ziggurat.h): inlined into the sweeps' loops, where a
// call per coordinate would cost as much as the draw's own arithmetic.

namespace quorb {
namespace fast {

// A standard normal, and |z| for one: the package's ziggurat
// (src/ziggurat.h), two uniforms for almost every draw.
template <class P>
QUORB_INLINE double std_normal(P& poll) { return zig::draw(poll, true); }
template <class P>
QUORB_INLINE double half_normal(P& poll) { return zig::draw(poll, false); }

// --- thresholds (in sd units), from bench/tune-fast.R ---------------------
//
// Measured as in a sweep: each draw planned afresh and waiting for the one
// before, so that the plan's own cost counts with its latency.

// Around the mean, uniform proposals beat normal rejection on every
// interval narrower than this (the crossing measured at 2.4-2.6).
const double around = 2.5;
// A half-line [a, inf), a >= 0: |z| rejection below fold_below (where its
// acceptance 2 Phi(-a) has fallen to a half), exponential proposals from
// there on.
const double fold_below = 0.68;
// A finite [a, b], a >= 0, with g = (b - a)(b + a) / 2 (the fall of the log
// density across it) below these: uniform proposals; otherwise the method of
// the half-line [a, inf) restricted to [a, b].
const double flat_fold = 1.2, flat_expo = 1.8;

enum method { point, whole, half, normal, folded, uniform, expo, kernel };

// A planned draw: mean + scale * z, clamped into [lo, hi], z drawn by `how`
// on [a, b]; c is lambda (expo). The intervals the kernel plan refuses or
// draws nothing from go to it (`kernel`, with scale the sd given).
struct plan {
    method how;
    double a, b, c, mean, scale, lo, hi;
    tn::plan kernel_plan() const { return tn::make_plan(mean, scale, lo, hi); }
};

// The plan on the canonical [a, b]: a >= 0, or a < 0 < b with -a <= b.
QUORB_INLINE void choose(plan& p) {
    const double a = p.a, b = p.b;
    if (b > tn::H && a < fold_below) {
        // A half-line near the mean, the commonest interval of a sweep: one
        // method whether the mean lies inside it or not, so that no branch
        // waits on the sign of a.
        p.how = a < -tn::H ? whole : half;
        return;
    }
    if (a < 0) {
        p.how = b - a < around ? uniform : normal;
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
    } else {
        p.how = expo;
        p.c = tn::rate(tn::root4(a), a);
        flat = flat_expo;
    }
    if (b <= tn::H && (b - a) * (0.5 * b + 0.5 * a) < flat) p.how = uniform;
}

QUORB_INLINE plan make_plan(double mean, double sd, double lower, double upper) {
    plan p;
    p.mean = mean;
    p.scale = sd;
    p.lo = lower;
    p.hi = upper;
    p.c = 0;
    if (sd == 0 && lower <= mean && mean <= upper) {
        // The mean itself (sd = -0 too), without a draw.
        p.how = point;
        p.a = p.b = 0;
        return p;
    }
    // One division, not two; where 1 / sd overflows (sd below 5.6e-309)
    // the divisions themselves.
    const double inv = 1 / sd;
    if (inv <= tn::H) {
        p.a = (lower - mean) * inv;
        p.b = (upper - mean) * inv;
    } else {
        p.a = (lower - mean) / sd;
        p.b = (upper - mean) / sd;
    }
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
        return std_normal(poll);
    case half: {
        // Normal rejection for a < 0, |z| rejection for a >= 0: z or |z|
        // by arithmetic rather than a branch (one of the terms is zero).
        const double fold = a >= 0 ? 1.0 : 0.0;
        do {
            const double n = std_normal(poll);
            z = fold * std::fabs(n) + (1 - fold) * n;
        } while (!(z >= a));
        return z;
    }
    case normal:
        do z = std_normal(poll);
        while (!(a <= z && z <= b));
        return z;
    case folded:
        do z = half_normal(poll);
        while (!(a <= z && z <= b));
        return z;
    case uniform: {
        const double w = b - a, m = a > 0 ? a : 0;
        for (;;) {
            poll.tick();
            z = a + w * tn::unif01();
            const double t = (z - m) * (0.5 * z + 0.5 * m);
            // e^-t >= 1 - t: most draws are accepted without the exponential.
            const double u = tn::unif01();
            if (u <= 1 - t || u <= zig::exp_det(-t)) return z;
        }
    }
    case expo: {
        const double lambda = p.c;
        for (;;) {
            poll.tick();
            z = a - zig::log_det(tn::unif01()) / lambda;
            if (z > b) continue;
            const double d = z - lambda;
            const double t = 0.5 * (d * d), u = tn::unif01();
            if (u <= 1 - t || u <= zig::exp_det(-t)) return z;
        }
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
    QUORB_INLINE double operator()(double mean, double sd, double lower, double upper) const {
        return run_plan(make_plan(mean, sd, lower, upper), attempts);
    }
};

// fast_draw for a sweep that holds inv = 1 / sd already: a half-line near
// the mean, the commonest interval of a sweep, drawn straight away, with
// the plan's arithmetic and so its draws; anything else through the plan.
template <class P>
QUORB_INLINE double draw_sweep(double mean, double sd, double inv, double lower, double upper,
                               P& poll) {
    if (sd > 0 && sd <= tn::H && inv <= tn::H) {
        double a = 0, scale = 0;
        if (upper > tn::H && lower >= -tn::H) {
            a = (lower - mean) * inv;
            scale = sd;
        } else if (lower < -tn::H && upper <= tn::H) {
            a = -((upper - mean) * inv);
            scale = -sd;
        }
        if (scale != 0 && a >= -tn::H && a < fold_below) {
            const double fold = a >= 0 ? 1.0 : 0.0;
            double z;
            do {
                const double n = std_normal(poll);
                z = fold * std::fabs(n) + (1 - fold) * n;
            } while (!(z >= a));
            const double x = mean + scale * z;
            return x < lower ? lower : (x > upper ? upper : x);
        }
    }
    return run_plan(make_plan(mean, sd, lower, upper), poll);
}

}  // namespace fast
}  // namespace quorb

#endif
