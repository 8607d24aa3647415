#include "client/base/thread_checker.h"

#include <atomic>

#include "client/base/logging.h"
#include "platform/platform.h"

namespace kobal {

namespace {

std::atomic<bool> trap_on_thread_check_failure{false};

}  // namespace

ThreadChecker::ThreadChecker() : thread_id_(CurrentThreadId()), thread_name_(CurrentThreadName()) {}

void ThreadChecker::AssertCalledOnConstructionThread(const Location& location) const {
  if (disabled_) return;
  const uint64_t current_id = CurrentThreadId();
  if (current_id == thread_id_) return;
  KOBAL_LOG(kError,
            "Location: %s:%d - Current thread: %s (ID: %llu) vs specified thread: %s (ID: %llu)",
            location.file != nullptr ? location.file : "(null)", location.line,
            CurrentThreadName().c_str(), static_cast<unsigned long long>(current_id),
            thread_name_.c_str(), static_cast<unsigned long long>(thread_id_));
  MaybeTrapOnThreadCheckFailure();
}

bool EnableTrapOnThreadCheckFailure() { return trap_on_thread_check_failure.exchange(true); }

void MaybeTrapOnThreadCheckFailure() {
  if (trap_on_thread_check_failure.load()) platform::DebugBreak();
}

}  // namespace kobal
