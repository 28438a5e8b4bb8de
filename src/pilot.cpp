// The pilot statistics of method = "auto", in compiled code: in R they cost
// more than the short chains they score.
#include "pilot.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Geyer's initial positive sequence: the autocorrelation pair sums
// rho(2t) + rho(2t + 1) while they stay positive.
double column_ess(const double* y, std::size_t K) {
    double mean = 0;
    for (std::size_t i = 0; i < K; ++i) mean += y[i];
    mean /= static_cast<double>(K);
    std::vector<double> c(K);
    double v = 0;
    for (std::size_t i = 0; i < K; ++i) {
        c[i] = y[i] - mean;
        v += c[i] * c[i];
    }
    if (!(v > 0)) return 1;
    auto rho = [&](std::size_t lag) {
        double s = 0;
        for (std::size_t i = 0; i + lag < K; ++i) s += c[i] * c[i + lag];
        return s / v;
    };
    double sum = 0;
    const std::size_t pairs = std::min<std::size_t>(K / 2, 128);
    for (std::size_t t = 0; t < pairs; ++t) {
        const double g = (t == 0 ? 1.0 : rho(2 * t)) + rho(2 * t + 1);
        if (!(g > 0)) break;
        sum += g;
    }
    const double tau = std::max(-1 + 2 * sum, 1.0 / 3);
    return static_cast<double>(K) / tau;
}

}  // namespace

quorb::result pilot_stats(SEXP x_, SEXP scored_, SEXP lower_, SEXP upper_, SEXP sd_) {
    const quorb::dview x = quorb::matrix_arg(x_);
    const quorb::dview scored = quorb::row_arg(scored_);
    const quorb::dview lower = quorb::row_arg(lower_);
    const quorb::dview upper = quorb::row_arg(upper_);
    const quorb::dview sd = quorb::row_arg(sd_);
    const std::size_t K = x.rows, p = x.cols;
    quorb::need_length(lower, "lower", p);
    quorb::need_length(upper, "upper", p);
    quorb::need_length(sd, "sd", p);
    double ess = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < scored.size(); ++k) {
        const double j = scored[k];
        if (!(j >= 0 && j < static_cast<double>(p))) quorb::refuse("`scored` must index columns");
        ess = std::min(ess, column_ess(x.col(static_cast<std::size_t>(j)), K));
    }
    if (!std::isfinite(ess)) ess = 1;
    // Walls: per coordinate the share of draws within 1.5 pilot sds of a
    // finite bound, or the conditional sd over the box's width if larger.
    double walls = 0;
    for (std::size_t j = 0; j < p; ++j) {
        const double* y = x.col(j);
        double m = 0, q = 0;
        for (std::size_t i = 0; i < K; ++i) m += y[i];
        m /= static_cast<double>(K);
        for (std::size_t i = 0; i < K; ++i) q += (y[i] - m) * (y[i] - m);
        const double reach = 1.5 * std::sqrt(q / static_cast<double>(K));
        std::size_t near = 0;
        for (std::size_t i = 0; i < K; ++i)
            near += (std::isfinite(lower[j]) && y[i] - lower[j] <= reach) +
                    (std::isfinite(upper[j]) && upper[j] - y[i] <= reach);
        const double width = upper[j] - lower[j];
        const double narrow = std::isfinite(width) && width > 0 ? sd[j] / width : 0;
        walls += std::max(static_cast<double>(near) / static_cast<double>(K), narrow);
    }
    quorb::result out = quorb::vector_alloc(2);
    REAL(out.get())[0] = ess;
    REAL(out.get())[1] = walls;
    return out;
}
