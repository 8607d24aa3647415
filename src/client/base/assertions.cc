/*
 * Failure paths of the assertion macros. The metrics form records the check's id with the
 * delegate, logs an ERROR line when the location's level is at most kError, and stops in the
 * debugger when the delegate asks; the plain form only logs.
 */
#include "client/base/assertions.h"

#include "client/base/logging.h"
#include "client/common/metrics_delegate.h"
#include "platform/platform.h"

namespace kobal {
namespace internal {

void AssertionFailed(MetricsDelegate* metrics_delegate, uint32_t id, const Location& location,
                     const char* expression) {
  metrics_delegate->RecordAssertionId(id);
  if (location.level <= kError) Logf(kError, &location, "Assertion failed: %s", expression);
  if (metrics_delegate->trap_on_assertion()) platform::DebugBreak();
}

void AssertionFailed(const Location& location, const char* expression) {
  if (location.level <= kError) Logf(kError, &location, "Assertion failed: %s", expression);
}

}  // namespace internal
}  // namespace kobal
