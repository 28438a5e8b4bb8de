// The call protocol around every kernel: the random-number scope, and the
// translation of every way a kernel can fail into the matching R outcome.
#ifndef QUORB_PROTOCOL_H
#define QUORB_PROTOCOL_H

#include "quorb.h"

namespace quorb {

// Runs run(data) inside the random-number scope and returns its result, or
// raises the R error (or resumes the R jump) that its failure calls for,
// once every C++ object of the call is gone.
SEXP call_kernel(result (*run)(void*), void* data);

template <class Kernel>
inline SEXP protocol(Kernel kernel) {
    return call_kernel([](void* k) { return (*static_cast<Kernel*>(k))(); }, &kernel);
}

// Makes the continuation tokens when the library is loaded and drops them
// when it is unloaded.
void protocol_load();
void protocol_unload();

}  // namespace quorb

#endif
