// The univariate truncated normal sampler, and rtnorm(): many draws of it
// with R's recycling of the parameters.

#include "sampler_fast.h"

#include <cstdio>
#include <string>

using quorb::uword;
namespace tn = quorb::tn;

namespace quorb {
// Rejection loops poll for interrupts every so many attempts; the poll draws
// nothing, so the random stream is the same whether or not it runs.
poller attempts(std::size_t(1) << 20);
void reset_attempts() { attempts = poller(std::size_t(1) << 20); }
}  // namespace quorb

using quorb::attempts;

namespace {

// A number as R prints it: Inf, -Inf, NaN and NA spelled R's way.
std::string r_number(double x) {
    if (ISNA(x)) return "NA";
    if (ISNAN(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", x);
    return buf;
}

}  // namespace

void tn::bad_interval(const char* why, double mean, double sd, double lower, double upper) {
    throw quorb::interval_error("cannot draw from the normal with mean " + r_number(mean) +
                                " and sd " + r_number(sd) + " truncated to [" +
                                r_number(lower) + ", " + r_number(upper) + "]: " + why);
}

double UseAlgn2(double a) {
    return tn::exp_proposals(a, tn::rate(tn::root4(a), a), attempts);
}

double UseAlgn3(double a, double b) { return tn::uniform_proposals(a, b, attempts); }

double rrtn1(double mean, double sd, double lower, double upper) {
    return tn::run_plan(tn::make_plan(mean, sd, lower, upper), attempts);
}

// --- rtnorm() ------------------------------------------------------------------

namespace {

// The number of draws as rnorm() reads it: the length of a vector of more
// than one element, else the value, truncated.
uword draw_count(SEXP n) {
    // Only a vector has a length that counts draws: an environment's length
    // is its number of variables, which would make a silent empty result.
    if (!Rf_isVector(n) && !Rf_isList(n))
        throw quorb::conversion_error("Rcpp::not_compatible", "not compatible with requested type");
    const R_xlen_t len = Rf_xlength(n);
    if (len != 1) return static_cast<uword>(len);
    const double v = quorb::scalar_arg(n);
    if (!(v >= 0 && v < 4503599627370496.0))  // 2^52: R's longest vector
        throw std::invalid_argument("`n` must be a number of draws (one non-negative value, or a "
                                    "vector whose length is the number), not " + r_number(v));
    return static_cast<uword>(v);
}

void need_values(const quorb::dview& v, const char* name) {
    if (v.size() == 0)
        throw std::invalid_argument("`" + std::string(name) +
                                    "` has no values to recycle over the draws");
}

// Keeps a new R object from the collector while the draws fill it.
class preserved {
public:
    explicit preserved(SEXP x) : x_(x) {}
    ~preserved() { R_ReleaseObject(x_); }
private:
    SEXP x_;
};

}  // namespace

namespace {

// n draws of method M (tn::kernel_method or fast::method_traits).
template <class M>
SEXP rtnorm_by(SEXP n_, SEXP mean_, SEXP sd_, SEXP lower_, SEXP upper_) {
    const uword n = draw_count(n_);
    const quorb::dview mean = quorb::row_arg(mean_);
    const quorb::dview sd = quorb::row_arg(sd_);
    const quorb::dview lower = quorb::row_arg(lower_);
    const quorb::dview upper = quorb::row_arg(upper_);
    if (n > 0) {
        need_values(mean, "mean");
        need_values(sd, "sd");
        need_values(lower, "lower");
        need_values(upper, "upper");
    }

    SEXP out = R_NilValue;
    quorb::r_guarded([&] {
        out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n));
        R_PreserveObject(out);
    });
    {
        preserved keep(out);
        if (n == 0) return out;
        double* x = REAL(out);
        quorb::poller poll(std::size_t(1) << 20);
        quorb::rng_get();
        tn::fill_recycled<quorb::poller, M>(x, n, mean.p, mean.size(), sd.p, sd.size(),
                                            lower.p, lower.size(), upper.p, upper.size(), poll);
        quorb::rng_put();
    }
    return out;
}

}  // namespace

SEXP rtnorm(SEXP n, SEXP mean, SEXP sd, SEXP lower, SEXP upper) {
    return rtnorm_by<tn::kernel_method>(n, mean, sd, lower, upper);
}

SEXP rtnorm_fast(SEXP n, SEXP mean, SEXP sd, SEXP lower, SEXP upper) {
    return rtnorm_by<quorb::fast::method_traits>(n, mean, sd, lower, upper);
}
