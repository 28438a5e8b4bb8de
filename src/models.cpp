// Whole chains of three latent-Gaussian regressions: binary probit, Tobit
// and ordinal probit. Each iteration draws the latent data given the
// parameters with the univariate sampler, then moves the parameters by
// updates that keep the posterior and mix faster than plain data
// augmentation: a scale move of the latent data with the parameters,
// overrelaxed Gaussian and gamma updates, and (ordinal) slice updates of the
// cut-points with the latent data integrated out. R's help pages
// (?probit_chain, ?tobit_chain, ?oprobit_chain) give the algebra and the
// references.
//
// Every sum is a plain loop in a fixed order, so that a transcription in R
// gives the same bits; the Cholesky factor is LAPACK's, as chol() in R.

#include "quorb.h"

#include "linalg.h"
#include "models.h"
#include "relax.h"
#include "sampler.h"
#include "step.h"

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <string>
#include <vector>

using quorb::uword;
using quorb::buffer;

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

// Row i of the n x p matrix X times b.
double row_times(const double* X, uword n, uword p, uword i, const double* b) {
    double s = 0;
    for (uword j = 0; j < p; ++j) s += X[i + j * n] * b[j];
    return s;
}

// mu <- X b, column by column (each entry summed in the order of row_times,
// so with the same bits, but reading X in storage order).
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
// function.
double relaxed_gamma(double x, double shape, double scale) {
    return quorb::relax::by_cdf(
        x, relax, relax_sd,
        [&](double v, int lower) { return Rf_pgamma(v, shape, scale, lower, 1); },
        [&](double lp, int lower) { return Rf_qgamma(lp, shape, scale, lower, 1); },
        [&] { return Rf_rgamma(shape, scale); }, 0, R_PosInf);
}

// A latent value: the package's univariate draw, put back on a bound it
// rounded past.
inline double latent(double mean, double sd, double lower, double upper) {
    return quorb::draw_coordinate(quorb::kernel_draw(), mean, sd, lower, upper);
}

// The Gaussian coefficient draw of the probit models, whose latent data
// have unit variance: beta | z ~ N(P^{-1} (X'z + B0 b0), P^{-1}) with the
// fixed P = B0 + X'X = R'R. v = R^{-T} B0 b0.
struct unit_block {
    uword n, p;
    const double* X;
    const double* B0;
    buffer R, v, u, Bb, w;
    unit_block(const quorb::dview& X_, const quorb::dview& b0, const quorb::dview& prior)
        : n(X_.rows), p(X_.cols), X(X_.p), B0(prior.p), R(p * p), v(p), u(p), Bb(p), w(p) {
        buffer XtX(p * p);
        cross_self(X, n, p, XtX.data());
        add_prior(B0, XtX.data(), 1.0, p, R.data());
        chol_upper(R.data(), p, "the posterior precision of the coefficients");
        for (uword j = 0; j < p; ++j) {
            double s = 0;
            for (uword k = 0; k < p; ++k) s += B0[j + k * p] * b0.p[k];
            v.data()[j] = s;
            Bb.data()[j] = s;
        }
        solve_rt(R.data(), p, v.data());
    }
    // The scale of (z, beta, and `extra` more values) drawn jointly, from
    // g^(n + p + extra - 1) pi(g z, g beta); mu = X beta.
    double joint_scale(double extra, const double* z, const double* mu, const double* beta) {
        double a = 0;
        for (uword i = 0; i < n; ++i) {
            const double e = z[i] - mu[i];
            a += e * e;
        }
        for (uword k = 0; k < p; ++k) {
            double s = 0;
            for (uword j = 0; j < p; ++j) s += B0[j + k * p] * beta[j];
            a += beta[k] * s;
        }
        const double c = dot(Bb.data(), beta, p);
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


// Rows with the same category and the same design row share their terms in
// the likelihood of a cut-point: `first` holds one row of each group, in the
// order of (category, design row), `count` their numbers, and groups
// start[k] .. start[k + 1] - 1 are those of category k.
struct row_groups {
    std::vector<uword> first, start;
    std::vector<double> count;
    row_groups(const double* X, uword n, uword p, const std::vector<uword>& cat, uword K) {
        std::vector<uword> idx(n);
        for (uword i = 0; i < n; ++i) idx[i] = i;
        auto less = [&](uword a, uword b) {
            if (cat[a] != cat[b]) return cat[a] < cat[b];
            for (uword j = 0; j < p; ++j)
                if (X[a + j * n] != X[b + j * n]) return X[a + j * n] < X[b + j * n];
            return a < b;
        };
        std::sort(idx.begin(), idx.end(), less);
        start.assign(K + 2, 0);
        for (uword r = 0; r < n; ++r) {
            const uword i = idx[r];
            bool same = r > 0 && cat[idx[r - 1]] == cat[i];
            for (uword j = 0; same && j < p; ++j) same = X[idx[r - 1] + j * n] == X[i + j * n];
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
// so that neither end loses its precision. The ends fixed during an update
// (lo for category k, hi for category k + 1) have their normal log
// probabilities computed once by prepare(), so that a density costs one
// pnorm per group.
struct cut_density {
    const row_groups& rg;
    const double* mu;
    uword k;
    double lo, hi;
    std::vector<double> fixed, upper_fixed;
    cut_density(const row_groups& rg_, const double* mu_) : rg(rg_), mu(mu_), k(0), lo(0), hi(0) {}
    void prepare(uword k_, double lo_, double hi_) {
        k = k_;
        lo = lo_;
        hi = hi_;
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

}  // namespace

quorb::result probit_chain(SEXP X_, SEXP y_, SEXP b0_, SEXP B0_, SEXP x0_, SEXP n_, SEXP thin_,
                  SEXP burn_) {
    const quorb::dview X = quorb::matrix_arg(X_);
    const quorb::dview y = quorb::row_arg(y_);
    const quorb::dview b0 = quorb::row_arg(b0_);
    const quorb::dview B0 = quorb::matrix_arg(B0_);
    const quorb::dview x0 = quorb::row_arg(x0_);
    const quorb::chain_counts cnt = quorb::chain_counts_arg(n_, thin_, burn_);
    const uword n = X.rows, p = X.cols;
    if (y.size() != n || b0.size() != p || B0.rows != p || B0.cols != p || x0.size() != p)
        refuse("probit: the response, prior and start do not fit the design matrix");

    unit_block blk(X, b0, B0);
    buffer beta(p), z(n);
    std::copy(x0.p, x0.p + p, beta.data());
    quorb::reset_attempts();
    quorb::poller work;
    const double inf = R_PosInf;
    double* bp = beta.data();
    double* zp = z.data();

    std::vector<double> mu(n);
    auto iterate = [&] {
        times(X.p, n, p, bp, mu.data());
        for (uword i = 0; i < n; ++i)
            zp[i] = y.p[i] > 0 ? latent(mu[i], 1.0, 0.0, inf) : latent(mu[i], 1.0, -inf, 0.0);
        const double g = blk.joint_scale(0, zp, mu.data(), bp);
        blk.relaxed(g, zp, bp);
        work.tick(n * (p + 4));
    };

    return quorb::run_chain(cnt, bp, p, iterate);
}

quorb::result oprobit_chain(SEXP X_, SEXP y_, SEXP K_, SEXP b0_, SEXP B0_, SEXP x0_, SEXP n_,
                   SEXP thin_, SEXP burn_) {
    const quorb::dview X = quorb::matrix_arg(X_);
    const quorb::dview y = quorb::row_arg(y_);
    const double Kd = quorb::count_arg(K_, "categories", 3, 1e6);
    const quorb::dview b0 = quorb::row_arg(b0_);
    const quorb::dview B0 = quorb::matrix_arg(B0_);
    const quorb::dview x0 = quorb::row_arg(x0_);
    const quorb::chain_counts cnt = quorb::chain_counts_arg(n_, thin_, burn_);
    const uword n = X.rows, p = X.cols, K = static_cast<uword>(Kd), q = p + K - 2;
    if (y.size() != n || b0.size() != p || B0.rows != p || B0.cols != p || x0.size() != q)
        refuse("oprobit: the response, prior and start do not fit the design matrix");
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
    const row_groups rg(X.p, n, p, cat, K);
    // The slice width of cut-point k: three times the sd of a mean of the
    // rows it separates, which is what its conditional sd is of the order of.
    std::vector<double> width(K + 1, 1.0);
    for (uword k = 2; k < K; ++k) {
        double m = 0;
        for (uword g = rg.start[k]; g < rg.start[k + 2]; ++g) m += rg.count[g];
        width[k] = 3 / std::sqrt(m);
    }

    unit_block blk(X, b0, B0);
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

    std::vector<double> mu(n);
    cut_density density(rg, mu.data());
    auto iterate = [&] {
        times(X.p, n, p, bp, mu.data());
        // Each free cut-point from its conditional given the coefficients
        // and its neighbours, the latent data integrated out.
        for (uword k = 2; k < K; ++k) {
            density.prepare(k, gp[k - 1], gp[k + 1]);
            gp[k] = slice_update(gp[k], width[k], [&](double v) { return density(v); });
        }
        for (uword i = 0; i < n; ++i) zp[i] = latent(mu[i], 1.0, gp[cat[i] - 1], gp[cat[i]]);
        // The latent data, the cut-points and the coefficients are scaled
        // together (the first cut-point, 0, stays).
        const double g = blk.joint_scale(static_cast<double>(K - 2), zp, mu.data(), bp);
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
        // Given the latent data, each free cut-point is uniform between the
        // largest value of the category below it and the smallest above.
        for (uword k = 2; k < K; ++k) gp[k] = Rf_runif(lo[k], hi[k + 1]);
        blk.relaxed(g, zp, bp);
        std::copy(gp + 2, gp + K, bp + p);
        work.tick(n * (p + 4));
    };
    return quorb::run_chain(cnt, bp, q, iterate);
}

quorb::result tobit_chain(SEXP X_, SEXP y_, SEXP below_, SEXP above_, SEXP b0_, SEXP B0_, SEXP shape_,
                 SEXP rate_, SEXP x0_, SEXP n_, SEXP thin_, SEXP burn_) {
    const quorb::dview X = quorb::matrix_arg(X_);
    const quorb::dview y = quorb::row_arg(y_);
    const double below = quorb::scalar_arg(below_), above = quorb::scalar_arg(above_);
    const quorb::dview b0 = quorb::row_arg(b0_);
    const quorb::dview B0 = quorb::matrix_arg(B0_);
    const double shape = quorb::scalar_arg(shape_), rate = quorb::scalar_arg(rate_);
    const quorb::dview x0 = quorb::row_arg(x0_);
    const quorb::chain_counts cnt = quorb::chain_counts_arg(n_, thin_, burn_);
    const uword n = X.rows, p = X.cols, q = p + 1;
    if (y.size() != n || b0.size() != p || B0.rows != p || B0.cols != p || x0.size() != q)
        refuse("tobit: the response, prior and start do not fit the design matrix");
    if (!(below < above)) refuse("tobit: `below` must be less than `above`");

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
    // X'z of the observed rows alone; the censored rows' terms follow it.
    for (uword j = 0; j < p; ++j) {
        double s = 0;
        for (uword i = 0; i < n; ++i)
            if (!(y.p[i] <= below || y.p[i] >= above)) s += X.p[i + j * n] * y.p[i];
        Xty.data()[j] = s;
    }
    for (uword j = 0; j < p; ++j) {
        double s = 0;
        for (uword k = 0; k < p; ++k) s += B0.p[j + k * p] * b0.p[k];
        B0b0.data()[j] = s;
    }

    // The state: the coefficients, then sigma^2.
    buffer state(q), R(p * p), t(p), w(p), fit(n);
    double* bp = state.data();
    std::copy(x0.p, x0.p + q, bp);
    double& s2 = bp[p];
    quorb::reset_attempts();
    quorb::poller work;
    const double inf = R_PosInf;
    const double shape_post = shape + 0.5 * static_cast<double>(n);

    auto iterate = [&] {
        const double sd = std::sqrt(s2);
        for (uword c = 0; c < nc; ++c) {
            const uword i = cens[c];
            const double mu = row_times(X.p, n, p, i, bp);
            zp[i] = y.p[i] <= below ? latent(mu, sd, -inf, below) : latent(mu, sd, above, inf);
        }
        // beta | z, s2 ~ N(P^{-1} (X'z / s2 + B0 b0), P^{-1}), P = B0 + X'X / s2.
        add_prior(B0.p, XtX.data(), s2, p, R.data());
        chol_upper(R.data(), p, "the conditional precision of the coefficients");
        for (uword j = 0; j < p; ++j) {
            double s = Xty.data()[j];
            for (uword c = 0; c < nc; ++c) s += X.p[cens[c] + j * n] * zp[cens[c]];
            t.data()[j] = s / s2 + B0b0.data()[j];
        }
        solve_rt(R.data(), p, t.data());
        times_r(R.data(), p, bp, w.data());
        relax_step(R.data(), p, t.data(), w.data(), bp);
        // s2 | beta, z ~ IG(shape + n / 2, rate + RSS / 2).
        times(X.p, n, p, bp, fit.data());
        double rss = 0;
        for (uword i = 0; i < n; ++i) {
            const double e = zp[i] - fit.data()[i];
            rss += e * e;
        }
        s2 = 1 / relaxed_gamma(1 / s2, shape_post, 1 / (rate + 0.5 * rss));
        work.tick(n * (p + 2));
    };

    return quorb::run_chain(cnt, bp, q, iterate);
}
