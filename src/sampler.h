// The univariate truncated normal sampler as inline code, shared by rrtn1(),
// rtnorm() and the interface for other packages, so that each can hoist the
// choice of method out of its loops and keep the poll for interrupts in a
// register.
//
// A draw is planned once from (mean, sd, lower, upper) and then run; running
// one plan many times draws exactly what as many calls of rrtn1() draw.
#ifndef QUORB_SAMPLER_H
#define QUORB_SAMPLER_H

#include "quorb.h"

#include <R_ext/Random.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace quorb {

// An interval the sampler cannot draw from; the sweeps add where it was.
class interval_error : public std::domain_error {
public:
    explicit interval_error(const std::string& what) : std::domain_error(what) {}
};

// The sampler's rejection loops share one poller; each call starts it afresh.
extern poller attempts;
void reset_attempts();

namespace tn {

const double H = std::numeric_limits<double>::max();
const double K = 3.2974425414002564;  // 2 * sqrt(e)

// Normal rejection on an interval around the mean narrower than this needs
// about 25 000 attempts a draw, and more without bound as it narrows: below
// it, uniform proposals accept almost at once.
const double narrow = 1e-4;
// Uniform proposals on [a, b] below the mean need about
// (b - a) * max(|b|, 1) attempts: above this, its mirror image is drawn with
// exponential proposals instead.
const double wide = 1e4;

// Why an interval cannot be drawn from; the message names the four numbers.
[[noreturn]] void bad_interval(const char* why, double mean, double sd, double lower,
                               double upper);

// The uniform of Rf_runif(0, 1), which redraws the ends that a user-supplied
// generator may give, without its argument checks.
inline double unif01() {
    double u;
    do u = unif_rand();
    while (u <= 0 || u >= 1);
    return u;
}

// Rf_runif(a, b) for finite a <= b.
inline double unif_in(double a, double b) { return a == b ? a : a + (b - a) * unif01(); }

// sqrt(a*a + 4), and for |a| whose square overflows its limit |a|.
inline double root4(double a) {
    const double s = std::sqrt(a * a + 4);
    return s <= H ? s : std::fabs(a);
}

// (s + a) / 2, halving first when the sum would overflow.
inline double rate(double s, double a) {
    const double l = (s + a) * 0.5;
    return l <= H ? l : s * 0.5 + a * 0.5;
}

// One run of exponential proposals on [a, +inf) with rate lambda, until one
// is accepted. Rf_rexp(1) is exp_rand() itself.
template <class P>
inline double exp_proposals(double a, double lambda, P& poll) {
    double z, rho, u;
    do {
        poll.tick();
        const double e = exp_rand();
        z = e / lambda + a;
        const double t = lambda - z;
        rho = std::exp(-(t * t) * 0.5);
        u = unif01();
    } while (!(rho >= u));
    return z;
}

// Rf_rnorm(0, 1) is norm_rand() itself for every finite draw.
template <class P>
inline double normal_rejection(double a, double b, P& poll) {
    double z;
    do {
        poll.tick();
        z = norm_rand();
    } while (!(a <= z && z <= b));
    return z;
}

// Uniform proposals on the finite [a, b], weighted by the density relative
// to its maximum on [a, b], at m.
template <class P>
inline double uniform_proposals(double a, double b, P& poll) {
    const double m = a > 0 ? a : (b < 0 ? b : 0);
    double z, rho, u;
    do {
        poll.tick();
        z = unif_in(a, b);
        // At the point of highest density the weight is 1 however far out
        // it lies; elsewhere a difference of two overflowing squares means
        // a weight of 0. Neither may rest on inf - inf being NaN, which a
        // fused multiply-add turns into -inf.
        double e = 0;
        if (m != z) {
            e = m * m - z * z;
            if (e != e) e = -HUGE_VAL;
        }
        rho = std::exp(e * 0.5);
        u = unif01();
    } while (!(rho >= u));
    return z;
}

enum method { none, normal, uniform, tail, capped };

// A planned draw: mean + scale * z, z drawn by `how` from a and b.
//   normal:  normal rejection on [a, b]
//   uniform: uniform proposals on [a, b]
//   tail:    exponential proposals on [a, inf) at rate lambda
//   capped:  the same, starting over whenever the accepted z is above b
//   none:    z = 0, nothing drawn
// Every draw is then put within [lower, upper]: mean + scale * z can round
// a step past the bound z reached.
struct plan {
    method how;
    double a, b, lambda, mean, scale, lower, upper;
    double clamp(double v) const { return v < lower ? lower : (v > upper ? upper : v); }
};

inline plan make_plan(double mean, double sd, double lower, double upper) {
    if (sd < 0 || sd > H)
        bad_interval(sd < 0 ? "sd is negative" : "sd is infinite", mean, sd, lower, upper);
    // -0 is zero, as in rnorm(): its divisions must not flip the bounds.
    if (sd == 0) sd = 0;
    plan p;
    p.lower = lower;
    p.upper = upper;
    p.a = (lower - mean) / sd;
    p.b = (upper - mean) / sd;
    p.lambda = 0;
    p.mean = mean;
    p.scale = sd;
    p.how = none;
    const double a = p.a, b = p.b;
    if (b >= 0 && a <= 0) {
        // Only z = 0 could be accepted on [0, 0]: that is the draw.
        if (!(a == 0 && b == 0)) p.how = b - a < narrow ? uniform : normal;
    } else if (a > 0 && b > H) {
        if (!(a <= H)) bad_interval("both bounds lie infinitely far above the mean", mean, sd, lower, upper);
        p.how = tail;
        p.lambda = rate(root4(a), a);
    } else if (b < 0 && a < -H) {
        if (!(b >= -H)) bad_interval("both bounds lie infinitely far below the mean", mean, sd, lower, upper);
        p.how = tail;
        p.a = -b;
        p.lambda = rate(root4(-b), -b);
        p.scale = -sd;
    } else if (a > 0 || b < 0) {
        if (!(a <= b))
            bad_interval(a > b ? (lower > upper ? "lower is above upper" : "sd is not positive")
                               : "a bound, the mean or sd is NaN",
                         mean, sd, lower, upper);
        if (a > 0) {
            // Exponential proposals when they accept more often than uniform
            // ones, that is above the threshold t.
            const double s = root4(a);
            const double aa = a * a;
            const double lead = aa <= H ? aa - s * a : a * (a - s);
            const double t = (K / (s + a)) * std::exp(lead * 0.25) + a;
            if (b > t) {
                p.how = capped;
                p.lambda = rate(s, a);
            } else {
                p.how = uniform;
            }
        } else if ((b - a) * std::max(-b, 1.0) > wide) {
            // Drawn as -z, z on [-b, -a] above the mean.
            p.how = capped;
            p.a = -b;
            p.b = -a;
            p.lambda = rate(root4(-b), -b);
            p.scale = -sd;
        } else {
            // The width rule keeps a * a finite here unless a == b, where the
            // proposal is the point itself.
            p.how = uniform;
        }
    }
    return p;
}

template <class P>
inline double run_plan(const plan& p, P& poll) {
    double z = 0;
    switch (p.how) {
    case normal:
        z = normal_rejection(p.a, p.b, poll);
        break;
    case uniform:
        z = uniform_proposals(p.a, p.b, poll);
        break;
    case tail:
        z = exp_proposals(p.a, p.lambda, poll);
        break;
    case capped:
        do z = exp_proposals(p.a, p.lambda, poll);
        while (z > p.b);
        break;
    case none:
        break;
    }
    return p.clamp(p.mean + p.scale * z);
}

// n draws of one plan into x: the method chosen once, outside the loop.
template <class P>
inline void fill_plan(const plan& p, double* x, uword n, P& poll) {
    const double mean = p.mean, scale = p.scale, a = p.a, b = p.b, lambda = p.lambda;
    switch (p.how) {
    case normal:
        for (uword i = 0; i < n; ++i) x[i] = p.clamp(mean + scale * normal_rejection(a, b, poll));
        break;
    case uniform:
        for (uword i = 0; i < n; ++i) x[i] = p.clamp(mean + scale * uniform_proposals(a, b, poll));
        break;
    case tail:
        for (uword i = 0; i < n; ++i) x[i] = p.clamp(mean + scale * exp_proposals(a, lambda, poll));
        break;
    case capped:
        for (uword i = 0; i < n; ++i) {
            double z;
            do z = exp_proposals(a, lambda, poll);
            while (z > b);
            x[i] = p.clamp(mean + scale * z);
        }
        break;
    case none:
        for (uword i = 0; i < n; ++i) x[i] = p.clamp(mean + scale * 0.0);
        break;
    }
}

// The checks rtnorm() and the interface for other packages add to rrtn1():
// a NaN anywhere is an error instead of a draw-free result.
inline plan make_checked_plan(double mean, double sd, double lower, double upper) {
    if (ISNAN(mean) || ISNAN(sd) || ISNAN(lower) || ISNAN(upper))
        bad_interval("a bound, the mean or sd is NaN", mean, sd, lower, upper);
    return make_plan(mean, sd, lower, upper);
}

// A method as fill_recycled() takes it: its plan, made by Make, and the
// run_plan() and fill_plan() of the plan's own namespace.
template <class Plan, Plan (*Make)(double, double, double, double)>
struct method_of {
    static Plan make(double mean, double sd, double lower, double upper) {
        return Make(mean, sd, lower, upper);
    }
    template <class P>
    static double run(const Plan& p, P& poll) { return run_plan(p, poll); }
    template <class P>
    static void fill(const Plan& p, double* x, uword n, P& poll) { fill_plan(p, x, n, poll); }
};

typedef method_of<plan, make_checked_plan> kernel_method;

// n draws into x, draw i with entry i of each parameter recycled (by
// counters that wrap, not by a division per draw); parameters of length 1
// are planned once. A failure at draw i is a domain_error naming it. M is
// the method (kernel_method, or the fast one).
template <class P, class M = kernel_method>
void fill_recycled(double* x, uword n, const double* mean, uword nm, const double* sd, uword ns,
                   const double* lower, uword nl, const double* upper, uword nu, P& poll) {
    uword i = 0;
    try {
        if (nm == 1 && ns == 1 && nl == 1 && nu == 1) {
            M::fill(M::make(mean[0], sd[0], lower[0], upper[0]), x, n, poll);
        } else {
            uword im = 0, is = 0, il = 0, iu = 0;
            for (; i < n; ++i) {
                x[i] = M::run(M::make(mean[im], sd[is], lower[il], upper[iu]), poll);
                if (++im == nm) im = 0;
                if (++is == ns) is = 0;
                if (++il == nl) il = 0;
                if (++iu == nu) iu = 0;
            }
        }
    } catch (const interval_error& e) {
        throw std::domain_error("draw " + std::to_string(i + 1) + ": " + e.what());
    }
}

// Never polls: for callers that poll between draws themselves.
struct no_poll {
    void tick(std::size_t = 1) {}
};

}  // namespace tn
}  // namespace quorb

// One draw by the kernel's method (src/tnorm.cpp).
double rrtn1(double mean, double sd, double lower, double upper);

#endif
