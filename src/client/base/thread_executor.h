// The runtime's own executor: one named operating-system thread that runs
// posted tasks one after another, with a first-in-first-out queue for
// immediate tasks and a due-time queue for delayed ones.
#ifndef KOBAL_CLIENT_BASE_THREAD_EXECUTOR_H_
#define KOBAL_CLIENT_BASE_THREAD_EXECUTOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/base/location.h"
#include "client/base/task_executor.h"

namespace kobal {

class Tracer;

// A base for objects that always live under shared ownership and can take a
// strong reference to themselves.
template <typename T>
class RefCounted : public std::enable_shared_from_this<T> {
 public:
  virtual ~RefCounted() = default;
};

// Owns one executor thread. Not copyable or movable: the thread keeps the
// owner's address for its whole life.
class ExecutorThread {
 public:
  // Starts the thread at once. `tracer` may be null; it is not owned. Throws
  // std::system_error (resource_unavailable_try_again) when the thread cannot
  // be created.
  ExecutorThread(const std::string& name, Tracer* tracer);
  // Stops the thread (see Stop), then releases everything.
  ~ExecutorThread();
  ExecutorThread(const ExecutorThread&) = delete;
  ExecutorThread& operator=(const ExecutorThread&) = delete;

  // Asks the thread to end and, unless DetachOnStop was called, waits for it.
  // Tasks queued for immediate run still run first; delayed tasks not yet due
  // are dropped, and so is everything posted afterwards. A second call does
  // nothing. Waiting from the thread itself fails with std::system_error
  // (resource_deadlock_would_occur): call DetachOnStop first there.
  void Stop();
  // Makes a later Stop detach the thread instead of joining it.
  void DetachOnStop();
  // Runs once on the thread, as the last thing it does.
  void SetOnExitCallback(std::function<void()> callback);

  const std::string& name() const;
  void PostTask(const Location& location, std::function<void()> task);
  void PostDelayedTask(uint64_t delay_ms, const Location& location, std::function<void()> task);
  std::shared_ptr<TaskExecutor> executor() const;
  // The kernel's identifier of the thread; 0 once it was joined or detached.
  uint64_t thread_id() const;

  // The owner of the executor thread the caller runs on, or null (also once
  // that owner has been destroyed).
  static ExecutorThread* Current();
  // Executor threads started and not yet stopped.
  static int32_t LiveCount();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kobal

#endif  // KOBAL_CLIENT_BASE_THREAD_EXECUTOR_H_
