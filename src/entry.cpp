// Entry layer: the .Call entry points, the call protocol around every
// kernel, argument and result conversions, and the failure echo.
//
// Written and kept by hand: Rcpp::compileAttributes() would rename the entry
// symbols (_QUORB_...) and change how they are registered.

#include "quorb.h"

#include <R_ext/Rdynload.h>

#include <cstring>
#include <new>
#include <typeinfo>

extern "C" void Rf_onintr(void);

namespace quorb {

// --- failure echo --------------------------------------------------------

namespace {
void echo(const char* msg) {
    Rprintf("\nerror: %s\n\n", msg);
    R_FlushConsole();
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

namespace {
void interrupt_probe(void*) { R_CheckUserInterrupt(); }
}  // namespace

void check_interrupt() {
    if (!R_ToplevelExec(interrupt_probe, nullptr)) throw interrupted();
}

int pending_jump = -1;

SEXP unwind_token(int k) {
    static SEXP tokens[2] = {nullptr, nullptr};
    if (!tokens[k]) {
        tokens[k] = R_MakeUnwindCont();
        R_PreserveObject(tokens[k]);
    }
    return tokens[k];
}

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

// Makes v.p point at the elements of x as doubles, coercing with R's rules.
void view_as_double(SEXP x, dview& v) {
    const uword n = v.size();
    switch (TYPEOF(x)) {
    case REALSXP:
        v.p = REAL(x);
        return;
    case INTSXP:
    case LGLSXP: {
        v.own = buffer(n);
        const int* src = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
        double* dst = v.own.data();
        for (uword k = 0; k < n; ++k)
            dst[k] = src[k] == NA_INTEGER ? NA_REAL : static_cast<double>(src[k]);
        break;
    }
    case RAWSXP: {
        v.own = buffer(n);
        const Rbyte* src = RAW(x);
        double* dst = v.own.data();
        for (uword k = 0; k < n; ++k) dst[k] = src[k];
        break;
    }
    case CPLXSXP: {
        // R's coercion decides NA handling and warns about imaginary parts.
        v.own = buffer(n);
        double* dst = v.own.data();
        r_guarded([&] {
            SEXP d = PROTECT(Rf_coerceVector(x, REALSXP));
            if (n) std::memcpy(dst, REAL(d), n * sizeof(double));
            UNPROTECT(1);
        });
        break;
    }
    default:
        refuse();
    }
    v.p = v.own.data();
}

}  // namespace

dview matrix_arg(SEXP x) {
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2)
        throw conversion_error("Rcpp::not_a_matrix", "not a matrix");
    dview v;
    v.rows = static_cast<unsigned>(INTEGER(dim)[0]);
    v.cols = static_cast<unsigned>(INTEGER(dim)[1]);
    check_size(v.rows, v.cols);
    view_as_double(x, v);
    return v;
}

dview row_arg(SEXP x) {
    dview v;
    v.rows = 1;
    v.cols = static_cast<uword>(Rf_xlength(x));
    check_size(1, v.cols);
    view_as_double(x, v);
    return v;
}

double scalar_arg(SEXP x) {
    if (Rf_xlength(x) != 1)
        throw conversion_error(not_compatible, "expecting a single value");
    dview v;
    v.rows = v.cols = 1;
    view_as_double(x, v);
    return v.p[0];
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

// Functions published by the Rcpp package, looked up on first use.
template <class T>
T rcpp_callable(T& slot, const char* name) {
    if (!slot) r_guarded([&] { slot = reinterpret_cast<T>(R_GetCCallable("Rcpp", name)); });
    return slot;
}

typedef unsigned long (*scope_fn)();
scope_fn enter_fn = nullptr, exit_fn = nullptr;
std::string (*demangle_fn)(const std::string&) = nullptr;
SEXP (*get_trace_fn)() = nullptr;
SEXP (*set_trace_fn)(SEXP) = nullptr;

void enter_rng_scope() {
    scope_fn f = rcpp_callable(enter_fn, "enterRNGScope");
    r_guarded([&] { f(); });
}

void exit_rng_scope() {
    scope_fn f = rcpp_callable(exit_fn, "exitRNGScope");
    r_guarded([&] { f(); });
}

// Holds the result registered with R's protection while the scope is left.
class result_holder {
public:
    ~result_holder() { if (x_ != R_NilValue) R_ReleaseObject(x_); }
    void set(SEXP y) {
        if (y != R_NilValue) r_guarded([&] { R_PreserveObject(y); });
        if (x_ != R_NilValue) R_ReleaseObject(x_);
        x_ = y;
    }
    SEXP get() const { return x_; }
private:
    SEXP x_ = R_NilValue;
};

SEXP last_call() {
    SEXP expr = PROTECT(Rf_lang1(Rf_install("sys.calls")));
    SEXP calls = PROTECT(Rf_eval(expr, R_GlobalEnv));
    SEXP call = R_NilValue;
    for (SEXP c = calls; c != R_NilValue; c = CDR(c)) call = CAR(c);
    UNPROTECT(2);
    return call;
}

SEXP make_condition(const std::exception& e) {
    const conversion_error* conv = dynamic_cast<const conversion_error*>(&e);
    const std::string type = conv ? std::string(conv->rclass())
                                  : rcpp_callable(demangle_fn, "demangle")(typeid(e).name());
    SEXP msg = PROTECT(Rf_mkString(e.what()));
    SEXP call = PROTECT(last_call());
    SEXP stack = PROTECT(rcpp_callable(get_trace_fn, "rcpp_get_stack_trace")());
    SEXP cls = PROTECT(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(cls, 0, Rf_mkChar(type.c_str()));
    SET_STRING_ELT(cls, 1, Rf_mkChar("C++Error"));
    SET_STRING_ELT(cls, 2, Rf_mkChar("error"));
    SET_STRING_ELT(cls, 3, Rf_mkChar("condition"));
    SEXP cond = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(cond, 0, msg);
    SET_VECTOR_ELT(cond, 1, call);
    SET_VECTOR_ELT(cond, 2, stack);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    SET_STRING_ELT(names, 2, Rf_mkChar("cppstack"));
    Rf_setAttrib(cond, R_NamesSymbol, names);
    Rf_setAttrib(cond, R_ClassSymbol, cls);
    rcpp_callable(set_trace_fn, "rcpp_set_stack_trace")(R_NilValue);
    UNPROTECT(6);
    return cond;
}

SEXP make_try_error(const char* text) {
    SEXP expr = PROTECT(Rf_lang2(Rf_install("simpleError"), PROTECT(Rf_mkString(text))));
    SEXP simple = PROTECT(Rf_eval(expr, R_GlobalEnv));
    SEXP out = PROTECT(Rf_mkString(text));
    Rf_setAttrib(out, R_ClassSymbol, PROTECT(Rf_mkString("try-error")));
    Rf_setAttrib(out, Rf_install("condition"), simple);
    UNPROTECT(5);
    return out;
}

// Runs one kernel inside the random-number scope and turns every way it can
// fail into the matching R outcome, after the call's storage is released.
template <class Kernel>
SEXP protocol(Kernel kernel) {
    enum { ok, interrupt, jump, condition } outcome = ok;
    SEXP value = R_NilValue, cond = R_NilValue;
    try {
        result_holder result;
        enter_rng_scope();
        try {
            result.set(kernel());
        } catch (...) {
            exit_rng_scope();
            throw;
        }
        exit_rng_scope();
        value = result.get();
    } catch (const interrupted&) {
        outcome = interrupt;
    } catch (const r_jump&) {
        outcome = jump;
    } catch (const std::exception& e) {
        cond = PROTECT(make_condition(e));
        outcome = condition;
    } catch (...) {
        cond = PROTECT(make_try_error("c++ exception (unknown reason)"));
        outcome = condition;
    }
    switch (outcome) {
    case ok:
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
    Rf_eval(expr, R_GlobalEnv);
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

// Registered with their argument counts so that a .Call with the wrong
// number of arguments is an R error instead of a read past the arguments.
static const R_CallMethodDef call_methods[] = {
    {"QUORB_rcpptno", (DL_FUNC)&QUORB_rcpptno, 7},
    {"QUORB_rcpptnm", (DL_FUNC)&QUORB_rcpptnm, 7},
    {"QUORB_rcppng", (DL_FUNC)&QUORB_rcppng, 6},
    {"QUORB_rcppcomdel", (DL_FUNC)&QUORB_rcppcomdel, 3},
    {"QUORB_rcppchain", (DL_FUNC)&QUORB_rcppchain, 10},
    {"QUORB_rtnorm", (DL_FUNC)&QUORB_rtnorm, 5},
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
}

}  // extern "C"
