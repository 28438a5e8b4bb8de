// The seal of a prepared precision (tmvn_precision()): what makes "an
// altered object is an error" true at O(1) per use (src/prepared.cpp).
#ifndef QUORB_PREPARED_H
#define QUORB_PREPARED_H

#include "quorb.h"

// The seal of `object`, a list of p, multiplier, sd, positive_definite and
// matrix or sparse as tmvn_precision() makes it: an external pointer that
// holds those very parts (and copies of p and the flag).
quorb::result prepared_seal(SEXP object);
// NULL when `object` (with its seal as element "seal") holds the parts its
// seal was made with, else why not, as a string. It runs once per use of
// the object, so it runs without the call protocol and its random-number
// scope: it owns no C++ object and draws nothing, so an R error inside it
// (memory) may unwind through it as through any C code.
SEXP prepared_check(SEXP object);

#endif
