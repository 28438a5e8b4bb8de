// A client of QUORB's interface, written as a package author would.

#include <algorithm>
#include <cstring>
#include <stdexcept>

// Failures become a C++ exception of this package, which each entry point
// below turns into an R error after its objects are gone.
#define QUORB_RAISE(code, message) throw std::runtime_error(message)
#include <QUORB.h>

#include <R_ext/Rdynload.h>

namespace {

// Raises a caught exception's message as an R error once nothing with a
// destructor is alive.
char failure[QUORB_MESSAGE_SIZE];

void keep_message(const std::exception& e) {
    std::strncpy(failure, e.what(), sizeof failure - 1);
    failure[sizeof failure - 1] = '\0';
}

}  // namespace

extern "C" {

SEXP client_plain_c(SEXP n, SEXP mean, SEXP sd, SEXP lower, SEXP upper);

// n single draws with the same four parameters, one call each.
SEXP client_rtnorm1_c(SEXP n, SEXP mean, SEXP sd, SEXP lower, SEXP upper) {
    const R_xlen_t k = (R_xlen_t)Rf_asReal(n);
    const double m = Rf_asReal(mean), s = Rf_asReal(sd), l = Rf_asReal(lower),
                 u = Rf_asReal(upper);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, k));
    double* x = REAL(out);
    quorb_error err;
    int code = QUORB_OK;
    GetRNGstate();
    for (R_xlen_t i = 0; i < k && code == QUORB_OK; ++i)
        code = quorb_rtnorm1_status(m, s, l, u, x + i, &err);
    PutRNGstate();
    if (code != QUORB_OK) Rf_error("%s", err.message);
    UNPROTECT(1);
    return out;
}

// The recycling draw, raised through QUORB_RAISE.
SEXP client_rtnorm_c(SEXP n, SEXP mean, SEXP sd, SEXP lower, SEXP upper) {
    const R_xlen_t k = (R_xlen_t)Rf_asReal(n);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, k));
    bool failed = false;
    GetRNGstate();
    try {
        quorb_rtnorm(REAL(out), k, REAL(mean), XLENGTH(mean), REAL(sd), XLENGTH(sd), REAL(lower),
                     XLENGTH(lower), REAL(upper), XLENGTH(upper));
    } catch (const std::exception& e) {
        keep_message(e);
        failed = true;
    }
    PutRNGstate();
    if (failed) Rf_error("%s", failure);
    UNPROTECT(1);
    return out;
}

// One sweep of a p x p precision, the same arguments as rcpptno().
SEXP client_sweep_c(SEXP precision, SEXP state, SEXP mean, SEXP multiplier, SEXP sd,
                    SEXP lower, SEXP upper) {
    const R_xlen_t p = XLENGTH(state);
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, 1, (int)p));
    std::copy(REAL(state), REAL(state) + p, REAL(out));
    quorb_error err;
    GetRNGstate();
    const int code = quorb_sweep_status(REAL(precision), Rf_nrows(precision), p, REAL(out),
                                        REAL(mean), REAL(multiplier), REAL(sd), REAL(lower),
                                        REAL(upper), NULL, &err);
    PutRNGstate();
    if (code != QUORB_OK) Rf_error("%s", err.message);
    UNPROTECT(1);
    return out;
}

// The code and message of one draw, without raising.
SEXP client_status_c(SEXP mean, SEXP sd, SEXP lower, SEXP upper) {
    quorb_error err;
    double x = 0;
    GetRNGstate();
    const int code = quorb_rtnorm1_status(Rf_asReal(mean), Rf_asReal(sd), Rf_asReal(lower),
                                          Rf_asReal(upper), &x, &err);
    PutRNGstate();
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(code));
    SET_VECTOR_ELT(out, 1, code == QUORB_OK ? Rf_ScalarReal(x) : Rf_mkString(err.message));
    UNPROTECT(1);
    return out;
}

// One draw raised through QUORB_RAISE as a C++ exception of this package.
SEXP client_raise_cpp_c(SEXP mean, SEXP sd, SEXP lower, SEXP upper) {
    const double m = Rf_asReal(mean), s = Rf_asReal(sd), l = Rf_asReal(lower),
                 u = Rf_asReal(upper);
    double x = 0;
    bool failed = false;
    GetRNGstate();
    try {
        x = quorb_rtnorm1(m, s, l, u);
    } catch (const std::exception& e) {
        keep_message(e);
        failed = true;
    }
    PutRNGstate();
    if (failed) Rf_error("%s", failure);
    return Rf_ScalarReal(x);
}

// The fast functions: n single draws (how = 1), n recycled draws at once
// (how = 2), or one sweep (how = 3, with the arguments of rcpptno()).
SEXP client_fast_c(SEXP how, SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g) {
    const int k = Rf_asInteger(how);
    quorb_error err;
    int code = QUORB_OK;
    SEXP out;
    GetRNGstate();
    if (k == 3) {
        const R_xlen_t p = XLENGTH(b);
        out = PROTECT(Rf_allocMatrix(REALSXP, 1, (int)p));
        std::copy(REAL(b), REAL(b) + p, REAL(out));
        code = quorb_sweep_fast_status(REAL(a), Rf_nrows(a), p, REAL(out), REAL(c), REAL(d),
                                       REAL(e), REAL(f), REAL(g), NULL, &err);
    } else {
        const R_xlen_t n = (R_xlen_t)Rf_asReal(a);
        out = PROTECT(Rf_allocVector(REALSXP, n));
        double* x = REAL(out);
        if (k == 1)
            for (R_xlen_t i = 0; i < n && code == QUORB_OK; ++i)
                code = quorb_rtnorm1_fast_status(Rf_asReal(b), Rf_asReal(c), Rf_asReal(d),
                                                 Rf_asReal(e), x + i, &err);
        else
            code = quorb_rtnorm_fast_status(x, n, REAL(b), XLENGTH(b), REAL(c), XLENGTH(c),
                                            REAL(d), XLENGTH(d), REAL(e), XLENGTH(e), &err);
    }
    PutRNGstate();
    if (code != QUORB_OK) Rf_error("%s", err.message);
    UNPROTECT(1);
    return out;
}

static const R_CallMethodDef methods[] = {
    {"client_fast_c", (DL_FUNC)&client_fast_c, 8},
    {"client_rtnorm1_c", (DL_FUNC)&client_rtnorm1_c, 5},
    {"client_rtnorm_c", (DL_FUNC)&client_rtnorm_c, 5},
    {"client_sweep_c", (DL_FUNC)&client_sweep_c, 7},
    {"client_status_c", (DL_FUNC)&client_status_c, 4},
    {"client_raise_cpp_c", (DL_FUNC)&client_raise_cpp_c, 4},
    {"client_plain_c", (DL_FUNC)&client_plain_c, 5},
    {NULL, NULL, 0}};

void R_init_quorbclient(DllInfo* dll) {
    R_registerRoutines(dll, NULL, methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    quorb_api_init();
}

}  // extern "C"
