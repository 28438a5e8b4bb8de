// The multivariate probit sampler, whole chains in one call: latent
// utilities by the truncated normal sweep, an expansion move on the outcome
// scales, normal coefficients and an inverse-Wishart error covariance.

#include "quorb.h"

#include "linalg.h"
#include "mvprobit.h"
#include "relax.h"
#include "step.h"
#include "sweep.h"

#include <R_ext/Random.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using quorb::uword;

namespace {

using quorb::tn::unif01;
namespace la = quorb::la;

// What stays fixed along a chain.
struct model {
    uword n, q, K;             // observations, outcomes, coefficients
    const double* X;           // n x K: column k holds the covariate of coefficient k
    std::vector<uword> eq;     // the outcome of each coefficient
    std::vector<uword> size;   // coefficients per outcome
    const double* A;           // K x K prior precision
    std::vector<double> Ab;    // A times the prior mean
    double nu;                 // inverse-Wishart degrees of freedom
    double relax;              // overrelaxation of the coefficient and covariance draws, 0 for none
    bool fast;                 // the utilities by the fast univariate method
    const double* V;           // q x q inverse-Wishart scale
    std::vector<double> G;     // K x K cross-products X'X
    std::vector<double> lower, upper;  // q x n bounds from the outcomes
};

// The chain's state and its scratch.
struct state {
    double* beta;   // K
    double* sigma;  // q x q
    double* W;      // q x n latent utilities
    std::vector<double> C;  // Sigma^-1, carried with Sigma rather than recomputed
    std::vector<double> M, mult, sd, acc, P, b, S, Z, L, T, P2;
};

void factor(double* A, uword p, const char* what) {
    if (la::chol_upper(A, p) != 0)
        quorb::fail_numeric(std::string(what) + ": matrix is not positive definite");
}

// M = the means X_i beta, q x n.
void means(const model& m, state& s) {
    std::fill(s.M.begin(), s.M.end(), 0.0);
    for (uword k = 0; k < m.K; ++k) {
        const double* x = m.X + k * m.n;
        const double bk = s.beta[k];
        double* row = s.M.data() + m.eq[k];
        for (uword i = 0; i < m.n; ++i) row[i * m.q] += x[i] * bk;
    }
}

// What the sweep needs of C: its reciprocal diagonal and the conditional sds.
void refresh(const model& m, state& s) {
    for (uword r = 0; r < m.q; ++r) {
        const double c = s.C[r + r * m.q];
        s.mult[r] = 1 / c;
        s.sd[r] = 1 / std::sqrt(c);
    }
}

// Step 2: for each outcome r, a rescaling of its utilities, coefficients and
// error scale by d drawn (through u = 1 / d^2) from its conditional given the
// rest by an independence Metropolis step with a gamma proposal.
void expand(const model& m, state& s) {
    const uword q = m.q, K = m.K;
    for (uword r = 0; r < q; ++r) {
        if (!(m.nu > m.size[r])) continue;
        double a = 0, e = 0;
        for (uword k = 0; k < K; ++k) {
            if (m.eq[k] != r) continue;
            double in = 0, out = m.Ab[k];
            for (uword l = 0; l < K; ++l) {
                const double t = m.A[k + l * K] * s.beta[l];
                if (m.eq[l] == r) in += t; else out -= t;
            }
            a += s.beta[k] * in;
            e += s.beta[k] * out;
        }
        a *= 0.5;
        double c = 0;
        for (uword t = 0; t < q; ++t)
            if (t != r) c += m.V[r + t * q] * s.C[r + t * q];
        const double b = 0.5 * (m.V[r + r * q] * s.C[r + r * q]);
        const double u = Rf_rgamma(0.5 * (m.nu - m.size[r]), 1 / b);
        const double ru = std::sqrt(u);
        const double gain = (-a / u + e / ru - c * ru) - (-a + e - c);
        if (!(std::log(unif01()) < gain)) continue;
        const double d = 1 / ru;
        for (uword i = 0; i < m.n; ++i) s.W[r + i * q] *= d;
        for (uword k = 0; k < K; ++k)
            if (m.eq[k] == r) s.beta[k] *= d;
        for (uword t = 0; t < q; ++t) s.sigma[r + t * q] *= d;
        for (uword t = 0; t < q; ++t) s.sigma[t + r * q] *= d;
        for (uword t = 0; t < q; ++t) s.C[r + t * q] /= d;
        for (uword t = 0; t < q; ++t) s.C[t + r * q] /= d;
    }
}

// Step 3: beta | W, Sigma, normal with precision P = A + sum X_i' C X_i and
// linear term A mean + sum X_i' C w_i; beta = R^-1 (R^-T b + z), P = R'R.
void coefficients(const model& m, state& s) {
    const uword q = m.q, K = m.K;
    double* P = s.P.data();
    double* b = s.b.data();
    for (uword l = 0; l < K; ++l)
        for (uword k = 0; k < K; ++k)
            P[k + l * K] = m.A[k + l * K] + s.C[m.eq[k] + m.eq[l] * q] * m.G[k + l * K];
    std::copy(m.Ab.begin(), m.Ab.end(), b);
    double* u = s.acc.data();
    for (uword i = 0; i < m.n; ++i) {
        const double* w = s.W + i * q;
        for (uword r = 0; r < q; ++r) {
            double t = 0;
            for (uword j = 0; j < q; ++j) t += s.C[r + j * q] * w[j];
            u[r] = t;
        }
        for (uword k = 0; k < K; ++k) b[k] += m.X[i + k * m.n] * u[m.eq[k]];
    }
    factor(P, K, "the coefficients' precision");
    la::solve_rt(P, K, b);
    // Adler's overrelaxation in the standardised coordinates R beta, whose
    // conditional is N(b, I) (relax = 0: a plain draw b + z).
    double* v = u;  // scratch of K doubles (acc holds max(q, K))
    la::times_r(P, K, s.beta, v);
    quorb::relax::gaussian_factored(P, K, b, v, m.relax, std::sqrt(1 - m.relax * m.relax), s.beta);
}

// Step 4: Sigma | W, beta ~ IW(nu + n, V + S). With V + S = U'U and the
// Bartlett factor Z (lower, Z_jj^2 ~ chi^2(nu + n - j + 1), Z_ij ~ N(0, 1)
// below), C = L L' with L = U^-1 Z and Sigma = T'T with T = Z^-1 U.
void covariance(const model& m, state& s) {
    const uword q = m.q;
    double* S = s.S.data();
    std::copy(m.V, m.V + q * q, S);
    means(m, s);
    double* e = s.acc.data();
    for (uword i = 0; i < m.n; ++i) {
        for (uword r = 0; r < q; ++r) e[r] = s.W[r + i * q] - s.M[r + i * q];
        for (uword c = 0; c < q; ++c)
            for (uword r = 0; r < q; ++r) S[r + c * q] += e[r] * e[c];
    }
    factor(S, q, "the covariance's scale");
    for (uword c = 0; c < q; ++c)
        for (uword r = c + 1; r < q; ++r) S[r + c * q] = 0;
    double* Z = s.Z.data();
    std::fill(s.Z.begin(), s.Z.end(), 0.0);
    if (m.relax == 0) {
        for (uword j = 0; j < q; ++j) {
            Z[j + j * q] = std::sqrt(Rf_rchisq(m.nu + m.n - j));
            for (uword i = j + 1; i < q; ++i) Z[i + j * q] = norm_rand();
        }
    } else {
        // The current Sigma's own Bartlett factor under the new scale,
        // Z0 Z0' = U C U' (Z0 the transpose of its upper factor), each entry
        // overrelaxed in its normal score: the normals directly, the
        // chi-square diagonal through its CDF.
        double* B = s.L.data();
        double* UC = s.T.data();
        for (uword c = 0; c < q; ++c)
            for (uword r = 0; r < q; ++r) {
                double t = 0;
                for (uword k = r; k < q; ++k) t += S[r + k * q] * s.C[k + c * q];
                UC[r + c * q] = t;
            }
        for (uword c = 0; c < q; ++c)
            for (uword r = 0; r < q; ++r) {
                double t = 0;
                for (uword k = c; k < q; ++k) t += UC[r + k * q] * S[c + k * q];
                B[r + c * q] = t;
            }
        factor(B, q, "the current covariance");
        const double keep = std::sqrt(1 - m.relax * m.relax);
        for (uword j = 0; j < q; ++j) {
            const double df = m.nu + m.n - j;
            const double x = B[j + j * q] * B[j + j * q];
            const double x1 = quorb::relax::by_cdf(
                x, m.relax, keep,
                [&](double v, int lower) { return Rf_pchisq(v, df, lower, 1); },
                [&](double lp, int lower) { return Rf_qchisq(lp, df, lower, 1); },
                [&] { return Rf_rchisq(df); }, 0, R_PosInf, quorb::relax::far_score);
            Z[j + j * q] = std::sqrt(x1);
            for (uword i = j + 1; i < q; ++i)
                Z[i + j * q] = quorb::relax::gaussian(B[j + i * q], 0, m.relax, keep);
        }
    }
    // L = U^-1 Z column by column; T = Z^-1 U through Z' (upper).
    std::copy(s.Z.begin(), s.Z.end(), s.L.begin());
    for (uword c = 0; c < q; ++c) la::solve_r(S, q, s.L.data() + c * q);
    double* Zt = s.P2.data();
    for (uword c = 0; c < q; ++c)
        for (uword r = 0; r < q; ++r) Zt[r + c * q] = Z[c + r * q];
    std::copy(s.S.begin(), s.S.end(), s.T.begin());
    for (uword c = 0; c < q; ++c) la::solve_rt(Zt, q, s.T.data() + c * q);
    const double* L = s.L.data();
    const double* T = s.T.data();
    for (uword c = 0; c < q; ++c)
        for (uword r = 0; r < q; ++r) {
            double cl = 0, st = 0;
            for (uword k = 0; k < q; ++k) {
                cl += L[r + k * q] * L[c + k * q];
                st += T[k + r * q] * T[k + c * q];
            }
            s.C[r + c * q] = cl;
            s.sigma[r + c * q] = st;
        }
}

// One iteration: utilities, expansion, coefficients, covariance.
void iterate(const model& m, state& s, bool expanded, quorb::poller& work) {
    means(m, s);
    refresh(m, s);
    auto sweep = m.fast ? &quorb::sweep_point_fast : &quorb::sweep_point;
    for (uword i = 0; i < m.n; ++i)
        sweep(s.C.data(), m.q, m.q, m.q, s.W + i * m.q, s.M.data() + i * m.q, s.mult.data(),
              s.sd.data(), m.lower.data() + i * m.q, m.upper.data() + i * m.q, s.acc.data(),
              static_cast<long>(i), work);
    if (expanded) expand(m, s);
    coefficients(m, s);
    covariance(m, s);
    work.tick(m.n * m.q * (m.q + m.K) + m.K * m.K * m.K);
}

// The identified quantities of the state into `out`: coefficients over
// their outcome's error sd, then the correlations (1,2), (1,3), ..., (q-1,q).
void report(const model& m, const state& s, double* out) {
    const uword q = m.q;
    uword col = 0;
    for (uword k = 0; k < m.K; ++k, ++col)
        out[col] = s.beta[k] / std::sqrt(s.sigma[m.eq[k] * (q + 1)]);
    for (uword r = 0; r < q; ++r)
        for (uword t = r + 1; t < q; ++t, ++col)
            out[col] = s.sigma[r + t * q] /
                (std::sqrt(s.sigma[r * (q + 1)]) * std::sqrt(s.sigma[t * (q + 1)]));
}

}  // namespace

quorb::result mvprobit_chain(SEXP y_, SEXP X_, SEXP eq_, SEXP mean_, SEXP precision_,
                             SEXP nu_, SEXP scale_, SEXP state_, SEXP n_, SEXP thin_, SEXP burn_,
                             SEXP expand_, SEXP relax_, SEXP fast_) {
    const quorb::dview y = quorb::matrix_arg(y_);
    const quorb::dview X = quorb::matrix_arg(X_);
    const quorb::dview eqv = quorb::row_arg(eq_);
    const quorb::dview mean = quorb::row_arg(mean_);
    const quorb::dview A = quorb::matrix_arg(precision_);
    const double nu = quorb::scalar_arg(nu_);
    const quorb::dview V = quorb::matrix_arg(scale_);
    const quorb::dview st = quorb::row_arg(state_);
    const quorb::chain_counts counts = quorb::chain_counts_arg(n_, thin_, burn_);
    const bool expanded = quorb::scalar_arg(expand_) != 0;
    const double relax = quorb::scalar_arg(relax_);

    model m;
    m.q = y.rows;
    m.n = y.cols;
    m.K = X.cols;
    const uword q = m.q, n = m.n, K = m.K;
    auto bad = [](const std::string& what) { quorb::refuse(what); };
    if (q == 0 || n == 0 || K == 0) bad("no outcomes, observations or coefficients");
    if (X.rows != n) bad("`X` must have one row per observation");
    if (eqv.size() != K || mean.size() != K || A.rows != K || A.cols != K)
        bad("the coefficients' outcomes, prior mean and precision must match `X`");
    if (V.rows != q || V.cols != q) bad("the covariance's scale must be q x q");
    if (!(nu > q - 1.0)) bad("the degrees of freedom must exceed q - 1");
    // Beyond this the inverse-Wishart prior is a point mass whose draws
    // overflow: Z_jj^2 ~ chi^2(nu + n) would reach 1e300.
    if (!(nu <= 1e8)) bad("the degrees of freedom must be at most 1e8");
    if (TYPEOF(fast_) != LGLSXP || quorb::length_of(fast_) != 1 ||
        LOGICAL_ELT(fast_, 0) == NA_LOGICAL)
        bad("`fast` must be TRUE or FALSE");
    m.fast = LOGICAL_ELT(fast_, 0) != 0;
    for (uword k = 0; k < X.size(); ++k)
        if (!std::isfinite(X[k])) bad("the covariates must be finite");
    for (uword k = 0; k < K; ++k)
        if (!std::isfinite(mean[k])) bad("the prior mean must be finite");
    for (uword k = 0; k < A.size(); ++k)
        if (!std::isfinite(A[k])) bad("the prior precision must be finite");
    for (uword k = 0; k < V.size(); ++k)
        if (!std::isfinite(V[k])) bad("the covariance's scale must be finite");
    if (!(relax > -1 && relax < 1)) bad("the overrelaxation must lie in (-1, 1)");
    if (st.size() != K + 2 * q * q + q * n) bad("the state must hold beta, Sigma, its inverse and W");
    m.X = X.p;
    m.A = A.p;
    m.V = V.p;
    m.nu = nu;
    m.relax = relax;
    m.eq.resize(K);
    m.size.assign(q, 0);
    for (uword k = 0; k < K; ++k) {
        const double e = eqv[k];
        if (!(e >= 1 && e <= q && e == std::floor(e))) bad("a coefficient's outcome is out of range");
        m.eq[k] = static_cast<uword>(e) - 1;
        ++m.size[m.eq[k]];
    }
    m.Ab.assign(K, 0.0);
    for (uword l = 0; l < K; ++l)
        for (uword k = 0; k < K; ++k) m.Ab[k] += A(k, l) * mean[l];
    m.G.assign(K * K, 0.0);
    for (uword l = 0; l < K; ++l)
        for (uword k = 0; k < K; ++k) {
            double g = 0;
            for (uword i = 0; i < n; ++i) g += X(i, k) * X(i, l);
            m.G[k + l * K] = g;
        }
    m.lower.resize(q * n);
    m.upper.resize(q * n);
    const double inf = R_PosInf;
    for (uword j = 0; j < q * n; ++j) {
        if (y[j] == 1) { m.lower[j] = 0; m.upper[j] = inf; }
        else if (y[j] == 0) { m.lower[j] = -inf; m.upper[j] = 0; }
        else bad("the outcomes must be 0 or 1");
    }
    for (uword k = 0; k < st.size(); ++k)
        if (!std::isfinite(st[k])) bad("the state must be finite");

    const uword width = K + q * (q - 1) / 2;
    quorb::buffer xs(st.size()), point(width);
    std::copy(st.p, st.p + st.size(), xs.data());
    state s;
    s.beta = xs.data();
    s.sigma = s.beta + K;
    s.W = s.sigma + 2 * q * q;
    s.C.assign(s.sigma + q * q, s.sigma + 2 * q * q);
    s.M.assign(q * n, 0.0);
    s.mult.assign(q, 0.0);
    s.sd.assign(q, 0.0);
    s.acc.assign(std::max(q, K), 0.0);
    s.P.assign(K * K, 0.0);
    s.b.assign(K, 0.0);
    s.S.assign(q * q, 0.0);
    s.Z.assign(q * q, 0.0);
    s.L.assign(q * q, 0.0);
    s.T.assign(q * q, 0.0);
    s.P2.assign(q * q, 0.0);
    quorb::reset_attempts();
    quorb::poller work;
    report(m, s, point.data());
    // The chain driver keeps `point`, the identified quantities after each
    // iteration; the state goes back separately.
    quorb::result draws = quorb::run_chain(counts, point.data(), width, [&] {
        iterate(m, s, expanded, work);
        report(m, s, point.data());
    });
    std::copy(s.C.begin(), s.C.end(), s.sigma + q * q);

    return quorb::result::make([&] {
        SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(res, 0, draws.get());
        SEXP last = Rf_allocVector(REALSXP, xs.size());
        SET_VECTOR_ELT(res, 1, last);
        std::copy(xs.data(), xs.data() + xs.size(), REAL(last));
        UNPROTECT(1);
        return res;
    });
}
