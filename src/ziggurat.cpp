// The ziggurat's tables handed to R, so that the tests' transcription of the
// generator uses the very doubles the compiled one uses.

#include "ziggurat.h"

#include <algorithm>

quorb::result ziggurat_tables() {
    const int n = quorb::zig::layers + 1;
    return quorb::result::make([&] {
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
        SEXP x = SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, n));
        std::copy(quorb::zig::zig_x, quorb::zig::zig_x + n, REAL(x));
        SEXP f = SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, n));
        std::copy(quorb::zig::zig_f, quorb::zig::zig_f + n, REAL(f));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
        SET_STRING_ELT(names, 0, Rf_mkChar("x"));
        SET_STRING_ELT(names, 1, Rf_mkChar("f"));
        Rf_setAttrib(out, R_NamesSymbol, names);
        UNPROTECT(2);
        return out;
    });
}
