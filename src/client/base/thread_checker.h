// Single-threaded objects remember the thread that built them and check each
// entry against it. A mismatch is logged, never fatal.
#ifndef KOBAL_CLIENT_BASE_THREAD_CHECKER_H_
#define KOBAL_CLIENT_BASE_THREAD_CHECKER_H_

#include <cstdint>
#include <string>

#include "client/base/location.h"

namespace kobal {

class ThreadChecker {
 public:
  // Binds the checker to the calling thread.
  ThreadChecker();

  // Logs an ERROR line naming `location` and both threads when called on
  // another thread than the constructing one, then traps in the debugger if
  // the process-wide trap flag is set. Always returns.
  // Inline, since it guards every entry of the contexts and the push client.
  void AssertCalledOnConstructionThread(const Location& location) const {
    if (disabled_ || CurrentThreadId() == thread_id_) return;
    ReportWrongThread(location);
  }

  // Every later check passes.
  void Disable() { disabled_ = true; }

  uint64_t thread_id() const { return thread_id_; }
  const std::string& thread_name() const { return thread_name_; }

 private:
  void ReportWrongThread(const Location& location) const;

  uint64_t thread_id_;
  std::string thread_name_;
  bool disabled_ = false;
};

// Sets the process-wide trap flag; returns its previous value.
bool EnableTrapOnThreadCheckFailure();

// Stops in an attached debugger when the trap flag is set.
void MaybeTrapOnThreadCheckFailure();

}  // namespace kobal

#endif  // KOBAL_CLIENT_BASE_THREAD_CHECKER_H_
