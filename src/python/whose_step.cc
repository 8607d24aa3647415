#include "python/whose_step.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "python/boundary_state.h"
#include "python/collector_hook.h"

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
    ~Owner();
    ThreadLife* life;
  };

  // The token of a thread past its end, for anything that still runs there
  // while the thread's objects go: its steps hold nothing back.
  static ThreadLife* Ended();

  std::atomic<int> refs_{1};
  std::atomic<bool> ended_{false};
};

ThreadLife::Owner::Owner() : life(new ThreadLife()) {}

ThreadLife::Owner::~Owner() {
  life->ended_.store(true, std::memory_order_release);
  life->Unref();
  boundary.life = Ended();
}

ThreadLife* ThreadLife::Ended() {
  static ThreadLife* const ended = [] {
    auto* life = new ThreadLife();  // never let go of
    life->ended_.store(true, std::memory_order_release);
    return life;
  }();
  return ended;
}

namespace {

// The senders that hold destructions back. Used under the lock.
std::vector<SenderRef>* waiting_senders = nullptr;

std::vector<SenderRef>& Waiting() {
  if (waiting_senders == nullptr) waiting_senders = new std::vector<SenderRef>();
  return *waiting_senders;
}

void StopWaiting(const Sender* sender) {
  std::vector<SenderRef>& waiting = Waiting();
  waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                               [&](const SenderRef& ref) { return ref.get() == sender; }),
                waiting.end());
}

}  // namespace

Sender::Sender() : home_(ThreadLife::Current()) { home_->Ref(); }

Sender::~Sender() {
  for (StepsOn& steps : steps_) steps.thread->Unref();
  home_->Unref();
}

bool Sender::StepsElsewhere() const {
  const ThreadLife* here = ThreadLife::Current();
  return std::any_of(steps_.begin(), steps_.end(), [&](const StepsOn& steps) {
    return steps.count > 0 && steps.thread != here && !steps.thread->ended();
  });
}

bool Sender::AwayFromHome() const { return home_ != ThreadLife::Current() && !home_->ended(); }

bool Sender::BeingCollected() const {
  return !let_go_ && host_object_ != nullptr && InCollectorsGarbage(host_object_);
}

bool Sender::Silent() {
  if (let_go_) return true;
  if (!muted_) return false;
  // The collection that muted it is over, and a finalizer kept the manager.
  if (!BeingCollected()) muted_ = false;
  return muted_;
}

bool Sender::HoldBack(std::function<void()>& destroy) {
  // Once let go of, what acts for the manager reaches the host no more, and
  // may act anywhere but under another thread's step.
  const bool held = StepsElsewhere() || (!let_go_ && AwayFromHome()) || BeingCollected();
  if (!held) return false;
  if (destructions_.empty()) Waiting().push_back(shared_from_this());
  destructions_.push_back(std::move(destroy));
  return true;
}

void Sender::TakeDestructions(WaitingDestructions& out) {
  if (destructions_.empty()) return;
  SenderRef self = shared_from_this();
  StopWaiting(this);
  for (std::function<void()>& destroy : destructions_) {
    out.push_back(WaitingDestruction{self, std::move(destroy)});
  }
  destructions_.clear();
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

WaitingDestructions StepOf::End() {
  WaitingDestructions released;
  SenderRef sender = sender_;
  Abandon();
  if (sender) sender->TakeDestructions(released);
  return released;
}

WaitingDestructions HeldBackDestructions() {
  WaitingDestructions released;
  if (waiting_senders == nullptr || waiting_senders->empty()) return released;
  std::vector<SenderRef> waiting;
  waiting.swap(Waiting());
  for (SenderRef& sender : waiting) sender->TakeDestructions(released);
  return released;
}

bool DestructionsHeldBack() { return waiting_senders != nullptr && !waiting_senders->empty(); }

SenderRef CurrentSender() {
  return boundary.acting != nullptr ? boundary.acting->shared_from_this() : nullptr;
}

void CheckSender() {
  if (boundary.acting != nullptr && boundary.acting->Silent()) throw SenderSilent();
}

}  // namespace python
}  // namespace kobal
