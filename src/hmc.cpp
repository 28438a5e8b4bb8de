// Exact Hamiltonian Monte Carlo for a multivariate normal N(mu, Q^-1)
// truncated to lower <= x <= upper or to lower <= D x <= upper.
//
// The Hamiltonian with the normal's potential moves a point on the ellipse
// x(t) = mu + a cos t + b sin t, with a = x(0) - mu and b the velocity drawn
// from N(0, Q^-1), so each iteration follows its trajectory exactly: it finds
// the first time a constraint value D x(t) would leave its interval, moves
// there, reflects the velocity off that wall and goes on until the
// integration time is spent. Everything is done in the original coordinates:
// constraint k's value is off_k + A_k cos t + B_k sin t with A = D a and
// B = D b, and reflecting off wall k changes b by a multiple of
// S_k = Q^-1 d_k and B by a multiple of G_k = D S_k, so a bounce costs
// O(p + m) once S_k is known. S_k takes two triangular solves with the factor
// of Q the first time wall k is met and is cached for the rest of the chain.
// For the box, D is the identity: A and B are a and b themselves and
// S_k = G_k is column k of the covariance.

#include "hmc.h"

#include "linalg.h"
#include "sparse_factor.h"
#include "step.h"

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <R_ext/Random.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using quorb::uword;
using quorb::refuse;
namespace la = quorb::la;

namespace {

const double pi = 3.141592653589793;
// Each trajectory lasts time * (1 + jitter * (2 u - 1)) with u uniform: a
// fixed time could fall into a periodic orbit.
const double jitter = 0.2;
// Memory for the cached S_k (and G_k); walls met beyond it are solved for
// at each bounce.
const double cache_bytes = 256e6;

}  // namespace

// What a chain needs of the precision alone: its factor, the covariance
// when it is formed whole, and the box's covariance columns solved so far.
// A column is a function of the factor only (the same solve gives the same
// bits), so samplers that share a factor, one chain or one call after
// another, share the columns too and get the draws each would get alone.
namespace {
// What a chain derives from D alone: its rows scaled by powers of two (and
// the exponents, for the bounds), their transpose, and the columns
// S_k = Q^-1 d_k, G_k = D S_k of the walls met so far. Like the box's
// columns they depend on the factor and D only, so samplers of one factor
// with the same D, one call after another, share them.
struct constraints {
    uword m = 0, p = 0;
    std::vector<double> raw, D, Dt;  // D as given, scaled (m x p), transposed
    std::vector<int> exps;           // row k was multiplied by 2^exps[k]
    std::vector<long> slot;
    uword width = 0, capacity = 0, used = 0;
    quorb::buffer store;
};
}  // namespace

struct quorb::hmc::factor {
    uword p = 0;
    bool sparse = false;
    std::vector<double> R;          // dense upper factor, p x p
    std::vector<double> cov;        // Q^-1 when formed, else empty
    std::vector<int> lp, li, perm;  // sparse lower factor
    std::vector<double> lx;
    // Cached box columns: slot[k] is the index of column k, or -1.
    std::vector<long> slot;
    uword capacity = 0, used = 0;
    quorb::buffer store;
    // Those of the last D a sampler was set up with.
    std::shared_ptr<constraints> last;
};

namespace {

using shared_factor = std::shared_ptr<quorb::hmc::factor>;

struct sampler {
    uword p = 0, m = 0;
    bool box = true, sparse = false;
    double time = pi / 2;
    std::vector<double> mu, lo, hi, hl, hu;  // bounds, and bounds less the value at mu
    std::vector<double> off;                 // the constraint values at mu
    shared_factor f;
    // D's scaled rows and cached columns (with the box: none; its columns
    // live with the factor).
    std::shared_ptr<constraints> dc;
    const double* D = nullptr;   // m x p
    const double* Dt = nullptr;  // p x m
    uword width = 0;
    std::vector<double> col, rhs, tmp;
    // Per-iteration state: a, b (p) and, with D, A, B (m); x before the step
    // and its constraint values.
    std::vector<double> a, b, A, B, v, cx, cnew;
    // What the iterations of the current call did: trajectories run,
    // refused at the bounce cap, and walls met.
    double iterations = 0, refused = 0, bounces = 0;
    // The work counted (the poller's units), for method = "auto" to cost a
    // pilot run by operations rather than by a clock; and a bounce cap
    // below the chain's own, which only such a pilot run sets.
    double work = 0;
    double pilot_cap = INFINITY;
};

// Counts work for the interrupt poll and for the run's own count.
inline void tick(sampler& s, quorb::poller& work, std::size_t units) {
    s.work += static_cast<double>(units);
    work.tick(units);
}

const char* const tag_name = "QUORB_hmc_sampler";

void finalize(SEXP ptr) {
    delete static_cast<sampler*>(R_ExternalPtrAddr(ptr));
    R_ClearExternalPtr(ptr);
}

// (a, b) moved on along the ellipse by the angle whose cosine and sine are
// c and sn.
inline void rotate(double* __restrict a, double* __restrict b, double c, double sn, uword n) {
    for (uword i = 0; i < n; ++i) {
        const double ai = a[i], bi = b[i];
        a[i] = ai * c + bi * sn;
        b[i] = bi * c - ai * sn;
    }
}

// out = Q^-1 r, with the factor of Q.
void solve(const quorb::hmc::factor& f, const double* r, double* out, double* t1, double* t2) {
    const uword p = f.p;
    if (!f.sparse) {
        // R' y = r, then R z = y.
        std::copy(r, r + p, out);
        la::solve_rt(f.R.data(), p, out);
        la::solve_r_by_columns(f.R.data(), p, out);
        return;
    }
    const int* lp = f.lp.data();
    const int* li = f.li.data();
    const double* lx = f.lx.data();
    const int* perm = f.perm.data();
    for (uword i = 0; i < p; ++i) t1[i] = r[perm[i]];
    // L y = t1 by columns (the diagonal comes first in each), then L' z = y.
    for (uword j = 0; j < p; ++j) {
        const double y = t1[j] / lx[lp[j]];
        t1[j] = y;
        for (int k = lp[j] + 1; k < lp[j + 1]; ++k) t1[li[k]] -= lx[k] * y;
    }
    for (uword j = p; j-- > 0;) {
        double acc = t1[j];
        for (int k = lp[j] + 1; k < lp[j + 1]; ++k) acc -= lx[k] * t2[li[k]];
        t2[j] = acc / lx[lp[j]];
    }
    for (uword i = 0; i < p; ++i) out[perm[i]] = t2[i];
}

// u ~ N(0, Q^-1) from v ~ N(0, I), for the k columns of V (p x k, taken as
// scratch) into U: u = R^-1 v, or u[perm] = L'^-1 v. The dense solve takes
// the columns together so that R is read once per block, not once per
// iteration; each entry's terms are the same and in the same order.
void velocities(const sampler& s, double* V, double* U, uword k, double* t) {
    const uword p = s.p;
    const quorb::hmc::factor& f = *s.f;
    if (!s.sparse) {
        const double* R = f.R.data();
        for (uword j = p; j-- > 0;) {
            const double* c = R + j * p;
            for (uword r = 0; r < k; ++r) {
                double* v = V + r * p;
                const double z = v[j] / c[j];
                U[j + r * p] = z;
                la::sub_scaled(v, c, z, j);
            }
        }
        return;
    }
    const int* lp = f.lp.data();
    const int* li = f.li.data();
    const double* lx = f.lx.data();
    for (uword r = 0; r < k; ++r) {
        const double* v = V + r * p;
        for (uword j = p; j-- > 0;) {
            double acc = v[j];
            for (int q = lp[j] + 1; q < lp[j + 1]; ++q) acc -= lx[q] * t[li[q]];
            t[j] = acc / lx[lp[j]];
        }
        for (uword i = 0; i < p; ++i) U[f.perm[i] + r * p] = t[i];
    }
}

// out = D y (m values), by columns of D.
void times_D(const sampler& s, const double* y, double* out) {
    std::fill(out, out + s.m, 0.0);
    for (uword j = 0; j < s.p; ++j) {
        const double* c = s.D + j * s.m;
        const double yj = y[j];
        for (uword k = 0; k < s.m; ++k) out[k] += c[k] * yj;
    }
}

// S_k = Q^-1 d_k followed, with D, by G_k = D S_k: from the cache, else
// solved (and cached while there is room).
const double* wall_column(sampler& s, uword k, quorb::poller& work) {
    const uword p = s.p;
    quorb::hmc::factor& f = *s.f;
    const bool have_cov = !f.cov.empty();
    if (have_cov && s.box) return f.cov.data() + k * p;
    // The box's columns are the factor's; D's are this sampler's.
    std::vector<long>& slot = s.box ? f.slot : s.dc->slot;
    uword& used = s.box ? f.used : s.dc->used;
    const uword capacity = s.box ? f.capacity : s.dc->capacity;
    quorb::buffer& store = s.box ? f.store : s.dc->store;
    if (slot[k] >= 0) return store.data() + slot[k] * s.width;
    double* out = used < capacity ? store.data() + used * s.width : s.col.data();
    double* r = s.rhs.data();
    if (s.box) {
        std::fill(r, r + p, 0.0);
        r[k] = 1.0;
    } else {
        std::copy(s.Dt + k * p, s.Dt + (k + 1) * p, r);
    }
    if (have_cov) {
        // Q^-1 d_k by columns of the covariance.
        std::fill(out, out + p, 0.0);
        for (uword j = 0; j < p; ++j) {
            const double* c = f.cov.data() + j * p;
            const double rj = r[j];
            if (rj != 0)
                for (uword i = 0; i < p; ++i) out[i] += c[i] * rj;
        }
    } else {
        solve(f, r, out, s.tmp.data(), s.tmp.data() + p);
    }
    if (!s.box) times_D(s, out, out + p);
    tick(s, work, s.sparse ? 2 * f.lx.size() + s.m * p : p * p + s.m * p);
    if (used < capacity) slot[k] = static_cast<long>(used++);
    return out;
}

// The constraint values of x (m of them): D x, or x itself for the box.
void constraint_values(const sampler& s, const double* x, double* c) {
    if (s.box) std::copy(x, x + s.p, c);
    else times_D(s, x, c);
}

// The first index at which c leaves [lo, hi], or m when none does.
uword first_outside(const sampler& s, const double* c) {
    for (uword k = 0; k < s.m; ++k)
        if (!(c[k] >= s.lo[k] && c[k] <= s.hi[k])) return k;
    return s.m;
}

// One iteration from x (whose constraint values are s.cx), in place, for
// the time T with the initial velocity u.
void step(sampler& s, double* x, double T, const double* u, quorb::poller& work) {
    const uword p = s.p, m = s.m;
    double* a = s.a.data();
    double* b = s.b.data();
    double* v = s.v.data();
    std::copy(u, u + p, b);
    for (uword i = 0; i < p; ++i) a[i] = x[i] - s.mu[i];
    double* A = a;
    double* B = b;
    if (!s.box) {
        A = s.A.data();
        B = s.B.data();
        for (uword k = 0; k < m; ++k) A[k] = s.cx[k] - s.off[k];
        times_D(s, b, B);
    }
    tick(s, work, s.box ? p : 2 * m * p);

    const double* hl = s.hl.data();
    const double* hu = s.hu.data();
    double rem = T;
    long last = -1;
    int last_side = 0;
    double last_dt = 0;
    // A trajectory pinned to a wall by a normal velocity near zero, or in a
    // thin slab, would bounce without end: past this many bounces the move
    // is refused and the point stays. The reversed trajectory from the end
    // point bounces as often as the forward one, so refusing by that count
    // is a Metropolis step that keeps the chain exact.
    const double max_bounces = std::min(1000 + 10.0 * m, s.pilot_cap);
    double met = 0;
    for (; rem > 0 && met < max_bounces; ++met) {
        // The earliest crossing before `horizon` (at most pi), as the angle
        // of (X, Y): for a wall h below a value A cos t + B sin t, with
        // s = sqrt(r^2 - h^2), the value falls through h at
        // t = atan2(B h + A s, A h - B s).
        double tb = 0;
        long hit = -1;
        int side = 0;
        auto scan = [&](double horizon) {
            double Xb = std::cos(horizon), Yb = std::sin(horizon);
            tb = horizon;
            for (uword k = 0; k < m; ++k) {
                // Both walls at once first: most are too far to reach
                // before tb (an infinite wall is infinitely far).
                const double gap2 = std::min(A[k] - hl[k], hu[k] - A[k]);
                if (gap2 > 0 && gap2 * gap2 >= (A[k] * A[k] + B[k] * B[k]) * tb * tb) continue;
                for (int sd = -1; sd <= 1; sd += 2) {
                    const double h = sd < 0 ? hl[k] : -hu[k];
                    if (h == -INFINITY) continue;
                    const double Ak = sd < 0 ? A[k] : -A[k];
                    const double Bk = sd < 0 ? B[k] : -B[k];
                    double X, Y;
                    if (Ak <= h && Bk < 0) {
                        // On the wall or past it by rounding, moving out: now.
                        X = 1;
                        Y = 0;
                    } else {
                        const double r2 = Ak * Ak + Bk * Bk, h2 = h * h;
                        if (h <= 0 && h2 >= r2) continue;  // never gets that low
                        const double gap = Ak - h;
                        // The value moves no faster than r.
                        if (gap > 0 && gap * gap >= r2 * tb * tb) continue;
                        const double sq = std::sqrt(r2 > h2 ? r2 - h2 : 0.0);
                        X = Ak * h - Bk * sq;
                        Y = Bk * h + Ak * sq;
                        if (Y < 0) continue;  // after time pi
                    }
                    // The wall just left is not met again at time 0.
                    if (static_cast<long>(k) == last && sd == last_side && Y == 0 && X >= 0)
                        continue;
                    if (Xb * Y - Yb * X < 0) {
                        Xb = X;
                        Yb = Y;
                        tb = std::atan2(Y, X);
                        hit = static_cast<long>(k);
                        side = sd;
                    }
                }
            }
        };
        // Bounces come at a similar pace: a scan up to a few times the last
        // interval prunes most walls from the start; only when it finds
        // nothing is the whole remaining time scanned.
        const double guess = last_dt > 0 ? std::min(rem, 4 * last_dt) : rem;
        scan(guess);
        if (hit < 0 && guess < rem) scan(rem);
        const double t = hit < 0 ? rem : tb;
        if (t > 0) {
            const double c = std::cos(t), sn = std::sin(t);
            rotate(a, b, c, sn, p);
            if (!s.box) rotate(A, B, c, sn, m);
        }
        rem -= t;
        tick(s, work, 2 * (p + m));
        if (hit < 0) break;
        s.bounces += 1;
        const uword k = static_cast<uword>(hit);
        A[k] = side < 0 ? hl[k] : hu[k];  // exactly on the wall
        const double* S = wall_column(s, k, work);
        const double* G = s.box ? S : S + p;
        const double Bk = B[k];
        const double coef = 2 * Bk / G[k];
        la::sub_scaled(b, S, coef, p);
        if (!s.box) la::sub_scaled(B, G, coef, m);
        // Reflected: pointing back inside, whatever rounding did.
        B[k] = side < 0 ? std::fabs(Bk) : -std::fabs(Bk);
        last = hit;
        last_side = side;
        last_dt = t;
        if (rem <= 0) break;
    }

    s.iterations += 1;
    if (rem > 0) {  // refused: too many bounces
        s.refused += 1;
        return;
    }

    // The new point, kept inside: for the box coordinates that round out
    // go back onto their wall; with D the move from the old point is
    // shortened until every constraint holds (at worst the point stays).
    double* c = s.cnew.data();
    if (s.box) {
        for (uword i = 0; i < p; ++i) {
            const double y = s.mu[i] + a[i];
            x[i] = y < s.lo[i] ? s.lo[i] : (y > s.hi[i] ? s.hi[i] : y);
        }
        std::copy(x, x + p, s.cx.data());
        return;
    }
    double* y = v;  // the new point
    for (uword i = 0; i < p; ++i) y[i] = s.mu[i] + a[i];
    std::copy(y, y + p, a);
    constraint_values(s, a, c);
    // c is linear along the segment from x (values cx) to y.
    double lambda = 1;
    for (int tries = 0; first_outside(s, c) < m && tries < 4; ++tries) {
        double f = 1;
        for (uword k = 0; k < m; ++k) {
            const double wall = c[k] < s.lo[k] ? s.lo[k] : (c[k] > s.hi[k] ? s.hi[k] : c[k]);
            if (wall != c[k] && c[k] != s.cx[k])
                f = std::min(f, (wall - s.cx[k]) / (c[k] - s.cx[k]));
        }
        lambda = tries < 3 ? std::max(0.0, lambda * f * (1 - 1e-12)) : 0.0;
        for (uword i = 0; i < p; ++i) a[i] = x[i] + lambda * (y[i] - x[i]);
        constraint_values(s, a, c);
    }
    if (first_outside(s, c) < m) return;  // x stays, s.cx with it
    std::copy(a, a + p, x);
    std::copy(c, c + m, s.cx.data());
}

std::vector<int> int_vector(SEXP x) {
    const quorb::dview v = quorb::row_arg(x);
    std::vector<int> out(v.size());
    for (uword k = 0; k < v.size(); ++k) {
        if (!(v[k] >= 0 && v[k] <= 2147483647.0)) refuse("the sparse factor's arrays do not agree");
        out[k] = static_cast<int>(v[k]);
    }
    return out;
}

// Refuses entries that are not finite (or, for bounds, NaN).
void need_finite(const double* x, uword n, const char* what, bool infinite_ok = false) {
    for (uword k = 0; k < n; ++k)
        if (std::isnan(x[k]) || (!infinite_ok && !std::isfinite(x[k])))
            refuse(std::string(what) + " must be " + (infinite_ok ? "free of NaN" : "finite"));
}

// Each row of D and its two bounds times the power of two that puts the
// row's largest entry in [1, 2). The constraint set is the same, and every
// value, product, square root and reflection coefficient of the wall
// crossings is the one of an unscaled row times an exact power of two, so
// rows already in that range give the bits they gave; but no row is so
// large that the crossing test's products (fourth powers of its values)
// overflow, or so small that they underflow.
void scale_rows(constraints& c) {
    const uword p = c.p, m = c.m;
    c.exps.assign(m, 0);
    for (uword k = 0; k < m; ++k) {
        double big = 0;
        for (uword j = 0; j < p; ++j) big = std::max(big, std::fabs(c.D[k + j * m]));
        if (!(big > 0)) refuse("`D` must have no row of zeros, but row " + std::to_string(k + 1) +
                               " is one");
        const int e = -std::ilogb(big);
        c.exps[k] = e;
        if (e == 0) continue;
        for (uword j = 0; j < p; ++j) c.D[k + j * m] = std::ldexp(c.D[k + j * m], e);
    }
}

// The bounds of the rows scaled as the rows were.
void scale_bounds(sampler& s) {
    const std::vector<int>& exps = s.dc->exps;
    for (uword k = 0; k < s.m; ++k) {
        const int e = exps[k];
        if (e == 0) continue;
        const double lo = std::ldexp(s.lo[k], e), hi = std::ldexp(s.hi[k], e);
        if ((std::isfinite(s.lo[k]) && !std::isfinite(lo)) ||
            (std::isfinite(s.hi[k]) && !std::isfinite(hi)))
            refuse("the bounds of row " + std::to_string(k + 1) + " of `D` are beyond the range "
                   "of a double once the row is scaled to entries of order 1");
        s.lo[k] = lo;
        s.hi[k] = hi;
    }
}

// D's scaled rows and column cache for the factor: the factor's last ones
// when D is the same matrix, else new ones (which become the last).
std::shared_ptr<constraints> constraints_for(quorb::hmc::factor& f, const quorb::dview& D) {
    const uword m = D.rows, p = D.cols;
    std::shared_ptr<constraints>& last = f.last;
    if (last && last->m == m && last->p == p &&
        (m * p == 0 || std::memcmp(last->raw.data(), D.p, m * p * sizeof(double)) == 0))
        return last;
    std::shared_ptr<constraints> c = std::make_shared<constraints>();
    c->m = m;
    c->p = p;
    c->raw.assign(D.p, D.p + m * p);
    need_finite(c->raw.data(), c->raw.size(), "`D`");
    c->D = c->raw;
    scale_rows(*c);
    c->Dt.resize(c->D.size());
    for (uword j = 0; j < p; ++j)
        for (uword k = 0; k < m; ++k) c->Dt[j + k * p] = c->D[k + j * m];
    c->width = p + m;
    c->slot.assign(m, -1);
    c->capacity = std::min<uword>(m, static_cast<uword>(cache_bytes / (8.0 * c->width)));
    c->store = quorb::buffer(c->capacity * c->width);
    last = c;
    return c;
}

// cov = R^-1 R^-T for the upper factor R (p x p, full storage). Up to
// la::blocked_from coordinates one LAPACK call, as R's chol2inv(); beyond
// it the same two stages (the inverse of R, then its product with its
// transpose) in blocks of columns with an interrupt poll after each.
void covariance_of(const double* R, uword p, double* cov) {
    const int n = static_cast<int>(p);
    for (uword j = 0; j < p; ++j)
        for (uword i = 0; i < p; ++i) cov[i + j * p] = i <= j ? R[i + j * p] : 0.0;
    int info = 0;
    if (p <= la::blocked_from) {
        F77_CALL(dpotri)("U", &n, cov, &n, &info FCONE);
    } else {
        const uword nb = 128;
        const double one = 1, minus = -1;
        // The inverse of R in place, a block column at a time: rows above
        // the block from the inverse found so far, then the diagonal block.
        for (uword j = 0; j < p && !info; j += nb) {
            const int jb = static_cast<int>(std::min(nb, p - j)), ji = static_cast<int>(j);
            double* Ajj = cov + j + j * p;
            double* A0j = cov + j * p;
            if (j > 0) {
                F77_CALL(dtrmm)("L", "U", "N", "N", &ji, &jb, &one, cov, &n, A0j, &n
                                FCONE FCONE FCONE FCONE);
                F77_CALL(dtrsm)("R", "U", "N", "N", &ji, &jb, &minus, Ajj, &n, A0j, &n
                                FCONE FCONE FCONE FCONE);
            }
            F77_CALL(dtrtri)("U", "N", &jb, Ajj, &n, &info FCONE FCONE);
            quorb::check_interrupt();
        }
        // W W' for the upper triangular W, a block column at a time.
        for (uword i = 0; i < p && !info; i += nb) {
            const int ib = static_cast<int>(std::min(nb, p - i)), ii = static_cast<int>(i);
            const int rest = static_cast<int>(p - i) - ib;
            double* Aii = cov + i + i * p;
            double* A0i = cov + i * p;
            if (i > 0)
                F77_CALL(dtrmm)("R", "U", "T", "N", &ii, &ib, &one, Aii, &n, A0i, &n
                                FCONE FCONE FCONE FCONE);
            F77_CALL(dlauum)("U", &ib, Aii, &n, &info FCONE);
            if (rest > 0) {
                const double* A0r = cov + (i + ib) * p;
                const double* Air = A0r + i;
                if (i > 0)
                    F77_CALL(dgemm)("N", "T", &ii, &ib, &rest, &one, A0r, &n, Air, &n, &one, A0i,
                                    &n FCONE FCONE);
                F77_CALL(dsyrk)("U", "N", &ib, &rest, &one, Air, &n, &one, Aii, &n FCONE FCONE);
            }
            quorb::check_interrupt();
        }
    }
    for (uword j = 0; j < p && !info; ++j)
        for (uword i = 0; i <= j; ++i) {
            if (!std::isfinite(cov[i + j * p])) info = 1;
            cov[j + i * p] = cov[i + j * p];
        }
    if (info != 0)
        quorb::fail_numeric("the covariance of `precision` is beyond the range of a double "
                            "(the precision is too close to singular)");
}

sampler* sampler_of(SEXP ptr) {
    SEXP tag = R_NilValue;
    quorb::r_guarded([&] { tag = Rf_install(tag_name); });
    if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != tag)
        refuse("`sampler` must be an HMC sampler made by the set-up call");
    sampler* s = static_cast<sampler*>(R_ExternalPtrAddr(ptr));
    if (!s)
        refuse("the HMC sampler no longer exists (it does not survive saving and loading); "
               "make a new one");
    return s;
}


const char* const factor_tag = "QUORB_hmc_factor";

void finalize_factor(SEXP ptr) {
    delete static_cast<shared_factor*>(R_ExternalPtrAddr(ptr));
    R_ClearExternalPtr(ptr);
}

// The box's column cache, sized for the factor: none when the covariance
// is whole (its columns are read in place).
void size_box_cache(quorb::hmc::factor& f) {
    const uword p = f.p;
    f.slot.assign(p, -1);
    f.used = 0;
    f.capacity = p == 0 || !f.cov.empty()
                 ? 0 : std::min<uword>(p, static_cast<uword>(cache_bytes / (8.0 * p)));
    f.store = quorb::buffer(f.capacity * p);
}

// A dense factor from the upper R (p x p), checked, with the whole
// covariance formed from it when `covariance`: never taken from a caller,
// since a covariance that is not the factor's would reflect off the wrong
// walls.
shared_factor dense_from(const double* R, uword p, bool covariance) {
    shared_factor f = std::make_shared<quorb::hmc::factor>();
    f->p = p;
    f->R.assign(R, R + p * p);
    for (uword j = 0; j < p; ++j)
        if (!(f->R[j + j * p] > 0)) refuse("the factor must have a positive diagonal");
    need_finite(f->R.data(), f->R.size(), "the factor");
    if (covariance && p > 0) {
        f->cov.resize(p * p);
        covariance_of(f->R.data(), p, f->cov.data());
    }
    size_box_cache(*f);
    return f;
}

// A sparse factor from its compressed lower columns and permutation, checked.
shared_factor sparse_from(std::vector<int> lp, std::vector<int> li, std::vector<double> lx,
                          std::vector<int> perm) {
    shared_factor f = std::make_shared<quorb::hmc::factor>();
    const uword p = perm.size();
    f->p = p;
    f->sparse = true;
    f->lp = std::move(lp);
    f->li = std::move(li);
    f->lx = std::move(lx);
    f->perm = std::move(perm);
    if (f->lp.size() != p + 1 || f->lp[0] != 0 || f->li.size() != f->lx.size() ||
        static_cast<uword>(f->lp[p]) != f->lx.size())
        refuse("the sparse factor's arrays do not agree");
    std::vector<bool> seen(p, false);
    for (uword j = 0; j < p; ++j) {
        const int at = f->perm[j];
        if (at < 0 || static_cast<uword>(at) >= p || seen[at]) refuse("the permutation is not one");
        seen[at] = true;
        if (f->lp[j + 1] <= f->lp[j] || f->li[f->lp[j]] != static_cast<int>(j) ||
            !(f->lx[f->lp[j]] > 0))
            refuse("the sparse factor must be lower triangular with its positive diagonal first");
        for (int k = f->lp[j] + 1; k < f->lp[j + 1]; ++k)
            if (f->li[k] <= static_cast<int>(j) || static_cast<uword>(f->li[k]) >= p)
                refuse("the sparse factor must be lower triangular with its positive diagonal first");
    }
    need_finite(f->lx.data(), f->lx.size(), "the factor");
    size_box_cache(*f);
    return f;
}

quorb::result factor_pointer(const shared_factor& f) {
    std::unique_ptr<shared_factor> held(new shared_factor(f));
    quorb::result out = quorb::result::make([&] {
        SEXP ptr = PROTECT(R_MakeExternalPtr(held.get(), Rf_install(factor_tag), R_NilValue));
        R_RegisterCFinalizerEx(ptr, finalize_factor, TRUE);
        UNPROTECT(1);
        return ptr;
    });
    held.release();
    return out;
}

shared_factor factor_of(SEXP ptr) {
    SEXP tag = R_NilValue;
    quorb::r_guarded([&] { tag = Rf_install(factor_tag); });
    if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != tag || !R_ExternalPtrAddr(ptr))
        refuse("`factor` must be an HMC factor made in this session");
    return *static_cast<shared_factor*>(R_ExternalPtrAddr(ptr));
}

// The sampler of a factor for the constraints (D or the box), the mean and
// the bounds, every scratch vector sized.
void set_constraints(sampler& s, SEXP D_, const quorb::dview& mean, const quorb::dview& lower,
                     const quorb::dview& upper) {
    const uword p = s.p;
    s.sparse = s.f->sparse;
    s.box = D_ == R_NilValue;
    s.m = p;
    s.dc.reset();
    s.D = s.Dt = nullptr;
    if (!s.box) {
        const quorb::dview D = quorb::matrix_arg(D_);
        if (D.cols != p) refuse("`D` must have " + std::to_string(p) + " columns");
        s.m = D.rows;
        s.dc = constraints_for(*s.f, D);
        s.D = s.dc->D.data();
        s.Dt = s.dc->Dt.data();
    }
    const uword m = s.m;
    if (lower.size() != m || upper.size() != m)
        refuse("`lower` and `upper` must have " + std::to_string(m) + " entries");
    need_finite(mean.p, p, "`mean`");
    need_finite(lower.p, m, "`lower`", true);
    need_finite(upper.p, m, "`upper`", true);
    s.mu.assign(mean.p, mean.p + p);
    s.lo.assign(lower.p, lower.p + m);
    s.hi.assign(upper.p, upper.p + m);
    if (!s.box) scale_bounds(s);
    s.off.resize(m);
    constraint_values(s, s.mu.data(), s.off.data());
    s.hl.resize(m);
    s.hu.resize(m);
    for (uword k = 0; k < m; ++k) {
        if (!(s.lo[k] < s.hi[k])) refuse("every lower bound must be below its upper bound");
        s.hl[k] = s.lo[k] - s.off[k];
        s.hu[k] = s.hi[k] - s.off[k];
    }
    s.width = s.box ? p : p + m;
    s.col.resize(s.width);
    s.rhs.resize(p);
    s.tmp.resize(2 * p);
    s.a.resize(p);
    s.b.resize(p);
    s.v.resize(p);
    s.A.resize(m);
    s.B.resize(m);
    s.cx.resize(m);
    s.cnew.resize(m);
}

double time_arg(SEXP time_) {
    const double t = quorb::scalar_arg(time_);
    if (!(t > 0 && t * (1 + jitter) < pi))
        refuse("`time` must be above 0 and below " + std::to_string(pi / (1 + jitter)));
    return t;
}

quorb::result sampler_pointer(std::unique_ptr<sampler>& s) {
    sampler* owned = s.get();
    quorb::result out = quorb::result::make([&] {
        SEXP ptr = PROTECT(R_MakeExternalPtr(owned, Rf_install(tag_name), R_NilValue));
        R_RegisterCFinalizerEx(ptr, finalize, TRUE);
        UNPROTECT(1);
        return ptr;
    });
    s.release();
    return out;
}

// Whether x (its constraint values put in s.cx) satisfies every
// constraint, as R's check computes it (the same sums in the same order): a
// start outside would be kept for as long as every move from it is refused.
long first_unmet(sampler& s, const double* x) {
    constraint_values(s, x, s.cx.data());
    for (uword k = 0; k < s.m; ++k) {
        const double v = s.cx[k];
        if (!(v >= s.lo[k] && v <= s.hi[k])) return static_cast<long>(k);
    }
    return -1;
}

}  // namespace

quorb::result hmc_setup(SEXP factor_, SEXP cov_, SEXP lp_, SEXP li_, SEXP lx_, SEXP perm_,
                        SEXP D_, SEXP mean_, SEXP lower_, SEXP upper_, SEXP time_) {
    std::unique_ptr<sampler> s(new sampler);
    const quorb::dview mean = quorb::row_arg(mean_);
    const quorb::dview lower = quorb::row_arg(lower_);
    const quorb::dview upper = quorb::row_arg(upper_);
    const uword p = mean.size();
    s->p = p;
    s->time = time_arg(time_);
    if (factor_ != R_NilValue) {
        const quorb::dview R = quorb::matrix_arg(factor_);
        if (R.rows != p || R.cols != p)
            refuse("the factor must be " + std::to_string(p) + " x " + std::to_string(p));
        if (TYPEOF(cov_) != LGLSXP || quorb::length_of(cov_) != 1 ||
            LOGICAL_ELT(cov_, 0) == NA_LOGICAL)
            refuse("`covariance` must be TRUE or FALSE");
        s->f = dense_from(R.p, p, LOGICAL_ELT(cov_, 0) != 0);
    } else {
        const quorb::dview lx = quorb::row_arg(lx_);
        std::vector<int> perm = int_vector(perm_);
        if (perm.size() != p) refuse("the sparse factor's arrays do not agree");
        s->f = sparse_from(int_vector(lp_), int_vector(li_),
                           std::vector<double>(lx.p, lx.p + lx.size()), std::move(perm));
    }
    set_constraints(*s, D_, mean, lower, upper);
    return sampler_pointer(s);
}

quorb::result hmc_run(SEXP sampler_, SEXP x_, SEXP n_, SEXP thin_, SEXP burn_) {
    sampler& s = *sampler_of(sampler_);
    const quorb::dview x0 = quorb::row_arg(x_);
    const quorb::chain_counts c = quorb::chain_counts_arg(n_, thin_, burn_);
    const uword p = s.p;
    if (x0.size() != p) refuse("`x` must have " + std::to_string(p) + " entries");
    std::vector<double> x(x0.p, x0.p + p);
    for (uword i = 0; i < p; ++i)
        if (!std::isfinite(x[i])) refuse("`x` must be finite");
    const long unmet = first_unmet(s, x.data());
    if (unmet >= 0)
        refuse("`x` must satisfy the constraints, but constraint " + std::to_string(unmet + 1) +
               " is not met");
    s.iterations = s.refused = s.bounces = s.work = 0;
    quorb::poller work;
    // Iterations come in blocks: the random numbers of a block are drawn
    // first, in the order of the iterations (the time's uniform, then the
    // velocity's p normals), for the velocities to be solved for together.
    // The trajectories draw nothing, so the stream is that of one
    // iteration after another.
    const uword K = s.sparse ? 1 : std::max<uword>(1, std::min<uword>(16, 131072 / (p + 1)));
    quorb::buffer V(p * K), U(p * K);
    std::vector<double> T(K);
    double left = c.burn + static_cast<double>(c.n) * c.thin;
    uword at = 0, have = 0;
    quorb::result out = quorb::run_chain(c, x.data(), p, [&] {
        if (at == have) {
            have = static_cast<uword>(std::min<double>(K, left));
            for (uword r = 0; r < have; ++r) {
                T[r] = s.time * (1 + jitter * (2 * unif_rand() - 1));
                for (uword i = 0; i < p; ++i) V.data()[i + r * p] = norm_rand();
            }
            velocities(s, V.data(), U.data(), have, s.tmp.data());
            tick(s, work, have * p * (s.sparse ? 4 : p));
            at = 0;
        }
        step(s, x.data(), T[at], U.data() + at * p, work);
        ++at;
        --left;
    });
    quorb::r_guarded([&] {
        SEXP counts = PROTECT(Rf_allocVector(REALSXP, 4));
        REAL(counts)[0] = s.iterations;
        REAL(counts)[1] = s.refused;
        REAL(counts)[2] = s.bounces;
        REAL(counts)[3] = s.work;
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
        SET_STRING_ELT(names, 0, Rf_mkChar("iterations"));
        SET_STRING_ELT(names, 1, Rf_mkChar("refused"));
        SET_STRING_ELT(names, 2, Rf_mkChar("bounces"));
        SET_STRING_ELT(names, 3, Rf_mkChar("work"));
        Rf_setAttrib(counts, R_NamesSymbol, names);
        Rf_setAttrib(out.get(), Rf_install("counts"), counts);
        UNPROTECT(2);
    });
    return out;
}

quorb::result hmc_pilot_cap(SEXP sampler_, SEXP cap_) {
    sampler& s = *sampler_of(sampler_);
    if (TYPEOF(cap_) != REALSXP || XLENGTH(cap_) != 1 || !(REAL(cap_)[0] >= 1))
        refuse("`cap` must be a number of at least 1");
    s.pilot_cap = REAL(cap_)[0];
    return quorb::result();
}

// --- a factor shared by many chains (a prepared precision's) -------------------

quorb::result hmc_factor_dense(SEXP precision, bool covariance) {
    const quorb::dview P = quorb::matrix_arg(precision);
    const uword p = P.rows;
    if (P.cols != p) refuse("`precision` must be a square matrix");
    for (uword j = 0; j < p; ++j)
        for (uword i = 0; i <= j; ++i)
            if (!std::isfinite(P(i, j))) refuse("`precision` must have finite entries");
    // The factor of QUORB_dense_factor, bit for bit: the chain of a plain
    // matrix takes that one.
    quorb::buffer U(p * p);
    for (uword j = 0; j < p; ++j)
        for (uword i = 0; i < p; ++i) U.data()[i + j * p] = i <= j ? P(i, j) : 0.0;
    if (la::chol_upper(U.data(), p) != 0) return quorb::result();
    return factor_pointer(dense_from(U.data(), p, covariance));
}

quorb::result hmc_factor_sparse(const quorb::sf::upper& a) {
    quorb::sf::check_upper(a, "precision");
    quorb::sf::factor f;
    const uword failed = quorb::sf::factorise(a, f);
    if (failed)
        return quorb::result::make([&] { return Rf_ScalarInteger(static_cast<int>(failed)); });
    const uword n = f.n;
    if (f.lp[n] > 2147483647LL) refuse("the sparse factor has more than 2147483647 entries");
    std::vector<int> lp(n + 1);
    for (uword k = 0; k <= n; ++k) lp[k] = static_cast<int>(f.lp[k]);
    return factor_pointer(sparse_from(std::move(lp), f.li, f.lx, f.perm));
}

quorb::result hmc_factor_covariance(SEXP factor) {
    const shared_factor f = factor_of(factor);
    if (f->cov.empty()) return quorb::result();
    return quorb::matrix_result(f->cov.data(), f->p, f->p);
}

quorb::result hmc_setup_shared(SEXP factor, SEXP D_, SEXP mean_, SEXP lower_, SEXP upper_,
                               SEXP time_) {
    std::unique_ptr<sampler> s(new sampler);
    s->f = factor_of(factor);
    const quorb::dview mean = quorb::row_arg(mean_);
    if (mean.size() != s->f->p)
        refuse("`mean` must have " + std::to_string(s->f->p) + " entries");
    s->p = s->f->p;
    s->time = time_arg(time_);
    set_constraints(*s, D_, mean, quorb::row_arg(lower_), quorb::row_arg(upper_));
    return sampler_pointer(s);
}

namespace {

bool numeric_vector(SEXP x) {
    return (TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) &&
           Rf_getAttrib(x, R_DimSymbol) == R_NilValue;
}

quorb::result message(const std::string& why) {
    return quorb::result::make([&] { return Rf_mkString(why.c_str()); });
}

}  // namespace

quorb::result hmc_step_shared(SEXP factor, SEXP x_, SEXP D_, SEXP mean_, SEXP lower_,
                              SEXP upper_, double time) {
    const shared_factor f = factor_of(factor);
    const uword p = f->p;
    const std::string ps = std::to_string(p);
    if (!numeric_vector(x_) || static_cast<uword>(quorb::length_of(x_)) != p)
        return message("`x` must be a numeric vector of length " + ps + " (the point to step from)");
    if (!numeric_vector(mean_) || static_cast<uword>(quorb::length_of(mean_)) != p)
        return message("`mean` must be a numeric vector of length " + ps);
    uword m = p;
    if (D_ != R_NilValue) {
        SEXP dim = Rf_getAttrib(D_, R_DimSymbol);
        if (!(TYPEOF(D_) == REALSXP || TYPEOF(D_) == INTSXP) || TYPEOF(dim) != INTSXP ||
            quorb::length_of(dim) != 2 || static_cast<uword>(INTEGER(dim)[1]) != p ||
            INTEGER(dim)[0] < 1)
            return message("`D` must be NULL or a numeric matrix with at least one row and " + ps +
                           " columns");
        m = static_cast<uword>(INTEGER(dim)[0]);
    }
    const std::string ms = std::to_string(m);
    const char* per = D_ == R_NilValue ? " (one per coordinate)" : " (one per row of `D`)";
    if (!numeric_vector(lower_) || static_cast<uword>(quorb::length_of(lower_)) != m)
        return message("`lower` must be a numeric vector of length " + ms + per);
    if (!numeric_vector(upper_) || static_cast<uword>(quorb::length_of(upper_)) != m)
        return message("`upper` must be a numeric vector of length " + ms + per);
    const quorb::dview x0 = quorb::row_arg(x_), mean = quorb::row_arg(mean_);
    const quorb::dview lower = quorb::row_arg(lower_), upper = quorb::row_arg(upper_);
    for (uword i = 0; i < p; ++i) {
        if (!std::isfinite(x0[i]))
            return message("`x` must be finite, but entry " + std::to_string(i + 1) + " is not");
        if (!std::isfinite(mean[i]))
            return message("`mean` must be finite, but entry " + std::to_string(i + 1) + " is not");
    }
    for (uword k = 0; k < m; ++k)
        if (!(lower[k] < upper[k]))
            return message("`lower` must be below `upper` (and neither NA), but entry " +
                           std::to_string(k + 1) + " is not");
    if (D_ != R_NilValue) {
        // By columns, as D is stored: by rows a large D would be read with
        // a stride of m doubles.
        const quorb::dview D = quorb::matrix_arg(D_);
        std::vector<char> nonzero(m, 0);
        for (uword j = 0; j < p; ++j) {
            const double* c = D.col(j);
            for (uword k = 0; k < m; ++k) {
                if (!std::isfinite(c[k])) return message("`D` must have finite entries");
                if (c[k] != 0) nonzero[k] = 1;
            }
        }
        for (uword k = 0; k < m; ++k)
            if (!nonzero[k])
                return message("`D` must have no row of zeros, but row " + std::to_string(k + 1) +
                               " is one");
    }
    // One sampler kept for every step: its vectors keep their storage from
    // call to call (a set-up of fresh ones would cost more than a
    // trajectory at small p). The factor is let go when the call ends.
    static sampler kept;
    sampler& s = kept;
    struct release {
        sampler& s;
        ~release() {
            s.f.reset();
            s.dc.reset();
        }
    } on_exit{s};
    s.f = f;
    s.p = p;
    if (!(time > 0 && time * (1 + jitter) < pi)) refuse("`time` must be above 0 and below 2.6");
    s.time = time;
    set_constraints(s, D_, mean, lower, upper);
    std::vector<double> x(x0.p, x0.p + p);
    const long unmet = first_unmet(s, x.data());
    if (unmet >= 0)
        return message(std::string("`x` must lie inside the constraints, but ") +
                       (s.box ? "coordinate " : "row ") + std::to_string(unmet + 1) +
                       (s.box ? "" : " of D %*% x") + " is outside its bounds");
    // One iteration as hmc_run() makes it: the time's uniform, the velocity's
    // p normals, the trajectory.
    // R's generator state is loaded and saved by the call protocol's scope
    // around this call: loading it again here would cost as much as the
    // trajectory at small p.
    quorb::buffer V(p), U(p);
    quorb::poller work;
    const double T = s.time * (1 + jitter * (2 * unif_rand() - 1));
    for (uword i = 0; i < p; ++i) V.data()[i] = norm_rand();
    velocities(s, V.data(), U.data(), 1, s.tmp.data());
    step(s, x.data(), T, U.data(), work);
    return quorb::result::make([&] {
        SEXP out = Rf_allocVector(REALSXP, p);
        std::copy(x.begin(), x.end(), REAL(out));
        return out;
    });
}
