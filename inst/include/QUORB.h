/*
 * QUORB.h: QUORB's truncated normal sampler and Gibbs sweep, for the compiled
 * code of other packages.
 *
 * Use: list QUORB in your DESCRIPTION's Imports and LinkingTo, import
 * something from it in your NAMESPACE (importFrom(QUORB, rtnorm)) so that it
 * is loaded before your code runs, and include this header in C or C++. The
 * functions are reached through R_GetCCallable("QUORB", ...): your package
 * does not link against QUORB's library.
 *
 * What the caller must do:
 *   - Load and save R's generator state around the draws: GetRNGstate()
 *     before the first, PutRNGstate() after the last (also before raising an
 *     error, if the draws made so far are to count). Nothing here does it.
 *   - Call from R's main thread only: the draws advance R's one generator.
 *   - Poll for interrupts between calls as you see fit (R_CheckUserInterrupt);
 *     the functions never do, and never call back into R. Every draw ends
 *     after a bounded expected number of attempts.
 *   - The first call of each function looks it up with R_GetCCallable, which
 *     raises an R error if QUORB's namespace is not loaded; quorb_api_init()
 *     does every look-up at once (for instance in R_init_<yourpkg>).
 *
 * Draws: the same values, from the same stream of R's generator, as QUORB's
 * R functions. quorb_rtnorm1() n times, or quorb_rtnorm() once, draws what
 * rtnorm(draw = "kernel") draws; quorb_sweep() draws what rcpptno() draws
 * for a p x p precision matrix. The _fast functions take the same arguments
 * and draw with the fast method instead: quorb_rtnorm1_fast() n times, or
 * quorb_rtnorm_fast() once, draws what rtnorm() (draw = "fast") draws, and
 * quorb_sweep_fast() one sweep of tmvn_chain() (draw = "fast"). See ?rtnorm
 * and ?rcpptno for the methods.
 *
 * Failures: no C++ exception leaves QUORB's library. Each *_status function
 * returns QUORB_OK (0) or an error code, and then fills err->message (a
 * NUL-terminated text of at most QUORB_MESSAGE_SIZE - 1 characters); it
 * leaves err alone on success. The functions without _status raise the
 * failure in your own code with QUORB_RAISE(code, message), which is
 * Rf_error("%s", message) unless you define QUORB_RAISE before including
 * this header, for example to throw an exception of your own in C++:
 *     #define QUORB_RAISE(code, message) throw std::runtime_error(message)
 * Rf_error() does not return and runs no C++ destructors: from C++ code with
 * objects alive, use the _status functions or such a QUORB_RAISE.
 */
#ifndef QUORB_API_H
#define QUORB_API_H

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

/* The interface described here; QUORB's library provides this one or later.
 * Version 2 added the _fast functions. */
#define QUORB_API_VERSION 2

#define QUORB_OK 0
#define QUORB_ERR_DOMAIN 1   /* an interval or sd the sampler cannot draw from */
#define QUORB_ERR_ARGUMENT 2 /* a length, dimension or pointer out of range */
#define QUORB_ERR_MEMORY 3   /* scratch storage could not be had */
#define QUORB_ERR_OTHER 4

#define QUORB_MESSAGE_SIZE 512

typedef struct quorb_error {
    int code;
    char message[QUORB_MESSAGE_SIZE];
} quorb_error;

typedef int (*quorb_version_fn)(void);
typedef int (*quorb_rtnorm1_fn)(double mean, double sd, double lower, double upper, double* out,
                                quorb_error* err);
typedef int (*quorb_rtnorm_fn)(double* out, R_xlen_t n, const double* mean, R_xlen_t n_mean,
                               const double* sd, R_xlen_t n_sd, const double* lower,
                               R_xlen_t n_lower, const double* upper, R_xlen_t n_upper,
                               quorb_error* err);
typedef int (*quorb_sweep_fn)(const double* precision, R_xlen_t ld, R_xlen_t p, double* x,
                              const double* mean, const double* multiplier, const double* sd,
                              const double* lower, const double* upper, double* work,
                              quorb_error* err);

#ifndef QUORB_RAISE
#define QUORB_RAISE(code, message) Rf_error("%s", (message))
#endif

/* The functions, looked up on first use (one copy per file that includes
 * this header). */
static quorb_rtnorm1_fn quorb_rtnorm1_f_ = NULL;
static quorb_rtnorm_fn quorb_rtnorm_f_ = NULL;
static quorb_sweep_fn quorb_sweep_f_ = NULL;
static quorb_rtnorm1_fn quorb_rtnorm1_fast_f_ = NULL;
static quorb_rtnorm_fn quorb_rtnorm_fast_f_ = NULL;
static quorb_sweep_fn quorb_sweep_fast_f_ = NULL;

/* Any function pointer; converting through it keeps compilers from warning
 * about the casts between function types. */
typedef void (*quorb_any_fn_)(void);

/* Looks `name` up in QUORB's table, after checking once that the installed
 * QUORB provides this header's interface. */
static inline quorb_any_fn_ quorb_lookup_(const char* name) {
    static int checked = 0;
    if (!checked) {
        quorb_version_fn v =
            (quorb_version_fn)(quorb_any_fn_)R_GetCCallable("QUORB", "api_version");
        if (v() < QUORB_API_VERSION)
            Rf_error("the installed QUORB provides interface version %d, but this package was "
                     "built for version %d: update QUORB",
                     v(), QUORB_API_VERSION);
        checked = 1;
    }
    return (quorb_any_fn_)R_GetCCallable("QUORB", name);
}

/* One draw from the normal with this mean and sd truncated to [lower, upper]
 * (either end may be infinite): *out on success. sd must be finite and not
 * negative, lower <= upper, and none of the four NaN. */
static inline int quorb_rtnorm1_status(double mean, double sd, double lower, double upper,
                                       double* out, quorb_error* err) {
    if (!quorb_rtnorm1_f_) quorb_rtnorm1_f_ = (quorb_rtnorm1_fn)quorb_lookup_("rtnorm1");
    return quorb_rtnorm1_f_(mean, sd, lower, upper, out, err);
}

static inline double quorb_rtnorm1(double mean, double sd, double lower, double upper) {
    quorb_error err;
    double x = 0;
    if (quorb_rtnorm1_status(mean, sd, lower, upper, &x, &err) != QUORB_OK)
        QUORB_RAISE(err.code, err.message);
    return x;
}

/* n draws into out[0 .. n-1], draw i with mean[i % n_mean], sd[i % n_sd],
 * lower[i % n_lower] and upper[i % n_upper], as rtnorm() recycles them.
 * Every length must be at least 1 when n > 0. A failure at draw i (named
 * "draw i + 1" in the message) leaves out[0 .. i-1] drawn. */
static inline int quorb_rtnorm_status(double* out, R_xlen_t n, const double* mean, R_xlen_t n_mean,
                                      const double* sd, R_xlen_t n_sd, const double* lower,
                                      R_xlen_t n_lower, const double* upper, R_xlen_t n_upper,
                                      quorb_error* err) {
    if (!quorb_rtnorm_f_) quorb_rtnorm_f_ = (quorb_rtnorm_fn)quorb_lookup_("rtnorm");
    return quorb_rtnorm_f_(out, n, mean, n_mean, sd, n_sd, lower, n_lower, upper, n_upper, err);
}

static inline void quorb_rtnorm(double* out, R_xlen_t n, const double* mean, R_xlen_t n_mean,
                                const double* sd, R_xlen_t n_sd, const double* lower,
                                R_xlen_t n_lower, const double* upper, R_xlen_t n_upper) {
    quorb_error err;
    if (quorb_rtnorm_status(out, n, mean, n_mean, sd, n_sd, lower, n_lower, upper, n_upper,
                            &err) != QUORB_OK)
        QUORB_RAISE(err.code, err.message);
}

/* One Gibbs sweep over the point x[0 .. p-1], in place, coordinate by
 * coordinate: coordinate j is drawn from the normal with mean
 * mean[j] - (sum over k != j of Q[j, k] (x[k] - mean[k])) * multiplier[j] and
 * sd sd[j], truncated to [lower[j], upper[j]], where Q is the p x p
 * column-major `precision` with leading dimension ld >= p (Q[j, k] is
 * precision[j + k * ld]). The vectors have p entries each. `work` is scratch
 * of p doubles, or NULL to have the library allocate it. A failure at
 * coordinate j (named "coordinate j + 1") leaves x[0 .. j-1] redrawn. */
static inline int quorb_sweep_status(const double* precision, R_xlen_t ld, R_xlen_t p, double* x,
                                     const double* mean, const double* multiplier,
                                     const double* sd, const double* lower, const double* upper,
                                     double* work, quorb_error* err) {
    if (!quorb_sweep_f_) quorb_sweep_f_ = (quorb_sweep_fn)quorb_lookup_("sweep");
    return quorb_sweep_f_(precision, ld, p, x, mean, multiplier, sd, lower, upper, work, err);
}

static inline void quorb_sweep(const double* precision, R_xlen_t ld, R_xlen_t p, double* x,
                               const double* mean, const double* multiplier, const double* sd,
                               const double* lower, const double* upper, double* work) {
    quorb_error err;
    if (quorb_sweep_status(precision, ld, p, x, mean, multiplier, sd, lower, upper, work, &err) !=
        QUORB_OK)
        QUORB_RAISE(err.code, err.message);
}

/* The same three with the fast method: the same arguments, rules and
 * failures; only the draws differ. */
static inline int quorb_rtnorm1_fast_status(double mean, double sd, double lower, double upper,
                                            double* out, quorb_error* err) {
    if (!quorb_rtnorm1_fast_f_)
        quorb_rtnorm1_fast_f_ = (quorb_rtnorm1_fn)quorb_lookup_("rtnorm1_fast");
    return quorb_rtnorm1_fast_f_(mean, sd, lower, upper, out, err);
}

static inline double quorb_rtnorm1_fast(double mean, double sd, double lower, double upper) {
    quorb_error err;
    double x = 0;
    if (quorb_rtnorm1_fast_status(mean, sd, lower, upper, &x, &err) != QUORB_OK)
        QUORB_RAISE(err.code, err.message);
    return x;
}

static inline int quorb_rtnorm_fast_status(double* out, R_xlen_t n, const double* mean,
                                           R_xlen_t n_mean, const double* sd, R_xlen_t n_sd,
                                           const double* lower, R_xlen_t n_lower,
                                           const double* upper, R_xlen_t n_upper,
                                           quorb_error* err) {
    if (!quorb_rtnorm_fast_f_) quorb_rtnorm_fast_f_ = (quorb_rtnorm_fn)quorb_lookup_("rtnorm_fast");
    return quorb_rtnorm_fast_f_(out, n, mean, n_mean, sd, n_sd, lower, n_lower, upper, n_upper,
                                err);
}

static inline void quorb_rtnorm_fast(double* out, R_xlen_t n, const double* mean,
                                     R_xlen_t n_mean, const double* sd, R_xlen_t n_sd,
                                     const double* lower, R_xlen_t n_lower, const double* upper,
                                     R_xlen_t n_upper) {
    quorb_error err;
    if (quorb_rtnorm_fast_status(out, n, mean, n_mean, sd, n_sd, lower, n_lower, upper, n_upper,
                                 &err) != QUORB_OK)
        QUORB_RAISE(err.code, err.message);
}

static inline int quorb_sweep_fast_status(const double* precision, R_xlen_t ld, R_xlen_t p,
                                          double* x, const double* mean,
                                          const double* multiplier, const double* sd,
                                          const double* lower, const double* upper,
                                          double* work, quorb_error* err) {
    if (!quorb_sweep_fast_f_) quorb_sweep_fast_f_ = (quorb_sweep_fn)quorb_lookup_("sweep_fast");
    return quorb_sweep_fast_f_(precision, ld, p, x, mean, multiplier, sd, lower, upper, work, err);
}

static inline void quorb_sweep_fast(const double* precision, R_xlen_t ld, R_xlen_t p, double* x,
                                    const double* mean, const double* multiplier,
                                    const double* sd, const double* lower, const double* upper,
                                    double* work) {
    quorb_error err;
    if (quorb_sweep_fast_status(precision, ld, p, x, mean, multiplier, sd, lower, upper, work,
                                &err) != QUORB_OK)
        QUORB_RAISE(err.code, err.message);
}

/* Does every look-up now, raising an R error if QUORB cannot be reached. */
static inline void quorb_api_init(void) {
    if (!quorb_rtnorm1_f_) quorb_rtnorm1_f_ = (quorb_rtnorm1_fn)quorb_lookup_("rtnorm1");
    if (!quorb_rtnorm_f_) quorb_rtnorm_f_ = (quorb_rtnorm_fn)quorb_lookup_("rtnorm");
    if (!quorb_sweep_f_) quorb_sweep_f_ = (quorb_sweep_fn)quorb_lookup_("sweep");
    if (!quorb_rtnorm1_fast_f_)
        quorb_rtnorm1_fast_f_ = (quorb_rtnorm1_fn)quorb_lookup_("rtnorm1_fast");
    if (!quorb_rtnorm_fast_f_) quorb_rtnorm_fast_f_ = (quorb_rtnorm_fn)quorb_lookup_("rtnorm_fast");
    if (!quorb_sweep_fast_f_) quorb_sweep_fast_f_ = (quorb_sweep_fn)quorb_lookup_("sweep_fast");
}

#endif
