#include "client/base/execution_context.h"

#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

#include "client/base/logging.h"
#include "platform/platform.h"

#if defined(KOBAL_CONTEXT_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace kobal {

namespace ctx = boost::context::detail;

namespace {

constexpr size_t kRequestedStackSize = 128 * 1024;

std::atomic<bool> g_fail_stack_allocation{false};

void* AllocateStack(size_t size) {
  if (g_fail_stack_allocation.load()) return nullptr;
  return platform::AllocateGuardedStack(size);
}

// A broken invariant of the contexts: stop in the debugger when there is one,
// otherwise stop the process rather than run on with a corrupt context.
void BreakOnBrokenInvariant() {
  if (platform::IsDebuggerAttached()) {
    platform::DebugBreak();
  } else {
    std::abort();
  }
}

// AddressSanitizer must be told about every stack switch; without it, it
// would take the context's stack for a corrupted thread stack.
void StartSwitch(void** fake_stack_save, const void* bottom, size_t size) {
#if defined(KOBAL_CONTEXT_ASAN)
  __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#else
  (void)fake_stack_save;
  (void)bottom;
  (void)size;
#endif
}

// A finished run leaves its frames' poison behind on the stack; a new run
// on the same stack must start from clean memory.
void UnpoisonStack(char* stack, size_t size) {
#if defined(KOBAL_CONTEXT_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(stack, size);
#else
  (void)stack;
  (void)size;
#endif
}

void FinishSwitch(void* fake_stack_save, const void** bottom_old, size_t* size_old) {
#if defined(KOBAL_CONTEXT_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack_save, bottom_old, size_old);
#else
  (void)fake_stack_save;
  (void)bottom_old;
  (void)size_old;
#endif
}

}  // namespace

// A call site of this file named after the public operation it serves: the
// steps of Resume and Yield that live here report under those names, while
// the switch itself is inline in the header.
#define KOBAL_SITE_NAMED(function_name)                                           \
  ([]() -> const ::kobal::Location& {                                             \
    static const ::kobal::Location kobal_site_(                                   \
        function_name, ::kobal::internal::BaseName(KOBAL_SOURCE_FILE), __LINE__); \
    return kobal_site_;                                                           \
  }())

#define KOBAL_LOG_NAMED(function_name, kobal_level_, ...)                       \
  do {                                                                          \
    const ::kobal::Location& kobal_log_site_ = KOBAL_SITE_NAMED(function_name); \
    if (kobal_log_site_.level <= (kobal_level_)) {                              \
      ::kobal::Logf((kobal_level_), &kobal_log_site_, __VA_ARGS__);             \
    }                                                                           \
  } while (false)

namespace internal {
void FailStackAllocationForTesting(bool fail) { g_fail_stack_allocation.store(fail); }
}  // namespace internal

struct ExecutionContext::StartArgs {
  std::function<void()>* function;
  ExecutionContext* context;
};

// The first switch into a fresh context lands here, on the context's stack.
struct ExecutionContext::Entry {
  static void Run(ctx::transfer_t transfer) { ExecutionContext::RunInternal(&transfer); }
};

size_t ExecutionContext::StackSize() {
  static const size_t size = [] {
    const size_t page = platform::PageSize();
    return kRequestedStackSize / page * page;
  }();
  return size;
}

ExecutionContext::ExecutionContext(ExecutionContextPool* pool)
    : pool_(pool),
      location_("", nullptr, 0, LogLevel::kFine),
      thread_checker_(pool->thread_checker_.get()) {
  stack_ = static_cast<char*>(AllocateStack(StackSize()));
  if (stack_ == nullptr) {
    KOBAL_LOG(kError, "Could not allocate a guarded execution context stack of %zu bytes",
              StackSize());
    throw std::bad_alloc();
  }
}

ExecutionContext::~ExecutionContext() {
  if (started_ && !finished_ && suspended_context_ != nullptr) {
    interrupted_ = true;
    SwitchIn(nullptr);
    if (!finished_) {
      KOBAL_LOG(kError,
                "Context did not unwind when interrupted. This is caused when "
                "Status::INTERRUPTED is swallowed by code running on the ExecutionContext stack.");
      KOBAL_LOG(kError, "Execution context creation/reuse location: %s",
                location_.ToString().c_str());
      BreakOnBrokenInvariant();
    }
  }
  if (stack_ != nullptr) {
    UnpoisonStack(stack_ + platform::PageSize(), StackSize() - platform::PageSize());
    platform::FreeGuardedStack(stack_, StackSize());
    stack_ = nullptr;
  }
}

#if defined(KOBAL_CONTEXT_ASAN)
void ExecutionContext::StartSwitchIn(void** fake_stack) {
  StartSwitch(fake_stack, stack_, StackSize());
}

void ExecutionContext::FinishSwitchIn(void* fake_stack) {
  FinishSwitch(fake_stack, nullptr, nullptr);
}

void ExecutionContext::StartSwitchOut(void** fake_stack) {
  StartSwitch(fake_stack, resumer_stack_bottom_, resumer_stack_size_);
}

void ExecutionContext::FinishSwitchOut(void* fake_stack) {
  FinishSwitch(fake_stack, &resumer_stack_bottom_, &resumer_stack_size_);
}
#endif

void ExecutionContext::Start(std::function<void()> function) {
  if (stack_ == nullptr) {
    KOBAL_LOG(kError, "Execution context has no stack, creation/reuse location: %s",
              location_.ToString().c_str());
    throw std::bad_alloc();
  }
  started_ = true;
  UnpoisonStack(stack_ + platform::PageSize(), StackSize() - platform::PageSize());
  suspended_context_ = ctx::make_fcontext(stack_ + StackSize(), StackSize(), &Entry::Run);
  StartArgs args{&function, this};
  SwitchIn(&args);
  OnContextLeft();
  RethrowPendingFailure();
}

void ExecutionContext::RunInternal(void* transfer_ptr) {
  const ctx::transfer_t& transfer = *static_cast<ctx::transfer_t*>(transfer_ptr);
  StartArgs* args = static_cast<StartArgs*>(transfer.data);
  ExecutionContext* self = args->context;
  FinishSwitch(nullptr, &self->resumer_stack_bottom_, &self->resumer_stack_size_);
  self->resumer_context_ = transfer.fctx;
  {
    std::function<void()> function = std::move(*args->function);
    // Nothing may unwind past the entry of a context stack: a failure is
    // carried over to the resumer's side instead. A thread that is being
    // ended (a forced unwind, which must not be caught and kept) goes on
    // unwinding to the end of this stack, where its exit takes over.
    try {
      function();
    } catch (...) {
      // A forced unwind has no exception_ptr (and catching it by its type
      // binds a null reference).
      self->failure_ = std::current_exception();
      if (!self->failure_) throw;
    }
    self->thread_checker_->AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  }
  self->finished_ = true;
  // Leave for good: a finished context is never switched to again. The
  // sanitizer may drop this stack's fake frames.
  ctx::fcontext_t target = self->resumer_context_;
  self->resumer_context_ = nullptr;
  StartSwitch(nullptr, self->resumer_stack_bottom_, self->resumer_stack_size_);
  ctx::jump_fcontext(target, nullptr);
}

void ExecutionContext::RethrowFailure() {
  std::rethrow_exception(std::exchange(failure_, nullptr));
}

void ExecutionContext::ClearForReuse() {
  resumer_context_ = nullptr;
  suspended_context_ = nullptr;
  finished_ = false;
  started_ = false;
  yield_callback_ = nullptr;
  ++generation_;
  interrupted_ = false;
}

void ExecutionContext::OnContextLeft() {
  thread_checker_->AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  if (finished_) {
    std::function<void()> completion = std::move(completion_callback_);
    completion_callback_ = nullptr;
    ClearForReuse();
    pool_->free_contexts_.push_back(this);
    if (completion) completion();
  } else if (yield_callback_) {
    std::function<void()> callback = std::move(yield_callback_);
    yield_callback_ = nullptr;
    callback();
  }
}

bool ExecutionContext::PrepareYield(const Location& yield_location, ResumeToken* token,
                                    std::function<void()>* callback, vessa::ds::Status* status) {
  thread_checker_->AssertCalledOnConstructionThread(KOBAL_SITE_NAMED("Yield"));
  if (interrupted_) {
    KOBAL_LOG_NAMED(
        "Yield", kError,
        "Trying to yield while interrupted, execution context creation/reuse location: %s",
        location_.ToString().c_str());
    KOBAL_LOG_NAMED("Yield", kError, "Yield location: %s", yield_location.ToString().c_str());
    *status = vessa::ds::INTERRUPTED;
    return false;
  }
  token->yielded = true;
  if (token->resumed) {
    if (*callback) (*callback)();
    *status = vessa::ds::SUCCESS;
    return false;
  }
  if (*callback) yield_callback_ = std::move(*callback);
  token->generation = generation_;
  return true;
}

bool ExecutionContext::PrepareResume(ResumeToken* token) {
  thread_checker_->AssertCalledOnConstructionThread(KOBAL_SITE_NAMED("Resume"));
  token->resumed = true;
  if (!token->yielded) return false;
  if (token->generation != generation_ || suspended_context_ == nullptr) {
    KOBAL_LOG_NAMED("Resume", kError,
                    "Trying to resume an invalid run function that has already completed. "
                    "Perhaps a callback containing the resume call is being invoked multiple "
                    "times.");
    KOBAL_LOG_NAMED("Resume", kError, "Execution context creation/reuse location: %s",
                    location_.ToString().c_str());
    BreakOnBrokenInvariant();
    return false;
  }
  return true;
}

void ExecutionContext::SetCompletionCallback(std::function<void()> callback) {
  completion_callback_ = std::move(callback);
}

void ExecutionContext::Reset() {
  completion_callback_ = nullptr;
  ClearForReuse();
}

ExecutionContextPool::ExecutionContextPool() : thread_checker_(std::make_unique<ThreadChecker>()) {}

ExecutionContextPool::~ExecutionContextPool() { Clear(); }

void ExecutionContextPool::Run(const Location& location,
                               std::function<void(ExecutionContext*)> function) {
  thread_checker_->AssertCalledOnConstructionThread(location);
  if (shutting_down_) return;
  ExecutionContext* context = GetContext(location);
  context->Start([context, function = std::move(function)] { function(context); });
}

ExecutionContext* ExecutionContextPool::GetContext(const Location& location) {
  ExecutionContext* context;
  if (!free_contexts_.empty()) {
    context = free_contexts_.front();
    free_contexts_.pop_front();
  } else {
    contexts_.push_back(std::make_unique<ExecutionContext>(this));
    context = contexts_.back().get();
  }
  context->location_ = location;
  return context;
}

void ExecutionContextPool::Clear() {
  thread_checker_->AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  // Destroying a suspended context runs its code once more, and that code may
  // reach the pool; work on a detached list so that nothing it does
  // invalidates the walk, and repeat for contexts it created meanwhile.
  while (!contexts_.empty()) {
    std::vector<std::unique_ptr<ExecutionContext>> doomed;
    doomed.swap(contexts_);
    free_contexts_.clear();
    for (std::unique_ptr<ExecutionContext>& context : doomed) {
      context.reset();
      free_contexts_.clear();
    }
  }
  free_contexts_.clear();
}

void ExecutionContextPool::Shutdown() {
  shutting_down_ = true;
  Clear();
}

void ExecutionContextPool::DisableThreadCheck() { thread_checker_->Disable(); }

}  // namespace kobal
