// The interface for other packages (src/api.cpp), registered with
// R_RegisterCCallable; their types are in inst/include/QUORB.h.
#ifndef QUORB_SRC_API_H
#define QUORB_SRC_API_H

#include "quorb.h"

// Declares the C-linkage functions through which another package draws truncated normals: one
// value, a vector, or a sweep over the p coordinates of `x`. They take plain doubles and pointers
// instead of R objects, and the drawing functions take an `err` through which a failure can be
// described. R_RegisterCCallable stores untyped function pointers, so no compiler notices when a
// signature here drifts from the caller's copy: both must change together.
struct quorb_error;
extern "C" {
int QUORB_api_version(void);
int QUORB_api_rtnorm1(double mean, double sd, double lower, double upper, double* out,
                      struct quorb_error* err);
int QUORB_api_rtnorm(double* out, R_xlen_t n, const double* mean, R_xlen_t n_mean,
                     const double* sd, R_xlen_t n_sd, const double* lower, R_xlen_t n_lower,
                     const double* upper, R_xlen_t n_upper, struct quorb_error* err);
// Raw pointers carry no lengths, so the caller answers for every array being large enough for `p`.
// `x` and `work` are the two arrays open to writing; the const ones are input.
int QUORB_api_sweep(const double* precision, R_xlen_t ld, R_xlen_t p, double* x,
                    const double* mean, const double* multiplier, const double* sd,
                    const double* lower, const double* upper, double* work,
                    struct quorb_error* err);
// The same with the fast univariate method.
int QUORB_api_rtnorm1_fast(double mean, double sd, double lower, double upper, double* out,
                           struct quorb_error* err);
int QUORB_api_rtnorm_fast(double* out, R_xlen_t n, const double* mean, R_xlen_t n_mean,
                          const double* sd, R_xlen_t n_sd, const double* lower,
                          R_xlen_t n_lower, const double* upper, R_xlen_t n_upper,
                          struct quorb_error* err);
int QUORB_api_sweep_fast(const double* precision, R_xlen_t ld, R_xlen_t p, double* x,
                         const double* mean, const double* multiplier, const double* sd,
                         const double* lower, const double* upper, double* work,
                         struct quorb_error* err);
}

#endif
