// Overrelaxed sweeps of a box-truncated normal with a sparse precision.
//
// Coordinate j's conditional given the others is N(mu_j, s_j^2) truncated
// to [lower_j, upper_j]. Adler's move y = mu_j + alpha (x_j - mu_j) +
// s_j sqrt(1 - alpha^2) z is reversible for the untruncated conditional; kept
// only when y lies in the box (else x_j stays) it is a Metropolis step whose
// acceptance is exactly the box's indicator, so it leaves the truncated
// conditional unchanged. One normal and no rejection loop per coordinate:
// a sweep costs what the row reads cost plus a ziggurat draw, and with
// alpha near -1 each sweep carries the field past its conditional means,
// which undoes the random walk by which Gibbs sweeps cross a strongly
// coupled field.

#include "relaxed.h"

#include "relax.h"
#include "sampler_fast.h"
#include "ziggurat.h"

#include <algorithm>
#include <cmath>

namespace {

// One sweep of x (d = x - mean kept up to date); returns the moves refused.
std::size_t sweep_relaxed(const quorb::sparse_rows& Q, double* x, double* d, const double* mean,
                          const double* mult, const double* sd, const double* lower,
                          const double* upper, double alpha, double keep, double within,
                          std::size_t& fresh, quorb::poller& work) {
    const std::size_t* start = Q.start;
    const int* col = Q.col;
    const double* val = Q.val;
    std::size_t refused = 0;
    quorb::uword j = 0;
    try {
    for (; j < Q.m; ++j) {
        double s = 0.0;
        for (std::size_t e = start[j]; e < start[j + 1]; ++e) s += val[e] * d[col[e]];
        const double mu = mean[j] - s * mult[j];
        // A conditional whose box comes near its mean gets a fresh draw: the
        // move would mostly be refused there.
        if (!(mu - within * sd[j] >= lower[j] && mu + within * sd[j] <= upper[j])) {
            x[j] =
                quorb::draw_coordinate(quorb::fast::fast_draw(), mu, sd[j], lower[j], upper[j]);
            d[j] = x[j] - mean[j];
            ++fresh;
            continue;
        }
        const double y =
            quorb::relax::gaussian(x[j], mu, alpha, keep, sd[j] * quorb::zig::draw(work));
        if (lower[j] <= y && y <= upper[j]) {
            x[j] = y;
            d[j] = y - mean[j];
        } else {
            ++refused;
        }
    }
    } catch (const quorb::interval_error& e) {
        quorb::coordinate_failed(e, j, -1);
    }
    work.tick(Q.start[Q.m] + 8 * Q.m);
    return refused;
}

}  // namespace

quorb::result quorb::relaxed_chain_rows(const sparse_rows& Q, const chain_counts& counts,
                                        const sweep_args& a, double alpha, double within) {
    const dview &x0 = a.state, &mean = a.mean, &mult = a.mult, &sd = a.sd, &lower = a.lower,
                &upper = a.upper;
    const uword p = x0.size();
    check_chain(p, Q.nrow, Q.n, mean, mult, sd, lower, upper);
    if (!(alpha > -1 && alpha < 1)) refuse("`alpha` must lie strictly between -1 and 1");
    if (!(within >= 0)) refuse("`within` must be a number of at least 0");
    const double keep = std::sqrt((1 - alpha) * (1 + alpha));

    buffer x(p), d(p);
    std::copy(x0.p, x0.p + p, x.data());
    for (uword k = 0; k < p; ++k) d.data()[k] = x.data()[k] - mean.p[k];
    reset_attempts();
    poller work;
    double refused = 0, moves = 0, fresh = 0;
    result out = run_chain(counts, x.data(), p, [&] {
        std::size_t f = 0;
        refused += static_cast<double>(sweep_relaxed(Q, x.data(), d.data(), mean.p, mult.p, sd.p,
                                                     lower.p, upper.p, alpha, keep, within, f,
                                                     work));
        fresh += static_cast<double>(f);
        moves += static_cast<double>(p);
    });
    r_guarded([&] {
        SEXP k = PROTECT(Rf_allocVector(REALSXP, 3));
        REAL(k)[0] = moves;
        REAL(k)[1] = refused;
        REAL(k)[2] = fresh;
        SEXP nm = PROTECT(Rf_allocVector(STRSXP, 3));
        SET_STRING_ELT(nm, 0, Rf_mkChar("coordinates"));
        SET_STRING_ELT(nm, 1, Rf_mkChar("refused"));
        SET_STRING_ELT(nm, 2, Rf_mkChar("fresh"));
        Rf_setAttrib(k, R_NamesSymbol, nm);
        Rf_setAttrib(out.get(), Rf_install("counts"), k);
        UNPROTECT(2);
    });
    return out;
}
