// A minimal check for the layer link tests, which link no test framework: only the
// engine layers they are about.
#ifndef TESTS_TABULA_LAYERS_CHECK_H_
#define TESTS_TABULA_LAYERS_CHECK_H_

#include <cstdio>

inline int& FailureCount() {
  static int failures = 0;
  return failures;
}

#define CHECK(condition)                                                                 \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++FailureCount();                                                                  \
    }                                                                                    \
  } while (0)

#endif  // TESTS_TABULA_LAYERS_CHECK_H_
