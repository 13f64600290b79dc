// The stop of a failed self-check (check.h): one line on stderr, then abort, so that a
// sanitizer or fuzzer run reports it as a crash with the stack of the change that broke it.
#include "tabula/core/check.h"

#include <cstdio>
#include <cstdlib>

void f4_InvariantBroken(const char* cls, const char* what, long long at) {
  if (at >= 0)
    fprintf(stderr, "%s: invariant broken: %s (at %lld)\n", cls, what, at);
  else
    fprintf(stderr, "%s: invariant broken: %s\n", cls, what);
  fflush(stderr);
  abort();
}
