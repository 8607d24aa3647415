#include "python/whose_step.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "python/boundary_state.h"
#include "python/collector_hook.h"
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

  // How many threads that had a token have ended: a walk of what is held
  // back goes on once it changed (see HeldBackDestructions).
  static unsigned EndedSoFar() { return threads_ended_.load(std::memory_order_acquire); }

  // A destruction held back waits for a host call on this thread (see
  // Sender::HoldBack) when this is the current run of them (see held_run).
  // Used under the lock, by any thread.
  unsigned wanted = 0;

 private:
  struct Owner {
    Owner();
    ~Owner();
    ThreadLife* life;
  };

  // The token of a thread past its end, for anything that still runs there
  // while the thread's objects go: its steps hold nothing back.
  static ThreadLife* Ended();

  static std::atomic<unsigned> threads_ended_;

  std::atomic<int> refs_{1};
  std::atomic<bool> ended_{false};
};

std::atomic<unsigned> ThreadLife::threads_ended_{0};

ThreadLife::Owner::Owner() : life(new ThreadLife()) {}

ThreadLife::Owner::~Owner() {
  life->ended_.store(true, std::memory_order_release);
  threads_ended_.fetch_add(1, std::memory_order_acq_rel);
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

// The count of ended threads when the first of the destructions held now
// was held (see Sender::HoldBack), and how many walks were made.
unsigned walked_ends = 0;
size_t walks = 0;

// The run of destructions held back, which ends each time none is left (see
// StopWaiting): a thread marked wanted in an earlier run
// (ThreadLife::wanted) is wanted no more.
unsigned held_run = 1;

std::vector<SenderRef>& Waiting() {
  if (waiting_senders == nullptr) waiting_senders = new std::vector<SenderRef>();
  return *waiting_senders;
}

void StopWaiting(const Sender* sender) {
  std::vector<SenderRef>& waiting = Waiting();
  waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                               [&](const SenderRef& ref) { return ref.get() == sender; }),
                waiting.end());
  // What was held is all taken (by a walk, a step's end, a let-go): the
  // marks it made are stale, and what is held back anew marks again.
  if (waiting.empty()) ++held_run;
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

bool Sender::OneOfItsThreads(const ThreadLife* thread) const {
  return thread == home_ || std::any_of(steps_.begin(), steps_.end(),
                                        [&](const StepsOn& on) { return on.thread == thread; });
}

void Sender::WantCallOnItsThreads(ThreadLife* here) const {
  bool wanted = false;
  auto want = [&](ThreadLife* thread) {
    if (thread->ended()) return;
    thread->wanted = held_run;
    wanted = true;
  };
  want(home_);
  for (const StepsOn& on : steps_) want(on.thread);
  if (!wanted) here->wanted = held_run;
}

bool Sender::BeingCollected() const {
  return !let_go_ && host_object_ != nullptr && InCollectorsGarbage(host_object_);
}

bool Sender::HoldBack(std::function<void()>& destroy) {
  // Once let go of, what acts for the manager reaches the host no more, and
  // may act anywhere but under another thread's step.
  // Read before the threads are: a thread that ends after it is news for a
  // walk (see HeldBackDestructions).
  const unsigned ends = ThreadLife::EndedSoFar();
  ThreadLife* here = ThreadLife::Current();
  const bool collected = BeingCollected();
  bool away = false;
  if (!let_go_ && !OneOfItsThreads(here)) {
    // A thread that only collected it, say; unless all of its own have ended.
    away = !home_->ended() || std::any_of(steps_.begin(), steps_.end(),
                                          [](const StepsOn& on) { return !on.thread->ended(); });
  }
  if (!collected && !away && !StepsElsewhere()) return false;
  // What waits for its fate or for one of its threads goes on at a host call
  // there; what waits for a step, where that ends.
  if (collected || away) WantCallOnItsThreads(here);
  // With nothing else held, the threads that ended before this decision are
  // no news for any walk.
  if (Waiting().empty()) walked_ends = ends;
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
  // Each walk takes all: what is held back anew is a first hold again, which
  // notes the threads ended by then (see HoldBack).
  ++walks;
  if (waiting_senders == nullptr || waiting_senders->empty()) return released;
  const std::vector<SenderRef> waiting = Waiting();
  for (const SenderRef& sender : waiting) sender->TakeDestructions(released);
  return released;
}

bool DestructionsHeldBack() {
  if (waiting_senders == nullptr || waiting_senders->empty()) return false;
  return (boundary.life != nullptr && boundary.life->wanted == held_run) ||
         ThreadLife::EndedSoFar() != walked_ends;
}

std::pair<size_t, size_t> DestructionsHeldBackCount() {
  size_t count = 0;
  if (waiting_senders != nullptr) {
    for (const SenderRef& sender : *waiting_senders) count += sender->destructions_.size();
  }
  return {count, walks};
}

SenderRef CurrentSender() {
  return boundary.acting != nullptr ? boundary.acting->shared_from_this() : nullptr;
}

void CheckSender() {
  const Sender* acting = boundary.acting;
  if (acting == nullptr) return;
  if (acting->let_go()) throw SenderSilent{false};
  const HostCallFrame* call = boundary.innermost;
  if (call != nullptr && call->killed && acting->BeingCollected()) throw SenderSilent{true};
}

}  // namespace python
}  // namespace kobal
