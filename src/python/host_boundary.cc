#include "python/host_boundary.h"

// The interpreter's record of its running frames, which this version keeps
// as a chain of its own: walking it makes no object. Other versions walk the
// frame objects.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define KOBAL_INTERPRETER_FRAMES 1
#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE
#endif

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kobal {
namespace python {

bool InterpreterAlive() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

// A thread that the interpreter ends while waiting for the lock never gets
// it back: the forced unwind then passes this destructor with the
// interpreter finalizing, and releasing would touch a thread state that is
// not current.
HostLock::HostLock() : state_(PyGILState_Ensure()) {}
HostLock::~HostLock() {
  if (InterpreterAlive()) PyGILState_Release(state_);
}

namespace {

// A report handler that makes kobal report again (it logs through a call
// into kobal, say) makes a chain; a report this many handlers deep is
// dropped, so that such a chain ends even when every handler reports again.
constexpr int kReportChainLimit = 8;

}  // namespace

// What the thread has of the boundary. Every field starts zero, so that the
// thread-local object needs no construction (a bound call reads it twice).
// The queue is made for the first piece of waiting work of a host call and
// goes once it is delivered; a thread ended inside a call leaves it behind,
// with the host objects in it. Another greenlet of the thread reads only
// `depth`, `innermost_caller`, `delivering`, `chain` and the queue: the frames
// live on the stack of the greenlet that entered.
struct Boundary {
  HostEntry::Frame* innermost;
  int depth;                     // of host calls into kobal
  const void* innermost_caller;  // see HostEntry::Frame
  std::deque<std::unique_ptr<Pending>>* pending;
  int chain;  // of work made now
  bool delivering;
  const SenderRef* acting;  // what the calls made now are made for
  bool collector_held;      // see CollectorHold
  bool collector_enabled;   // the collector as the host has it, while held
};

namespace {

thread_local Boundary boundary;

bool Queued() { return boundary.pending != nullptr && !boundary.pending->empty(); }

// The identity of the host's Python frame running now, or null on a thread
// without one; and whether `caller`, the frame through which a host call into
// kobal was entered, is on the running stack: the code running now was called
// from inside that host call. A greenlet's frames lead back to the start of
// that greenlet only, so on another greenlet it is not found. A call entered
// without a Python frame (from a native thread) tells nothing, and counts.
#ifdef KOBAL_INTERPRETER_FRAMES
// The interpreter's own frame record takes no object: a frame object would
// be made for each host call into kobal otherwise.
const void* RunningFrame() { return PyThreadState_Get()->cframe->current_frame; }

bool OnRunningStack(const void* caller) {
  if (caller == nullptr) return true;
  for (const _PyInterpreterFrame* frame = PyThreadState_Get()->cframe->current_frame;
       frame != nullptr; frame = frame->previous) {
    if (frame == caller) return true;
  }
  return false;
}
#else
// Collection off for a scope, whatever the host set: a frame object made
// there runs no host code.
class NoCollection {
 public:
  NoCollection() noexcept : enabled_(PyGC_Disable() != 0) {}
  ~NoCollection() {
    if (enabled_) PyGC_Enable();
  }
  NoCollection(const NoCollection&) = delete;
  NoCollection& operator=(const NoCollection&) = delete;

 private:
  bool enabled_;
};

const void* RunningFrame() {
  NoCollection hold;
  return PyEval_GetFrame();
}

bool OnRunningStack(const void* caller) {
  if (caller == nullptr) return true;
  NoCollection hold;
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == caller) return true;
  Py_XINCREF(frame);
  while (frame != nullptr) {
    PyFrameObject* back = PyFrame_GetBack(frame);
    Py_DECREF(frame);
    frame = back;
    if (frame == caller) {
      Py_DECREF(frame);
      return true;
    }
  }
  return false;
}
#endif

// Sets `failure` as the interpreter's error, as the binding library's
// dispatcher would: through its registered translators.
void SetAsHostError(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    if (py::detail::apply_exception_translators(
            py::detail::get_local_internals().registered_exception_translators) ||
        py::detail::apply_exception_translators(
            py::detail::get_internals().registered_exception_translators)) {
      return;
    }
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
  }
}

// Hands `failure` to sys.unraisablehook, naming `where` as its object. Needs
// the lock.
void WriteUnraisable(const char* where, const std::exception_ptr& failure) {
  // The context object is made before the error is set: the C interface
  // must not be called with an error pending.
  PyObject* context = PyUnicode_FromString(where);
  if (context == nullptr) PyErr_Clear();
  SetAsHostError(failure);
  PyErr_WriteUnraisable(context);
  Py_XDECREF(context);
}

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

// A reference that native code let go of.
class Release : public Pending {
 public:
  explicit Release(PyObject* object) : object_(object) {}
  ~Release() override { LetGo(std::exchange(object_, nullptr)); }
  void Run() override { LetGo(std::exchange(object_, nullptr)); }

 private:
  PyObject* object_;
};

// Runs `destroy` as a host call into kobal of its own, made for `sender`;
// what it holds goes inside that call too.
void Destroy(std::function<void()> destroy, const SenderRef& sender) {
  HostEntry entry(HostEntry::kDestruction);
  if (sender) ActFor(sender);
  destroy();
  destroy = nullptr;
  entry.Finish();
}

// A native object that the host let go of.
class Destruction : public Pending {
 public:
  Destruction(std::function<void()> destroy, SenderRef of)
      : destroy_(std::move(destroy)), of_(std::move(of)) {}
  void Run() override { Destroy(std::exchange(destroy_, nullptr), of_); }

 private:
  std::function<void()> destroy_;
  SenderRef of_;
};

// Runs the waiting work, in order, until none is left: what it brings about
// joins the end. Runs in the outermost host call's end, under the lock.
void Deliver() {
  boundary.delivering = true;
  const SenderRef* acting = std::exchange(boundary.acting, nullptr);
  while (Queued()) {
    std::unique_ptr<Pending> work = std::move(boundary.pending->front());
    boundary.pending->pop_front();
    const int chain = boundary.chain;
    boundary.chain = work->chain + 1;
    work->Run();
    boundary.chain = chain;
  }
  delete std::exchange(boundary.pending, nullptr);
  boundary.acting = acting;
  boundary.delivering = false;
}

void Enqueue(Boundary& on, std::unique_ptr<Pending> work) {
  if (on.pending == nullptr) on.pending = new std::deque<std::unique_ptr<Pending>>();
  on.pending->push_back(std::move(work));
}

}  // namespace

bool InHostCall() {
  if (boundary.depth == 0) return false;
  // The outermost call delivering is between steps, on its own stack; on
  // another greenlet meanwhile, work waits for it like any other.
  if (boundary.depth == 1 && boundary.delivering) {
    return !OnRunningStack(boundary.innermost_caller);
  }
  return true;
}

void CheckOneStack() {
  if (boundary.depth == 0 || OnRunningStack(boundary.innermost_caller)) return;
  throw std::runtime_error(
      "kobal was called from another greenlet while a call into kobal on this thread is "
      "suspended in a greenlet that switched away inside it; calls into kobal must end in the "
      "order they began: hand blocking work to a spawned greenlet and return from kobal's calls");
}

HostEntry::HostEntry(Kind kind) noexcept
    : frame_{boundary.innermost,
             kind,
             nullptr,
             nullptr,
             nullptr,
             RunningFrame(),
             boundary.innermost_caller,
             boundary.acting,
             nullptr} {
  boundary.innermost = &frame_;
  boundary.innermost_caller = frame_.caller;
  boundary.acting = nullptr;
  ++boundary.depth;
}

HostEntry::~HostEntry() {
  if (frame_.step_of) --frame_.step_of->steps_;
  boundary.innermost = frame_.outer;
  boundary.innermost_caller = frame_.outer_caller;
  boundary.acting = frame_.outer_acting;
  --boundary.depth;
  // Only an unwind leaves a failure here; once the interpreter is gone its
  // host error is left behind.
  if (frame_.kept && !InterpreterAlive()) new std::exception_ptr(std::move(frame_.kept));
}

void ActFor(const SenderRef& sender) {
  HostEntry::Frame* frame = boundary.innermost;
  if (frame == nullptr || frame->step_of == sender) return;
  if (frame->step_of) --frame->step_of->steps_;
  frame->step_of = sender;
  if (sender) {
    ++sender->steps_;
    sender->stepping_on_ = &boundary;
  }
  boundary.acting = &frame->step_of;
}

SenderRef CurrentSender() { return boundary.acting != nullptr ? *boundary.acting : nullptr; }

void MarkBaseCall(PyObject* self, const char* name) noexcept {
  boundary.innermost->base_self = self;
  boundary.innermost->base_name = name;
}

void HostEntry::Finish(std::exception_ptr own) {
  if (own) {
    if (frame_.kind == kCall && !frame_.kept) {
      frame_.kept = std::move(own);
    } else {
      // A failure kept before it is raised; a destruction raises nothing.
      Defer(std::make_unique<Unraisable>("kobal", std::move(own)));
    }
  }
  if (frame_.outer == nullptr && !boundary.delivering && Queued()) {
    HostLock lock;
    Deliver();
  }
  // As it was thrown: the binding library tells some of its own failures by
  // type.
  if (frame_.kept) std::rethrow_exception(std::exchange(frame_.kept, nullptr));
}

void KeepFailure(const char* where) noexcept {
  HostEntry::Frame* frame = boundary.innermost;
  if (frame != nullptr && frame->kind == HostEntry::kCall && !frame->kept) {
    frame->kept = std::current_exception();
    return;
  }
  Defer(std::make_unique<Unraisable>(where, std::current_exception()));
}

bool FailureKept() { return boundary.innermost != nullptr && boundary.innermost->kept; }

void RaiseKeptFailure() {
  std::rethrow_exception(std::exchange(boundary.innermost->kept, nullptr));
}

void Defer(std::unique_ptr<Pending> work) {
  if (!InHostCall()) {
    if (!InterpreterAlive()) return;  // left behind
    HostLock lock;
    work->Run();
    return;
  }
  work->chain = boundary.chain;
  Enqueue(boundary, std::move(work));
}

void QueueReport(std::unique_ptr<Pending> report, const char* where) {
  if (InHostCall() && boundary.chain >= kReportChainLimit) {
    report->discarded = true;
    Defer(std::move(report));  // only lets go of its receiver
    try {
      throw std::runtime_error(
          "kobal dropped a report made by report handlers 8 deep: a handler that makes kobal "
          "report again would never end");
    } catch (...) {
      Defer(std::make_unique<Unraisable>(where, std::current_exception()));
    }
    return;
  }
  report->sender = CurrentSender();
  Defer(std::move(report));
}

SenderScope::SenderScope(SenderRef sender) noexcept
    : sender_(std::move(sender)), outer_(boundary.acting) {
  boundary.acting = &sender_;
}

SenderScope::~SenderScope() { boundary.acting = outer_; }

CollectorHold::CollectorHold() noexcept
    : outer_held_(boundary.collector_held), outer_enabled_(boundary.collector_enabled) {
  const bool enabled = PyGC_Disable() != 0;
  boundary.collector_enabled = enabled;
  boundary.collector_held = true;
}

CollectorHold::~CollectorHold() {
  // A thread ended inside host code leaves the interpreter alone.
  if (boundary.collector_enabled && InterpreterAlive()) PyGC_Enable();
  boundary.collector_held = outer_held_;
  boundary.collector_enabled = outer_enabled_;
}

PyObject* CallOut(PyObject* function, PyObject* arguments) {
  if (!boundary.collector_held) return PyObject_Call(function, arguments, nullptr);
  if (boundary.collector_enabled) PyGC_Enable();
  PyObject* result = PyObject_Call(function, arguments, nullptr);
  // The host may have turned it on or off meanwhile.
  boundary.collector_enabled = PyGC_Disable() != 0;
  return result;
}

void CheckSender() {
  const SenderRef* acting = boundary.acting;
  if (acting != nullptr && *acting && (*acting)->let_go()) throw SenderLetGo();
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
    Defer(std::make_unique<Release>(object));
    return;
  }
  HostLock lock;
  Py_DECREF(object);
}

void LetGoNow(PyObject* object) {
  if (object != nullptr && InterpreterAlive()) Py_DECREF(object);
}

void DestroyLater(std::function<void()> destroy, const SenderRef& sender) {
  if (!PyGILState_Check()) {
    // A native thread: no host call of its own to wait for.
    destroy();
    return;
  }
  if (sender && sender->steps_ > 0 && sender->stepping_on_ != &boundary) {
    // Its step runs on another thread, which waits inside host code: the
    // lock guards that thread's queue, which it delivers at its boundary.
    Enqueue(*sender->stepping_on_, std::make_unique<Destruction>(std::move(destroy), sender));
    return;
  }
  if (InHostCall()) {
    Defer(std::make_unique<Destruction>(std::move(destroy), sender));
    return;
  }
  Destroy(std::move(destroy), sender);
}

// ---- Overrides --------------------------------------------------------------------

bool InBaseCall(PyObject* self, const char* name) {
  const HostEntry::Frame* frame = boundary.innermost;
  return frame != nullptr && frame->base_self == self && frame->base_name != nullptr &&
         std::strcmp(frame->base_name, name) == 0;
}

namespace {

HostFunction LookUpOverride(PyObject* self, const char* name) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  // Classes that do not override an operation are remembered, as the
  // binding library does, to spare the attribute lookup on every call.
  auto& inactive = py::detail::get_internals().inactive_override_cache;
  auto key = std::make_pair(const_cast<const PyObject*>(type), name);
  if (inactive.find(key) != inactive.end()) return HostFunction();
  py::function found = py::reinterpret_steal<py::function>(PyObject_GetAttrString(self, name));
  if (!found) {
    PyErr_Clear();
    return HostFunction();
  }
  if (found.is_cpp_function()) {
    inactive.insert(std::move(key));
    return HostFunction();
  }
  return HostFunction(std::move(found));
}

}  // namespace

HostFunction FindOverride(PyObject* self, const char* name) {
  if (InBaseCall(self, name)) return HostFunction();
  return LookUpOverride(self, name);
}

HostFunction FindReportOverride(PyObject* self, const char* name) {
  return LookUpOverride(self, name);
}

void ThrowPureVirtual(const char* qualified_name) {
  throw std::runtime_error(std::string("Tried to call pure virtual function \"") + qualified_name +
                           "\"");
}

const char* OperationName(const char* qualified_name) {
  const char* colon = std::strrchr(qualified_name, ':');
  return colon != nullptr ? colon + 1 : qualified_name;
}

// ---- Host objects held by native code -----------------------------------------

HostRef::HostRef(py::object object)
    : object_(new py::object(std::move(object)), [](py::object* held) {
        LetGo(held->release().ptr());
        delete held;
      }) {}

HostRef HeldObjects::Hold(py::object object) {
  held_.erase(std::remove_if(held_.begin(), held_.end(),
                             [](const Entry& entry) { return entry.watch.expired(); }),
              held_.end());
  HostRef ref(std::move(object));
  held_.push_back(Entry{ref.object_, ref.object_.get()});
  return ref;
}

int HeldObjects::Traverse(visitproc visit, void* arg) const {
  // A share still out means the object is held; the last share drops it
  // only under the lock, which the collector holds.
  for (const Entry& entry : held_) {
    if (!entry.watch.expired()) Py_VISIT(entry.object->ptr());
  }
  return 0;
}

void HeldObjects::Clear() {
  // Letting go of an object may run host code that holds more, or lets go
  // of some: walk a list of its own.
  std::vector<Entry> held;
  held.swap(held_);
  for (Entry& entry : held) {
    if (!entry.watch.expired()) LetGo(entry.object->release().ptr());
  }
}

}  // namespace python
}  // namespace kobal
