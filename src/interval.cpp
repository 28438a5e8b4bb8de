// The standard normal on an interval (src/interval.h): moments, inversion and
// the tilt of a given mean.

#include "interval.h"

namespace quorb {
namespace interval {

const double var_floor = 1e-300;

moments truncated(double a, double b) {
    const bool flip = canonical(a, b);
    moments m;
    if (narrow(a, b)) {
        const double c = 0.5 * (a + b);
        double e1, e2;
        m.log_mass = log_phi(c) + std::log(narrow_rule(a, b, c, &e1, &e2));
        m.mean = c + e1;
        m.var = e2 - e1 * e1;
    } else if (a > 0) {
        // phi(b) / phi(a), then everything relative to phi(a).
        const double q = b > H ? 0 : std::exp(-(b - a) * (0.5 * b + 0.5 * a));
        const double d = mills(a) - (q > 0 ? q * mills(b) : 0);
        m.log_mass = log_phi(a) + std::log(d);
        m.mean = (1 - q) / d;
        if (a >= 100 && (b - a) * a > 40) {
            // Effectively [a, inf): 1 - mean (mean - a) loses a^4 of the
            // precision here; the series of the variance does not.
            const double t = 1 / (a * a);
            m.var = t * (1 - t * (6 - t * (50 - 518 * t)));
        } else {
            m.var = 1 - m.mean * (m.mean - a) - (q > 0 ? (b - a) * q / d : 0);
        }
    } else {
        const double pa = Rf_pnorm5(a, 0.0, 1.0, 1, 0), pb = Rf_pnorm5(b, 0.0, 1.0, 0, 0);
        m.log_mass = std::log1p(-(pa + pb));
        const double ea = a < -H ? 0 : std::exp(log_phi(a) - m.log_mass);
        const double eb = b > H ? 0 : std::exp(log_phi(b) - m.log_mass);
        m.mean = ea - eb;
        m.var = 1 + (ea > 0 ? a * ea : 0) - (eb > 0 ? b * eb : 0) - m.mean * m.mean;
    }
    if (!(m.var >= var_floor)) m.var = var_floor;
    if (m.var > 1) m.var = 1;
    if (flip) m.mean = -m.mean;
    return m;
}

double invert(double a, double b, double v, double& lm) {
    const bool flip = canonical(a, b);
    if (flip) v = 1 - v;
    double z;
    if (narrow(a, b)) {
        // Newton's method on the rule's integral, from the uniform guess.
        const double m = 0.5 * (a + b), s = narrow_rule(a, b, m);
        lm = log_phi(m) + std::log(s);
        z = a + v * (b - a);
        for (int it = 0; it < 4; ++it) {
            const double r = (z > a ? narrow_rule(a, z, m) : 0) - v * s;
            z -= r / std::exp(-0.5 * (z - m) * (z + m));
        }
    } else if (a > 0 && a < 30) {
        // Upper tails as they are: P(Z > 30) is 5e-198, far from underflow,
        // and an interval that is not narrow loses no digit to ca - cb.
        const double ca = Rf_pnorm5(a, 0.0, 1.0, 0, 0), cb = b > H ? 0 : Rf_pnorm5(b, 0.0, 1.0, 0, 0);
        const double P = ca - cb;
        lm = std::log(P);
        z = Rf_qnorm5(ca - v * P, 0.0, 1.0, 0, 0);
    } else if (a > 0) {
        const double la = log_upper(a);
        const double g = b > H ? 1 : -std::expm1(log_upper(b) - la);
        lm = b > H ? la : la + std::log(g);
        z = Rf_qnorm5(la + std::log1p(-v * g), 0.0, 1.0, 0, 1);
    } else {
        const double pa = Rf_pnorm5(a, 0.0, 1.0, 1, 0), pb = b > H ? 0 : Rf_pnorm5(b, 0.0, 1.0, 0, 0);
        const double P = 1 - pa - pb;
        lm = std::log1p(-(pa + pb));
        const double q = pa + v * P;
        z = q <= 0.5 ? Rf_qnorm5(q, 0.0, 1.0, 1, 0) : Rf_qnorm5(pb + (1 - v) * P, 0.0, 1.0, 0, 0);
    }
    z = z < a ? a : (z > b ? b : z);
    return flip ? -z : z;
}

// Newton's method, with bisection once the root is bracketed (the mean
// rises with mu, at the rate of the variance).
double tilt_for(double alpha, double beta, double x, double mu, moments& at) {
    double lo = -inf, hi = inf;
    for (int it = 0; it < 200; ++it) {
        at = truncated(alpha - mu, beta - mu);
        const double r = mu + at.mean - x;
        if (r == 0) break;
        if (r > 0) hi = mu;
        else lo = mu;
        double next = mu - r / at.var;
        if (!(next > lo && next < hi)) next = 0.5 * lo + 0.5 * hi;
        if (!std::isfinite(next)) break;
        const bool done = std::fabs(next - mu) <= 1e-15 * std::max(1.0, std::fabs(mu));
        mu = next;
        if (done) break;
    }
    at = truncated(alpha - mu, beta - mu);
    return mu;
}

}  // namespace interval
}  // namespace quorb
