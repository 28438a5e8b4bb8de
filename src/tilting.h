// Exact independent draws from a multivariate normal truncated to a box, and
// the probability of the box, through minimax exponential tilting of a
// sequential proposal (Botev 2017, JRSS-B 79, 125-148).
//
// With Sigma[perm, perm] = L L' (the variables reordered), X = L Z and Z
// standard, coordinate k of the proposal is Z_k ~ N(mu_k, 1) truncated to
// the interval that the earlier Z's leave it. Its likelihood ratio to the
// truncated target is exp(psi(Z)) / P(box), and the tilting mu makes
// psi* = max psi as small as it can be, so that the draws accepted with
// probability exp(psi(Z) - psi*) are exact and many.
#ifndef QUORB_TILTING_H
#define QUORB_TILTING_H

#include "quorb.h"

// The tilting of N(0, sigma) truncated to [lower, upper] (bounds centred on
// the mean, length p): a named list of the 1-based variable order `perm`, the
// upper factor `factor` R of sigma[perm, perm] = R'R, the reordered bounds
// `lower` and `upper`, the tilting `tilt` (length p, the last 0), the bound
// `psi` on the log weight, the saddle point `point` (length p - 1), the
// Newton decrement `decrement` and `iterations`; and `acceptance`, the
// acceptance rate estimated on a fixed lattice of `pilot` points (NA when
// pilot is 0), which draws no random numbers.
quorb::result tilt_setup(SEXP sigma, SEXP lower, SEXP upper, SEXP pilot);

// `burn` accepted draws, then n * thin of which every thin-th is a row of the
// n x p result, with attr "counts" c(proposals, accepted). `factor` to `psi`
// are tilt_setup()'s; the draw is mean + the unpermuted L Z, put back within
// [lower, upper] where rounding leaves it. With `D` (p x p) and `Dinv` its
// inverse, L Z is the centred D x instead: the draw is mean + Dinv L Z,
// and one whose D x rounds out of [lower, upper] counts as rejected.
quorb::result tilt_draw(SEXP factor, SEXP lo, SEXP hi, SEXP tilt, SEXP psi, SEXP perm,
                        SEXP mean, SEXP lower, SEXP upper, SEXP D, SEXP Dinv, SEXP n,
                        SEXP thin, SEXP burn);

// The probability of the box, from `shifts` randomly shifted lattices of
// `points` proposals each (one uniform per coordinate and shift, from R's
// generator): c(log = log estimate, rel_error = its relative standard error).
quorb::result tilt_prob(SEXP factor, SEXP lo, SEXP hi, SEXP tilt, SEXP psi, SEXP points,
                        SEXP shifts);

#endif
