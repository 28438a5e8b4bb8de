// The parts of the sweeps and chains that are not in their inner loops.

#include "step.h"

#include <stdexcept>

namespace quorb {

// Both indices arrive 0-based and are reported 1-based: j = 2 with column = 0 reads "coordinate 3
// of column 1: ", then the text of e.
void coordinate_failed(const interval_error& e, uword j, long column) {
    std::string where = "coordinate " + std::to_string(j + 1);
    if (column >= 0) where += " of column " + std::to_string(column + 1);
    throw std::domain_error(where + ": " + e.what());
}

chain_counts chain_counts_arg(SEXP n, SEXP thin, SEXP burn) {
    const double int_max = 2147483647.0;
    chain_counts c;
    c.n = static_cast<uword>(count_arg(n, "n", 0, int_max));
    c.thin = static_cast<uword>(count_arg(thin, "thin", 1, int_max));
    // Burn stays a double, capped at 2^53: up to there a double holds every whole number, so
    // run_chain's loop counter still advances by one.
    c.burn = count_arg(burn, "burn", 0, 9007199254740992.0);
    return c;
}

void check_chain(uword p, uword prows, uword pcols, const dview& mean, const dview& mult,
                 const dview& sd, const dview& lower, const dview& upper) {
    if (mean.size() != p)
        refuse("`mean` has " + std::to_string(mean.size()) + " entries, but `x0` has " +
               std::to_string(p));
    // With p = 0 a precision of any shape passes, as run_chain then makes no sweep.
    if (p > 0 && (prows != p || pcols != p))
        refuse("`precision` must be " + std::to_string(p) + " x " + std::to_string(p) +
               ", not " + std::to_string(prows) + " x " + std::to_string(pcols));
    need_lengths(mult, sd, lower, upper, p);
}

// The caller keeps k0 + m <= n. With n = 100 and k0 = 64, coordinate 2 of the block's first point
// lands at dst[264].
void flush_rows(const double* src, uword p, uword m, double* dst, uword n, uword k0) {
    // Tiles of coordinates keep the lines of src being read in the cache.
    const uword T = 32;
    for (uword j0 = 0; j0 < p; j0 += T) {
        // The last tile may be short: p = 70 gives 0-31, 32-63 and 64-69.
        const uword j1 = std::min(p, j0 + T);
        for (uword j = j0; j < j1; ++j) {
            double* to = dst + k0 + j * n;
            for (uword b = 0; b < m; ++b) to[b] = src[j + b * p];
        }
    }
}

}  // namespace quorb
