// Overrelaxation (src/relax.h).

#include "relax.h"

#include "linalg.h"

namespace quorb {
namespace relax {

void gaussian_factored(const double* R, uword p, const double* m, const double* w, double a,
                       double keep, double* beta) {
    // Until the solve below, beta holds the moved R beta; entry j is read before it is written, so
    // w may be beta itself.
    for (uword j = 0; j < p; ++j) beta[j] = gaussian(w[j], m[j], a, keep);
    la::solve_r(R, p, beta);
}

}  // namespace relax
}  // namespace quorb
