/* The header from C, failures raised by its default, Rf_error(). */

#include <QUORB.h>

SEXP client_plain_c(SEXP n, SEXP mean, SEXP sd, SEXP lower, SEXP upper) {
    const R_xlen_t k = (R_xlen_t)Rf_asReal(n);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, k));
    double* x = REAL(out);
    GetRNGstate();
    for (R_xlen_t i = 0; i < k; ++i)
        x[i] = quorb_rtnorm1(REAL(mean)[i % XLENGTH(mean)], Rf_asReal(sd), Rf_asReal(lower),
                             Rf_asReal(upper));
    PutRNGstate();
    UNPROTECT(1);
    return out;
}
