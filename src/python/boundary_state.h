// The thread's record of the host boundary, shared by the parts of the
// boundary (host_boundary, boundary_queue, whose_step, collector_hook);
// nothing else reads it.
//
// Who reads what. Every greenlet of the thread shares the record, and every
// host call into kobal on the thread runs on one greenlet: `stack`. Only
// code running on that greenlet reads `innermost` (it points into that
// greenlet's stack, which is copied away while another greenlet runs);
// another greenlet reads `depth`, `stack`, `delivering`, `chain` and the
// queue, and may make `life`.
// `acting` points at a sender (on the heap), kept alive by the call or scope
// that named it; only ActingScope writes it, whose scopes are opened by
// every host call's entry (a refused call's too, for as long as its refusal
// takes), a delivery, a report's delivery and a host callable's call (see
// whose_step.h). No other thread touches the record: what a thread hands
// another goes through a sender or a thread's token (see whose_step.h),
// never into this record.
#ifndef KOBAL_PYTHON_BOUNDARY_STATE_H_
#define KOBAL_PYTHON_BOUNDARY_STATE_H_

#include <deque>
#include <memory>

namespace kobal {
namespace python {

struct HostCallFrame;
class Pending;
class Sender;
class ThreadLife;

// Every field starts zero, so that the thread-local object needs no
// construction (a bound call reads it twice).
struct Boundary {
  HostCallFrame* innermost;  // the innermost host call into kobal
  int depth;                 // of host calls into kobal
  const void* stack;         // the greenlet they run on (see which_stack.h)
  // The work waiting for the boundary: made for the first piece of work of
  // a host call, gone once delivered. A thread ended inside a call (a
  // greenlet parked there for good, a forced unwind) leaves it behind.
  std::deque<std::unique_ptr<Pending>>* pending;
  int chain;               // how many reports deep the work made now is
  bool delivering;         // the outermost call delivers the queue
  Sender* acting;          // what the calls made now are made for
  bool collector_held;     // see CollectorHold
  bool collector_enabled;  // the collector as the host has it, while held
  ThreadLife* life;        // this thread's token, once a step needed it
};

inline thread_local Boundary boundary;

// The thread's record, for a function that uses it across calls: the
// compiler looks a thread-local up again after each call, and a function's
// own reference to it keeps.
Boundary& ThisThread();

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_BOUNDARY_STATE_H_
