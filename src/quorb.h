// What every unit shares: the ways to fail, guarded calls into R, storage,
// argument conversions and result construction.
//
// Only R's own headers are used here, so that the messages, the echo and the
// error protocol stay the same whatever Rcpp or Armadillo release is installed.
//
// Every unit includes this header before anything else.
#ifndef QUORB_H
#define QUORB_H

// A seed must give the same draws on every platform: a compiler that fuses
// a * b + c into one operation (GCC and clang do by default where the
// hardware has it: arm64, x86 with FMA) rounds once instead of twice and
// changes the last bits of sums and draws. Contraction is off for every
// function defined after this point, whatever the flags a user's Makevars
// sets.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#else
#pragma STDC FP_CONTRACT OFF
#endif

// Fortran string lengths must be declared before R's first header reads
// Rconfig.h: otherwise FCONE expands to nothing.
#ifndef USE_FC_LEN_T
#define USE_FC_LEN_T
#endif

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <csetjmp>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace quorb {

typedef std::size_t uword;

// --- failures -------------------------------------------------------------

// A conversion failure; `rclass` is the condition class R sees first.
class conversion_error : public std::exception {
public:
    conversion_error(const char* rclass, const char* msg) : rclass_(rclass), msg_(msg) {}
    const char* what() const noexcept override { return msg_; }
    const char* rclass() const noexcept { return rclass_; }
private:
    const char* rclass_;
    const char* msg_;
};

// Thrown when R signalled an error or jump inside a guarded R call; the entry
// layer finishes its clean-up and then lets R carry on with that jump.
struct r_jump {};

// Matrix-library failures: echo "\nerror: <msg>\n\n" on the console output,
// then throw. Every failing check goes through these.
[[noreturn]] void fail_logic(const std::string& msg);
[[noreturn]] void fail_runtime(const std::string& msg);
[[noreturn]] void fail_oom();
// "<op>: incompatible matrix dimensions: <r1>x<c1> and <r2>x<c2>"
[[noreturn]] void fail_size(const char* op, uword r1, uword c1, uword r2, uword c2);

// The package's own failures, for every unit beyond the kernels: nothing is
// printed, so that tryCatch() and capture.output() see all there is.
// Input refused before any work: std::invalid_argument with `msg`, which
// names the argument at fault.
[[noreturn]] void refuse(const std::string& msg);
// A numerical failure once the work has started (a factorisation that
// fails, a value past the range of a double): std::runtime_error.
[[noreturn]] void fail_numeric(const std::string& msg);

// Polls for a user interrupt or a reached time limit. Either leaves as an
// `r_jump`, so that after the clean-up R resumes it as what it is: an
// interrupt stays an interrupt and a time limit stays R's ordinary error.
void check_interrupt();

// Counts work between interrupt polls, so that long loops stay interruptible
// at the cost of one comparison per unit of work counted.
class poller {
public:
    explicit poller(std::size_t budget = std::size_t(1) << 24) : budget_(budget), left_(budget) {}
    void tick(std::size_t work = 1) {
        if (work < left_) { left_ -= work; return; }
        left_ = budget_;
        check_interrupt();
    }
private:
    std::size_t budget_, left_;
};

// --- guarded R calls --------------------------------------------------------

// Continuation tokens for R_UnwindProtect. Two take turns: after a jump its
// token holds R's pending jump until the entry layer resumes it, and guarded
// calls made during the clean-up in between must not overwrite it.
// Both are made when the library is loaded, so that no guarded call has to
// allocate before its guard is up.
extern SEXP unwind_tokens[2];
inline SEXP unwind_token(int k) { return unwind_tokens[k]; }
extern int pending_jump;  // the token holding a jump not yet resumed, or -1

// Runs `f`, which calls into R, so that an R error inside it becomes an
// `r_jump` exception instead of a longjmp across C++ frames. Never nest.
template <class F>
void r_guarded(F&& f) {
    typedef typename std::remove_reference<F>::type G;
    const int k = pending_jump == 0 ? 1 : 0;
    SEXP token = unwind_token(k);
    std::jmp_buf jb;
    if (setjmp(jb)) {
        pending_jump = k;
        throw r_jump();
    }
    R_UnwindProtect(
        [](void* data) -> SEXP { (*static_cast<G*>(data))(); return R_NilValue; },
        static_cast<void*>(&f),
        [](void* jbuf, Rboolean jump) {
            if (jump) std::longjmp(*static_cast<std::jmp_buf*>(jbuf), 1);
        },
        static_cast<void*>(&jb), token);
    SETCAR(token, R_NilValue);
}

inline void rng_get() { r_guarded([] { GetRNGstate(); }); }
inline void rng_put() { r_guarded([] { PutRNGstate(); }); }

// --- storage ----------------------------------------------------------------

// An uninitialised block of doubles owned by the call.
class buffer {
public:
    buffer() : n_(0) {}
    explicit buffer(uword n);
    double* data() { return p_.get(); }
    const double* data() const { return p_.get(); }
    uword size() const { return n_; }
private:
    std::unique_ptr<double[]> p_;
    uword n_;
};

// A new R object that the call owns: kept from the collector (with
// R_PreserveObject) from the moment it is made until the call protocol has
// it in hand, so that no result is ever unprotected while R can run.
// Movable, not copyable: it lets go exactly once.
class result {
public:
    result() : x_(R_NilValue) {}
    // Takes over `make()`, an R object made inside the guard this opens.
    template <class F>
    static result make(F&& f);
    result(result&& o) noexcept : x_(o.x_) { o.x_ = R_NilValue; }
    result& operator=(result&& o) noexcept {
        if (this != &o) {
            reset();
            x_ = o.x_;
            o.x_ = R_NilValue;
        }
        return *this;
    }
    result(const result&) = delete;
    result& operator=(const result&) = delete;
    ~result() { reset(); }
    SEXP get() const { return x_; }
    void reset() {
        if (x_ != R_NilValue) R_ReleaseObject(x_);
        x_ = R_NilValue;
    }
private:
    SEXP x_;
};

// Throws the matrix library's size error when rows x cols cannot be counted
// in 32 bits.
void check_size(double rows, double cols);
// The same limit for every unit but the kernels: refused, nothing printed.
void check_result_size(double rows, double cols);

// The length of an argument, through a guard where R may have to compute it
// (ALTREP objects, non-vectors).
R_xlen_t length_of(SEXP x);

// A read-only argument seen as doubles, column-major. Double storage is read
// in place through the read-only accessors, so the caller's object, ALTREP
// or not, is never changed; other storage, and ALTREP storage that exists
// only on demand (compact sequences), is copied into a private buffer.
struct dview {
    const double* p = nullptr;
    uword rows = 0, cols = 0;
    buffer own;
    uword size() const { return rows * cols; }
    const double* col(uword i) const { return p + i * rows; }
    double operator()(uword r, uword c) const { return p[r + c * rows]; }
    double operator[](uword k) const { return p[k]; }
};

dview matrix_arg(SEXP x);   // needs a dim of two counts whose product is the length
dview row_arg(SEXP x);      // any vector; rows = 1, cols = its length
double scalar_arg(SEXP x);  // length exactly 1
// A clear error instead of a read past the end of a short vector: `name`
// must have at least p entries, one per coordinate.
void need_length(const dview& v, const char* name, uword p);
// The same for the four per-coordinate vectors of a sweep, in this order.
void need_lengths(const dview& multiplier, const dview& sd, const dview& lower,
                  const dview& upper, uword p);
// A count argument of a chain: a whole number from `min` up to `max`, else
// a std::invalid_argument naming it.
double count_arg(SEXP x, const char* name, double min, double max);

// Results: new R objects of double storage with a dim, filled from p or
// (matrix_alloc) left for the caller to fill through REAL().
result matrix_result(const double* p, uword rows, uword cols);
result matrix_alloc(uword rows, uword cols);
result vector_alloc(uword n);
// An unprotected matrix, without a guard of its own: for use inside one
// r_guarded call that protects it.
SEXP new_matrix(const double* p, uword rows, uword cols);

template <class F>
result result::make(F&& f) {
    result out;
    r_guarded([&] {
        SEXP x = PROTECT(f());
        R_PreserveObject(x);
        UNPROTECT(1);
        out.x_ = x;
    });
    return out;
}

}  // namespace quorb

#endif
