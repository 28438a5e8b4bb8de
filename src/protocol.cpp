// The call protocol: the failure echo, the conditions R sees, interrupt
// polls, and the random-number scope around every kernel.

#include "protocol.h"

#include <cstdlib>
#include <new>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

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

void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

void fail_numeric(const std::string& msg) { throw std::runtime_error(msg); }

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

void protocol_load() {
    for (SEXP& t : unwind_tokens) {
        t = R_MakeUnwindCont();
        R_PreserveObject(t);
    }
}

void protocol_unload() {
    for (SEXP& t : unwind_tokens) {
        if (t) R_ReleaseObject(t);
        t = nullptr;
    }
}

namespace {

// The random-number scope is Rcpp's, so that a kernel called inside Rcpp
// code shares its generator state; its two functions take and return C
// types only. Looked up on first use, inside the caller's guard
// (R_GetCCallable fails with an R error).
typedef unsigned long (*scope_fn)();
scope_fn enter_fn = nullptr, exit_fn = nullptr;
SEXP (*get_trace_fn)() = nullptr;
SEXP (*set_trace_fn)(SEXP) = nullptr;

template <class T>
T rcpp_callable(T& slot, const char* name) {
    if (!slot) slot = reinterpret_cast<T>(R_GetCCallable("Rcpp", name));
    return slot;
}

void enter_rng_scope() {
    r_guarded([] { rcpp_callable(enter_fn, "enterRNGScope")(); });
}

void exit_rng_scope() {
    r_guarded([] { rcpp_callable(exit_fn, "exitRNGScope")(); });
}

// The class R sees first for an exception: its type's name as the C++
// compiler spells it, demangled here rather than through another library,
// so that no C++ object crosses a library boundary.
std::string type_name(const std::exception& e) {
    const char* raw = typeid(e).name();
#if defined(__GNUG__)
    int status = -1;
    char* s = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (status == 0 && s) {
        std::string out(s);
        std::free(s);
        return out;
    }
    std::free(s);
#endif
    return raw;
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

// The condition for a failure. All R work runs in one guard; only the
// demangling, which is C++, runs outside it.
result make_condition(const std::exception& e) {
    const conversion_error* conv = dynamic_cast<const conversion_error*>(&e);
    const std::string type = conv ? std::string(conv->rclass()) : type_name(e);
    const char* what = e.what();
    return result::make([&] {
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
        set_trace(R_NilValue);
        UNPROTECT(6);
        return cond;
    });
}

// The try-error object for a failure of no standard type.
result make_try_error(const char* text) {
    return result::make([&] {
        SEXP msg = PROTECT(Rf_mkString(text));
        SEXP expr = PROTECT(Rf_lang2(base_function("simpleError"), msg));
        SEXP simple = PROTECT(Rf_eval(expr, R_GlobalEnv));
        SEXP out = PROTECT(Rf_mkString(text));
        SEXP cls = PROTECT(Rf_mkString("try-error"));
        Rf_setAttrib(out, R_ClassSymbol, cls);
        Rf_setAttrib(out, Rf_install("condition"), simple);
        UNPROTECT(5);
        return out;
    });
}

enum outcome { ok, jump, condition };

// Everything of a call that involves C++ objects; they are all gone when it
// returns. *object is the result or the condition, no longer held: the
// caller protects it before anything can allocate.
outcome run_call(result (*run)(void*), void* data, SEXP* object) {
    outcome how = ok;
    result value, cond;
    try {
        try {
            enter_rng_scope();
            try {
                value = run(data);
            } catch (...) {
                exit_rng_scope();
                throw;
            }
            exit_rng_scope();
        } catch (const r_jump&) {
            how = jump;
        } catch (const std::exception& e) {
            cond = make_condition(e);
            how = condition;
        } catch (...) {
            cond = make_try_error("c++ exception (unknown reason)");
            how = condition;
        }
    } catch (const r_jump&) {
        // R failed while the condition was built (memory, an interrupt).
        how = jump;
    } catch (...) {
        // Memory ran out while the failure was described.
        try {
            cond = make_try_error("std::bad_alloc");
            how = condition;
        } catch (const r_jump&) {
            how = jump;
        }
    }
    *object = how == ok ? value.get() : how == condition ? cond.get() : R_NilValue;
    return how;
}

}  // namespace

SEXP call_kernel(result (*run)(void*), void* data) {
    SEXP object = R_NilValue;
    const outcome how = run_call(run, data, &object);
    PROTECT(object);
    if (how == ok) {
        UNPROTECT(1);
        return object;
    }
    if (how == jump) {
        UNPROTECT(1);
        const int k = pending_jump;
        pending_jump = -1;
        R_ContinueUnwind(unwind_token(k));
    }
    SEXP expr = PROTECT(Rf_lang2(Rf_install("stop"), object));
    Rf_eval(expr, R_BaseNamespace);
    UNPROTECT(2);
    return R_NilValue;
}

}  // namespace quorb
