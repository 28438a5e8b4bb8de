// Truncated normal sampling: the univariate sampler and the two Gibbs sweeps.

#include "quorb.h"

#include <R_ext/Random.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

using quorb::uword;

namespace {

const double H = std::numeric_limits<double>::max();
const double K = 3.2974425414002564;  // 2 * sqrt(e)

// An interval the sampler cannot draw from; the sweep adds where it was.
class interval_error : public std::domain_error {
public:
    explicit interval_error(const std::string& what) : std::domain_error(what) {}
};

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
    throw interval_error("cannot draw from the normal with mean " + r_number(mean) + " and sd " +
                         r_number(sd) + " truncated to [" + r_number(lower) + ", " +
                         r_number(upper) + "]: " + why);
}

// Rejection loops poll for interrupts every so many attempts; the poll draws
// nothing, so the random stream is the same whether or not it runs.
quorb::poller attempts(std::size_t(1) << 20);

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

// --- the sweeps ------------------------------------------------------------

namespace {

// acc[r] = (((acc[r] + c0[r] * d0) + c1[r] * d1) + c2[r] * d2) + c3[r] * d3
// for lo <= r < hi: four columns' terms per pass over acc, each acc[r] taking
// them in column order, as four separate passes would.
inline void add4(double* __restrict acc, const double* __restrict c0,
                 const double* __restrict c1, const double* __restrict c2,
                 const double* __restrict c3, double d0, double d1, double d2, double d3,
                 uword lo, uword hi) {
    for (uword r = lo; r < hi; ++r) {
        double a = acc[r];
        a += c0[r] * d0;
        a += c1[r] * d1;
        a += c2[r] * d2;
        a += c3[r] * d3;
        acc[r] = a;
    }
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
void sweep_point(const double* prec, uword ld, uword n, uword jstop, double* x,
                 const double* mean, const double* mult, const double* sd,
                 const double* lower, const double* upper, double* acc, long column,
                 quorb::poller& work) {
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
                x[j] = rrtn1(mu, sd[j], lower[j], upper[j]);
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
    } catch (const interval_error& e) {
        std::string where = "coordinate " + std::to_string(j + 1);
        if (column >= 0) where += " of column " + std::to_string(column + 1);
        throw std::domain_error(where + ": " + e.what());
    }
}

// A clear error instead of a read past the end of a short vector.
void need_length(const quorb::dview& v, const char* name, uword p) {
    if (v.size() < p)
        throw std::invalid_argument("`" + std::string(name) + "` has length " +
                                    std::to_string(v.size()) + ", but the sweep needs at least " +
                                    std::to_string(p) + " entries (one per coordinate)");
}

}  // namespace

SEXP rcpptno(SEXP precision_, SEXP state_, SEXP mean_, SEXP multiplier_, SEXP sd_,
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
    attempts = quorb::poller(std::size_t(1) << 20);
    quorb::poller work;

    quorb::rng_get();
    if (p > 0) {
        if (mean.size() != p) quorb::fail_size("subtraction", 1, p, 1, mean.size());
        if (prec.rows == 0) quorb::fail_logic("Mat::row(): index out of bounds");
        if (prec.cols != p) quorb::fail_logic("as_scalar(): incompatible dimensions");
        need_length(mult, "multiplier", p);
        need_length(sd, "sd", p);
        need_length(lower, "lower", p);
        need_length(upper, "upper", p);
        const uword jstop = std::min(p, prec.rows);
        sweep_point(prec.p, prec.rows, p, jstop, x.data(), mean.p, mult.p, sd.p, lower.p,
                    upper.p, acc.data(), -1, work);
        if (jstop < p) quorb::fail_logic("Mat::row(): index out of bounds");
    }
    quorb::rng_put();
    return quorb::matrix_result(x.data(), 1, p);
}

SEXP rcpptnm(SEXP precision_, SEXP state_, SEXP mean_, SEXP multiplier_, SEXP sd_,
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
    attempts = quorb::poller(std::size_t(1) << 20);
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
        if (i == 0) need_length(mult, "multiplier", p);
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
