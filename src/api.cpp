// The sampler and the sweep for other packages' compiled code, registered
// with R_RegisterCCallable and declared for them in inst/include/QUORB.h.
//
// Every function catches everything: a C++ exception must not cross into a
// client built with another compiler or standard library. Failures come back
// as a code and a message, which the header raises in the client's own code.

#include "api.h"

#include "sampler_fast.h"
#include "sweep.h"

#include "../inst/include/QUORB.h"

#include <cstring>
#include <memory>
#include <limits>
#include <new>
#include <type_traits>

namespace {

// Fills err and hands the code back, so a caller can write `return failed(...)` in one step. A
// NULL err is accepted: the message is dropped and the code still reaches the client.
int failed(quorb_error* err, int code, const char* msg) {
    if (err) {
        err->code = code;
        // strncpy writes no terminator when the text fills the space it is given, so the last byte
        // is set by hand. A text of 600 characters is cut to its first 511, followed by the NUL at
        // index 511.
        std::strncpy(err->message, msg, QUORB_MESSAGE_SIZE - 1);
        err->message[QUORB_MESSAGE_SIZE - 1] = '\0';
    }
    return code;
}

// Runs f, turning every exception into a code and a message.
template <class F>
int guarded(quorb_error* err, F&& f) {
    // The order of the handlers matters: domain_error, invalid_argument and bad_alloc all derive
    // from std::exception, so that handler has to come after them or each would be reported as
    // QUORB_ERR_OTHER. On success err is not touched.
    try {
        f();
        return QUORB_OK;
    } catch (const std::domain_error& e) {  // the sampler's intervals, interval_error too
        return failed(err, QUORB_ERR_DOMAIN, e.what());
    } catch (const std::invalid_argument& e) {
        return failed(err, QUORB_ERR_ARGUMENT, e.what());
    } catch (const std::bad_alloc&) {
        return failed(err, QUORB_ERR_MEMORY, "out of memory");
    } catch (const std::exception& e) {
        return failed(err, QUORB_ERR_OTHER, e.what());
    } catch (...) {
        return failed(err, QUORB_ERR_OTHER, "unknown failure");
    }
}

// The lengths are moduli for recycling (draw i reads mean[i % n_mean]), so zero is as unusable as
// a negative length.
bool bad_length(R_xlen_t n) { return n < 1; }

// One draw, n recycled draws and one sweep, by method M (tn::kernel_method
// or fast::method_traits) and its sweep.
template <class M>
int rtnorm1_by(double mean, double sd, double lower, double upper, double* out,
               quorb_error* err) {
    // *out is assigned only once the draw has returned, so a failure in make or run leaves the
    // caller's value as it was.
    return guarded(err, [&] {
        quorb::tn::no_poll poll;
        *out = M::run(M::make(mean, sd, lower, upper), poll);
    });
}

// The arguments are checked before guarded is entered, so a rejected call makes no draws and
// writes nothing to out.
template <class M>
int rtnorm_by(double* out, R_xlen_t n, const double* mean, R_xlen_t n_mean, const double* sd,
              R_xlen_t n_sd, const double* lower, R_xlen_t n_lower, const double* upper,
              R_xlen_t n_upper, quorb_error* err) {
    if (n < 0) return failed(err, QUORB_ERR_ARGUMENT, "n is negative");
    // Comes before the length and pointer checks, so an empty request succeeds even with NULL
    // pointers and zero-length parameters.
    if (n == 0) return QUORB_OK;
    if (bad_length(n_mean) || bad_length(n_sd) || bad_length(n_lower) || bad_length(n_upper))
        return failed(err, QUORB_ERR_ARGUMENT,
                      "every parameter needs at least one value to recycle over the draws");
    if (!out || !mean || !sd || !lower || !upper)
        return failed(err, QUORB_ERR_ARGUMENT, "a pointer is NULL");
    return guarded(err, [&] {
        quorb::tn::no_poll poll;
        // Writes straight into the caller's out, which is why draws made before a failure stay
        // there. With n = 5 and n_mean = 2, the draws use mean[0], mean[1], mean[0], mean[1],
        // mean[0].
        quorb::tn::fill_recycled<quorb::tn::no_poll, M>(out, n, mean, n_mean, sd, n_sd, lower,
                                                        n_lower, upper, n_upper, poll);
    });
}

// The signature quorb::sweep_point and quorb::sweep_point_fast have in common, so that one wrapper
// can check and guard both; a change to either one's parameters has to be made here too.
typedef void (*sweep_fn)(const double*, quorb::uword, quorb::uword, quorb::uword, double*,
                         const double*, const double*, const double*, const double*,
                         const double*, double*, long, quorb::poller&);

int sweep_by(sweep_fn sweep, const double* precision, R_xlen_t ld, R_xlen_t p, double* x,
             const double* mean, const double* multiplier, const double* sd,
             const double* lower, const double* upper, double* work, quorb_error* err) {
    if (p < 0) return failed(err, QUORB_ERR_ARGUMENT, "p is negative");
    if (p == 0) return QUORB_OK;
    // Entry [j, k] is read at j + k * ld, so a smaller ld would make columns overlap: with p = 3
    // and ld = 2, [2, 0] and [0, 1] would both be index 2.
    if (ld < p) return failed(err, QUORB_ERR_ARGUMENT, "the leading dimension ld is below p");
    if (!precision || !x || !mean || !multiplier || !sd || !lower || !upper)
        return failed(err, QUORB_ERR_ARGUMENT, "a pointer is NULL");
    return guarded(err, [&] {
        const quorb::uword n = static_cast<quorb::uword>(p);
        // Declared outside the `if` so that scratch allocated here lives until the sweep is over,
        // and is freed if the sweep throws. Allocating inside guarded turns a failed `new` into
        // QUORB_ERR_MEMORY.
        std::unique_ptr<double[]> own;
        if (!work) {
            own.reset(new double[n]);
            work = own.get();
        }
        // No polls: the caller polls between calls, and an interrupt caught
        // here could not be handed back.
        quorb::poller never(std::numeric_limits<std::size_t>::max());
        // This is state outside the call, so it is set anew each time, before the sweep starts.
        quorb::attempts = never;
        sweep(precision, static_cast<quorb::uword>(ld), n, n, x, mean, multiplier, sd, lower,
              upper, work, -1, never);
    });
}

}  // namespace

extern "C" {

// A client's header compares this number with the one it was compiled with: a library at 2 serves
// clients built for 1 or 2, while one built for 3 gets an R error at its first look-up.
int QUORB_api_version(void) { return QUORB_API_VERSION; }

int QUORB_api_rtnorm1(double mean, double sd, double lower, double upper, double* out,
                      quorb_error* err) {
    return rtnorm1_by<quorb::tn::kernel_method>(mean, sd, lower, upper, out, err);
}

int QUORB_api_rtnorm(double* out, R_xlen_t n, const double* mean, R_xlen_t n_mean,
                     const double* sd, R_xlen_t n_sd, const double* lower, R_xlen_t n_lower,
                     const double* upper, R_xlen_t n_upper, quorb_error* err) {
    return rtnorm_by<quorb::tn::kernel_method>(out, n, mean, n_mean, sd, n_sd, lower, n_lower,
                                               upper, n_upper, err);
}

int QUORB_api_sweep(const double* precision, R_xlen_t ld, R_xlen_t p, double* x,
                    const double* mean, const double* multiplier, const double* sd,
                    const double* lower, const double* upper, double* work, quorb_error* err) {
    return sweep_by(&quorb::sweep_point, precision, ld, p, x, mean, multiplier, sd, lower, upper,
                    work, err);
}

int QUORB_api_rtnorm1_fast(double mean, double sd, double lower, double upper, double* out,
                           quorb_error* err) {
    return rtnorm1_by<quorb::fast::method_traits>(mean, sd, lower, upper, out, err);
}

int QUORB_api_rtnorm_fast(double* out, R_xlen_t n, const double* mean, R_xlen_t n_mean,
                          const double* sd, R_xlen_t n_sd, const double* lower,
                          R_xlen_t n_lower, const double* upper, R_xlen_t n_upper,
                          quorb_error* err) {
    return rtnorm_by<quorb::fast::method_traits>(out, n, mean, n_mean, sd, n_sd, lower, n_lower,
                                                 upper, n_upper, err);
}

int QUORB_api_sweep_fast(const double* precision, R_xlen_t ld, R_xlen_t p, double* x,
                         const double* mean, const double* multiplier, const double* sd,
                         const double* lower, const double* upper, double* work,
                         quorb_error* err) {
    return sweep_by(&quorb::sweep_point_fast, precision, ld, p, x, mean, multiplier, sd, lower,
                    upper, work, err);
}

}  // extern "C"

// Type checks against the header's declarations.
static_assert(std::is_same<decltype(&QUORB_api_rtnorm1), quorb_rtnorm1_fn>::value, "rtnorm1");
// Clients cast the looked-up pointer through a generic function type, so their compiler cannot
// notice a mismatch; it has to be caught here, when the library is built. Swapping two parameters
// of the same type, such as mean and sd, still passes.
static_assert(std::is_same<decltype(&QUORB_api_rtnorm), quorb_rtnorm_fn>::value, "rtnorm");
static_assert(std::is_same<decltype(&QUORB_api_sweep), quorb_sweep_fn>::value, "sweep");
static_assert(std::is_same<decltype(&QUORB_api_rtnorm1_fast), quorb_rtnorm1_fn>::value, "rtnorm1_fast");
static_assert(std::is_same<decltype(&QUORB_api_rtnorm_fast), quorb_rtnorm_fn>::value, "rtnorm_fast");
static_assert(std::is_same<decltype(&QUORB_api_sweep_fast), quorb_sweep_fn>::value, "sweep_fast");
