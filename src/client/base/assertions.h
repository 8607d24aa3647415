// Invariant checks that report and go on. A failed check records its fixed
// identifier with the metrics delegate, logs "Assertion failed: <expression>"
// at ERROR from its own call site, stops in an attached debugger only when the
// delegate asks for it, and then continues as if it had passed.
#ifndef KOBAL_CLIENT_BASE_ASSERTIONS_H_
#define KOBAL_CLIENT_BASE_ASSERTIONS_H_

#include <cstdint>

#include "client/base/location.h"

namespace kobal {

class MetricsDelegate;

namespace internal {

// The failure path of KOBAL_ASSERT_WITH_METRICS; `metrics_delegate` must not
// be null.
void AssertionFailed(MetricsDelegate* metrics_delegate, uint32_t id, const Location& location,
                     const char* expression);

// The failure path of KOBAL_ASSERT, for code without a metrics delegate.
void AssertionFailed(const Location& location, const char* expression);

}  // namespace internal
}  // namespace kobal

// Checks `expr`; `id` is the check's own 32-bit identifier, distinct per check.
#define KOBAL_ASSERT_WITH_METRICS(metrics_delegate, expr, id)                           \
  do {                                                                                  \
    const ::kobal::Location& kobal_assert_location_ = KOBAL_FROM_HERE;                  \
    if (!(expr)) {                                                                      \
      ::kobal::internal::AssertionFailed((metrics_delegate), static_cast<uint32_t>(id), \
                                         kobal_assert_location_, #expr);                \
    }                                                                                   \
  } while (false)

// Checks `expr` and logs the plain ERROR line on failure.
#define KOBAL_ASSERT(expr)                                               \
  do {                                                                   \
    const ::kobal::Location& kobal_assert_location_ = KOBAL_FROM_HERE;   \
    if (!(expr)) {                                                       \
      ::kobal::internal::AssertionFailed(kobal_assert_location_, #expr); \
    }                                                                    \
  } while (false)

#endif  // KOBAL_CLIENT_BASE_ASSERTIONS_H_
