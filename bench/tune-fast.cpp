// Times each method of the fast sampler (src/sampler_fast.h) on a given
// standardised interval, whatever method its plan would choose, for
// bench/tune-fast.R. Built with R CMD SHLIB against the package's headers;
// not part of the package.
#include "../src/sampler_fast.h"

#include <chrono>
#include <stdexcept>

namespace fast = quorb::fast;
namespace tn = quorb::tn;

void tn::bad_interval(const char* why, double, double, double, double) {
    throw std::domain_error(why);
}
void quorb::check_interrupt() {}

namespace {

// The plan of [a, b] (standardised, mean m) with method `how` forced, with
// only what that method needs computed. Mirror-free intervals only: a >= 0,
// or a < 0 < b with -a <= b.
fast::plan forced(int how, double m, double a, double b) {
    fast::plan p;
    p.mean = m;
    p.scale = 1;
    p.lo = m + a;
    p.hi = m + b;
    p.a = a;
    p.b = b;
    p.c = 0;
    p.how = static_cast<fast::method>(how);
    switch (p.how) {
    case fast::expo: p.c = tn::rate(tn::root4(a), a); break;
    default: break;
    }
    return p;
}

}  // namespace

// Time per draw, as in a Gibbs sweep: each draw planned afresh from a mean
// that depends on the draw before (by a term that rounds away), so that the
// plan's own cost and the latency of one draw after another both count.
extern "C" SEXP tune_fast(SEXP how_, SEXP a_, SEXP b_, SEXP n_) {
    const int how = Rf_asInteger(how_);
    const double a = Rf_asReal(a_), b = Rf_asReal(b_);
    const int n = Rf_asInteger(n_);
    tn::no_poll poll;
    GetRNGstate();
    double s = 0, x = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        const double m = x * 1e-300;
        x = fast::run_plan(forced(how, m, a, b), poll) - m;
        s += x;
    }
    const auto t1 = std::chrono::steady_clock::now();
    PutRNGstate();
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(out)[0] = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
    REAL(out)[1] = s / n;
    UNPROTECT(1);
    return out;
}
