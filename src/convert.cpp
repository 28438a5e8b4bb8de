// Argument conversions (R objects seen as doubles, read-only) and results.

#include "quorb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace quorb {

buffer::buffer(uword n) : n_(n) {
    if (n == 0) return;
    p_.reset(new (std::nothrow) double[n]);
    if (!p_) fail_oom();
}

void check_size(double rows, double cols) {
    // The matrix library counts elements in 32 bits.
    if ((rows > 65535 || cols > 65535) && rows * cols > 4294967295.0)
        fail_logic("Mat::init(): requested size is too large");
}

void check_result_size(double rows, double cols) {
    if ((rows > 65535 || cols > 65535) && rows * cols > 4294967295.0)
        refuse("the result would be " + std::to_string(static_cast<unsigned long long>(rows)) +
               " x " + std::to_string(static_cast<unsigned long long>(cols)) +
               ", more than the 4294967295 values one call returns: ask for fewer draws per call");
}

// Only ALTREP objects and non-vectors (whose length may be computed by R
// code, as for an environment) need a guard.
R_xlen_t length_of(SEXP x) {
    if (x == R_NilValue) return 0;
    if (!ALTREP(x) && (Rf_isVectorAtomic(x) || TYPEOF(x) == VECSXP)) return XLENGTH(x);
    R_xlen_t n = 0;
    r_guarded([&] { n = Rf_xlength(x); });
    return n;
}

namespace {

const char* const not_compatible = "Rcpp::not_compatible";

[[noreturn]] void incompatible() {
    throw conversion_error(not_compatible, "not compatible with requested type");
}

[[noreturn]] void not_a_matrix() {
    throw conversion_error("Rcpp::not_a_matrix", "not a matrix");
}

// An ALTREP object that yields fewer elements than its length says cannot
// be read as that many numbers. Raised inside the region copy's guard.
[[noreturn]] void short_region() {
    Rf_error("an ALTREP argument gave fewer elements than its length");
}

// Integer-like storage read by regions into a small block on the stack, as
// doubles, so that no ALTREP object has to expand itself.
template <class T, class Get>
void copy_regions(SEXP x, uword n, double* dst, Get get, bool na_int) {
    T block[512];
    for (uword k = 0; k < n;) {
        const uword m = std::min<uword>(512, n - k);
        if (get(x, static_cast<R_xlen_t>(k), static_cast<R_xlen_t>(m), block) !=
            static_cast<R_xlen_t>(m))
            short_region();
        for (uword r = 0; r < m; ++r)
            dst[k + r] = na_int && static_cast<int>(block[r]) == NA_INTEGER
                             ? NA_REAL : static_cast<double>(block[r]);
        k += m;
    }
}

void int_to_double(const int* src, uword n, double* dst) {
    for (uword k = 0; k < n; ++k)
        dst[k] = src[k] == NA_INTEGER ? NA_REAL : static_cast<double>(src[k]);
}

// Makes v.p point at the elements of x as doubles, coercing with R's rules.
// Reading never writes to x: REAL() on an ALTREP wrapper would expand it and
// drop its sortedness and no-NA marks, and a compact sequence expanded by a
// read would serialize differently afterwards.
void view_as_double(SEXP x, dview& v) {
    const uword n = v.size();
    const int type = TYPEOF(x);
    if (type == CPLXSXP) {
        // R's coercion decides NA handling and warns about imaginary parts.
        v.own = buffer(n);
        double* dst = v.own.data();
        r_guarded([&] {
            SEXP d = PROTECT(Rf_coerceVector(x, REALSXP));
            if (n) std::memcpy(dst, REAL_RO(d), n * sizeof(double));
            UNPROTECT(1);
        });
        v.p = dst;
        return;
    }
    if (type != REALSXP && type != INTSXP && type != LGLSXP && type != RAWSXP) incompatible();
    if (!ALTREP(x)) {
        switch (type) {
        case REALSXP:
            v.p = REAL_RO(x);
            return;
        case INTSXP:
        case LGLSXP:
            v.own = buffer(n);
            int_to_double(type == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x), n, v.own.data());
            break;
        default: {
            v.own = buffer(n);
            const Rbyte* src = RAW_RO(x);
            double* dst = v.own.data();
            for (uword k = 0; k < n; ++k) dst[k] = src[k];
        }
        }
        v.p = v.own.data();
        return;
    }
    // ALTREP: in place where the data exist already, by regions otherwise.
    const void* data = nullptr;
    r_guarded([&] { data = DATAPTR_OR_NULL(x); });
    if (data && type == REALSXP) {
        v.p = static_cast<const double*>(data);
        return;
    }
    v.own = buffer(n);
    double* dst = v.own.data();
    if (data) {
        if (type == RAWSXP) {
            const Rbyte* src = static_cast<const Rbyte*>(data);
            for (uword k = 0; k < n; ++k) dst[k] = src[k];
        } else {
            int_to_double(static_cast<const int*>(data), n, dst);
        }
    } else {
        r_guarded([&] {
            switch (type) {
            case REALSXP:
                if (n && REAL_GET_REGION(x, 0, static_cast<R_xlen_t>(n), dst) !=
                             static_cast<R_xlen_t>(n))
                    short_region();
                break;
            case INTSXP:
                copy_regions<int>(x, n, dst, INTEGER_GET_REGION, true);
                break;
            case LGLSXP:
                copy_regions<int>(x, n, dst, LOGICAL_GET_REGION, true);
                break;
            default:
                copy_regions<Rbyte>(x, n, dst, RAW_GET_REGION, false);
            }
        });
    }
    v.p = dst;
}

}  // namespace

dview matrix_arg(SEXP x) {
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || length_of(dim) != 2) not_a_matrix();
    int r = 0, c = 0;
    if (ALTREP(dim)) {
        r_guarded([&] { r = INTEGER_ELT(dim, 0); c = INTEGER_ELT(dim, 1); });
    } else {
        r = INTEGER_RO(dim)[0];
        c = INTEGER_RO(dim)[1];
    }
    // A dim that does not describe the storage (a corrupt file, or slot<-
    // without checks) is no matrix: trusting it would read past the data.
    if (r == NA_INTEGER || c == NA_INTEGER || r < 0 || c < 0 ||
        static_cast<R_xlen_t>(r) * c != length_of(x))
        not_a_matrix();
    dview v;
    v.rows = static_cast<uword>(r);
    v.cols = static_cast<uword>(c);
    check_size(v.rows, v.cols);
    view_as_double(x, v);
    return v;
}

dview row_arg(SEXP x) {
    dview v;
    v.rows = 1;
    v.cols = static_cast<uword>(length_of(x));
    check_size(1, v.cols);
    view_as_double(x, v);
    return v;
}

double scalar_arg(SEXP x) {
    if (length_of(x) != 1)
        throw conversion_error(not_compatible, "expecting a single value");
    if (TYPEOF(x) == REALSXP && !ALTREP(x)) return REAL_RO(x)[0];
    dview v;
    v.rows = v.cols = 1;
    view_as_double(x, v);
    return v.p[0];
}

void need_length(const dview& v, const char* name, uword p) {
    if (v.size() < p)
        refuse("`" + std::string(name) + "` has length " +
                                    std::to_string(v.size()) + ", but the sweep needs at least " +
                                    std::to_string(p) + " entries (one per coordinate)");
}

void need_lengths(const dview& multiplier, const dview& sd, const dview& lower,
                  const dview& upper, uword p) {
    need_length(multiplier, "multiplier", p);
    need_length(sd, "sd", p);
    need_length(lower, "lower", p);
    need_length(upper, "upper", p);
}

SEXP new_matrix(const double* p, uword rows, uword cols) {
    SEXP out = Rf_allocMatrix(REALSXP, static_cast<int>(rows), static_cast<int>(cols));
    if (rows * cols > 0) std::memcpy(REAL(out), p, rows * cols * sizeof(double));
    return out;
}

result matrix_result(const double* p, uword rows, uword cols) {
    return result::make([&] { return new_matrix(p, rows, cols); });
}

result matrix_alloc(uword rows, uword cols) {
    return result::make([&] {
        return Rf_allocMatrix(REALSXP, static_cast<int>(rows), static_cast<int>(cols));
    });
}

result vector_alloc(uword n) {
    return result::make([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)); });
}

// A count argument of a chain: a whole number from `min` up to `max`.
double count_arg(SEXP x, const char* name, double min, double max) {
    const double v = scalar_arg(x);
    if (!(v >= min && v <= max && v == std::floor(v)))
        refuse("`" + std::string(name) + "` must be a whole number from " +
                                    std::to_string(static_cast<long long>(min)) + " to " +
                                    std::to_string(static_cast<long long>(max)));
    return v;
}

}  // namespace quorb
