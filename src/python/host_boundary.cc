#include "python/host_boundary.h"

#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "python/boundary_queue.h"
#include "python/boundary_state.h"

namespace kobal {
namespace python {

// Out of line, so that callers keep what it returns.
[[gnu::noinline]] Boundary& ThisThread() { return boundary; }

namespace {

// A native object that the host let go of, waiting for the boundary.
class Destruction : public Pending {
 public:
  Destruction(std::function<void()> destroy, SenderRef of)
      : destroy_(std::move(destroy)), of_(std::move(of)) {}
  // The rule again: a step made for its manager may have begun on another
  // thread meanwhile.
  void Run() override { DestroyLater(std::exchange(destroy_, nullptr), of_); }

 private:
  std::function<void()> destroy_;
  SenderRef of_;
};

// Applies DestroyLater's rule again to destructions that waited.
void Release(WaitingDestructions released) {
  for (WaitingDestruction& waited : released) {
    DestroyLater(std::move(waited.destroy), waited.sender);
  }
}

}  // namespace

void ReleaseHeldBack() { Release(HeldBackDestructions()); }

void LetGoOfManager(const SenderRef& sender) {
  sender->LetGo();
  WaitingDestructions released;
  sender->TakeDestructions(released);
  Release(std::move(released));
}

const char kOtherGreenletRefused[] =
    "kobal was called from another greenlet while a call into kobal on this thread is "
    "suspended in a greenlet that switched away inside it; calls into kobal must end in the "
    "order they began: hand blocking work to a spawned greenlet and return from kobal's calls";

HostEntry::HostEntry(Boundary& thread, Kind kind, StackId running, const SenderRef& sender) noexcept
    : acting_(thread, nullptr) {
  Boundary& b = acting_.thread();
  if (b.depth > 0 && b.stack != running) {
    refused_ = true;
    return;
  }
  frame_.outer = b.innermost;
  frame_.kind = kind;
  frame_.killed = false;
  frame_.base_self = nullptr;
  frame_.base_name = nullptr;
  if (b.depth == 0) b.stack = running;
  b.innermost = &frame_;
  ++b.depth;
  if (sender) ActFor(sender);
}

HostEntry::~HostEntry() {
  if (refused_) return;
  Boundary& b = acting_.thread();
  // Ended by an unwind: its step only stops counting.
  if (!finished_ && frame_.step_of.get() != nullptr) frame_.step_of.Abandon();
  b.innermost = frame_.outer;
  // The greenlet is named only while a call runs on it.
  if (--b.depth == 0) b.stack = nullptr;
  // Only an unwind leaves a failure here; once the interpreter is gone its
  // host error is left behind.
  if (frame_.kept && !InterpreterAlive()) new std::exception_ptr(std::move(frame_.kept));
}

void HostEntry::Finish(std::exception_ptr own) {
  Boundary& b = acting_.thread();
  finished_ = true;
  if (own) {
    if (frame_.kind == kCall && !frame_.kept) {
      frame_.kept = std::move(own);
    } else {
      // A failure kept before it is raised; a destruction raises nothing.
      Defer(UnraisableReport("kobal", std::move(own)));
    }
  }
  // The step ends before the boundary: a destruction that waited for it
  // joins this thread's queue.
  if (frame_.step_of.get() != nullptr) Release(frame_.step_of.End());
  if (frame_.outer == nullptr && !b.delivering) {
    // What became free to act here during the call (a collection ended,
    // a thread ended) joins the queue.
    if (DestructionsHeldBack()) ReleaseHeldBack();
    if (b.pending != nullptr) {
      HostLock lock;
      DeliverQueue();
    }
  }
  // As it was thrown: the binding library tells some of its own failures by
  // type.
  if (frame_.kept) std::rethrow_exception(std::exchange(frame_.kept, nullptr));
}

void ActFor(const SenderRef& sender) {
  HostCallFrame* frame = boundary.innermost;
  if (frame == nullptr || frame->step_of.get() == sender.get()) return;
  frame->step_of.Begin(sender);
  ActingScope::Rename(sender.get());
}

void MarkBaseCall(PyObject* self, const char* name) noexcept {
  boundary.innermost->base_self = self;
  boundary.innermost->base_name = name;
}

bool InBaseCall(PyObject* self, const char* name) {
  const HostCallFrame* frame = boundary.innermost;
  return frame != nullptr && frame->base_self == self && frame->base_name != nullptr &&
         std::strcmp(frame->base_name, name) == 0;
}

void KeepFailure(const char* where) noexcept {
  HostCallFrame* frame = boundary.innermost;
  if (frame != nullptr && frame->kind == HostEntry::kCall && !frame->kept) {
    frame->kept = std::current_exception();
    return;
  }
  Defer(UnraisableReport(where, std::current_exception()));
}

void StepKilled() noexcept {
  if (boundary.innermost != nullptr) boundary.innermost->killed = true;
}

void HoldForFate(std::function<void()> call) { DestroyLater(std::move(call), CurrentSender()); }

bool FailureKept() { return boundary.innermost != nullptr && boundary.innermost->kept; }

void RaiseKeptFailure() {
  std::rethrow_exception(std::exchange(boundary.innermost->kept, nullptr));
}

// A manager is destroyed only where none of its steps runs, and what may act
// for a live manager only where and when its steps may run:
//  - while the sender holds it back (a step made for the manager runs on
//    another thread, which waits inside host code with the lock released; the
//    collector is freeing the manager; this is not one of the manager's
//    threads), it waits on the sender, and goes on where that changes;
//  - inside a host call on this thread, it waits for this thread's boundary,
//    and the rule is applied again there;
//  - otherwise it runs at once, as a host call of its own made for `sender`.
void DestroyLater(std::function<void()> destroy, const SenderRef& sender) {
  // Nothing of a finalizing interpreter is read, and a native thread has no
  // host call of its own to wait for.
  if (!InterpreterAlive() || !PyGILState_Check()) {
    destroy();
    return;
  }
  // Asked first, where the answer matters (no call under way, whose own
  // call this becomes; or a delivery): the question may run host code,
  // which may begin, end or park a host call on this thread.
  const Boundary& b = ThisThread();
  const StackId running = b.depth == 0 || NeedsRunningStack() ? RunningStackId() : nullptr;
  if (sender && sender->HoldBack(destroy)) return;
  if (InHostCallOn(running)) {
    Wait(std::make_unique<Destruction>(std::move(destroy), sender));
    return;
  }
  HostEntry entry(HostEntry::kDestruction, running, sender);
  destroy();
  destroy = nullptr;
  entry.Finish();
}

}  // namespace python
}  // namespace kobal
