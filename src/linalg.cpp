// The dense linear algebra the samplers share (src/linalg.h).

#include "linalg.h"

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

namespace quorb {
namespace la {

namespace {

// The leading dimension ld is separate from the order n so that a diagonal block can be factored
// where it lies inside a larger matrix. The caller keeps both within int.
uword potrf(double* A, uword n, uword ld) {
    const int ni = static_cast<int>(n), ldi = static_cast<int>(ld);
    int info = 0;
    F77_CALL(dpotrf)("U", &ni, A, &ldi, &info FCONE);
    return info > 0 ? static_cast<uword>(info) : 0;
}

}  // namespace

uword chol_upper(double* A, uword p) {
    if (p == 0) return 0;
    // This has to precede every cast of p to int, since the BLAS and LAPACK calls here take 32-bit
    // dimensions.
    if (p > 2147483647u) refuse("a matrix of more than 2147483647 rows cannot be factorised");
    if (p <= blocked_from) return potrf(A, p, p);
    // Right-looking: factor a diagonal block, solve the block row right of
    // it, update the trailing matrix; each step is O(p^2 nb) at most.
    const uword nb = 256;
    const int ld = static_cast<int>(p);
    const double one = 1, minus = -1;
    for (uword k = 0; k < p; k += nb) {
        // For p = 1100 the blocks start at 0, 256, 512, 768 and 1024; the last has b = 76 and rest
        // = 0, so it has nothing to solve or update.
        const uword b = std::min(nb, p - k), rest = p - k - b;
        double* Akk = A + k + k * p;
        const uword info = potrf(Akk, b, p);
        // potrf() counts within its block, so k is added: a failure at order 3 of the block at k =
        // 256 is reported as 259. A is then left partly overwritten.
        if (info) return k + info;
        if (rest > 0) {
            const int bi = static_cast<int>(b), ri = static_cast<int>(rest);
            double* Akr = Akk + b * p;
            double* Arr = Akr + b;
            // Solves Rkk' X = Akr in place, which turns Akr into the finished block row of R that
            // the updates below read.
            F77_CALL(dtrsm)("L", "U", "T", "N", &bi, &ri, &one, Akk, &ld, Akr, &ld
                            FCONE FCONE FCONE FCONE);
            check_interrupt();
            // The trailing update in panels of columns, a poll after each:
            // whole, it is O(p^2 nb) and takes seconds on a reference BLAS.
            for (uword c0 = 0; c0 < rest; c0 += nb) {
                const int w = static_cast<int>(std::min(nb, rest - c0)), above = static_cast<int>(c0);
                const double* Akc = Akr + c0 * p;
                // The rectangle above the panel's diagonal square, c0 rows high; the first panel
                // has none.
                if (c0 > 0)
                    F77_CALL(dgemm)("T", "N", &above, &w, &bi, &minus, Akr, &ld, Akc, &ld, &one,
                                    Arr + c0 * p, &ld FCONE FCONE);
                // The diagonal square goes through dsyrk, which writes its upper triangle alone,
                // so the strict lower triangle of A stays untouched.
                F77_CALL(dsyrk)("U", "T", &w, &bi, &minus, Akc, &ld, &one, Arr + c0 + c0 * p, &ld
                                FCONE FCONE);
                check_interrupt();
            }
        }
        check_interrupt();
    }
    return 0;
}

// Works in place because entry j needs just the entries before it, already solved. With R = [2 1;
// 0 3] and x = (4, 11), x[0] = 4 / 2 = 2, then x[1] = (11 - 1 * 2) / 3 = 3. No diagonal entry may
// be zero.
void solve_rt(const double* R, uword p, double* x) {
    for (uword j = 0; j < p; ++j) {
        double s = x[j];
        for (uword i = 0; i < j; ++i) s -= R[i + j * p] * x[i];
        x[j] = s / R[j + j * p];
    }
}

void solve_r(const double* R, uword p, double* x) {
    // The test decrements j after comparing, so the unsigned index runs from p - 1 down to 0
    // without wrapping inside the body, and p = 0 does nothing.
    for (uword j = p; j-- > 0;) {
        double s = x[j];
        for (uword k = j + 1; k < p; ++k) s -= R[j + k * p] * x[k];
        x[j] = s / R[j + j * p];
    }
}

void sub_scaled(double* __restrict v, const double* __restrict c, double z, uword n) {
    uword i = 0;
#if defined(__x86_64__) && defined(__SSE2__)
    const __m128d zz = _mm_set1_pd(z);
    // Takes pairs while two entries remain and leaves i for the scalar loop: n = 5 handles 0 to 3
    // here and 4 below. The loads are unaligned because columns may start at any double.
    for (; i + 2 <= n; i += 2)
        _mm_storeu_pd(v + i, _mm_sub_pd(_mm_loadu_pd(v + i), _mm_mul_pd(_mm_loadu_pd(c + i), zz)));
#endif
    for (; i < n; ++i) v[i] -= c[i] * z;
}

void solve_r_by_columns(const double* R, uword p, double* x) {
    for (uword j = p; j-- > 0;) {
        const double* c = R + j * p;
        const double z = x[j] / c[j];
        x[j] = z;
        // Once x[j] is final, its multiple of column j is removed from the j entries above the
        // diagonal, so each x[j] is complete when its turn comes.
        sub_scaled(x, c, z, j);
    }
}

// Row j reads x from j onwards and writes w[j] last, so the products come out right even when w is
// x.
void times_r(const double* R, uword p, const double* x, double* w) {
    for (uword j = 0; j < p; ++j) {
        double s = 0;
        for (uword k = j; k < p; ++k) s += R[j + k * p] * x[k];
        w[j] = s;
    }
}

double dot(const double* a, const double* b, uword p) {
    double s = 0;
    for (uword j = 0; j < p; ++j) s += a[j] * b[j];
    return s;
}

}  // namespace la
}  // namespace quorb
