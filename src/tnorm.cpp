// The univariate truncated normal sampler, and rtnorm(): many draws of it
// with R's recycling of the parameters.

#include "tnorm.h"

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
    const R_xlen_t len = quorb::length_of(n);
    if (len != 1) return static_cast<uword>(len);
    const double v = quorb::scalar_arg(n);
    if (!(v >= 0 && v < 4503599627370496.0))  // 2^52: R's longest vector
        quorb::refuse("`n` must be a number of draws (one non-negative value, or a vector "
                      "whose length is the number), not " + r_number(v));
    return static_cast<uword>(v);
}

// A parameter is read as one row of at most 2^32 - 1 doubles; a longer one
// is refused by name before it is read.
quorb::dview parameter_arg(SEXP x, const char* name) {
    const R_xlen_t len = quorb::length_of(x);
    if (static_cast<double>(len) > 4294967295.0)
        quorb::refuse("`" + std::string(name) + "` has " +
                      std::to_string(static_cast<long long>(len)) +
                      " values, more than the 4294967295 that can be recycled over the draws");
    return quorb::row_arg(x);
}

void need_values(const quorb::dview& v, const char* name) {
    if (v.size() == 0)
        quorb::refuse("`" + std::string(name) + "` has no values to recycle over the draws");
}

// n draws of method M (tn::kernel_method or fast::method_traits).
template <class M>
quorb::result rtnorm_by(SEXP n_, SEXP mean_, SEXP sd_, SEXP lower_, SEXP upper_) {
    const uword n = draw_count(n_);
    const quorb::dview mean = parameter_arg(mean_, "mean");
    const quorb::dview sd = parameter_arg(sd_, "sd");
    const quorb::dview lower = parameter_arg(lower_, "lower");
    const quorb::dview upper = parameter_arg(upper_, "upper");
    if (n > 0) {
        need_values(mean, "mean");
        need_values(sd, "sd");
        need_values(lower, "lower");
        need_values(upper, "upper");
    }

    quorb::result out = quorb::vector_alloc(n);
    if (n == 0) return out;
    double* x = REAL(out.get());
    quorb::poller poll(std::size_t(1) << 20);
    quorb::rng_get();
    tn::fill_recycled<quorb::poller, M>(x, n, mean.p, mean.size(), sd.p, sd.size(), lower.p,
                                        lower.size(), upper.p, upper.size(), poll);
    quorb::rng_put();
    return out;
}

}  // namespace

quorb::result rtnorm(SEXP n, SEXP mean, SEXP sd, SEXP lower, SEXP upper) {
    return rtnorm_by<tn::kernel_method>(n, mean, sd, lower, upper);
}

quorb::result rtnorm_fast(SEXP n, SEXP mean, SEXP sd, SEXP lower, SEXP upper) {
    return rtnorm_by<quorb::fast::method_traits>(n, mean, sd, lower, upper);
}
