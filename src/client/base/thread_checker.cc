/*
 * The constructor records the calling thread's id and name, and ReportWrongThread logs one ERROR
 * line comparing the current thread with the recorded one, then calls
 * MaybeTrapOnThreadCheckFailure. ReportWrongThread is reached from the inline check in the header
 * only on a mismatch. A process-wide atomic flag, which the code here never clears, decides
 * whether that call breaks into the debugger.
 */
#include "client/base/thread_checker.h"

#include <atomic>

#include "client/base/logging.h"
#include "platform/platform.h"

namespace kobal {

namespace {

std::atomic<bool> trap_on_thread_check_failure{false};

}  // namespace

ThreadChecker::ThreadChecker() : thread_id_(CurrentThreadId()), thread_name_(CurrentThreadName()) {}

void ThreadChecker::ReportWrongThread(const Location& location) const {
  // The line names the check itself, the entry point callers see.
  static const Location site("AssertCalledOnConstructionThread",
                             internal::BaseName(KOBAL_SOURCE_FILE), __LINE__);
  const uint64_t current_id = CurrentThreadId();
  if (site.level <= kError) {
    Logf(kError, &site,
         "Location: %s:%d - Current thread: %s (ID: %llu) vs specified thread: %s (ID: %llu)",
         location.file != nullptr ? location.file : "(null)", location.line,
         CurrentThreadName().c_str(), static_cast<unsigned long long>(current_id),
         thread_name_.c_str(), static_cast<unsigned long long>(thread_id_));
  }
  MaybeTrapOnThreadCheckFailure();
}

// exchange hands back the old value, so the first call in a process returns false and every later
// one returns true.
bool EnableTrapOnThreadCheckFailure() { return trap_on_thread_check_failure.exchange(true); }

void MaybeTrapOnThreadCheckFailure() {
  if (trap_on_thread_check_failure.load()) platform::DebugBreak();
}

}  // namespace kobal
