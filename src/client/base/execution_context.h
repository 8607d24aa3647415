// Cooperative execution contexts: functions that run on their own guarded
// stack, give control back with Yield and continue on Resume. Contexts belong
// to a pool bound to one thread, which keeps every context it created and
// reuses finished ones.
#ifndef KOBAL_CLIENT_BASE_EXECUTION_CONTEXT_H_
#define KOBAL_CLIENT_BASE_EXECUTION_CONTEXT_H_

#include <boost/context/detail/fcontext.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "client/base/location.h"
#include "client/base/thread_checker.h"
#include "dataservice/proto/status.pb.h"

#if defined(__SANITIZE_ADDRESS__)
#define KOBAL_CONTEXT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOBAL_CONTEXT_ASAN 1
#endif
#endif

namespace kobal {

class ExecutionContextPool;

// Owned by the yielding code and kept alive until the matching Resume; serves
// one yield/resume pair.
struct ResumeToken {
  bool yielded = false;
  bool resumed = false;
  int64_t generation = 0;
};

class ExecutionContext {
 public:
  // Allocates the guarded stack. When the stack cannot be had, logs an ERROR
  // line and throws std::bad_alloc.
  explicit ExecutionContext(ExecutionContextPool* pool);
  // A context suspended in Yield is resumed once more with its interruption
  // flagged, so that its code can unwind; then the stack is released.
  ~ExecutionContext();
  ExecutionContext(const ExecutionContext&) = delete;
  ExecutionContext& operator=(const ExecutionContext&) = delete;

  // Runs `function` on this context until it yields or returns. A failure
  // raised by `function` finishes the context and is rethrown here, or from
  // the Resume that was running it.
  void Start(std::function<void()> function);

  // Called by code running on this context: hands control back to whoever
  // started or resumed it, which then runs `callback`. Returns SUCCESS once
  // resumed, and INTERRUPTED when the context is being torn down: the code
  // must then unwind and return. When the token was already resumed, runs
  // `callback` here and returns at once.
  vessa::ds::Status Yield(const Location& yield_location, ResumeToken* token,
                          std::function<void()> callback);

  // Continues the context that yielded with `token`; before that Yield, only
  // marks the token so that the Yield does not switch.
  void Resume(ResumeToken* token);

  // Runs once, after the context has finished and gone back to the pool.
  void SetCompletionCallback(std::function<void()> callback);

  // Clears the context for reuse without running its completion callback.
  void Reset();

  bool started() const { return started_; }
  bool finished() const { return finished_; }
  bool interrupted() const { return interrupted_; }
  int64_t generation() const { return generation_; }
  const Location& location() const { return location_; }
  // Lowest address of the stack region; its lowest page is the guard page.
  const char* stack() const { return stack_; }

  // 128 KiB rounded down to whole pages, computed once.
  static size_t StackSize();

 private:
  friend class ExecutionContextPool;
  friend class ExecutionContextTestPeer;
  struct StartArgs;
  struct Entry;

  static void RunInternal(void* transfer);
  // Runs on the resumer's side after every switch back.
  void OnContextLeft();
  void ClearForReuse();
  // The steps of Yield and Resume before their switch. They return whether
  // to switch; Yield's result otherwise is in `status`.
  bool PrepareYield(const Location& yield_location, ResumeToken* token,
                    std::function<void()>* callback, vessa::ds::Status* status);
  bool PrepareResume(ResumeToken* token);

  // Switches from the resumer's side into the context.
  void SwitchIn(void* data) {
#if defined(KOBAL_CONTEXT_ASAN)
    void* fake_stack = nullptr;
    StartSwitchIn(&fake_stack);
#endif
    void* target = suspended_context_;
    suspended_context_ = nullptr;
    const boost::context::detail::transfer_t back =
        boost::context::detail::jump_fcontext(target, data);
#if defined(KOBAL_CONTEXT_ASAN)
    FinishSwitchIn(fake_stack);
#endif
    suspended_context_ = back.fctx;
  }

  // Switches from the context back to its resumer, until resumed.
  void SwitchOut() {
#if defined(KOBAL_CONTEXT_ASAN)
    void* fake_stack = nullptr;
    StartSwitchOut(&fake_stack);
#endif
    void* target = resumer_context_;
    resumer_context_ = nullptr;
    const boost::context::detail::transfer_t back =
        boost::context::detail::jump_fcontext(target, nullptr);
#if defined(KOBAL_CONTEXT_ASAN)
    FinishSwitchOut(fake_stack);
#endif
    resumer_context_ = back.fctx;
  }

#if defined(KOBAL_CONTEXT_ASAN)
  // AddressSanitizer must be told about every stack switch; without it, it
  // would take the context's stack for a corrupted thread stack.
  void StartSwitchIn(void** fake_stack);
  void FinishSwitchIn(void* fake_stack);
  void StartSwitchOut(void** fake_stack);
  void FinishSwitchOut(void* fake_stack);
#endif
  void RethrowPendingFailure() {
    if (failure_) RethrowFailure();
  }
  [[noreturn]] void RethrowFailure();

  char* stack_ = nullptr;
  ExecutionContextPool* pool_;
  Location location_;
  void* resumer_context_ = nullptr;
  void* suspended_context_ = nullptr;
  bool finished_ = false;
  bool started_ = false;
  std::function<void()> completion_callback_;
  std::function<void()> yield_callback_;
  int64_t generation_ = 1;
  bool interrupted_ = false;
  ThreadChecker* thread_checker_;
  // A failure raised by the run function, carried to the resumer's side.
  std::exception_ptr failure_;
  // The resumer's stack, for AddressSanitizer's bookkeeping of switches.
  const void* resumer_stack_bottom_ = nullptr;
  size_t resumer_stack_size_ = 0;
};

// Yield and Resume switch right here, inline in their caller: every frame
// between the caller and the switch costs a mispredicted return on each side
// of it, which is most of a switch's price.
inline vessa::ds::Status ExecutionContext::Yield(const Location& yield_location, ResumeToken* token,
                                                 std::function<void()> callback) {
  vessa::ds::Status status = vessa::ds::SUCCESS;
  if (!PrepareYield(yield_location, token, &callback, &status)) return status;
  SwitchOut();
  return interrupted_ ? vessa::ds::INTERRUPTED : vessa::ds::SUCCESS;
}

inline void ExecutionContext::Resume(ResumeToken* token) {
  if (!PrepareResume(token)) return;
  SwitchIn(nullptr);
  OnContextLeft();
  RethrowPendingFailure();
}

class ExecutionContextPool {
 public:
  // Binds the pool to the calling thread.
  ExecutionContextPool();
  ~ExecutionContextPool();
  ExecutionContextPool(const ExecutionContextPool&) = delete;
  ExecutionContextPool& operator=(const ExecutionContextPool&) = delete;

  // Starts `function` on a free (or new) context; dropped after Shutdown.
  void Run(const Location& location, std::function<void(ExecutionContext*)> function);
  // The oldest free context, or a new one; throws std::bad_alloc when a new
  // one is needed and its stack cannot be had.
  ExecutionContext* GetContext(const Location& location);
  // Destroys every context, interrupting suspended ones.
  void Clear();
  // Clear, and drop every later Run.
  void Shutdown();
  void DisableThreadCheck();

  size_t context_count() const { return contexts_.size(); }
  size_t free_count() const { return free_contexts_.size(); }

 private:
  friend class ExecutionContext;

  std::deque<ExecutionContext*> free_contexts_;
  std::vector<std::unique_ptr<ExecutionContext>> contexts_;
  bool shutting_down_ = false;
  std::unique_ptr<ThreadChecker> thread_checker_;
};

namespace internal {

// While set, every new context fails to get its stack, as when the memory or
// its guard page cannot be had; lets tests reach that path.
void FailStackAllocationForTesting(bool fail);

}  // namespace internal
}  // namespace kobal

#endif  // KOBAL_CLIENT_BASE_EXECUTION_CONTEXT_H_
