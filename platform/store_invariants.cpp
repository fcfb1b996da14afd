// Where the driver's invariant checks land on the host: a failed check
// (store/invariants.h) stops the run at once, with its place, so that the
// test, the tool or the fuzzer that ran into it fails loudly.
#include <cstdio>
#include <cstdlib>

#include "store/invariants.h"

extern "C" [[noreturn]] VOID StoreInvariantFailed(const CHAR8 *File, UINT32 Line,
                                                  const CHAR8 *Check) {
  std::fprintf(stderr, "%s:%u: store invariant failed: %s\n", File, static_cast<unsigned>(Line),
               Check);
  std::fflush(stderr);
  std::abort();
}
