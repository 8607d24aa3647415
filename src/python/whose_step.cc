#include "python/whose_step.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "python/boundary_queue.h"
#include "python/boundary_state.h"
#include "python/host_boundary.h"

namespace kobal {
namespace python {

// A thread's token: shared by the senders that count steps on the thread,
// and marked ended when the thread ends. It is not the thread's record, so
// a sender may keep it for as long as it likes.
class ThreadLife {
 public:
  // This thread's token, made on first use.
  static ThreadLife* Current() {
    if (boundary.life == nullptr) {
      // Its destructor runs when the thread ends (without the lock: only
      // the flag and the count are touched there).
      static thread_local Owner owner;
      boundary.life = owner.life;
    }
    return boundary.life;
  }

  bool ended() const { return ended_.load(std::memory_order_acquire); }
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  struct Owner {
    Owner();
    ~Owner() {
      life->ended_.store(true, std::memory_order_release);
      life->Unref();
    }
    ThreadLife* life;
  };

  std::atomic<int> refs_{1};
  std::atomic<bool> ended_{false};
};

ThreadLife::Owner::Owner() : life(new ThreadLife()) {}

namespace {

// The senders whose destruction waits for steps on other threads (see
// DestroyLater). Used under the lock.
std::vector<SenderRef>& Waiting() {
  static auto* waiting = new std::vector<SenderRef>();
  return *waiting;
}

void StopWaiting(const Sender* sender) {
  std::vector<SenderRef>& waiting = Waiting();
  waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                               [&](const SenderRef& ref) { return ref.get() == sender; }),
                waiting.end());
}

}  // namespace

void Sender::ReleaseDestructions(const SenderRef& sender) {
  std::vector<std::function<void()>> destructions;
  destructions.swap(sender->destructions_);
  for (std::function<void()>& destroy : destructions) DestroyLater(std::move(destroy), sender);
}

Sender::~Sender() {
  for (StepsOn& steps : steps_) steps.thread->Unref();
}

bool Sender::StepsElsewhere() const {
  const ThreadLife* here = ThreadLife::Current();
  return std::any_of(steps_.begin(), steps_.end(), [&](const StepsOn& steps) {
    return steps.count > 0 && steps.thread != here && !steps.thread->ended();
  });
}

void StepOf::Begin(SenderRef sender) {
  Abandon();
  sender_ = std::move(sender);
  if (!sender_) return;
  ThreadLife* here = ThreadLife::Current();
  std::vector<Sender::StepsOn>& steps = sender_->steps_;
  for (Sender::StepsOn& on : steps) {
    if (on.thread == here) {
      ++on.count;
      return;
    }
  }
  // Threads that ended count no more.
  steps.erase(std::remove_if(steps.begin(), steps.end(),
                             [](const Sender::StepsOn& on) {
                               if (!on.thread->ended()) return false;
                               on.thread->Unref();
                               return true;
                             }),
              steps.end());
  here->Ref();
  steps.push_back(Sender::StepsOn{here, 1});
}

void StepOf::Abandon() {
  if (!sender_) return;
  const ThreadLife* here = ThreadLife::Current();
  for (Sender::StepsOn& on : sender_->steps_) {
    if (on.thread == here) --on.count;
  }
  sender_ = nullptr;
}

void StepOf::End() {
  SenderRef sender = sender_;
  Abandon();
  // The destruction applies the rule again: it may still wait for another
  // thread, and otherwise goes to this thread's boundary.
  if (sender && !sender->destructions_.empty()) {
    StopWaiting(sender.get());
    Sender::ReleaseDestructions(sender);
  }
}

void ReleaseDestructionsOfEndedThreads() {
  if (Waiting().empty()) return;
  std::vector<SenderRef> waiting;
  waiting.swap(Waiting());
  // DestroyLater puts back those for which a live thread's step still runs.
  for (SenderRef& sender : waiting) Sender::ReleaseDestructions(sender);
}

void ActFor(const SenderRef& sender) {
  HostCallFrame* frame = boundary.innermost;
  if (frame == nullptr || frame->step_of.get() == sender.get()) return;
  frame->step_of.Begin(sender);
  boundary.acting = sender.get();
}

SenderRef CurrentSender() {
  return boundary.acting != nullptr ? boundary.acting->shared_from_this() : nullptr;
}

void CheckSender() {
  if (boundary.acting != nullptr && boundary.acting->let_go()) throw SenderLetGo();
}

SenderScope::SenderScope(SenderRef sender) noexcept
    : sender_(std::move(sender)), outer_(boundary.acting) {
  boundary.acting = sender_.get();
}

SenderScope::~SenderScope() { boundary.acting = outer_; }

// A manager is destroyed only where none of its steps runs:
//  - while a step made for it runs on another thread (which waits inside host
//    code with the lock released), the destruction waits on the sender, and
//    the thread whose step ends last hands it to its own boundary;
//  - inside a host call on this thread, it waits for this thread's boundary,
//    and applies the rule again there;
//  - otherwise it runs at once, as a host call of its own made for `sender`.
void DestroyLater(std::function<void()> destroy, const SenderRef& sender) {
  if (!PyGILState_Check()) {
    // A native thread: no host call of its own to wait for.
    destroy();
    return;
  }
  if (sender && sender->StepsElsewhere()) {
    if (sender->destructions_.empty()) Waiting().push_back(sender);
    sender->destructions_.push_back(std::move(destroy));
    return;
  }
  if (InHostCall()) {
    DeferDestruction(std::move(destroy), sender);
    return;
  }
  DestroyNow(std::move(destroy), sender);
}

}  // namespace python
}  // namespace kobal
