// What the draws' bits rest on, probed when the library is loaded: a build
// that breaks it must refuse to load rather than give other draws.
#ifndef QUORB_SELFCHECK_H
#define QUORB_SELFCHECK_H

#include "quorb.h"

// nullptr when every probe holds, else a message (static storage) that says
// which failed and what to do. A probe whose `force_*` is true is reported
// as failed whatever it found, so that the tests can see each verdict.
// No C++ object outlives the call and nothing in it calls into R: the entry
// point runs it without the call protocol, so that loading the package does
// not touch R's random-number state.
const char* self_check_message(bool force_contraction, bool force_overflow, bool force_nan);

// The entry point's work: `simulate` is a character vector of the probes to
// report as failed (checked in R); returns the message, or NULL.
SEXP self_check(SEXP simulate);

#endif
