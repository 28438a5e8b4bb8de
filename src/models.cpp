// Whole chains of three latent-Gaussian regressions: binary probit, Tobit
// and ordinal probit. Each iteration draws the latent data given the
// parameters with a univariate sampler (the fast method or the kernel's),
// then moves the parameters by updates that keep the posterior and mix
// faster than plain data augmentation: a scale move of the latent data with
// the parameters, overrelaxed Gaussian and gamma updates, and (ordinal)
// cut-point updates with the latent data integrated out or carried along.
// R's help pages (?probit_chain, ?tobit_chain, ?oprobit_chain) give the
// algebra and the references.
//
// Every sum is a plain loop in a fixed order, so that a transcription in R
// gives the same bits; the Cholesky factor is LAPACK's, as chol() in R.

#include "quorb.h"

#include "linalg.h"
#include "models.h"
#include "relax.h"
#include "sampler.h"
#include "sampler_fast.h"
#include "step.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using quorb::buffer;
using quorb::uword;

namespace {

using quorb::refuse;
using quorb::la::dot;
using quorb::la::solve_r;
using quorb::la::solve_rt;
using quorb::la::times_r;

// The upper Cholesky factor of the p x p matrix A, in place (the strict
// lower triangle is left as it was and never read).
void chol_upper(double* A, uword p, const char* what) {
    if (quorb::la::chol_upper(A, p) != 0)
        quorb::fail_numeric(std::string(what) + " is not positive definite");
}

// A NaN or infinite entry would reach the draws as NaN: refused first.
void need_finite(const quorb::dview& v, const std::string& what) {
    for (uword k = 0; k < v.size(); ++k)
        if (!std::isfinite(v.p[k])) refuse(what + " must be finite");
}

bool fast_arg(SEXP x, const char* model) {
    if (TYPEOF(x) != LGLSXP || quorb::length_of(x) != 1 || LOGICAL_ELT(x, 0) == NA_LOGICAL)
        refuse(std::string(model) + ": `fast` must be TRUE or FALSE");
    return LOGICAL_ELT(x, 0) != 0;
}

// mu <- X b, column by column: each entry summed in increasing j from 0, as
// a row's own sum would be, but reading X in storage order.
void times(const double* X, uword n, uword p, const double* b, double* mu) {
    std::fill(mu, mu + n, 0.0);
    for (uword j = 0; j < p; ++j) {
        const double* col = X + j * n;
        const double bj = b[j];
        for (uword i = 0; i < n; ++i) mu[i] += col[i] * bj;
    }
}

// t <- X'z.
void cross(const double* X, uword n, uword p, const double* z, double* t) {
    for (uword j = 0; j < p; ++j) {
        const double* col = X + j * n;
        double s = 0;
        for (uword i = 0; i < n; ++i) s += col[i] * z[i];
        t[j] = s;
    }
}

// P <- B0 + X'X / scale (upper triangle and diagonal), with X'X given.
void add_prior(const double* B0, const double* XtX, double scale, uword p, double* P) {
    for (uword k = 0; k < p; ++k)
        for (uword j = 0; j <= k; ++j) P[j + k * p] = B0[j + k * p] + XtX[j + k * p] / scale;
}

void cross_self(const double* X, uword n, uword p, double* XtX) {
    for (uword k = 0; k < p; ++k)
        for (uword j = 0; j <= k; ++j) {
            double s = 0;
            for (uword i = 0; i < n; ++i) s += X[i + j * n] * X[i + k * n];
            XtX[j + k * p] = s;
        }
}

// out <- B b for the p x p B.
void prior_times(const double* B, const double* b, uword p, double* out) {
    for (uword j = 0; j < p; ++j) {
        double s = 0;
        for (uword k = 0; k < p; ++k) s += B[j + k * p] * b[k];
        out[j] = s;
    }
}

// A draw of g > 0 from the density proportional to
// g^(m - 1) exp(-a g^2 / 2 + c g): exactly the gamma draw of g^2 when c is
// zero, otherwise normal proposals at the mode with sd 1 / sqrt(a), which
// the log-concave target never exceeds (its log lies below its tangent
// parabola of curvature a). With fewer than two latent values moved, or a
// degenerate quadratic, the move is skipped (g = 1), which is also exact.
double draw_scale(double m, double a, double c) {
    if (!(m >= 2) || !(a > 0) || !std::isfinite(a) || !std::isfinite(c)) return 1.0;
    if (c == 0) return std::sqrt(Rf_rgamma(0.5 * m, 2.0 / a));
    const double mode = (c + std::sqrt(c * c + 4 * a * (m - 1))) / (2 * a);
    const double sd = 1 / std::sqrt(a);
    for (;;) {
        quorb::attempts.tick();
        const double g = mode + sd * norm_rand();
        if (g > 0) {
            const double e = exp_rand();
            if (e >= -(m - 1) * (std::log(g / mode) - (g - mode) / mode)) return g;
        }
    }
}

// The overrelaxation of every coefficient update (Adler, 1981): beta is
// moved to M + relax (beta - M) + sqrt(1 - relax^2) N(0, P^{-1}), which
// leaves N(M, P^{-1}) unchanged for any relax in (-1, 1). Negative values
// carry each draw past the conditional mean, which cancels much of the lag-1
// correlation that data augmentation leaves (at least 1 - 2 / pi, the
// information a probit observation loses against its latent value).
const double relax = -0.8;
const double relax_sd = std::sqrt(1 - relax * relax);

// beta <- R^{-1} (m + relax (w - m) + relax_sd e), e standard normal, where
// m = R M and w = R beta for the conditional mean M, P = R'R.
void relax_step(const double* R, uword p, const double* m, const double* w, double* beta) {
    quorb::relax::gaussian_factored(R, p, m, w, relax, relax_sd, beta);
}

// The overrelaxation of a gamma full conditional, through its distribution
// function; from a value in its far tails (a start), a fresh draw.
double relaxed_gamma(double x, double shape, double scale) {
    return quorb::relax::by_cdf(
        x, relax, relax_sd,
        [&](double v, int lower) { return Rf_pgamma(v, shape, scale, lower, 1); },
        [&](double lp, int lower) { return Rf_qgamma(lp, shape, scale, lower, 1); },
        [&] { return Rf_rgamma(shape, scale); }, 0, R_PosInf, quorb::relax::far_score);
}

// A latent value: the univariate draw, put back on a bound it rounded past.
template <class Draw>
inline double latent(const Draw& draw, double mean, double sd, double lower, double upper) {
    return quorb::draw_coordinate(draw, mean, sd, lower, upper);
}

// The coefficients' prior: N(b0, B^-1). B is the fixed precision given,
// except that each Student-t coefficient (df > 0) is a scale mixture of
// normals: given lambda_j ~ Gamma(df / 2, rate df / 2) it is
// N(b0_j, s_j^2 / lambda_j), so its diagonal entry of B is lambda_j / s_j^2,
// lambda_j drawn from its conditional given beta_j at the start of every
// iteration (Gamma((df + 1) / 2, rate (df + ((beta_j - b0_j) / s_j)^2) / 2)).
struct coef_prior {
    uword p;
    const double* b0;
    const double* B0;
    std::vector<uword> mix;
    std::vector<double> df, s;
    buffer B;
    coef_prior(const quorb::dview& b0_, const quorb::dview& B0_, const quorb::dview& df_,
               const quorb::dview& s_, const char* model)
        : p(b0_.size()), b0(b0_.p), B0(B0_.p) {
        const std::string m(model);
        if (df_.size() != p || s_.size() != p)
            refuse(m + ": the prior's degrees of freedom and scales must have one entry per coefficient");
        need_finite(b0_, m + ": the prior mean");
        need_finite(B0_, m + ": the prior precision");
        for (uword j = 0; j < p; ++j) {
            if (!(df_[j] >= 0) || !(df_[j] <= R_PosInf))
                refuse(m + ": the prior's degrees of freedom must be positive, or 0 for a normal coefficient");
            if (df_[j] == 0) continue;
            if (!(s_[j] > 0 && std::isfinite(s_[j])))
                refuse(m + ": the scale of a Student-t coefficient must be positive and finite");
            mix.push_back(j);
            df.push_back(df_[j]);
            s.push_back(s_[j]);
        }
        if (!mix.empty()) {
            B = buffer(p * p);
            std::copy(B0, B0 + p * p, B.data());
        }
    }
    bool mixed() const { return !mix.empty(); }
    const double* precision() const { return mixed() ? B.data() : B0; }
    void draw_scales(const double* beta) {
        for (uword k = 0; k < mix.size(); ++k) {
            const uword j = mix[k];
            const double d = (beta[j] - b0[j]) / s[k];
            const double lambda = Rf_rgamma(0.5 * (df[k] + 1), 2 / (df[k] + d * d));
            B.data()[j + j * p] = lambda / (s[k] * s[k]);
        }
    }
};

// The Gaussian coefficient draw of the probit models, whose latent data
// have unit variance: beta | z ~ N(P^{-1} (X'(z - o) + B b0), P^{-1}) with
// P = B + X'X = R'R, o the offset. v = R^{-T} (B b0 - X'o). B is fixed
// unless the prior mixes scales, when factor() is called every iteration.
struct unit_block {
    uword n, p;
    const double* X;
    const double* off;  // nullptr for none
    const double* B;
    buffer XtX, Xo, R, v, u, Bb, w;
    unit_block(const quorb::dview& X_, const double* off_)
        : n(X_.rows), p(X_.cols), X(X_.p), off(off_), B(nullptr), XtX(p * p), Xo(p), R(p * p),
          v(p), u(p), Bb(p), w(p) {
        cross_self(X, n, p, XtX.data());
        if (off) cross(X, n, p, off, Xo.data());
    }
    void factor(const double* B_, const double* b0) {
        B = B_;
        add_prior(B, XtX.data(), 1.0, p, R.data());
        chol_upper(R.data(), p, "the posterior precision of the coefficients");
        prior_times(B, b0, p, Bb.data());
        for (uword j = 0; j < p; ++j) v.data()[j] = off ? Bb.data()[j] - Xo.data()[j] : Bb.data()[j];
        solve_rt(R.data(), p, v.data());
    }
    // The scale of (z, beta, and `extra` more values) drawn jointly, from
    // g^(n + p + extra - 1) pi(g z, g beta); mu = X beta (without the
    // offset); a_more and c_more are the more values' terms of a and c.
    double joint_scale(double extra, const double* z, const double* mu, const double* beta,
                       double a_more = 0, double c_more = 0) {
        double a = 0;
        for (uword i = 0; i < n; ++i) {
            const double e = z[i] - mu[i];
            a += e * e;
        }
        for (uword k = 0; k < p; ++k) {
            double s = 0;
            for (uword j = 0; j < p; ++j) s += B[j + k * p] * beta[j];
            a += beta[k] * s;
        }
        double c = dot(Bb.data(), beta, p);
        if (off)
            for (uword i = 0; i < n; ++i) c += off[i] * (z[i] - mu[i]);
        if (a_more != 0 || c_more != 0) {
            a += a_more;
            c += c_more;
        }
        return draw_scale(static_cast<double>(n + p) + extra, a, c);
    }
    // The overrelaxed coefficient update given g z, from g beta.
    void relaxed(double g, const double* z, double* beta) {
        cross(X, n, p, z, u.data());
        solve_rt(R.data(), p, u.data());
        times_r(R.data(), p, beta, w.data());
        for (uword j = 0; j < p; ++j) {
            u.data()[j] = g * u.data()[j] + v.data()[j];
            w.data()[j] = g * w.data()[j];
        }
        relax_step(R.data(), p, u.data(), w.data(), beta);
    }
};

// The offset of a model: nullptr when none was given (or all zero), so that
// a model without one runs exactly the arithmetic it always has.
const double* offset_of(const quorb::dview& off, uword n, const char* model) {
    if (off.size() == 0) return nullptr;
    if (off.size() != n) refuse(std::string(model) + ": the offset must have one entry per row");
    need_finite(off, std::string(model) + ": the offset");
    for (uword i = 0; i < n; ++i)
        if (off.p[i] != 0) return off.p;
    return nullptr;
}

// Rows with the same category and the same design row share their terms in
// the likelihood of a cut-point: `first` holds one row of each group, in the
// order of (category, design row), `count` their numbers, and groups
// start[k] .. start[k + 1] - 1 are those of category k. With an offset the
// offset is part of the row.
struct row_groups {
    std::vector<uword> first, start;
    std::vector<double> count;
    row_groups(const double* X, const double* off, uword n, uword p,
               const std::vector<uword>& cat, uword K) {
        std::vector<uword> idx(n);
        for (uword i = 0; i < n; ++i) idx[i] = i;
        auto same_row = [&](uword a, uword b) {
            for (uword j = 0; j < p; ++j)
                if (X[a + j * n] != X[b + j * n]) return false;
            return !off || off[a] == off[b];
        };
        auto less = [&](uword a, uword b) {
            if (cat[a] != cat[b]) return cat[a] < cat[b];
            for (uword j = 0; j < p; ++j)
                if (X[a + j * n] != X[b + j * n]) return X[a + j * n] < X[b + j * n];
            if (off && off[a] != off[b]) return off[a] < off[b];
            return a < b;
        };
        std::sort(idx.begin(), idx.end(), less);
        start.assign(K + 2, 0);
        for (uword r = 0; r < n; ++r) {
            const uword i = idx[r];
            const bool same = r > 0 && cat[idx[r - 1]] == cat[i] && same_row(idx[r - 1], i);
            if (same) {
                count.back() += 1;
            } else {
                first.push_back(i);
                count.push_back(1);
            }
        }
        // start[k]: the first group of category k or above.
        uword g = 0;
        for (uword k = 0; k <= K + 1; ++k) {
            while (g < first.size() && cat[first[g]] < k) ++g;
            start[k] = g;
        }
    }
};

// The log density of cut-point gam_k in (lo, hi) given the coefficients,
// the latent data integrated out: the terms of categories k and k + 1, each
// the group's log(Phi(b) - Phi(a)) taken through the upper tail when a > 0,
// so that neither end loses its precision, and the cut-point's normal
// prior (precision 0: flat). The ends fixed during an update (lo for
// category k, hi for category k + 1) have their normal log probabilities
// computed once by prepare(), so that a density costs one pnorm per group.
struct cut_density {
    const row_groups& rg;
    const double* mu;
    uword k;
    double lo, hi, pm, pp;
    std::vector<double> fixed, upper_fixed;
    cut_density(const row_groups& rg_, const double* mu_)
        : rg(rg_), mu(mu_), k(0), lo(0), hi(0), pm(0), pp(0) {}
    void prepare(uword k_, double lo_, double hi_, double pm_, double pp_) {
        k = k_;
        lo = lo_;
        hi = hi_;
        pm = pm_;
        pp = pp_;
        fixed.clear();
        upper_fixed.clear();
        // Category k: a = lo - mu fixed; log Phi(-a) if a > 0, else log Phi(a).
        for (uword g = rg.start[k]; g < rg.start[k + 1]; ++g) {
            const double a = lo - mu[rg.first[g]];
            fixed.push_back(a > 0 ? Rf_pnorm5(-a, 0, 1, 1, 1) : Rf_pnorm5(a, 0, 1, 1, 1));
        }
        // Category k + 1: b = hi - mu fixed; log Phi(b) and log Phi(-b).
        for (uword g = rg.start[k + 1]; g < rg.start[k + 2]; ++g) {
            const double b = hi - mu[rg.first[g]];
            fixed.push_back(Rf_pnorm5(b, 0, 1, 1, 1));
            upper_fixed.push_back(Rf_pnorm5(-b, 0, 1, 1, 1));
        }
    }
    double operator()(double gam) const {
        if (!(gam > lo && gam < hi)) return -R_PosInf;
        double s = 0;
        uword f = 0;
        for (uword g = rg.start[k]; g < rg.start[k + 1]; ++g, ++f) {
            const double a = lo - mu[rg.first[g]], b = gam - mu[rg.first[g]];
            double v;
            if (a > 0) {
                // log(Phi(-a) - Phi(-b)) with log Phi(-a) fixed.
                const double lb = fixed[f];
                v = lb + std::log1p(-std::exp(Rf_pnorm5(-b, 0, 1, 1, 1) - lb));
            } else {
                const double lb = Rf_pnorm5(b, 0, 1, 1, 1);
                v = a == -R_PosInf ? lb : lb + std::log1p(-std::exp(fixed[f] - lb));
            }
            s += rg.count[g] * v;
        }
        uword u = 0;
        for (uword g = rg.start[k + 1]; g < rg.start[k + 2]; ++g, ++f, ++u) {
            const double a = gam - mu[rg.first[g]], b = hi - mu[rg.first[g]];
            double v;
            if (a > 0) {
                // log(Phi(-a) - Phi(-b)), log Phi(-b) fixed.
                const double lb = Rf_pnorm5(-a, 0, 1, 1, 1);
                v = -b == -R_PosInf ? lb : lb + std::log1p(-std::exp(upper_fixed[u] - lb));
            } else {
                const double lb = fixed[f];
                v = lb + std::log1p(-std::exp(Rf_pnorm5(a, 0, 1, 1, 1) - lb));
            }
            s += rg.count[g] * v;
        }
        if (pp > 0) s -= 0.5 * pp * ((gam - pm) * (gam - pm));
        return s;
    }
};

// One slice-sampling update of x0 for the log density f (Neal, 2003:
// stepping out by w, then shrinkage), which leaves f's distribution
// unchanged for any width w. A point of zero (or undefined) density, which
// the target never visits, stays where it is: no slice could be found.
template <class F>
double slice_update(double x0, double w, F f) {
    namespace tn = quorb::tn;
    const double f0 = f(x0);
    if (!(f0 > -R_PosInf)) return x0;
    const double level = f0 - exp_rand();
    double left = x0 - w * tn::unif01();
    double right = left + w;
    while (f(left) > level) {
        quorb::attempts.tick();
        left -= w;
    }
    while (f(right) > level) {
        quorb::attempts.tick();
        right += w;
    }
    for (;;) {
        quorb::attempts.tick();
        const double x1 = left + (right - left) * tn::unif01();
        if (f(x1) > level) return x1;
        if (x1 < x0) left = x1;
        else right = x1;
    }
}

// The stretch move of cut-point gam_k with the latent data of the two
// categories it separates carried along: category k's values, in
// (l, gam], are held as u = (z - l) / (gam - l) and category k + 1's, in
// (gam, h), as v = (h - z) / (h - gam) (or, h infinite, as t = z - gam).
// Given u and v, the new gam has the log density, up to a constant,
//   -(1/2) sum (l - mu + d u)^2 + n_k log d                        (d = gam - l)
//   -(1/2) sum (h - mu - e v)^2 + n_{k+1} log e                    (e = h - gam)
//     or -(1/2) sum (gam - mu + t)^2 without a log term (h infinite),
// plus the cut-point's prior: the posterior in the coordinates
// (gam, u, v), whose Jacobian gives the logs. So a Gibbs draw of gam there
// (one slice update, by sums formed once) keeps the posterior, at the cost
// of a few operations per row rather than a pnorm per row for each
// density of the collapsed update.
struct stretch_density {
    double l, h, nk, nk1, A1, B1, A2, B2, pm, pp;
    bool open;  // h infinite
    double operator()(double gam) const {
        if (!(gam > l && gam < h)) return -R_PosInf;
        const double d = gam - l;
        double s = -0.5 * (d * d * A1 + 2 * d * B1) + nk * std::log(d);
        if (open) {
            s -= 0.5 * (gam * gam * A2 + 2 * gam * B2);
        } else {
            const double e = h - gam;
            s += -0.5 * (e * e * A2 - 2 * e * B2) + nk1 * std::log(e);
        }
        if (pp > 0) s -= 0.5 * pp * ((gam - pm) * (gam - pm));
        return s;
    }
};

// The ordinal chain's cut-point updates with its rows held by category.
struct by_category {
    std::vector<std::vector<uword>> rows;  // rows[k]: the rows of category k
    by_category(const std::vector<uword>& cat, uword K) : rows(K + 1) {
        for (uword i = 0; i < cat.size(); ++i) rows[cat[i]].push_back(i);
    }
};

// gam_k (and the latent values of categories k and k + 1) by the stretch
// move; gp[k - 1] and gp[k + 1] stay.
void stretch_update(uword k, double* gp, double* zp, const double* mu, const by_category& bc,
                    double pm, double pp) {
    const std::vector<uword>& lower = bc.rows[k];
    const std::vector<uword>& upper = bc.rows[k + 1];
    stretch_density f;
    const double gam = gp[k];
    f.l = gp[k - 1];
    f.h = gp[k + 1];
    f.open = !(f.h < R_PosInf);
    f.nk = static_cast<double>(lower.size());
    f.nk1 = static_cast<double>(upper.size());
    f.pm = pm;
    f.pp = pp;
    // Category k as u: sums of u^2 and u (l - mu).
    const double d0 = gam - f.l;
    double A1 = 0, B1 = 0;
    for (uword r = 0; r < lower.size(); ++r) {
        const uword i = lower[r];
        const double u = (zp[i] - f.l) / d0;
        zp[i] = u;
        A1 += u * u;
        B1 += u * (f.l - mu[i]);
    }
    double A2 = 0, B2 = 0;
    if (f.open) {
        // Category k + 1 as t = z - gam: (gam - mu + t)^2 = gam^2 + 2 gam (t - mu) + ...
        for (uword r = 0; r < upper.size(); ++r) {
            const uword i = upper[r];
            const double t = zp[i] - gam;
            zp[i] = t;
            B2 += t - mu[i];
        }
        A2 = f.nk1;
    } else {
        const double e0 = f.h - gam;
        for (uword r = 0; r < upper.size(); ++r) {
            const uword i = upper[r];
            const double v = (f.h - zp[i]) / e0;
            zp[i] = v;
            A2 += v * v;
            B2 += v * (f.h - mu[i]);
        }
    }
    f.A1 = A1;
    f.B1 = B1;
    f.A2 = A2;
    f.B2 = B2;
    // The width: about three sds of the quadratic part, a function of the
    // coordinates u, v alone (not of gam), as the slice update needs.
    const double w = 3 / std::sqrt(A1 + A2 + 1);
    const double g = slice_update(gam, w, f);
    gp[k] = g;
    // The latent values back, each in its category's interval.
    const double d = g - f.l;
    for (uword r = 0; r < lower.size(); ++r) {
        const uword i = lower[r];
        const double z = f.l + d * zp[i];
        zp[i] = z > g ? g : (z < f.l ? f.l : z);
    }
    if (f.open) {
        for (uword r = 0; r < upper.size(); ++r) {
            const uword i = upper[r];
            const double z = g + zp[i];
            zp[i] = z < g ? g : z;
        }
    } else {
        const double e = f.h - g;
        for (uword r = 0; r < upper.size(); ++r) {
            const uword i = upper[r];
            const double z = f.h - e * zp[i];
            zp[i] = z < g ? g : (z > f.h ? f.h : z);
        }
    }
}

// The chains, for either draw policy of the latent data.

template <class Draw>
quorb::result probit_run(const Draw& draw, const quorb::dview& X, const quorb::dview& y,
                         const double* off, coef_prior& prior, const quorb::dview& x0,
                         const quorb::chain_counts& cnt) {
    const uword n = X.rows, p = X.cols;
    unit_block blk(X, off);
    if (!prior.mixed()) blk.factor(prior.precision(), prior.b0);
    buffer beta(p), z(n);
    std::copy(x0.p, x0.p + p, beta.data());
    quorb::reset_attempts();
    quorb::poller work;
    const double inf = R_PosInf;
    double* bp = beta.data();
    double* zp = z.data();

    std::vector<double> mu(n);
    auto iterate = [&] {
        if (prior.mixed()) {
            prior.draw_scales(bp);
            blk.factor(prior.precision(), prior.b0);
        }
        times(X.p, n, p, bp, mu.data());
        for (uword i = 0; i < n; ++i) {
            const double m = off ? mu[i] + off[i] : mu[i];
            zp[i] = y.p[i] > 0 ? latent(draw, m, 1.0, 0.0, inf) : latent(draw, m, 1.0, -inf, 0.0);
        }
        const double g = blk.joint_scale(0, zp, mu.data(), bp);
        blk.relaxed(g, zp, bp);
        work.tick(n * (p + 4));
    };
    return quorb::run_chain(cnt, bp, p, iterate);
}

template <class Draw>
quorb::result tobit_run(const Draw& draw, const quorb::dview& X, const quorb::dview& y,
                        const double* off, double below, double above, coef_prior& prior,
                        double shape, double rate, const quorb::dview& x0,
                        const quorb::chain_counts& cnt) {
    const uword n = X.rows, p = X.cols, q = p + 1;
    // The censored rows, in order, with their bounds; the latent vector z
    // holds the observed values elsewhere.
    std::vector<uword> cens;
    buffer z(n);
    double* zp = z.data();
    for (uword i = 0; i < n; ++i) {
        zp[i] = y.p[i];
        if (y.p[i] <= below || y.p[i] >= above) cens.push_back(i);
    }
    const uword nc = cens.size();
    buffer XtX(p * p), Xty(p), B0b0(p);
    cross_self(X.p, n, p, XtX.data());
    // X'(z - o) of the observed rows alone; the censored rows' terms follow it.
    for (uword j = 0; j < p; ++j) {
        double s = 0;
        for (uword i = 0; i < n; ++i)
            if (!(y.p[i] <= below || y.p[i] >= above))
                s += X.p[i + j * n] * (off ? y.p[i] - off[i] : y.p[i]);
        Xty.data()[j] = s;
    }
    if (!prior.mixed()) prior_times(prior.precision(), prior.b0, p, B0b0.data());

    // The scale move about the censoring point c (see scale_about() below)
    // needs the censored rows on one side of c alone, no offset, and an
    // intercept column unless c is 0.
    const bool low = nc > 0 && y.p[cens[0]] <= below;
    bool one_side = nc > 0;
    for (uword k = 0; k < nc && one_side; ++k) one_side = (y.p[cens[k]] <= below) == low;
    const double c = low ? below : above;
    uword icpt = p;
    for (uword j = 0; j < p && icpt == p; ++j) {
        bool ones = true;
        for (uword i = 0; i < n && ones; ++i) ones = X.p[i + j * n] == 1;
        if (ones) icpt = j;
    }
    const bool about = one_side && !off && std::isfinite(c) && (c == 0 || icpt < p) && nc < n;
    double sum_r2 = 0;
    if (about)
        for (uword i = 0; i < n; ++i)
            if (!(y.p[i] <= below || y.p[i] >= above)) sum_r2 += (y.p[i] - c) * (y.p[i] - c);
    buffer moved(p), diff(p);
    // With the scale move on, sigma^2's slow direction is taken care of, and
    // with few censored rows a plain draw of it is worth more than the
    // overrelaxed one, whose pgamma and qgamma cost about as much as a
    // hundred latent draws; with many, the overrelaxation costs little and
    // still cancels the lag-1 correlation the latent data leave.
    const bool plain_variance = about && nc < 1000;

    // The state: the coefficients, then sigma^2.
    buffer state(q), R(p * p), t(p), w(p), fit(n);
    double* bp = state.data();
    std::copy(x0.p, x0.p + q, bp);
    double& s2 = bp[p];
    const double n_obs = static_cast<double>(n - nc);
    // log prior density of the coefficients at b, up to a constant.
    auto log_prior = [&](const double* b) {
        const double* B = prior.precision();
        for (uword j = 0; j < p; ++j) diff.data()[j] = b[j] - prior.b0[j];
        double s = 0;
        for (uword k = 0; k < p; ++k) {
            double r = 0;
            for (uword j = 0; j < p; ++j) r += B[j + k * p] * diff.data()[j];
            s += diff.data()[k] * r;
        }
        return -0.5 * s;
    };
    // The scale move about c: the censored latent values, the coefficients
    // (the intercept about c) and sigma move together as
    //   z -> c + (z - c) / g,  x'beta -> c + (x'beta - c) / g,  sigma -> sigma / g,
    // which keeps the censored rows' standardised residuals and their side
    // of c, so that it moves the intercept and the variance along the
    // direction in which heavy censoring holds them together. Along that
    // orbit g has the density g^(m - 1) exp(-A g^2 / 2 + C g) times the
    // coefficients' prior at the moved beta, m = n_obs - p + 2 shape,
    // A = (sum (y - c)^2 + 2 rate) / sigma^2, C = sum (y - c)(x'beta - c) /
    // sigma^2 over the observed rows (Liu and Sabatti, 2000): g is drawn
    // from the first part and accepted by the prior's ratio (an independence
    // Metropolis step along the orbit; always accepted under a flat prior).
    auto scale_about = [&] {
        // fit = X beta still (beta has not moved since fit was formed).
        double C = 0;
        for (uword i = 0; i < n; ++i)
            if (!(y.p[i] <= below || y.p[i] >= above)) C += (y.p[i] - c) * (fit.data()[i] - c);
        const double A = (sum_r2 + 2 * rate) / s2;
        double g = draw_scale(n_obs - static_cast<double>(p) + 2 * shape, A, C / s2);
        if (g == 1) return;
        for (uword j = 0; j < p; ++j) moved.data()[j] = bp[j] / g;
        if (c != 0) moved.data()[icpt] = c + (bp[icpt] - c) / g;
        bool normal = false;
        for (uword k = 0; k < p * p && !normal; ++k) normal = prior.precision()[k] != 0;
        if (normal) {
            const double ratio = log_prior(moved.data()) - log_prior(bp);
            if (ratio < 0 && !(std::log(quorb::tn::unif01()) < ratio)) return;
        }
        std::copy(moved.data(), moved.data() + p, bp);
        for (uword k = 0; k < nc; ++k) zp[cens[k]] = c + (zp[cens[k]] - c) / g;
        s2 = s2 / (g * g);
    };
    quorb::reset_attempts();
    quorb::poller work;
    const double inf = R_PosInf;
    const double shape_post = shape + 0.5 * static_cast<double>(n);

    times(X.p, n, p, bp, fit.data());
    auto iterate = [&] {
        if (prior.mixed()) {
            prior.draw_scales(bp);
            prior_times(prior.precision(), prior.b0, p, B0b0.data());
        }
        const double sd = std::sqrt(s2);
        // fit holds X beta from the end of the last iteration (or the start).
        for (uword c = 0; c < nc; ++c) {
            const uword i = cens[c];
            double mu = fit.data()[i];
            if (off) mu += off[i];
            zp[i] = y.p[i] <= below ? latent(draw, mu, sd, -inf, below)
                                    : latent(draw, mu, sd, above, inf);
        }
        if (about) scale_about();
        // beta | z, s2 ~ N(P^{-1} (X'(z - o) / s2 + B0 b0), P^{-1}), P = B0 + X'X / s2.
        add_prior(prior.precision(), XtX.data(), s2, p, R.data());
        chol_upper(R.data(), p, "the conditional precision of the coefficients");
        for (uword j = 0; j < p; ++j) {
            double s = Xty.data()[j];
            for (uword c = 0; c < nc; ++c) {
                const uword i = cens[c];
                s += X.p[i + j * n] * (off ? zp[i] - off[i] : zp[i]);
            }
            t.data()[j] = s / s2 + B0b0.data()[j];
        }
        solve_rt(R.data(), p, t.data());
        times_r(R.data(), p, bp, w.data());
        relax_step(R.data(), p, t.data(), w.data(), bp);
        // s2 | beta, z ~ IG(shape + n / 2, rate + RSS / 2).
        times(X.p, n, p, bp, fit.data());
        double rss = 0;
        for (uword i = 0; i < n; ++i) {
            const double e = (off ? zp[i] - off[i] : zp[i]) - fit.data()[i];
            rss += e * e;
        }
        const double scale = 1 / (rate + 0.5 * rss);
        s2 = 1 / (plain_variance ? Rf_rgamma(shape_post, scale)
                                 : relaxed_gamma(1 / s2, shape_post, scale));
        work.tick(n * (p + 2));
    };

    return quorb::run_chain(cnt, bp, q, iterate);
}

// The ordinal chain. With rows that share their design row (categorical
// covariates), or few rows, each cut-point moves by a slice update of its
// collapsed density, one term per group; with many rows mostly distinct,
// by the stretch move, which costs a few operations per row instead of a
// pnorm.
template <class Draw>
quorb::result oprobit_run(const Draw& draw, const quorb::dview& X, const std::vector<uword>& cat,
                          uword K, const double* off, coef_prior& prior,
                          const quorb::dview& cut_mean, const quorb::dview& cut_prec,
                          const quorb::dview& x0, const quorb::chain_counts& cnt) {
    const uword n = X.rows, p = X.cols, q = p + K - 2;
    const row_groups rg(X.p, off, n, p, cat, K);
    // Few groups keep the collapsed update cheap (at most 32 pnorms a
    // density, or a quarter of a pnorm per row).
    const bool collapsed = rg.first.size() <= 32 || 4 * rg.first.size() <= n;
    const by_category bc(collapsed ? std::vector<uword>() : cat, collapsed ? 0 : K);
    // The slice width of cut-point k: three times the sd of a mean of the
    // rows it separates, which is what its conditional sd is of the order of.
    std::vector<double> width(K + 1, 1.0);
    for (uword k = 2; k < K; ++k) {
        double m = 0;
        for (uword g = rg.start[k]; g < rg.start[k + 2]; ++g) m += rg.count[g];
        width[k] = 3 / std::sqrt(m);
    }
    // The cut-points' prior: cut-point k (k = 2 .. K - 1) has mean
    // cut_mean[k - 2] and precision cut_prec[k - 2].
    bool cut_prior = false;
    for (uword k = 0; k + 2 < K; ++k) cut_prior = cut_prior || cut_prec[k] > 0;

    unit_block blk(X, off);
    if (!prior.mixed()) blk.factor(prior.precision(), prior.b0);
    // gam[k] is the upper end of category k: gam[0] = -Inf, gam[1] = 0,
    // gam[K] = Inf, the free cut-points in between.
    // The state: the coefficients, then the free cut-points.
    buffer state(q), z(n), gam(K + 1);
    std::vector<double> lo(K + 1), hi(K + 1);
    const double inf = R_PosInf;
    double* bp = state.data();
    double* zp = z.data();
    double* gp = gam.data();
    std::copy(x0.p, x0.p + q, bp);
    gp[0] = -inf;
    gp[1] = 0;
    for (uword k = 2; k < K; ++k) gp[k] = x0.p[p + k - 2];
    gp[K] = inf;
    quorb::reset_attempts();
    quorb::poller work;

    std::vector<double> mu(n), eta(off ? n : 0);
    const double* m_of = off ? eta.data() : mu.data();  // the linear predictor with the offset
    cut_density density(rg, m_of);
    auto iterate = [&] {
        if (prior.mixed()) {
            prior.draw_scales(bp);
            blk.factor(prior.precision(), prior.b0);
        }
        times(X.p, n, p, bp, mu.data());
        if (off)
            for (uword i = 0; i < n; ++i) eta[i] = mu[i] + off[i];
        if (collapsed) {
            // Each free cut-point from its conditional given the coefficients
            // and its neighbours, the latent data integrated out.
            for (uword k = 2; k < K; ++k) {
                density.prepare(k, gp[k - 1], gp[k + 1], cut_mean[k - 2], cut_prec[k - 2]);
                gp[k] = slice_update(gp[k], width[k], [&](double v) { return density(v); });
            }
        }
        for (uword i = 0; i < n; ++i) zp[i] = latent(draw, m_of[i], 1.0, gp[cat[i] - 1], gp[cat[i]]);
        if (!collapsed)
            for (uword k = 2; k < K; ++k)
                stretch_update(k, gp, zp, m_of, bc, cut_mean[k - 2], cut_prec[k - 2]);
        // The latent data, the cut-points and the coefficients are scaled
        // together (the first cut-point, 0, stays).
        double a_more = 0, c_more = 0;
        if (cut_prior)
            for (uword k = 2; k < K; ++k) {
                const double A = cut_prec[k - 2];
                a_more += A * gp[k] * gp[k];
                c_more += A * cut_mean[k - 2] * gp[k];
            }
        const double g = blk.joint_scale(static_cast<double>(K - 2), zp, mu.data(), bp, a_more,
                                         c_more);
        for (uword k = 0; k <= K; ++k) {
            lo[k] = -inf;
            hi[k] = inf;
        }
        for (uword i = 0; i < n; ++i) {
            const double v = g * zp[i];
            const uword k = cat[i];
            if (v > lo[k]) lo[k] = v;
            if (v < hi[k]) hi[k] = v;
        }
        // Given the latent data, each free cut-point lies between the
        // largest value of the category below it and the smallest above:
        // uniform there under a flat prior, its normal prior truncated there
        // otherwise.
        for (uword k = 2; k < K; ++k) {
            const double A = cut_prec[k - 2];
            gp[k] = A > 0 ? latent(draw, cut_mean[k - 2], 1 / std::sqrt(A), lo[k], hi[k + 1])
                          : Rf_runif(lo[k], hi[k + 1]);
        }
        blk.relaxed(g, zp, bp);
        std::copy(gp + 2, gp + K, bp + p);
        work.tick(n * (p + 4));
    };
    return quorb::run_chain(cnt, bp, q, iterate);
}

}  // namespace

quorb::result probit_chain(SEXP X_, SEXP y_, SEXP off_, SEXP b0_, SEXP B0_, SEXP df_, SEXP s_,
                           SEXP x0_, SEXP n_, SEXP thin_, SEXP burn_, SEXP fast_) {
    const quorb::dview X = quorb::matrix_arg(X_);
    const quorb::dview y = quorb::row_arg(y_);
    const quorb::dview offv = quorb::row_arg(off_);
    const quorb::dview b0 = quorb::row_arg(b0_);
    const quorb::dview B0 = quorb::matrix_arg(B0_);
    const quorb::dview df = quorb::row_arg(df_);
    const quorb::dview sc = quorb::row_arg(s_);
    const quorb::dview x0 = quorb::row_arg(x0_);
    const quorb::chain_counts cnt = quorb::chain_counts_arg(n_, thin_, burn_);
    const bool fast = fast_arg(fast_, "probit");
    const uword n = X.rows, p = X.cols;
    if (y.size() != n || b0.size() != p || B0.rows != p || B0.cols != p || x0.size() != p)
        refuse("probit: the response, prior and start do not fit the design matrix");
    need_finite(X, "probit: the design matrix");
    need_finite(x0, "probit: the start");
    const double* off = offset_of(offv, n, "probit");
    coef_prior prior(b0, B0, df, sc, "probit");
    if (fast) return probit_run(quorb::fast::fast_draw(), X, y, off, prior, x0, cnt);
    return probit_run(quorb::kernel_draw(), X, y, off, prior, x0, cnt);
}

quorb::result oprobit_chain(SEXP X_, SEXP y_, SEXP off_, SEXP K_, SEXP b0_, SEXP B0_, SEXP df_,
                            SEXP s_, SEXP cm_, SEXP cp_, SEXP x0_, SEXP n_, SEXP thin_,
                            SEXP burn_, SEXP fast_) {
    const quorb::dview X = quorb::matrix_arg(X_);
    const quorb::dview y = quorb::row_arg(y_);
    const quorb::dview offv = quorb::row_arg(off_);
    const double Kd = quorb::count_arg(K_, "categories", 3, 1e6);
    const quorb::dview b0 = quorb::row_arg(b0_);
    const quorb::dview B0 = quorb::matrix_arg(B0_);
    const quorb::dview df = quorb::row_arg(df_);
    const quorb::dview sc = quorb::row_arg(s_);
    const quorb::dview cm = quorb::row_arg(cm_);
    const quorb::dview cp = quorb::row_arg(cp_);
    const quorb::dview x0 = quorb::row_arg(x0_);
    const quorb::chain_counts cnt = quorb::chain_counts_arg(n_, thin_, burn_);
    const bool fast = fast_arg(fast_, "oprobit");
    const uword n = X.rows, p = X.cols, K = static_cast<uword>(Kd), q = p + K - 2;
    if (y.size() != n || b0.size() != p || B0.rows != p || B0.cols != p || x0.size() != q)
        refuse("oprobit: the response, prior and start do not fit the design matrix");
    if (cm.size() != K - 2 || cp.size() != K - 2)
        refuse("oprobit: the cut-points' prior must have one mean and precision per free cut-point");
    need_finite(cm, "oprobit: the cut-points' prior mean");
    for (uword k = 0; k + 2 < K; ++k)
        if (!(cp[k] >= 0 && std::isfinite(cp[k])))
            refuse("oprobit: the cut-points' prior precision must be finite and not negative");
    std::vector<uword> cat(n);
    for (uword i = 0; i < n; ++i) {
        const double v = y.p[i];
        if (!(v >= 1 && v <= Kd && v == std::floor(v)))
            refuse("oprobit: the response must be a category from 1 to " + std::to_string(K));
        cat[i] = static_cast<uword>(v);
    }
    {
        std::vector<char> seen(K + 1, 0);
        for (uword i = 0; i < n; ++i) seen[cat[i]] = 1;
        for (uword k = 1; k <= K; ++k)
            if (!seen[k]) refuse("oprobit: category " + std::to_string(k) + " has no observations");
    }
    // The grouping compares design rows, which NaN would leave unordered.
    for (uword k = 0; k < n * p; ++k)
        if (!std::isfinite(X.p[k])) refuse("oprobit: the design matrix must be finite");
    need_finite(x0, "oprobit: the start");
    for (uword k = 0; k + 2 < K; ++k)
        if (!(x0[p + k] > (k == 0 ? 0 : x0[p + k - 1])))
            refuse("oprobit: the free cut-points of the start must be positive and increasing");
    const double* off = offset_of(offv, n, "oprobit");
    coef_prior prior(b0, B0, df, sc, "oprobit");
    if (fast)
        return oprobit_run(quorb::fast::fast_draw(), X, cat, K, off, prior, cm, cp, x0, cnt);
    return oprobit_run(quorb::kernel_draw(), X, cat, K, off, prior, cm, cp, x0, cnt);
}

quorb::result tobit_chain(SEXP X_, SEXP y_, SEXP off_, SEXP below_, SEXP above_, SEXP b0_,
                          SEXP B0_, SEXP df_, SEXP s_, SEXP shape_, SEXP rate_, SEXP x0_,
                          SEXP n_, SEXP thin_, SEXP burn_, SEXP fast_) {
    const quorb::dview X = quorb::matrix_arg(X_);
    const quorb::dview y = quorb::row_arg(y_);
    const quorb::dview offv = quorb::row_arg(off_);
    const double below = quorb::scalar_arg(below_), above = quorb::scalar_arg(above_);
    const quorb::dview b0 = quorb::row_arg(b0_);
    const quorb::dview B0 = quorb::matrix_arg(B0_);
    const quorb::dview df = quorb::row_arg(df_);
    const quorb::dview sc = quorb::row_arg(s_);
    const double shape = quorb::scalar_arg(shape_), rate = quorb::scalar_arg(rate_);
    const quorb::dview x0 = quorb::row_arg(x0_);
    const quorb::chain_counts cnt = quorb::chain_counts_arg(n_, thin_, burn_);
    const bool fast = fast_arg(fast_, "tobit");
    const uword n = X.rows, p = X.cols, q = p + 1;
    if (y.size() != n || b0.size() != p || B0.rows != p || B0.cols != p || x0.size() != q)
        refuse("tobit: the response, prior and start do not fit the design matrix");
    if (!(below < above)) refuse("tobit: `below` must be less than `above`");
    need_finite(X, "tobit: the design matrix");
    need_finite(y, "tobit: the response");
    need_finite(x0, "tobit: the start");
    if (!(x0[p] > 0)) refuse("tobit: the start of sigma2 must be positive");
    if (!(shape > 0 && std::isfinite(shape) && rate > 0 && std::isfinite(rate)))
        refuse("tobit: the prior's shape and rate must be positive and finite");
    const double* off = offset_of(offv, n, "tobit");
    coef_prior prior(b0, B0, df, sc, "tobit");
    if (fast)
        return tobit_run(quorb::fast::fast_draw(), X, y, off, below, above, prior, shape, rate, x0,
                         cnt);
    return tobit_run(quorb::kernel_draw(), X, y, off, below, above, prior, shape, rate, x0, cnt);
}
