// Entry layer: the .Call entry points, the call protocol around every
// kernel, argument and result conversions, and the failure echo.
//
// Written and kept by hand: Rcpp::compileAttributes() would rename the entry
// symbols (_QUORB_...) and change how they are registered.

#include "quorb.h"

#include <R_ext/Rdynload.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <typeinfo>

extern "C" void Rf_onintr(void);

namespace quorb {

// --- failure echo --------------------------------------------------------

namespace {

SEXP echo_body(void* msg) {
    Rprintf("\nerror: %s\n\n", static_cast<const char*>(msg));
    R_FlushConsole();
    return R_NilValue;
}

SEXP echo_failed(SEXP, void*) { return R_NilValue; }

// Console output can raise an R error (a sink into a connection that cannot
// be written). The failure being reported is the call's own, so an error in
// its echo is dropped and the call still ends with that failure; anything
// else (an interrupt) leaves as an r_jump.
void echo(const char* msg) {
    r_guarded([&] {
        R_tryCatchError(echo_body, const_cast<char*>(msg), echo_failed, nullptr);
    });
}

}  // namespace

void fail_logic(const std::string& msg) {
    echo(msg.c_str());
    throw std::logic_error(msg);
}

void fail_runtime(const std::string& msg) {
    echo(msg.c_str());
    throw std::runtime_error(msg);
}

void fail_oom() {
    echo("arma::memory::acquire(): out of memory");
    throw std::bad_alloc();
}

void fail_size(const char* op, uword r1, uword c1, uword r2, uword c2) {
    fail_logic(std::string(op) + ": incompatible matrix dimensions: " +
               std::to_string(r1) + "x" + std::to_string(c1) + " and " +
               std::to_string(r2) + "x" + std::to_string(c2));
}

// Inside a guard rather than R_ToplevelExec: a reached time limit is an R
// error there and would come back as a failed top-level call, which only an
// interrupt could report. Through the guard an error unwinds as an error and
// an interrupt (R signals it and jumps to the top level) as an interrupt.
//
// R looks at its time limits on one poll in six only (and at most every
// 50 ms), so one poll here is six of R's: a limit is then seen at the first
// poll after it is reached, however far apart the polls are.
void check_interrupt() {
    r_guarded([] {
        for (int k = 0; k < 6; ++k) R_CheckUserInterrupt();
    });
}

int pending_jump = -1;
SEXP unwind_tokens[2] = {nullptr, nullptr};

// --- storage and conversions ------------------------------------------------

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

namespace {

const char* const not_compatible = "Rcpp::not_compatible";

[[noreturn]] void refuse() {
    throw conversion_error(not_compatible, "not compatible with requested type");
}

[[noreturn]] void not_a_matrix() {
    throw conversion_error("Rcpp::not_a_matrix", "not a matrix");
}

// The length of an argument. Only ALTREP objects and non-vectors (whose
// length may be computed by R code, as for an environment) need a guard.
R_xlen_t length_of(SEXP x) {
    if (x == R_NilValue) return 0;
    if (!ALTREP(x) && (Rf_isVectorAtomic(x) || TYPEOF(x) == VECSXP)) return XLENGTH(x);
    R_xlen_t n = 0;
    r_guarded([&] { n = Rf_xlength(x); });
    return n;
}

// Integer-like storage read by regions into a small block on the stack, as
// doubles, so that no ALTREP object has to expand itself.
template <class T, class Get>
void copy_regions(SEXP x, uword n, double* dst, Get get, bool na_int) {
    T block[512];
    for (uword k = 0; k < n;) {
        const uword m = std::min<uword>(512, n - k);
        get(x, static_cast<R_xlen_t>(k), static_cast<R_xlen_t>(m), block);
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
    if (type != REALSXP && type != INTSXP && type != LGLSXP && type != RAWSXP) refuse();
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
                if (n) REAL_GET_REGION(x, 0, static_cast<R_xlen_t>(n), dst);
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
        throw std::invalid_argument("`" + std::string(name) + "` has length " +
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

SEXP matrix_result(const double* p, uword rows, uword cols) {
    SEXP out = R_NilValue;
    r_guarded([&] { out = new_matrix(p, rows, cols); });
    return out;
}

// --- the call protocol -------------------------------------------------------

namespace {

// Functions published by the Rcpp package, looked up on first use (inside
// the caller's guard: R_GetCCallable fails with an R error).
template <class T>
T rcpp_callable(T& slot, const char* name) {
    if (!slot) slot = reinterpret_cast<T>(R_GetCCallable("Rcpp", name));
    return slot;
}

typedef unsigned long (*scope_fn)();
scope_fn enter_fn = nullptr, exit_fn = nullptr;
std::string (*demangle_fn)(const std::string&) = nullptr;
SEXP (*get_trace_fn)() = nullptr;
SEXP (*set_trace_fn)(SEXP) = nullptr;

void enter_rng_scope() {
    r_guarded([] { rcpp_callable(enter_fn, "enterRNGScope")(); });
}

void exit_rng_scope() {
    r_guarded([] { rcpp_callable(exit_fn, "exitRNGScope")(); });
}

// Leaves the scope with the result protected, in one guard: leaving saves
// R's generator state, which allocates. The protection stays on return.
void exit_rng_scope_holding(SEXP result) {
    r_guarded([&] {
        PROTECT(result);
        rcpp_callable(exit_fn, "exitRNGScope")();
    });
}

// A function of R's base namespace: a `stop` or `sys.calls` in the user's
// workspace must not take part in reporting a failure.
SEXP base_function(const char* name) {
    return Rf_findFun(Rf_install(name), R_BaseNamespace);
}

// The last call of sys.calls(), evaluated in the global environment as
// before; the function itself is placed in the call so that no name is
// looked up there.
SEXP last_call() {
    SEXP expr = PROTECT(Rf_lang1(base_function("sys.calls")));
    SEXP calls = PROTECT(Rf_eval(expr, R_GlobalEnv));
    SEXP call = R_NilValue;
    if (TYPEOF(calls) == LISTSXP)
        for (SEXP c = calls; c != R_NilValue && TYPEOF(c) == LISTSXP; c = CDR(c)) call = CAR(c);
    UNPROTECT(2);
    return call;
}

// The condition for a failure, returned protected. All R work runs in one
// guard; only the demangling, which is C++, runs outside it.
SEXP make_condition(const std::exception& e) {
    const conversion_error* conv = dynamic_cast<const conversion_error*>(&e);
    std::string type;
    if (conv) {
        type = conv->rclass();
    } else {
        r_guarded([] { rcpp_callable(demangle_fn, "demangle"); });
        type = demangle_fn(typeid(e).name());
    }
    const char* what = e.what();
    SEXP cond = R_NilValue;
    r_guarded([&] {
        SEXP (*get_trace)() = rcpp_callable(get_trace_fn, "rcpp_get_stack_trace");
        SEXP (*set_trace)(SEXP) = rcpp_callable(set_trace_fn, "rcpp_set_stack_trace");
        SEXP msg = PROTECT(Rf_mkString(what));
        SEXP call = PROTECT(last_call());
        SEXP stack = PROTECT(get_trace());
        SEXP cls = PROTECT(Rf_allocVector(STRSXP, 4));
        SET_STRING_ELT(cls, 0, Rf_mkChar(type.c_str()));
        SET_STRING_ELT(cls, 1, Rf_mkChar("C++Error"));
        SET_STRING_ELT(cls, 2, Rf_mkChar("error"));
        SET_STRING_ELT(cls, 3, Rf_mkChar("condition"));
        cond = PROTECT(Rf_allocVector(VECSXP, 3));
        SET_VECTOR_ELT(cond, 0, msg);
        SET_VECTOR_ELT(cond, 1, call);
        SET_VECTOR_ELT(cond, 2, stack);
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
        SET_STRING_ELT(names, 0, Rf_mkChar("message"));
        SET_STRING_ELT(names, 1, Rf_mkChar("call"));
        SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
        Rf_setAttrib(cond, R_NamesSymbol, names);
        Rf_setAttrib(cond, R_ClassSymbol, cls);
        set_trace(R_NilValue);
        UNPROTECT(6);
        PROTECT(cond);
    });
    return cond;
}

// The try-error object for a failure of no standard type, returned protected.
SEXP make_try_error(const char* text) {
    SEXP out = R_NilValue;
    r_guarded([&] {
        SEXP msg = PROTECT(Rf_mkString(text));
        SEXP expr = PROTECT(Rf_lang2(base_function("simpleError"), msg));
        SEXP simple = PROTECT(Rf_eval(expr, R_GlobalEnv));
        out = PROTECT(Rf_mkString(text));
        Rf_setAttrib(out, R_ClassSymbol, PROTECT(Rf_mkString("try-error")));
        Rf_setAttrib(out, Rf_install("condition"), simple);
        UNPROTECT(5);
        PROTECT(out);
    });
    return out;
}

// Runs one kernel inside the random-number scope and turns every way it can
// fail into the matching R outcome, after the call's storage is released.
template <class Kernel>
SEXP protocol(Kernel kernel) {
    enum { ok, interrupt, jump, condition } outcome = ok;
    SEXP value = R_NilValue, cond = R_NilValue;
    try {
        try {
            enter_rng_scope();
            SEXP result;
            try {
                result = kernel();
            } catch (...) {
                exit_rng_scope();
                throw;
            }
            exit_rng_scope_holding(result);
            value = result;
        } catch (const interrupted&) {
            outcome = interrupt;
        } catch (const r_jump&) {
            outcome = jump;
        } catch (const std::exception& e) {
            cond = make_condition(e);
            outcome = condition;
        } catch (...) {
            cond = make_try_error("c++ exception (unknown reason)");
            outcome = condition;
        }
    } catch (const r_jump&) {
        // R failed while the condition was built (memory, an interrupt).
        outcome = jump;
    } catch (...) {
        // Memory ran out while the failure was described.
        try {
            cond = make_try_error("std::bad_alloc");
            outcome = condition;
        } catch (const r_jump&) {
            outcome = jump;
        }
    }
    switch (outcome) {
    case ok:
        UNPROTECT(1);
        return value;
    case interrupt:
        Rf_onintr();
        return R_NilValue;
    case jump: {
        const int k = pending_jump;
        pending_jump = -1;
        R_ContinueUnwind(unwind_token(k));
    }
    case condition:
        break;
    }
    SEXP expr = PROTECT(Rf_lang2(Rf_install("stop"), cond));
    Rf_eval(expr, R_BaseNamespace);
    UNPROTECT(2);
    return R_NilValue;
}

}  // namespace
}  // namespace quorb

// --- entry points --------------------------------------------------------------

extern "C" {

SEXP QUORB_rcpptno(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g) {
    return quorb::protocol([&] { return rcpptno(a, b, c, d, e, f, g); });
}

SEXP QUORB_rcpptnm(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g) {
    return quorb::protocol([&] { return rcpptnm(a, b, c, d, e, f, g); });
}

SEXP QUORB_rcppng(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f) {
    return quorb::protocol([&] { return rcppng(a, b, c, d, e, f); });
}

SEXP QUORB_rcppcomdel(SEXP a, SEXP b, SEXP c) {
    return quorb::protocol([&] { return rcppcomdel(a, b, c); });
}

SEXP QUORB_rcpptno_sparse(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                          SEXP i, SEXP j, SEXP k) {
    return quorb::protocol([&] { return rcpptno_sparse(a, b, c, d, e, f, g, h, i, j, k); });
}

SEXP QUORB_rcpptnm_sparse(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                          SEXP i, SEXP j, SEXP k) {
    return quorb::protocol([&] { return rcpptnm_sparse(a, b, c, d, e, f, g, h, i, j, k); });
}

SEXP QUORB_chain_sparse(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                        SEXP i, SEXP j, SEXP k, SEXP l, SEXP m, SEXP n) {
    return quorb::protocol([&] { return chain_sparse(a, b, c, d, e, f, g, h, i, j, k, l, m, n); });
}

SEXP QUORB_rcppchain(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f, SEXP g, SEXP h,
                     SEXP i, SEXP j) {
    return quorb::protocol([&] { return rcppchain(a, b, c, d, e, f, g, h, i, j); });
}

SEXP QUORB_rtnorm(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {
    return quorb::protocol([&] { return rtnorm(a, b, c, d, e); });
}

SEXP QUORB_rtnorm_fast(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {
    return quorb::protocol([&] { return rtnorm_fast(a, b, c, d, e); });
}

// Registered with their argument counts so that a .Call with the wrong
// number of arguments is an R error instead of a read past the arguments.
static const R_CallMethodDef call_methods[] = {
    {"QUORB_rcpptno", (DL_FUNC)&QUORB_rcpptno, 7},
    {"QUORB_rcpptnm", (DL_FUNC)&QUORB_rcpptnm, 7},
    {"QUORB_rcppng", (DL_FUNC)&QUORB_rcppng, 6},
    {"QUORB_rcppcomdel", (DL_FUNC)&QUORB_rcppcomdel, 3},
    {"QUORB_rcppchain", (DL_FUNC)&QUORB_rcppchain, 10},
    {"QUORB_rtnorm", (DL_FUNC)&QUORB_rtnorm, 5},
    {"QUORB_rtnorm_fast", (DL_FUNC)&QUORB_rtnorm_fast, 5},
    {"QUORB_rcpptno_sparse", (DL_FUNC)&QUORB_rcpptno_sparse, 11},
    {"QUORB_rcpptnm_sparse", (DL_FUNC)&QUORB_rcpptnm_sparse, 11},
    {"QUORB_chain_sparse", (DL_FUNC)&QUORB_chain_sparse, 14},
    {nullptr, nullptr, 0}};

void R_init_QUORB(DllInfo* dll) {
    R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
    // The interface for other packages' compiled code (inst/include/QUORB.h).
    R_RegisterCCallable("QUORB", "api_version", (DL_FUNC)&QUORB_api_version);
    R_RegisterCCallable("QUORB", "rtnorm1", (DL_FUNC)&QUORB_api_rtnorm1);
    R_RegisterCCallable("QUORB", "rtnorm", (DL_FUNC)&QUORB_api_rtnorm);
    R_RegisterCCallable("QUORB", "sweep", (DL_FUNC)&QUORB_api_sweep);
    for (SEXP& t : quorb::unwind_tokens) {
        t = R_MakeUnwindCont();
        R_PreserveObject(t);
    }
}

void R_unload_QUORB(DllInfo*) {
    for (SEXP& t : quorb::unwind_tokens) {
        if (t) R_ReleaseObject(t);
        t = nullptr;
    }
}

}  // extern "C"
