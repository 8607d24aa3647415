#include "python/boundary_queue.h"

#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/boundary_state.h"
#include "python/collector_hook.h"
#include "python/host_lock.h"

namespace kobal {
namespace python {

namespace {

// A report handler that makes kobal report again (it logs through a call
// into kobal, say) makes a chain; a report this many handlers deep is
// dropped, so that such a chain ends even when every handler reports again.
constexpr int kReportChainLimit = 8;

bool Queued() { return boundary.pending != nullptr && !boundary.pending->empty(); }

void Enqueue(std::unique_ptr<Pending> work) {
  if (boundary.pending == nullptr) boundary.pending = new std::deque<std::unique_ptr<Pending>>();
  boundary.pending->push_back(std::move(work));
}

// Runs `work` now, with no host call under way on the thread.
void RunNow(std::unique_ptr<Pending> work) {
  if (!InterpreterAlive()) return;  // left behind
  HostLock lock;
  work->Run();
}

// A reference that native code let go of.
class Release : public Pending {
 public:
  explicit Release(PyObject* object) : object_(object) {}
  ~Release() override { LetGo(std::exchange(object_, nullptr)); }
  void Run() override { LetGo(std::exchange(object_, nullptr)); }

 private:
  PyObject* object_;
};

// A failure for sys.unraisablehook.
class Unraisable : public Pending {
 public:
  Unraisable(const char* where, std::exception_ptr failure)
      : where_(where), failure_(std::move(failure)) {}
  ~Unraisable() override {
    // Left behind with the interpreter (its host error holds references).
    if (failure_ && !InterpreterAlive()) new std::exception_ptr(std::move(failure_));
  }
  void Run() override { WriteUnraisable(where_, std::exchange(failure_, nullptr)); }

 private:
  const char* where_;
  std::exception_ptr failure_;
};

}  // namespace

bool NeedsRunningStack() { return boundary.depth == 1 && boundary.delivering; }

bool InHostCallOn(StackId running) {
  if (boundary.depth == 0) return false;
  // The outermost call delivering is between steps, on its own greenlet; on
  // another greenlet meanwhile, work waits for it like any other.
  if (NeedsRunningStack()) return boundary.stack != running;
  return true;
}

bool InHostCall() {
  if (!NeedsRunningStack()) return boundary.depth > 0;
  const StackId running = RunningStackId();
  return InHostCallOn(running);
}

void Wait(std::unique_ptr<Pending> work) {
  work->chain = boundary.chain;
  Enqueue(std::move(work));
}

void Defer(std::unique_ptr<Pending> work) {
  if (InHostCall()) {
    Wait(std::move(work));
  } else {
    RunNow(std::move(work));
  }
}

void QueueReport(std::unique_ptr<Pending> report, const char* where) {
  report->sender = CurrentSender();
  if (!InHostCall()) {
    RunNow(std::move(report));
    return;
  }
  if (boundary.chain < kReportChainLimit) {
    Wait(std::move(report));
    return;
  }
  report->discarded = true;
  Wait(std::move(report));  // only lets go of its receiver
  try {
    throw std::runtime_error("kobal dropped a report made by report handlers " +
                             std::to_string(kReportChainLimit) +
                             " deep: a handler that makes kobal report again would never end");
  } catch (...) {
    Wait(UnraisableReport(where, std::current_exception()));
  }
}

void DeliverQueue() {
  boundary.delivering = true;
  ActingScope none(nullptr);  // each piece of work names its own
  while (Queued()) {
    std::unique_ptr<Pending> work = std::move(boundary.pending->front());
    boundary.pending->pop_front();
    const int chain = boundary.chain;
    boundary.chain = work->chain + 1;
    work->Run();
    boundary.chain = chain;
  }
  delete std::exchange(boundary.pending, nullptr);
  boundary.delivering = false;
}

std::unique_ptr<Pending> UnraisableReport(const char* where, std::exception_ptr failure) {
  return std::make_unique<Unraisable>(where, std::move(failure));
}

void LetGo(PyObject* object) {
  if (object == nullptr || !InterpreterAlive()) return;  // left behind once it is gone
  if (InHostCall()) {
    // Another owner keeps it: dropping this one frees nothing and runs no
    // host code. (Reading the count needs the lock, which a step holds.)
    if (PyGILState_Check() && Py_REFCNT(object) > 1) {
      Py_DECREF(object);
      return;
    }
    Wait(std::make_unique<Release>(object));
    return;
  }
  HostLock lock;
  Py_DECREF(object);
}

void LetGoNow(PyObject* object) {
  if (object != nullptr && InterpreterAlive()) Py_DECREF(object);
}

}  // namespace python
}  // namespace kobal
