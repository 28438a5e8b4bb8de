// What the draws' bits rest on, probed when the library is loaded: a build
// that breaks it must refuse to load rather than give other draws.
#ifndef QUORB_SELFCHECK_H
#define QUORB_SELFCHECK_H

#include "quorb.h"

// NULL when every probe holds, else the message that says which failed and
// what to do. `simulate` is a character vector of probe names ("contraction",
// "overflow", "nan") to report as failed whatever they found, so that the
// tests can see each verdict.
quorb::result self_check(SEXP simulate);

#endif
