// What method = "auto" reads off a pilot run of the sweeps: its effective
// sample size and the walls an HMC trajectory would meet.
#ifndef QUORB_PILOT_H
#define QUORB_PILOT_H

#include "quorb.h"

// `x` is the K x p matrix of a pilot's draws, `scored` the 0-based columns
// to score (the free coordinates), `lower`, `upper` and `sd` (the
// conditional sds) of length p. Returns c(ess, walls): the smallest ESS over
// the scored columns (Geyer's initial positive sequence, at most 128 lag
// pairs; a column that never moved counts 1), and the expected walls per
// HMC trajectory (see R/auto.R).
quorb::result pilot_stats(SEXP x, SEXP scored, SEXP lower, SEXP upper, SEXP sd);

#endif
