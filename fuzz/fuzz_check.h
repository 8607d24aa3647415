// The check of every fuzz target: a property that fails stops the run with
// the file, the line and the condition, and libFuzzer keeps the input.
#ifndef KOBAL_FUZZ_FUZZ_CHECK_H_
#define KOBAL_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (false)

#endif  // KOBAL_FUZZ_FUZZ_CHECK_H_
