// The load-time probes (src/selfcheck.h). Their inputs are volatile, so that
// the compiler cannot fold them away and each runs as the sampler's own
// arithmetic does.

#include "selfcheck.h"

#include "sampler.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

// a * b + c for a = 1 + 2^-27, b = 1 - 2^-27, c = -1: the product 1 - 2^-54
// rounds to 1 and the sum is 0; a fused multiply-add keeps -2^-54.
bool contraction_off() {
    volatile double a = 1 + std::ldexp(1.0, -27), b = 1 - std::ldexp(1.0, -27), c = -1;
    const double x = a, y = b, z = c;
    return x * y + z == 0.0;
}

// The sampler's guards against squares and sums past the largest double.
bool overflow_guards_hold() {
    volatile double big = 1e300, top = quorb::tn::H;
    const double a = big, h = top;
    return quorb::tn::root4(a) == a && quorb::tn::root4(-a) == a &&
           quorb::tn::rate(h, h) == h && std::isfinite(quorb::tn::rate(h, h));
}

// NaN compares unequal to itself and infinities are infinite: what the
// guards and the checks of every unit test for (-ffast-math breaks both).
bool nan_and_inf_hold() {
    volatile double zero = 0, big = 1e300;
    const double z = zero, b = big;
    const double nan = z / z, inf = b * b;
    const double e = inf - inf;
    return nan != nan && std::isnan(nan) && std::isinf(inf) && !std::isfinite(inf) && e != e &&
           std::exp(-HUGE_VAL * 0.5) == 0.0;
}

}  // namespace

quorb::result self_check(SEXP simulate) {
    if (TYPEOF(simulate) != STRSXP) quorb::refuse("`simulate` must be a character vector");
    const R_xlen_t ns = quorb::length_of(simulate);
    auto forced = [&](const char* name) {
        for (R_xlen_t k = 0; k < ns; ++k)
            if (std::strcmp(CHAR(STRING_ELT(simulate, k)), name) == 0) return true;
        return false;
    };
    std::string why;
    if (forced("contraction") || !contraction_off())
        why += " The compiler fuses multiplies and adds (floating-point contraction is on), "
               "which changes the last bits of every draw.";
    if (forced("overflow") || !overflow_guards_hold())
        why += " The sampler's guards against overflowing squares do not hold.";
    if (forced("nan") || !nan_and_inf_hold())
        why += " NaN and infinity do not behave as IEEE 754 says (a flag such as -ffast-math "
               "is in effect).";
    if (why.empty()) return quorb::result();
    const std::string msg =
        "QUORB was built in a way that would change its draws, so it refuses to load." + why +
        " Reinstall it without -ffast-math, -ffp-contract=fast or -Ofast in the flags of "
        "~/.R/Makevars (or R_MAKEVARS_USER).";
    return quorb::result::make([&] { return Rf_mkString(msg.c_str()); });
}
