// The load-time probes (src/selfcheck.h). Their inputs are volatile, so that
// the compiler cannot fold them away and each runs as the sampler's own
// arithmetic does.

#include "quorb.h"

#include "selfcheck.h"

#include "sampler.h"

#include <cmath>
#include <cstring>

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

const char* self_check_message(bool force_contraction, bool force_overflow, bool force_nan) {
    static char msg[1024];
    const bool contraction = force_contraction || !contraction_off();
    const bool overflow = force_overflow || !overflow_guards_hold();
    const bool nan = force_nan || !nan_and_inf_hold();
    if (!contraction && !overflow && !nan) return nullptr;
    std::strcpy(msg, "QUORB was built in a way that would change its draws, so it refuses to load.");
    if (contraction)
        std::strcat(msg, " The compiler fuses multiplies and adds (floating-point contraction "
                         "is on), which changes the last bits of every draw.");
    if (overflow) std::strcat(msg, " The sampler's guards against overflowing squares do not hold.");
    if (nan)
        std::strcat(msg, " NaN and infinity do not behave as IEEE 754 says (a flag such as "
                         "-ffast-math is in effect).");
    std::strcat(msg, " Reinstall it without -ffast-math, -ffp-contract=fast or -Ofast in the "
                     "flags of ~/.R/Makevars (or R_MAKEVARS_USER).");
    return msg;
}

SEXP self_check(SEXP simulate) {
    bool force[3] = {false, false, false};
    const char* names[3] = {"contraction", "overflow", "nan"};
    if (TYPEOF(simulate) == STRSXP)
        for (R_xlen_t k = 0; k < XLENGTH(simulate); ++k)
            for (int j = 0; j < 3; ++j)
                if (std::strcmp(CHAR(STRING_ELT(simulate, k)), names[j]) == 0) force[j] = true;
    const char* msg = self_check_message(force[0], force[1], force[2]);
    return msg ? Rf_mkString(msg) : R_NilValue;
}
