// The .Call entry points: each runs its kernel through the call protocol.
//
// Written and kept by hand: Rcpp::compileAttributes() would rename the entry
// symbols (_QUORB_...) and change how they are registered.

#include "entry.h"

#include "canonical.h"
#include "gauss.h"
#include "hmc.h"
#include "pilot.h"
#include "linear.h"
#include "models.h"
#include "prepared.h"
#include "selfcheck.h"
#include "mvprobit.h"
#include "relaxed.h"
#include "sparse.h"
#include "sweep.h"
#include "tilting.h"
#include "tnorm.h"
#include "ziggurat.h"

#include "protocol.h"


using quorb::protocol;

extern "C" {

// The arguments go to the kernel unconverted, because conversion can throw a C++ exception and no
// exception may unwind through R's C frames. Anything that can throw therefore belongs inside the
// lambda, not beside the protocol call. The lambda captures by reference, so it must run before
// this function returns.
SEXP QUORB_rcpptno(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g) {
    return protocol([&] { return rcpptno(a, b, c, d, e, f, g); });
}

// Takes the same seven SEXPs as the entry above, so naming the wrong kernel of the two here would
// still compile.
SEXP QUORB_rcpptnm(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g) {
    return protocol([&] { return rcpptnm(a, b, c, d, e, f, g); });
}

// In order: the matrix A, the scales s1 and s2, then D, B and Z. Column i of D gives one draw with
// precision P = s1 * s2 * diag(d_i) + A, mean P^-1 b_i, and the deviates in column i of Z. With n
// = 1, A = 1, s1 = 3, s2 = 1, d = 1, b = 8 and z = 2, P is 4, the mean 2 and the factor of the
// inverse 0.5, so the draw is 3.
SEXP QUORB_rcppng(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f) {
    return protocol([&] { return rcppng(a, b, c, d, e, f); });
}

// In order V, D, C. The kernel sums diag(d_i) C v_i and diag(d_i) C diag(d_i) over the columns of
// V; further columns of D are ignored, while too few raise an error. With q = 1, C = 2, D = (3, 1)
// and V = (1, 4), termd1 is 6 + 8 = 14 and termd2 is 18 + 2 = 20.
SEXP QUORB_rcppcomdel(SEXP a, SEXP b, SEXP c) {
    return protocol([&] { return rcppcomdel(a, b, c); });
}

SEXP QUORB_rcpptno_sparse(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                          SEXP i, SEXP j, SEXP k) {
    return protocol([&] { return rcpptno_sparse(a, b, c, d, e, f, g, h, i, j, k); });
}

SEXP QUORB_rcpptnm_sparse(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                          SEXP i, SEXP j, SEXP k) {
    return protocol([&] { return rcpptnm_sparse(a, b, c, d, e, f, g, h, i, j, k); });
}

SEXP QUORB_chain_sparse(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                        SEXP i, SEXP j, SEXP k, SEXP l, SEXP m, SEXP n) {
    return protocol([&] { return chain_sparse(a, b, c, d, e, f, g, h, i, j, k, l, m, n); });
}

SEXP QUORB_rcppchain(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                     SEXP i, SEXP j) {
    return protocol([&] { return rcppchain(a, b, c, d, e, f, g, h, i, j); });
}

// Has the same parameter list as rcppchain, so the compiler cannot tell a mix-up of the two
// kernels.
SEXP QUORB_rcppchain_fast(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                          SEXP i, SEXP j) {
    return protocol([&] { return rcppchain_fast(a, b, c, d, e, f, g, h, i, j); });
}

SEXP QUORB_chain_sparse_fast(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                             SEXP i, SEXP j, SEXP k, SEXP l, SEXP m, SEXP n) {
    return protocol([&] { return chain_sparse_fast(a, b, c, d, e, f, g, h, i, j, k, l, m, n); });
}

SEXP QUORB_rtnorm(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {
    return protocol([&] { return rtnorm(a, b, c, d, e); });
}

// In order the precision, b and the number of draws. A 1 x 1 precision of 4 with b = 8 gives draws
// with mean 2 and variance 0.25.
SEXP QUORB_rmvn_canonical(SEXP a, SEXP b, SEXP c) {
    return protocol([&] { return rmvn_canonical_dense(a, b, c); });
}

// The kernel's name differs from the symbol's here. Callers in R depend on the symbol alone, so a
// kernel can be renamed freely but a symbol cannot.
SEXP QUORB_sparse_rows(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {
    return protocol([&] { return sparse_rows_build(a, b, c, d, e); });
}

SEXP QUORB_rcpptno_rows(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g) {
    return protocol([&] { return rcpptno_rows(a, b, c, d, e, f, g); });
}

SEXP QUORB_rcpptnm_rows(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g) {
    return protocol([&] { return rcpptnm_rows(a, b, c, d, e, f, g); });
}

SEXP QUORB_chain_rows(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h, SEXP i,
                      SEXP j, SEXP k) {
    return protocol([&] { return chain_rows_call(a, b, c, d, e, f, g, h, i, j, k); });
}

SEXP QUORB_rtnorm_fast(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {
    return protocol([&] { return rtnorm_fast(a, b, c, d, e); });
}

SEXP QUORB_mvprobit_chain(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                          SEXP i, SEXP j, SEXP k, SEXP l, SEXP m, SEXP n) {
    return protocol([&] { return mvprobit_chain(a, b, c, d, e, f, g, h, i, j, k, l, m, n); });
}

SEXP QUORB_hmc_setup(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h, SEXP i,
                     SEXP j, SEXP k) {
    return protocol([&] { return hmc_setup(a, b, c, d, e, f, g, h, i, j, k); });
}

SEXP QUORB_hmc_run(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {
    return protocol([&] { return hmc_run(a, b, c, d, e); });
}

SEXP QUORB_hmc_pilot_cap(SEXP a, SEXP b) {
    return protocol([&] { return hmc_pilot_cap(a, b); });
}

SEXP QUORB_pilot_stats(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {
    return protocol([&] { return pilot_stats(a, b, c, d, e); });
}

SEXP QUORB_hmc_setup_shared(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f) {
    return protocol([&] { return hmc_setup_shared(a, b, c, d, e, f); });
}

SEXP QUORB_hmc_factor_covariance(SEXP a) {
    return protocol([&] { return hmc_factor_covariance(a); });
}

SEXP QUORB_prepared_step(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                         SEXP i) {
    return protocol([&] { return prepared_step(a, b, c, d, e, f, g, h, i); });
}

SEXP QUORB_prepared_rows(SEXP a) { return protocol([&] { return prepared_rows(a); }); }

SEXP QUORB_prepared_hmc(SEXP a, SEXP b) { return protocol([&] { return prepared_hmc(a, b); }); }

// A precision that is not positive definite is an ordinary outcome here, so callers must test for
// NULL. The rows (4, 2) and (2, 5) give R with rows (2, 1) and (0, 2); with 1 in place of 5 the
// last pivot is 1 - 1 = 0 and the result is NULL.
SEXP QUORB_dense_factor(SEXP a) { return protocol([&] { return dense_factor(a); }); }

// The first argument may be an earlier factor or any other object, so a first call and a refresh
// look alike. Failure comes back as an integer, not an error: check the type before passing the
// result on as a factor.
SEXP QUORB_sparse_factor(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {
    return protocol([&] { return sparse_factor_make(a, b, c, d, e); });
}

// Takes the factor, not the precision, so one factorisation can serve many calls. The deviates
// follow the factor's reordered coordinates, so the same seed need not reproduce the dense draws.
SEXP QUORB_rmvn_canonical_sparse(SEXP a, SEXP b, SEXP c) {
    return protocol([&] { return rmvn_canonical_sparse(a, b, c); });
}

// Lets R code test a pointer before use: an external pointer restored from a saved session no
// longer holds an address.
SEXP QUORB_sparse_factor_size(SEXP a) { return protocol([&] { return sparse_factor_size(a); }); }

SEXP QUORB_sparse_factor_parts(SEXP a) { return protocol([&] { return sparse_factor_parts(a); }); }

SEXP QUORB_prepared_seal(SEXP a) { return protocol([&] { return prepared_seal(a); }); }

// Outside the protocol (see src/prepared.h).
SEXP QUORB_prepared_check(SEXP a) { return prepared_check(a); }

// Outside the protocol (see src/selfcheck.h).
SEXP QUORB_self_check(SEXP a) { return self_check(a); }

SEXP QUORB_probit_chain(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                        SEXP i, SEXP j, SEXP k, SEXP l) {
    return protocol([&] { return probit_chain(a, b, c, d, e, f, g, h, i, j, k, l); });
}

// Sixteen arguments, a to p. R checks a registered argument count at the call, so a parameter
// added here must also be added to the declaration, the registration and the R caller.
SEXP QUORB_tobit_chain(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                       SEXP i, SEXP j, SEXP k, SEXP l, SEXP m, SEXP n, SEXP o, SEXP p) {
    return protocol([&] { return tobit_chain(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p); });
}

SEXP QUORB_oprobit_chain(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                         SEXP i, SEXP j, SEXP k, SEXP l, SEXP m, SEXP n, SEXP o) {
    return protocol([&] { return oprobit_chain(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o); });
}

SEXP QUORB_tilt_setup(SEXP a, SEXP b, SEXP c, SEXP d) {
    return protocol([&] { return tilt_setup(a, b, c, d); });
}

SEXP QUORB_tilt_draw(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h, SEXP i,
                     SEXP j, SEXP k, SEXP l, SEXP m, SEXP n) {
    return protocol([&] { return tilt_draw(a, b, c, d, e, f, g, h, i, j, k, l, m, n); });
}

SEXP QUORB_tilt_prob(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g) {
    return protocol([&] { return tilt_prob(a, b, c, d, e, f, g); });
}

SEXP QUORB_relaxed_chain(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                         SEXP i, SEXP j, SEXP k, SEXP l) {
    return protocol([&] { return relaxed_chain_call(a, b, c, d, e, f, g, h, i, j, k, l); });
}

// The letters skip p, so q and r are the sixteenth and seventeenth arguments; counting by letter
// would give one too many.
SEXP QUORB_linear_chain(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                        SEXP i, SEXP j, SEXP k, SEXP l, SEXP m, SEXP n, SEXP o, SEXP q,
                        SEXP r) {
    return protocol(
        [&] { return linear_chain(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, q, r); });
}

SEXP QUORB_linear_map(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {
    return protocol([&] { return linear_map(a, b, c, d, e); });
}

// There is nothing to convert, but the protocol is still what turns the kernel's result into the
// SEXP that .Call expects.
SEXP QUORB_ziggurat_tables() {
    return protocol([&] { return ziggurat_tables(); });
}

}  // extern "C"
