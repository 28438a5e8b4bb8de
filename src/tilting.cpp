// Minimax exponential tilting for the truncated multivariate normal
// (Botev 2017, "The normal law under linear restrictions: simulation and
// estimation via minimax tilting", JRSS-B 79, 125-148).
//
// Standardised: Sigma[perm, perm] = L L', L~ = L with its rows divided by
// their diagonal, l~ and u~ the bounds divided the same way. Coordinate k of
// the proposal is Z_k ~ N(mu_k, 1) truncated to [l~_k - c_k, u~_k - c_k],
// c_k = sum_{j<k} L~_kj Z_j, and its weight is exp(psi(Z)),
//   psi(z; mu) = sum_k mu_k^2 / 2 - z_k mu_k + log P_k(z),
// P_k the N(mu_k, 1) mass of coordinate k's interval (mu_p = 0). E[exp psi]
// is the probability of the box. psi is concave in z and convex in mu; at
// its saddle point (x*, mu*) psi(.; mu*) is largest at x*, so
// psi* = psi(x*; mu*) bounds every weight and a proposal accepted with
// probability exp(psi(Z) - psi*) is an exact draw.
//
// The saddle point maximises f(x) = min_mu psi(x; mu), concave in x: for
// each k the minimising mu_k is the one whose truncated N(mu_k, 1) has mean
// x_k (a monotone equation in one unknown), which exists only while x_k
// lies inside its interval, so f is finite exactly on the interior of the
// constraint set and Newton's method with a backtracking line search on f
// stays there. The variables are ordered first as Genz and Bretz (2009)
// order them: at each step the remaining variable whose interval, given
// the truncated means of those before, has the least mass.

#include "tilting.h"

#include "interval.h"
#include "linalg.h"
#include "sampler_fast.h"
#include "step.h"

#include <R_ext/Random.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

using quorb::uword;
using quorb::refuse;
namespace la = quorb::la;

namespace {

using quorb::interval::H;
using quorb::interval::inf;
using quorb::interval::invert;
using quorb::interval::log_mass;
using quorb::interval::log_upper;
using quorb::interval::log_upper_bounds;
using quorb::interval::moments;
using quorb::interval::tilt_for;
using quorb::interval::truncated;

// --- the standardised problem ----------------------------------------------

// What the proposal needs: p, the strict lower part of L~ packed row after
// row (row k has k entries) and column after column (column j has p - j - 1),
// the scaled bounds, the tilting, and sum mu_k^2 / 2.
struct problem {
    uword p = 0;
    std::vector<double> rows, cols, lt, ut, mu;
    double half_mu2 = 0;
};

inline uword col_start(uword j, uword p) { return j * (p - 1) - j * (j - (j > 0)) / 2; }

// From the upper factor R (L = R') and the reordered centred bounds.
void standardise(problem& s, const double* R, const double* lo, const double* hi, uword p) {
    s.p = p;
    s.rows.assign(p * (p - (p > 0)) / 2, 0.0);
    s.lt.resize(p);
    s.ut.resize(p);
    for (uword k = 0; k < p; ++k) {
        const double d = R[k + k * p];
        double* r = s.rows.data() + k * (k - (k > 0)) / 2;
        for (uword j = 0; j < k; ++j) r[j] = R[j + k * p] / d;
        s.lt[k] = lo[k] / d;
        s.ut[k] = hi[k] / d;
    }
    s.cols.assign(s.rows.size(), 0.0);
    for (uword j = 0; j + 1 < p; ++j) {
        double* c = s.cols.data() + col_start(j, p);
        for (uword k = j + 1; k < p; ++k) c[k - j - 1] = R[j + k * p] / R[k + k * p];
    }
}

// After coordinate k of a proposal is drawn as z: its terms L~_jk z added to
// the sums c_j of the coordinates after it. Each c_j is the sum in
// increasing k, as la::dot() adds row j, to the bit (v - c (-z) is v + c z);
// column by column the additions do not wait for one another as a dot
// product's do.
inline void spread(const problem& s, uword k, double z, double* c) {
    if (k + 1 < s.p) la::sub_scaled(c + k + 1, s.cols.data() + col_start(k, s.p), -z, s.p - k - 1);
}

inline const double* row_of(const problem& s, uword k) {
    return s.rows.data() + k * (k - (k > 0)) / 2;
}

// f(x) = min_mu psi(x; mu), with the minimising mu (warm-started from `mu`),
// the gradient of f and the variances of the tilted coordinates; false when
// x lies outside the interior of the constraint set.
bool evaluate(const problem& s, const double* x, double* mu, double& f, double* grad,
              double* var, double* mean) {
    const uword p = s.p;
    f = 0;
    for (uword k = 0; k < p; ++k) {
        const double c = la::dot(row_of(s, k), x, k);
        const double alpha = s.lt[k] - c, beta = s.ut[k] - c;
        moments m;
        if (k + 1 < p) {
            if (!(alpha < x[k] && x[k] < beta)) return false;
            mu[k] = tilt_for(alpha, beta, x[k], mu[k], m);
            f += 0.5 * mu[k] * mu[k] - x[k] * mu[k] + m.log_mass;
        } else {
            m = truncated(alpha, beta);
            f += m.log_mass;
        }
        if (!std::isfinite(f)) return false;
        var[k] = m.var;
        mean[k] = m.mean;
    }
    for (uword j = 0; j + 1 < p; ++j) grad[j] = -mu[j];
    for (uword k = 1; k < p; ++k) {
        const double* r = row_of(s, k);
        for (uword j = 0; j < k && j + 1 < p; ++j) grad[j] += r[j] * mean[k];
    }
    return true;
}

// -Hessian of f (upper triangle, n = p - 1 unknowns): the sum over k of
// gamma_k l_k l_k' and over i < n of v_i v_i' / var_i, with gamma = 1 - var,
// l_k the row k of L~ and v_i = e_i + gamma_i l_i.
void neg_hessian(const problem& s, const double* var, double* N) {
    const uword p = s.p, n = p - 1;
    std::fill(N, N + n * n, 0.0);
    for (uword k = 1; k < p; ++k) {
        const double* r = row_of(s, k);
        const uword len = std::min(k, n);
        const double g = 1 - var[k];
        const double w = k < n ? g * g / var[k] : 0;
        // g l l' + (e_k + g l)(e_k + g l)' / var_k: the l l' parts together.
        const double ll = g + w;
        for (uword j = 0; j < len; ++j) {
            const double rj = r[j] * ll;
            for (uword i = 0; i <= j; ++i) N[i + j * n] += r[i] * rj;
        }
        if (k < n) {
            const double c = g / var[k];
            for (uword i = 0; i < len; ++i) N[i + k * n] += c * r[i];
        }
    }
    for (uword i = 0; i < n; ++i) N[i + i * n] += 1 / var[i];
}

struct saddle {
    std::vector<double> x, mu;
    double psi = 0, decrement = 0;
    int iterations = 0;
};

// Newton's method with a backtracking line search on the concave f, from
// the untilted truncated means (feasible, and with mu = 0 their own
// minimisers).
saddle solve_saddle(const problem& s, quorb::poller& work) {
    const uword p = s.p, n = p - 1;
    saddle out;
    out.mu.assign(p, 0.0);
    out.x.assign(p, 0.0);
    std::vector<double> var(p), mean(p), grad(n), N(n * n), step(n);
    std::vector<double> xt(p), mut(p), gradt(n), vart(p), meant(p);
    for (uword k = 0; k < p; ++k) {
        const double c = la::dot(row_of(s, k), out.x.data(), k);
        out.x[k] = truncated(s.lt[k] - c, s.ut[k] - c).mean;
    }
    double f = 0;
    if (!evaluate(s, out.x.data(), out.mu.data(), f, grad.data(), var.data(), mean.data()))
        quorb::fail_numeric("the tilting could not start: the truncated means round onto "
                            "the bounds (bounds thousands of standard deviations from the "
                            "mean are beyond double precision)");
    if (n == 0) {
        out.psi = f;
        return out;
    }
    double lambda2 = inf;
    int it = 0;
    for (; it < 100; ++it) {
        neg_hessian(s, var.data(), N.data());
        // Rounding can leave a nearly singular N short of positive definite:
        // a small ridge then, growing until the factor exists.
        double ridge = 0, scale = 0;
        for (uword i = 0; i < n; ++i) scale = std::max(scale, N[i + i * n]);
        std::vector<double> F(N);
        while (la::chol_upper(F.data(), n) != 0) {
            ridge = ridge == 0 ? 1e-12 * scale : ridge * 10;
            if (!(ridge < scale)) quorb::fail_numeric("the tilting's Hessian is singular");
            F = N;
            for (uword i = 0; i < n; ++i) F[i + i * n] += ridge;
        }
        std::copy(grad.begin(), grad.end(), step.begin());
        la::solve_rt(F.data(), n, step.data());
        la::solve_r(F.data(), n, step.data());
        lambda2 = la::dot(grad.data(), step.data(), n);
        work.tick(n * n * n / 3 + n * 50);
        // Below this the gap to the maximum is lost in the rounding of f.
        if (!(lambda2 > 1e-20 + 1e-15 * std::fabs(f))) break;
        double t = 1, ft = 0;
        bool moved = false;
        for (int ls = 0; ls < 60; ++ls, t *= 0.5) {
            for (uword j = 0; j < n; ++j) xt[j] = out.x[j] + t * step[j];
            mut = out.mu;
            if (evaluate(s, xt.data(), mut.data(), ft, gradt.data(), vart.data(), meant.data()) &&
                ft >= f + 1e-4 * t * lambda2) {
                moved = true;
                break;
            }
        }
        if (!moved) break;
        std::swap(out.x, xt);
        std::swap(out.mu, mut);
        std::swap(grad, gradt);
        std::swap(var, vart);
        std::swap(mean, meant);
        f = ft;
    }
    if (!(lambda2 < 1e-8)) {
        char msg[200];
        std::snprintf(msg, sizeof msg, "the tilting did not converge (Newton decrement %.3g); "
                      "bounds thousands of standard deviations from the mean are beyond "
                      "double precision", lambda2);
        quorb::fail_numeric(msg);
    }
    out.decrement = lambda2;
    out.iterations = it;
    // f is within about lambda2 / 2 of its maximum: twice that keeps psi* a
    // bound.
    out.psi = f + std::max(lambda2, 0.0);
    out.mu[p - 1] = 0;
    return out;
}

// The variable order of Genz and Bretz: at step k, of the variables left,
// the one whose interval given the truncated means y of the earlier ones
// has the least mass. Sigma is p x p, lo and hi the centred bounds; returns
// the 0-based order.
std::vector<uword> order_variables(const double* Sigma, const double* lo, const double* hi,
                                   uword p, quorb::poller& work) {
    std::vector<double> A(Sigma, Sigma + p * p), L(p * p, 0.0), d(p), c(p, 0.0);
    std::vector<double> l(lo, lo + p), u(hi, hi + p);
    std::vector<uword> perm(p);
    for (uword j = 0; j < p; ++j) {
        perm[j] = j;
        d[j] = A[j + j * p];
    }
    for (uword k = 0; k < p; ++k) {
        uword best = k;
        double least = inf;
        for (uword j = k; j < p; ++j) {
            if (!(d[j] > 1e-14 * A[j + j * p]))
                refuse("`sigma` must be positive definite (its Cholesky factorisation failed)");
            const double sd = std::sqrt(d[j]);
            const double v = log_mass((l[j] - c[j]) / sd, (u[j] - c[j]) / sd);
            if (v < least) {
                least = v;
                best = j;
            }
        }
        if (best != k) {
            const uword b = best;
            for (uword i = 0; i < p; ++i) std::swap(A[i + k * p], A[i + b * p]);
            for (uword i = 0; i < p; ++i) std::swap(A[k + i * p], A[b + i * p]);
            for (uword i = 0; i < k; ++i) std::swap(L[k + i * p], L[b + i * p]);
            std::swap(l[k], l[b]);
            std::swap(u[k], u[b]);
            std::swap(d[k], d[b]);
            std::swap(c[k], c[b]);
            std::swap(perm[k], perm[b]);
        }
        const double lkk = std::sqrt(d[k]);
        L[k + k * p] = lkk;
        const double y = truncated((l[k] - c[k]) / lkk, (u[k] - c[k]) / lkk).mean;
        for (uword j = k + 1; j < p; ++j) {
            double s = A[j + k * p];
            for (uword i = 0; i < k; ++i) s -= L[j + i * p] * L[k + i * p];
            const double ljk = s / lkk;
            L[j + k * p] = ljk;
            d[j] -= ljk * ljk;
            c[j] += ljk * y;
        }
        work.tick((p - k) * (k + 20));
    }
    return perm;
}

// Richtmyer's lattice: coordinate k of point i is frac(i sqrt(prime_k)),
// folded by the baker's transform |2 v - 1| and kept off 0 and 1.
std::vector<double> lattice_steps(uword p) {
    std::vector<double> out;
    for (unsigned long q = 2; out.size() < p; ++q) {
        bool prime = true;
        for (unsigned long r = 2; r * r <= q; ++r)
            if (q % r == 0) {
                prime = false;
                break;
            }
        if (prime) {
            const double s = std::sqrt(static_cast<double>(q));
            out.push_back(s - std::floor(s));
        }
    }
    return out;
}

inline double lattice_point(double i, double step, double shift) {
    double v = i * step + shift;
    v -= std::floor(v);
    v = std::fabs(2 * v - 1);
    const double tiny = 1.1102230246251565e-16;
    return v < tiny ? tiny : (v > 1 - tiny ? 1 - tiny : v);
}

// psi of the proposal whose coordinates invert the uniforms v (length p);
// z is p of scratch.
double psi_by_inversion(const problem& s, const double* v, double* z, double* c) {
    double psi = s.half_mu2;
    std::fill(c, c + s.p, 0.0);
    for (uword k = 0; k < s.p; ++k) {
        const double mu = s.mu[k];
        double lm;
        z[k] = mu + invert(s.lt[k] - c[k] - mu, s.ut[k] - c[k] - mu, v[k], lm);
        psi += lm - mu * z[k];
        spread(s, k, z[k], c);
    }
    return psi;
}

// log of the mean of exp(psi[i]) over n values.
double log_mean_exp(const double* psi, uword n) {
    double top = -inf;
    for (uword i = 0; i < n; ++i) top = std::max(top, psi[i]);
    if (!(top > -inf)) return top;
    double s = 0;
    for (uword i = 0; i < n; ++i) s += std::exp(psi[i] - top);
    return top + std::log(s / static_cast<double>(n));
}

// The mean of exp(psi - psi*) over `points` lattice points with shift 0.
double pilot_acceptance(const problem& s, double psi_star, uword points, quorb::poller& work) {
    const uword p = s.p;
    const std::vector<double> steps = lattice_steps(p);
    std::vector<double> v(p), z(p), c(p), psi(points);
    for (uword i = 0; i < points; ++i) {
        for (uword k = 0; k < p; ++k) v[k] = lattice_point(static_cast<double>(i + 1), steps[k], 0);
        psi[i] = psi_by_inversion(s, v.data(), z.data(), c.data()) - psi_star;
        work.tick(p * (p + 40));
    }
    return std::min(1.0, std::exp(log_mean_exp(psi.data(), points)));
}

// Reads tilt_setup()'s pieces back, checked, as the proposal needs them.
struct tilting_args {
    problem s;
    quorb::dview R, lo, hi, tilt;
    double psi = 0;
};

void read_tilting(tilting_args& t, SEXP factor, SEXP lo, SEXP hi, SEXP tilt, SEXP psi) {
    t.R = quorb::matrix_arg(factor);
    t.lo = quorb::row_arg(lo);
    t.hi = quorb::row_arg(hi);
    t.tilt = quorb::row_arg(tilt);
    t.psi = quorb::scalar_arg(psi);
    const uword p = t.R.rows;
    if (t.R.cols != p) refuse("the factor must be square");
    if (t.lo.size() != p || t.hi.size() != p || t.tilt.size() != p)
        refuse("the bounds and the tilting must have one entry per row of the factor (" +
               std::to_string(p) + ")");
    if (!std::isfinite(t.psi)) refuse("`psi` must be finite");
    for (uword k = 0; k < p; ++k) {
        if (!(t.R(k, k) > 0 && t.R(k, k) <= H)) refuse("the factor must have a positive diagonal");
        for (uword j = 0; j < k; ++j)
            if (!std::isfinite(t.R(j, k))) refuse("the factor must be finite");
        if (!std::isfinite(t.tilt[k])) refuse("the tilting must be finite");
        if (ISNAN(t.lo[k]) || ISNAN(t.hi[k]) || !(t.lo[k] < t.hi[k]))
            refuse("every lower bound must be below its upper bound");
    }
    standardise(t.s, t.R.p, t.lo.p, t.hi.p, p);
    t.s.mu.assign(t.tilt.p, t.tilt.p + p);
    t.s.half_mu2 = 0;
    for (uword k = 0; k < p; ++k) t.s.half_mu2 += 0.5 * t.s.mu[k] * t.s.mu[k];
}

void named_real(SEXP list, const char* name, double v, int at, SEXP names) {
    SET_VECTOR_ELT(list, at, Rf_ScalarReal(v));
    SET_STRING_ELT(names, at, Rf_mkChar(name));
}

}  // namespace

quorb::result tilt_setup(SEXP sigma_, SEXP lower_, SEXP upper_, SEXP pilot_) {
    const quorb::dview S = quorb::matrix_arg(sigma_);
    const quorb::dview lower = quorb::row_arg(lower_);
    const quorb::dview upper = quorb::row_arg(upper_);
    const uword p = S.rows;
    const uword pilot = static_cast<uword>(quorb::count_arg(pilot_, "pilot", 0, 1e8));
    if (S.cols != p || p == 0) refuse("`sigma` must be a square matrix with at least one row");
    if (lower.size() != p || upper.size() != p)
        refuse("`lower` and `upper` must have " + std::to_string(p) + " entries");
    for (uword k = 0; k < p; ++k) {
        for (uword j = 0; j < p; ++j)
            if (!std::isfinite(S(j, k))) refuse("`sigma` must have finite entries");
        if (ISNAN(lower[k]) || ISNAN(upper[k]) || !(lower[k] < upper[k]))
            refuse("`lower` must be below `upper` in every coordinate");
    }
    quorb::poller work;
    const std::vector<uword> perm = order_variables(S.p, lower.p, upper.p, p, work);
    std::vector<double> R(p * p), lo(p), hi(p);
    for (uword j = 0; j < p; ++j) {
        lo[j] = lower[perm[j]];
        hi[j] = upper[perm[j]];
        for (uword i = 0; i < p; ++i) R[i + j * p] = S(perm[i], perm[j]);
    }
    if (la::chol_upper(R.data(), p) != 0)
        refuse("`sigma` must be positive definite (its Cholesky factorisation failed)");
    for (uword j = 0; j < p; ++j)
        for (uword i = j + 1; i < p; ++i) R[i + j * p] = 0;
    problem s;
    standardise(s, R.data(), lo.data(), hi.data(), p);
    const saddle sol = solve_saddle(s, work);
    s.mu = sol.mu;
    s.half_mu2 = 0;
    for (uword k = 0; k < p; ++k) s.half_mu2 += 0.5 * s.mu[k] * s.mu[k];
    const double acceptance = pilot > 0 ? pilot_acceptance(s, sol.psi, pilot, work) : NA_REAL;

    return quorb::result::make([&] {
        const int parts = 10;
        SEXP out = PROTECT(Rf_allocVector(VECSXP, parts));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, parts));
        SEXP pm = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(p)));
        for (uword j = 0; j < p; ++j) INTEGER(pm)[j] = static_cast<int>(perm[j] + 1);
        SET_VECTOR_ELT(out, 0, pm);
        SET_STRING_ELT(names, 0, Rf_mkChar("perm"));
        SET_VECTOR_ELT(out, 1, quorb::new_matrix(R.data(), p, p));
        SET_STRING_ELT(names, 1, Rf_mkChar("factor"));
        SEXP l = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(p)));
        SEXP u = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(p)));
        SEXP t = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(p)));
        SEXP x = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(p - 1)));
        for (uword j = 0; j < p; ++j) {
            REAL(l)[j] = lo[j];
            REAL(u)[j] = hi[j];
            REAL(t)[j] = sol.mu[j];
            if (j + 1 < p) REAL(x)[j] = sol.x[j];
        }
        SET_VECTOR_ELT(out, 2, l);
        SET_STRING_ELT(names, 2, Rf_mkChar("lower"));
        SET_VECTOR_ELT(out, 3, u);
        SET_STRING_ELT(names, 3, Rf_mkChar("upper"));
        SET_VECTOR_ELT(out, 4, t);
        SET_STRING_ELT(names, 4, Rf_mkChar("tilt"));
        named_real(out, "psi", sol.psi, 5, names);
        SET_VECTOR_ELT(out, 6, x);
        SET_STRING_ELT(names, 6, Rf_mkChar("point"));
        named_real(out, "decrement", sol.decrement, 7, names);
        named_real(out, "iterations", sol.iterations, 8, names);
        named_real(out, "acceptance", acceptance, 9, names);
        Rf_setAttrib(out, R_NamesSymbol, names);
        UNPROTECT(7);
        return out;
    });
}

quorb::result tilt_draw(SEXP factor_, SEXP lo_, SEXP hi_, SEXP tilt_, SEXP psi_, SEXP perm_,
                        SEXP mean_, SEXP lower_, SEXP upper_, SEXP D_, SEXP Dinv_, SEXP n_,
                        SEXP thin_, SEXP burn_) {
    tilting_args t;
    read_tilting(t, factor_, lo_, hi_, tilt_, psi_);
    const problem& s = t.s;
    const uword p = s.p;
    const quorb::dview permv = quorb::row_arg(perm_);
    const quorb::dview mean = quorb::row_arg(mean_);
    const quorb::dview lower = quorb::row_arg(lower_);
    const quorb::dview upper = quorb::row_arg(upper_);
    if (permv.size() != p || mean.size() != p || lower.size() != p || upper.size() != p)
        refuse("`perm`, `mean`, `lower` and `upper` must have " + std::to_string(p) + " entries");
    std::vector<uword> perm(p);
    std::vector<bool> seen(p, false);
    for (uword k = 0; k < p; ++k) {
        const double v = permv[k];
        if (!(v >= 1 && v <= static_cast<double>(p) && v == std::floor(v)) ||
            seen[static_cast<uword>(v) - 1])
            refuse("`perm` must be a permutation of 1, ..., " + std::to_string(p));
        perm[k] = static_cast<uword>(v) - 1;
        seen[perm[k]] = true;
        if (!std::isfinite(mean[k])) refuse("`mean` must be finite");
        if (ISNAN(lower[k]) || ISNAN(upper[k])) refuse("`lower` and `upper` must not be NaN");
    }
    const bool linear = D_ != R_NilValue;
    quorb::dview D, Dinv;
    if (linear) {
        D = quorb::matrix_arg(D_);
        Dinv = quorb::matrix_arg(Dinv_);
        if (D.rows != p || D.cols != p || Dinv.rows != p || Dinv.cols != p)
            refuse("`D` and its inverse must be " + std::to_string(p) + " x " + std::to_string(p));
        for (uword k = 0; k < p * p; ++k)
            if (!std::isfinite(D[k]) || !std::isfinite(Dinv[k]))
                refuse("`D` and its inverse must be finite");
    }
    const quorb::chain_counts counts = quorb::chain_counts_arg(n_, thin_, burn_);
    const uword n = counts.n, thin = counts.thin;
    quorb::check_size(static_cast<double>(n), static_cast<double>(p));

    quorb::buffer out(n * p);
    std::vector<double> z(p), y(p), w(p), x(p), dx(p), sums(p);
    const double psi_star = t.psi;
    double proposals = 0, accepted = 0;
    quorb::poller work;
    // One accepted draw into x: the coordinates' draws in order, then the
    // acceptance uniform.
    // The acceptance test log U <= psi(Z) - psi* is decided by the bounds on
    // the log masses of the one-sided intervals (ends[k] holds the finite end,
    // mirrored to [a, inf)) and computes them exactly only when it must.
    // Coordinate 1's interval is the same in every proposal: its plan and log
    // mass are made once.
    std::vector<double> ends(p);
    std::vector<char> one_sided(p);
    for (uword k = 0; k < p; ++k) one_sided[k] = k > 0 && (s.ut[k] > H || s.lt[k] < -H);
    const quorb::fast::plan first = quorb::fast::make_plan(s.mu[0], 1.0, s.lt[0], s.ut[0]);
    const double first_mass = log_mass(s.lt[0] - s.mu[0], s.ut[0] - s.mu[0]);
    auto draw = [&] {
        for (;;) {
            double known = s.half_mu2 + first_mass, lo_sum = 0, hi_sum = 0;
            std::fill(sums.begin(), sums.end(), 0.0);
            for (uword k = 0; k < p; ++k) {
                const double c = sums[k];
                const double mu = s.mu[k], lo = s.lt[k] - c, hi = s.ut[k] - c;
                z[k] = quorb::fast::run_plan(k == 0 ? first : quorb::fast::make_plan(mu, 1.0, lo, hi),
                                             quorb::attempts);
                known -= mu * z[k];
                y[k] = c + z[k];
                spread(s, k, z[k], sums.data());
                if (k == 0) continue;
                const double a = lo - mu, b = hi - mu;
                if (one_sided[k]) {
                    ends[k] = b > H ? a : -b;
                    double l, h;
                    log_upper_bounds(ends[k], l, h);
                    lo_sum += l;
                    hi_sum += h;
                } else {
                    const double e = log_mass(a, b);
                    known += e;
                }
            }
            proposals += 1;
            work.tick(p * (p / 2 + 20));
            const double need = std::log(quorb::tn::unif01()) + psi_star - known;
            if (!(lo_sum >= need)) {
                if (!(hi_sum >= need)) continue;
                double exact = 0;
                for (uword k = 0; k < p; ++k)
                    if (one_sided[k]) exact += log_upper(ends[k]);
                if (!(exact >= need)) continue;
            }
            // L Z, coordinate by coordinate: R_kk (c_k + z_k), within its
            // bounds, in the original order.
            for (uword k = 0; k < p; ++k) {
                double v = t.R(k, k) * y[k];
                v = v < t.lo[k] ? t.lo[k] : (v > t.hi[k] ? t.hi[k] : v);
                w[perm[k]] = v;
            }
            if (!linear) {
                for (uword j = 0; j < p; ++j) {
                    const double v = mean[j] + w[j];
                    x[j] = v < lower[j] ? lower[j] : (v > upper[j] ? upper[j] : v);
                }
            } else {
                for (uword j = 0; j < p; ++j) x[j] = mean[j];
                for (uword k = 0; k < p; ++k)
                    for (uword j = 0; j < p; ++j) x[j] += Dinv(j, k) * w[k];
                std::fill(dx.begin(), dx.end(), 0.0);
                for (uword k = 0; k < p; ++k)
                    for (uword j = 0; j < p; ++j) dx[j] += D(j, k) * x[k];
                bool inside = true;
                for (uword j = 0; j < p; ++j)
                    if (!(dx[j] >= lower[j] && dx[j] <= upper[j])) inside = false;
                if (!inside) continue;
            }
            accepted += 1;
            return;
        }
    };
    quorb::reset_attempts();
    quorb::rng_get();
    for (double b = 0; b < counts.burn; ++b) draw();
    double* o = out.data();
    for (uword i = 0; i < n; ++i) {
        for (uword r = 0; r < thin; ++r) draw();
        for (uword j = 0; j < p; ++j) o[i + j * n] = x[j];
    }
    quorb::rng_put();
    quorb::check_interrupt();
    return quorb::result::make([&] {
        SEXP m = PROTECT(quorb::new_matrix(out.data(), n, p));
        SEXP k = PROTECT(Rf_allocVector(REALSXP, 2));
        REAL(k)[0] = proposals;
        REAL(k)[1] = accepted;
        SEXP nm = PROTECT(Rf_allocVector(STRSXP, 2));
        SET_STRING_ELT(nm, 0, Rf_mkChar("proposals"));
        SET_STRING_ELT(nm, 1, Rf_mkChar("accepted"));
        Rf_setAttrib(k, R_NamesSymbol, nm);
        Rf_setAttrib(m, Rf_install("counts"), k);
        UNPROTECT(3);
        return m;
    });
}

quorb::result tilt_prob(SEXP factor_, SEXP lo_, SEXP hi_, SEXP tilt_, SEXP psi_, SEXP points_,
                        SEXP shifts_) {
    tilting_args t;
    read_tilting(t, factor_, lo_, hi_, tilt_, psi_);
    const problem& s = t.s;
    const uword p = s.p;
    const uword points = static_cast<uword>(quorb::count_arg(points_, "points", 1, 1e9));
    const uword shifts = static_cast<uword>(quorb::count_arg(shifts_, "shifts", 2, 1e6));
    const std::vector<double> steps = lattice_steps(p);
    std::vector<double> shift(p), v(p), z(p), c(p), psi(points), batch(shifts);
    quorb::poller work;
    quorb::rng_get();
    for (uword b = 0; b < shifts; ++b) {
        for (uword k = 0; k < p; ++k) shift[k] = quorb::tn::unif01();
        for (uword i = 0; i < points; ++i) {
            for (uword k = 0; k < p; ++k)
                v[k] = lattice_point(static_cast<double>(i + 1), steps[k], shift[k]);
            psi[i] = psi_by_inversion(s, v.data(), z.data(), c.data());
            work.tick(p * (p / 2 + 40));
        }
        batch[b] = log_mean_exp(psi.data(), points);
    }
    quorb::rng_put();
    const double est = log_mean_exp(batch.data(), shifts);
    double ss = 0;
    for (uword b = 0; b < shifts; ++b) {
        const double r = std::exp(batch[b] - est) - 1;
        ss += r * r;
    }
    const double rel = std::sqrt(ss / static_cast<double>(shifts - 1) / static_cast<double>(shifts));
    const double res[2] = {est, rel};
    return quorb::result::make([&] {
        SEXP r = PROTECT(Rf_allocVector(REALSXP, 2));
        REAL(r)[0] = res[0];
        REAL(r)[1] = res[1];
        SEXP nm = PROTECT(Rf_allocVector(STRSXP, 2));
        SET_STRING_ELT(nm, 0, Rf_mkChar("log"));
        SET_STRING_ELT(nm, 1, Rf_mkChar("rel_error"));
        Rf_setAttrib(r, R_NamesSymbol, nm);
        UNPROTECT(2);
        return r;
    });
}
