// The univariate truncated normal sampler.

#include "quorb.h"

#include <R_ext/Random.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

using quorb::uword;

namespace quorb {
// Rejection loops poll for interrupts every so many attempts; the poll draws
// nothing, so the random stream is the same whether or not it runs.
poller attempts(std::size_t(1) << 20);
void reset_attempts() { attempts = poller(std::size_t(1) << 20); }
}  // namespace quorb

using quorb::attempts;

namespace {

const double H = std::numeric_limits<double>::max();
const double K = 3.2974425414002564;  // 2 * sqrt(e)

// A number as R prints it: Inf, -Inf, NaN and NA spelled R's way.
std::string r_number(double x) {
    if (ISNA(x)) return "NA";
    if (ISNAN(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", x);
    return buf;
}

[[noreturn]] void bad_interval(const char* why, double mean, double sd, double lower,
                               double upper) {
    throw quorb::interval_error("cannot draw from the normal with mean " + r_number(mean) + " and sd " +
                         r_number(sd) + " truncated to [" + r_number(lower) + ", " +
                         r_number(upper) + "]: " + why);
}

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

// One run of exponential proposals on [a, +inf) with rate lambda.
inline double exp_proposals(double a, double lambda) {
    double z, rho, u;
    do {
        attempts.tick();
        const double e = Rf_rexp(1);
        z = e / lambda + a;
        const double t = lambda - z;
        rho = std::exp(-(t * t) * 0.5);
        u = Rf_runif(0, 1);
    } while (!(rho >= u));
    return z;
}

inline double normal_rejection(double a, double b) {
    double z;
    do {
        attempts.tick();
        z = Rf_rnorm(0, 1);
    } while (!(a <= z && z <= b));
    return z;
}

// Exponential proposals above b are rejected and the run starts over, or,
// below the threshold, uniform proposals.
inline double two_sided(double a, double b) {
    if (a > 0) {
        const double s = root4(a);
        const double aa = a * a;
        const double lead = aa <= H ? aa - s * a : a * (a - s);
        const double t = (K / (s + a)) * std::exp(lead * 0.25) + a;
        if (b > t) {
            const double lambda = rate(s, a);
            double z;
            do z = exp_proposals(a, lambda);
            while (z > b);
            return z;
        }
    }
    // For b < 0 the threshold is positive or infinite, so b > t never holds.
    return UseAlgn3(a, b);
}

}  // namespace

double UseAlgn2(double a) {
    const double s = root4(a);
    return exp_proposals(a, rate(s, a));
}

double UseAlgn3(double a, double b) {
    const double m = a > 0 ? a : (b < 0 ? b : 0);
    double z, rho, u;
    do {
        attempts.tick();
        z = Rf_runif(a, b);
        double e = m * m - z * z;
        if (e != e) e = m == z ? 0 : -HUGE_VAL;  // only when m * m overflows
        rho = std::exp(e * 0.5);
        u = Rf_runif(0, 1);
    } while (!(rho >= u));
    return z;
}

double rrtn1(double mean, double sd, double lower, double upper) {
    const double a = (lower - mean) / sd;
    const double b = (upper - mean) / sd;
    double z = 0, scale = sd;
    if (b >= 0 && a <= 0) {
        // Only z = 0 could be accepted on [0, 0]: that is the draw.
        if (!(a == 0 && b == 0)) z = normal_rejection(a, b);
    } else if (a > 0 && b > H) {
        if (!(a <= H)) bad_interval("both bounds lie infinitely far above the mean", mean, sd, lower, upper);
        z = UseAlgn2(a);
    } else if (b < 0 && a < -H) {
        if (!(b >= -H)) bad_interval("both bounds lie infinitely far below the mean", mean, sd, lower, upper);
        z = UseAlgn2(-b);
        scale = -sd;
    } else if (a > 0 || b < 0) {
        if (!(a <= b))
            bad_interval(a > b ? "lower is above upper, or sd is not positive"
                               : "a bound, the mean or sd is NaN",
                         mean, sd, lower, upper);
        if (b < 0 && !(a * a <= H))
            bad_interval("the interval lies too far below the mean for uniform proposals "
                         "to accept; use -Inf for an unbounded lower end",
                         mean, sd, lower, upper);
        z = two_sided(a, b);
    }
    return mean + scale * z;
}
