// The host boundary: every way host (Python) code and native code meet.
//
// A host call into kobal is every way the host enters native code: a bound
// function, a callable kobal handed out (a scheduled closure, a completion,
// the network-status callback), the destruction of a kobal object. While one
// runs on the thread, native code is in the middle of a step, and host code
// runs only at the step's call-outs (Execute, ScheduleWork, IsOnline,
// ListenForNetworkStatusChange, the callbacks), where the step has settled
// its state. Everything else through which host code can run waits for the
// boundary, the end of the outermost host call on the thread:
//  - reports (log lines, trace and field events, assertion and push-service
//    records) keep native values; the override is found and the host's
//    arguments made at delivery;
//  - failures for sys.unraisablehook;
//  - host references that native code lets go of (a finalizer may run);
//  - the destruction of kobal objects that the host let go of (their
//    destructors reach host code), as Qt's deleteLater does.
// They are delivered in order, each once, when the outermost host call
// returns; what delivery brings about joins the end. A step allocates no
// Python object outside its call-outs, so the collector (which may free a
// manager held in a cycle) also runs only there or at delivery. With no host
// call on the thread (a native thread, the import) all of it goes at once.
//
// Native code never sees an exception of host code. Each call-out catches the
// host's failure (a raising override or callable, a missing override, a value
// that does not convert), keeps it for the innermost host call into kobal on
// the thread and returns a neutral result, so that native code finishes its
// step as for a host that returned. That host call raises the first failure
// kept during it when it returns, translated by the binding library's own
// translators; a later one, or one kept during a destruction or with no host
// call to come out of, goes to sys.unraisablehook at the boundary.
//
// Whose step. Every host call into kobal begins made for no manager. A
// manager's own ways in (its bound methods, the callables it hands the host,
// its request delegates, its destruction) name it for their step (ActFor),
// and what the step sends the host is made for that manager: once the host
// let go of it, none of it reaches the host, reports made earlier included.
// Nothing made for another manager, or for none, is held back.
//
// One stack at a time. Greenlets switch stacks inside host code, so a host
// call into kobal could begin on another greenlet while an earlier one on the
// thread is suspended in a call-out, and the two would end out of order (the
// binding library aborts the process then). Such a call is refused with a
// RuntimeError before anything of it runs: the earlier call's Python frame is
// not among the caller's. What host code there brings about (a destruction,
// a reference let go of) waits for the earlier call's boundary like any other
// work, and is delivered once that greenlet's call ends, however it ends.
//
// Threads. The boundary is per thread; a manager whose step runs on another
// thread when the host lets go of it there is destroyed at that thread's
// boundary, never under its step.
//
// The rule for the end of the interpreter: a host may end its process while
// one of its daemon threads is inside kobal. Once the interpreter finalizes,
// it ends such a thread (a forced unwind, abi::__forced_unwind) as soon as
// the thread waits for the lock again, typically inside host code that kobal
// called. From then on native code calls no host code and drops no host
// reference (the interpreter is being torn down under it), every catch-all
// handler lets the forced unwind go on, and no native frame that the unwind
// passes may hold a host reference: references made for a call live in a
// HostFunction call, which leaves them behind on such an unwind. It is the
// one unwind that passes native frames; the work waiting for the boundary is
// left behind with the thread.
#ifndef KOBAL_PYTHON_HOST_BOUNDARY_H_
#define KOBAL_PYTHON_HOST_BOUNDARY_H_

#include <pybind11/pybind11.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kobal {
class HttpClient;
class HttpDelegate;
class TaskExecutor;
struct RequestContext;

namespace python {

namespace py = pybind11;

// False once the interpreter finalizes (or before it runs): native code then
// calls no host code and drops no host reference (see the rule above).
bool InterpreterAlive();

// True inside a catch (...) block entered by a forced unwind. The unwind is
// not a C++ exception: it has no exception_ptr, and a handler that names its
// type binds a reference to a null object, which the undefined-behaviour
// checker reports. So the binding code catches it as (...) and asks here.
inline bool InForcedUnwind() noexcept { return !std::current_exception(); }

// Lets a forced unwind being handled go on (call it from its catch block,
// in the first native frame that the unwind passes). Under AddressSanitizer
// the stack of the frames it will leave is unpoisoned first, as a throw
// does: they never return, and their guard zones would stay where the
// cleanups run on the way call functions.
[[noreturn]] inline void ContinueForcedUnwind() {
#ifdef __SANITIZE_ADDRESS__
  __asan_handle_no_return();
#endif
  throw;
}

// Holds the interpreter lock for a scope, taking it (with a thread state of
// its own when the thread has none, deleted with the outermost hold) or
// nesting. A thread that the interpreter ends while it waits for the lock
// inside the scope leaves without giving back what it no longer holds.
class HostLock {
 public:
  HostLock();
  ~HostLock();
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// ---- Whose step -----------------------------------------------------------------

struct Boundary;

// The manager a step is made for (see "Whose step" above). The manager owns
// one; what it hands the host keeps a share and names it again when the host
// calls it. Used under the lock.
class Sender {
 public:
  // The host let go of the manager: nothing made for it reaches the host any
  // more.
  void LetGo() { let_go_ = true; }
  bool let_go() const { return let_go_; }

 private:
  friend class HostEntry;
  friend void ActFor(const std::shared_ptr<Sender>& sender);
  friend void DestroyLater(std::function<void()> destroy, const std::shared_ptr<Sender>& sender);

  bool let_go_ = false;
  int steps_ = 0;                    // host calls into kobal that name it, not yet ended
  Boundary* stepping_on_ = nullptr;  // the thread of those calls
};
using SenderRef = std::shared_ptr<Sender>;

// Names `sender` as the manager the innermost host call into kobal on the
// thread is made for (nothing without one, as on a native thread).
void ActFor(const SenderRef& sender);

// The manager the calls made now are made for, or null.
SenderRef CurrentSender();

// ---- Host calls into kobal ------------------------------------------------------

// One host call into kobal, for its duration on the thread. Its normal end,
// Finish, delivers the work waiting for the boundary when it is the outermost
// one, then raises the first failure kept during it. A destruction cannot
// raise: what is kept during it goes to sys.unraisablehook. An end by an
// unwind (a forced one) only leaves.
class HostEntry {
 public:
  enum Kind { kCall, kDestruction };
  explicit HostEntry(Kind kind = kCall) noexcept;
  ~HostEntry();
  HostEntry(const HostEntry&) = delete;
  HostEntry& operator=(const HostEntry&) = delete;

  // `own` is the call's own failure, if any: it is raised unless a failure
  // kept before it is, and then reported.
  void Finish(std::exception_ptr own = nullptr);

  // The thread's record of it.
  struct Frame {
    Frame* outer;
    Kind kind;
    std::exception_ptr kept;  // the first failure kept during it
    PyObject* base_self;      // see MarkBaseCall
    const char* base_name;
    const void* caller;  // the host's Python frame it was entered from, or null
    const void* outer_caller;
    const SenderRef* outer_acting;  // what the enclosing call was made for
    SenderRef step_of;              // see ActFor
  };

 private:
  Frame frame_;
};

// True while a host call into kobal runs a step on the thread (and is not
// delivering): host code other than a call-out then waits for the boundary.
bool InHostCall();

// Marks the innermost host call into kobal as the host's own base call of the
// operation `name` on `self`, made from inside the host's override of that
// name on that object: the operation then finds no override (see
// FindOverride).
void MarkBaseCall(PyObject* self, const char* name) noexcept;

// Throws RuntimeError when a host call into kobal on the thread is suspended
// on another greenlet's stack: a call entered now would end out of order.
void CheckOneStack();

// Runs `body` as a host call into kobal (see HostEntry) made for `sender`
// (null: for no manager), and returns what it returns.
template <typename Body>
auto EnterFromHost(const SenderRef& sender, Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  CheckOneStack();
  HostEntry entry;
  if (sender) ActFor(sender);
  std::exception_ptr own;
  if constexpr (std::is_void_v<Result>) {
    try {
      body();
    } catch (...) {
      if (InForcedUnwind()) ContinueForcedUnwind();
      own = std::current_exception();
    }
    entry.Finish(own);
  } else {
    Result result{};
    try {
      result = body();
    } catch (...) {
      if (InForcedUnwind()) ContinueForcedUnwind();
      own = std::current_exception();
    }
    entry.Finish(own);
    return result;
  }
}

template <typename Body>
auto EnterFromHost(Body&& body) -> decltype(body()) {
  return EnterFromHost(SenderRef(), std::forward<Body>(body));
}

// Keeps the failure being handled (call it from a catch block, never for a
// forced unwind) for the innermost host call into kobal on the thread, or
// hands it to sys.unraisablehook at the boundary, naming `where` as its
// object. Runs no host code in the middle of a step.
void KeepFailure(const char* where) noexcept;

// True when the innermost host call into kobal has kept a failure.
bool FailureKept();

// Throws the failure kept for the innermost host call, which keeps it no
// longer (a binding that must stop at it).
[[noreturn]] void RaiseKeptFailure();

// ---- Calls from native code into the host -----------------------------------------

// Thrown by a call-out made for a manager that the host let go of meanwhile:
// the host is not called, and the call-out returns its neutral result.
struct SenderLetGo {};

// Throws SenderLetGo when the calls made now are made for a manager that the
// host let go of.
void CheckSender();

// Makes the calls of its scope on the thread for `sender` (null: for no
// manager), such as a host callable's own calls. It keeps a share: the host
// may drop what named the sender (a callable it replaces) inside the scope.
class SenderScope {
 public:
  explicit SenderScope(SenderRef sender) noexcept;
  ~SenderScope();
  SenderScope(const SenderScope&) = delete;
  SenderScope& operator=(const SenderScope&) = delete;

 private:
  SenderRef sender_;
  const SenderRef* outer_;
};

// Runs `body`, a call-out, under the interpreter lock. `where` names the
// operation ("HttpClient::Execute") in reports. A failure is kept following
// the boundary above and makes the call return `fallback`, the neutral
// result, as does a call once the interpreter finalizes, which does not run
// `body` at all.
// Holds the collector off, for its scope, while kobal prepares a call-out
// (finds the override, makes the arguments): the collector, which runs
// finalizers and may free a manager, then runs only once the host's own code
// does (see CallOut). Needs the lock.
class CollectorHold {
 public:
  CollectorHold() noexcept;
  ~CollectorHold();
  CollectorHold(const CollectorHold&) = delete;
  CollectorHold& operator=(const CollectorHold&) = delete;

 private:
  bool outer_held_;
  bool outer_enabled_;
};

// Calls `function` with `arguments`, the host's code of a call-out, with the
// collector as the host has it. Returns a new reference, or null with the
// error set. Needs the lock.
PyObject* CallOut(PyObject* function, PyObject* arguments);

template <typename R, typename Body>
R CallHost(const char* where, R fallback, Body&& body) {
  if (!InterpreterAlive()) return fallback;
  HostLock lock;
  try {
    CollectorHold hold;
    return body();
  } catch (const SenderLetGo&) {
    // Nothing reaches the host on behalf of a manager it let go of.
  } catch (...) {
    // A thread being ended is not a failure to keep.
    if (InForcedUnwind()) ContinueForcedUnwind();
    KeepFailure(where);
  }
  return fallback;
}

template <typename Body>
void CallHost(const char* where, Body&& body) {
  CallHost(where, 0, [&] {
    body();
    return 0;
  });
}

// ---- Destruction -----------------------------------------------------------------

// Destroys a native object whose destructor may reach host code: when the
// host lets go of it while a host call runs a step on the thread, at the
// boundary; otherwise at once. Either way the destruction is a host call
// into kobal of its own, made for `sender`. While a step made for `sender`
// runs on another thread, the destruction waits for that thread's boundary
// and runs there. A native thread without the lock destroys at once.
void DestroyLater(std::function<void()> destroy, const SenderRef& sender = nullptr);

// The deleter of native objects owned by host objects (and of any native
// object whose destructor may reach host code).
struct ReportingDelete {
  template <typename T>
  void operator()(T* object) const noexcept {
    DestroyLater([object] { delete object; });
  }
};

// A host holder for native objects that may reach host code when destroyed.
template <typename T>
using HostHolder = std::unique_ptr<T, ReportingDelete>;

// A native function owned by a host object, made for the manager the calls
// made now are made for. The host may drop it anywhere, also inside a
// deallocation: its destruction is one of the host's, made for that manager.
template <typename Signature>
struct HeldFunction {
  std::function<Signature> function;
  SenderRef sender;
};

template <typename Signature>
std::shared_ptr<HeldFunction<Signature>> HeldByHost(std::function<Signature> function) {
  auto* held = new HeldFunction<Signature>{std::move(function), CurrentSender()};
  return std::shared_ptr<HeldFunction<Signature>>(held, [](HeldFunction<Signature>* held) {
    SenderRef sender = held->sender;
    DestroyLater([held] { delete held; }, sender);
  });
}

// A native function handed to the host: None when it is empty, otherwise a
// host callable named `name` that owns it and runs it on the calling thread,
// as a host call into kobal made for the manager it was made for. Needs the
// lock.
template <typename... Args>
py::object HostCallable(std::function<void(Args...)> function, const char* name = "callback") {
  if (!function) return py::none();
  return py::cpp_function(
      [held = HeldByHost(std::move(function))](Args... args) {
        EnterFromHost(held->sender, [&] { held->function(std::forward<Args>(args)...); });
      },
      py::name(name));
}

// A native function to hand to the host as the callable `name` (see
// HostCallable), as an argument of a call-out.
template <typename Signature>
struct Handed {
  std::function<Signature> function;
  const char* name;
};

template <typename>
struct IsHanded : std::false_type {};
template <typename Signature>
struct IsHanded<Handed<Signature>> : std::true_type {};

// Drops a reference to a host object: at once, or at the boundary while a
// host call runs a step on the thread and the drop may free the object (its
// finalizer is host code). Once the interpreter is gone the reference is left
// behind. Takes the lock when it drops at once.
void LetGo(PyObject* object);

// The same for a reference that a call-out made for itself: host code may run
// anywhere in a call-out, so it goes at once (the lock is held).
void LetGoNow(PyObject* object);

// A new reference to the host form of `value` (as py::cast converts it; a
// host object passed as an rvalue is taken over; a log line's text becomes
// bytes). Needs the lock.
template <typename T>
PyObject* ToHost(T&& value) {
  using Value = std::decay_t<T>;
  if constexpr (std::is_base_of_v<py::handle, Value> && !std::is_lvalue_reference_v<T>) {
    if constexpr (std::is_base_of_v<py::object, Value>) {
      return value.release().ptr();
    } else {
      return value.inc_ref().ptr();
    }
  } else if constexpr (IsHanded<Value>::value) {
    return HostCallable(std::move(value.function), value.name).release().ptr();
  } else if constexpr (std::is_same_v<Value, std::unique_ptr<char[]>>) {
    PyObject* text = PyBytes_FromString(value ? value.get() : "");
    if (text == nullptr) throw py::error_already_set();
    return text;
  } else {
    PyObject* converted =
        py::detail::make_caster<T>::cast(std::forward<T>(value),
                                         py::return_value_policy::automatic_reference, nullptr)
            .ptr();
    if (converted != nullptr) return converted;
    if (PyErr_Occurred()) throw py::error_already_set();
    throw py::cast_error("Unable to convert a call argument to a Python object");
  }
}

// A host callable held by native code, called with native arguments. Unlike
// a py::object call it keeps no host reference in the caller's frame across
// the call: each argument an rvalue host object stands for is taken over, so
// the caller's temporary is empty by the time host code runs, and the
// references made for the call are dropped only while the interpreter is
// alive. A thread ended inside the call therefore unwinds through native
// frames that touch nothing of the interpreter. Everything needs the lock.
class HostFunction {
 public:
  HostFunction() = default;
  explicit HostFunction(py::object function) : function_(function.release().ptr()) {}
  ~HostFunction() { LetGoNow(function_); }
  HostFunction(HostFunction&& other) noexcept
      : function_(std::exchange(other.function_, nullptr)) {}
  HostFunction(const HostFunction&) = delete;
  HostFunction& operator=(const HostFunction&) = delete;
  HostFunction& operator=(HostFunction&&) = delete;

  explicit operator bool() const { return function_ != nullptr; }

  // Calls the function with the arguments converted by position (see ToHost)
  // and returns its result; a host error is thrown as py::error_already_set.
  template <typename... Args>
  py::object operator()(Args&&... args) const {
    Reference arguments(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(Args))));
    if (arguments.get() == nullptr) throw py::error_already_set();
    Py_ssize_t index = 0;
    (PyTuple_SET_ITEM(arguments.get(), index++, ToHost(std::forward<Args>(args))), ...);
    // Making the arguments may have run the collector, which may have freed
    // the manager on whose behalf the call is made.
    CheckSender();
    Py_INCREF(function_);
    Reference function(function_);
    PyObject* result = CallOut(function.get(), arguments.get());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
  }

 private:
  // One reference made for a call.
  class Reference {
   public:
    explicit Reference(PyObject* object) : object_(object) {}
    ~Reference() { LetGoNow(object_); }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    PyObject* get() const { return object_; }

   private:
    PyObject* object_;
  };

  PyObject* function_ = nullptr;
};

// The host object behind the native `self` of a bound interface, or null once
// the host let go of it. Finds it without running host code. Needs the lock.
template <typename Interface>
PyObject* HostObjectOf(const Interface* self) {
  static const py::detail::type_info* const type = py::detail::get_type_info(typeid(Interface));
  return py::detail::get_object_handle(self, type).ptr();
}

// The host's override of the operation `name` on `self`, or an empty
// function when the host class has none. The bound method itself does not
// count, nor does it for the host's own base call of that name on that object
// from inside its override (Interface.Log(self, ...) inside the host's Log),
// which would otherwise recurse; kobal's own nested calls always find it.
// Needs the lock.
HostFunction FindOverride(PyObject* self, const char* name);

// The same for a report at delivery: whether it was made inside the host's
// base call was decided when it was made (see SendReport).
HostFunction FindReportOverride(PyObject* self, const char* name);

template <typename Interface>
HostFunction FindOverride(const Interface* self, const char* name) {
  PyObject* object = HostObjectOf(self);
  if (object == nullptr) return HostFunction();
  return FindOverride(object, name);
}

// The failure of a pure operation without a host override:
// Tried to call pure virtual function "<qualified>".
[[noreturn]] void ThrowPureVirtual(const char* qualified_name);

// The operation's own name in a qualified one: "Log" of
// "InstrumentationProvider::Log".
const char* OperationName(const char* qualified_name);

// Calls the host's override of the operation `where` ("HttpClient::Execute")
// of `self` with `args`, as a call-out: an operation without an override
// fails with the pure-call error. AskOverride returns the override's result
// as R, or `fallback` when the call failed (see CallHost).
template <typename R, typename Interface, typename... Args>
R AskOverride(const Interface* self, const char* where, R fallback, Args&&... args) {
  return CallHost(where, fallback, [&]() -> R {
    HostFunction override = FindOverride<Interface>(self, OperationName(where));
    if (!override) ThrowPureVirtual(where);
    return override(std::forward<Args>(args)...).template cast<R>();
  });
}

template <typename Interface, typename... Args>
void CallOverride(const Interface* self, const char* where, Args&&... args) {
  CallHost(where, [&] {
    HostFunction override = FindOverride<Interface>(self, OperationName(where));
    if (!override) ThrowPureVirtual(where);
    override(std::forward<Args>(args)...);
  });
}

// ---- Work that waits for the boundary -----------------------------------------------

// One piece of host work held back until the boundary (see above).
class Pending {
 public:
  virtual ~Pending() = default;
  // Runs it under the lock, between steps. Keeps its own failure (see
  // KeepFailure); only a forced unwind leaves it.
  virtual void Run() = 0;

  SenderRef sender;        // the manager it was made for: it does not go out once that is let go of
  bool discarded = false;  // only let go of the host's
  int chain = 0;           // how many reports deep it was made inside report handlers
};

// Runs `work` at once when no host call runs a step on the thread (taking the
// lock), or queues it for the boundary.
void Defer(std::unique_ptr<Pending> work);

// What a report does on a host class without an override of its operation.
enum class WithoutOverride { kPureCallError, kNothing };

// Sends a report: the operation `where` of the host object behind `self`,
// with native `values` kept as they are until delivery, where the override is
// found and the host's arguments made. Made inside the host's own base call
// of that operation on that object, it finds no override at once. Never runs
// host code in the middle of a step.
void QueueReport(std::unique_ptr<Pending> report, const char* where);

template <typename... Values>
class ReportOf : public Pending {
 public:
  ReportOf(PyObject* receiver, const char* where, WithoutOverride without, Values... values)
      : receiver_(receiver), where_(where), without_(without), values_(std::move(values)...) {}
  ~ReportOf() override { LetGo(receiver_); }

  void Run() override {
    PyObject* receiver = std::exchange(receiver_, nullptr);
    if (!discarded && !(sender && sender->let_go())) {
      // Finding the override and making the arguments may run host code
      // that lets go of the sender: the call then does not go out.
      SenderScope scope(sender);
      try {
        HostFunction override = FindReportOverride(receiver, OperationName(where_));
        if (override) {
          std::apply([&](auto&... values) { override(std::move(values)...); }, values_);
        } else if (without_ == WithoutOverride::kPureCallError) {
          ThrowPureVirtual(where_);
        }
      } catch (const SenderLetGo&) {
      } catch (...) {
        if (InForcedUnwind()) ContinueForcedUnwind();
        KeepFailure(where_);
      }
    }
    LetGo(receiver);
  }

 private:
  PyObject* receiver_;  // owned
  const char* where_;
  WithoutOverride without_;
  std::tuple<Values...> values_;
};

// True for a report made inside the host's own base call of its operation
// on that object (see FindOverride). Needs the lock.
bool InBaseCall(PyObject* self, const char* name);

template <typename Interface, typename... Values>
void SendReport(const Interface* self, const char* where, WithoutOverride without,
                Values... values) {
  CallHost(where, [&] {
    PyObject* receiver = HostObjectOf(self);
    if (receiver == nullptr) return;  // the host let go of it
    if (InBaseCall(receiver, OperationName(where))) {
      if (without == WithoutOverride::kPureCallError) ThrowPureVirtual(where);
      return;
    }
    Py_INCREF(receiver);
    QueueReport(std::make_unique<ReportOf<std::decay_t<Values>...>>(receiver, where, without,
                                                                    std::move(values)...),
                where);
  });
}

// ---- Host objects held by native code -----------------------------------------

// One shared reference to a host object for native owners on any thread.
// Copies share it without the lock; the last owner lets go of it (LetGo).
class HostRef {
 public:
  HostRef() = default;
  // Needs the lock.
  explicit HostRef(py::object object);
  explicit HostRef(py::handle object) : HostRef(py::reinterpret_borrow<py::object>(object)) {}

  explicit operator bool() const { return static_cast<bool>(object_); }
  // Needs the lock to be used. Null once a HeldObjects that listed it was
  // cleared.
  const py::object& object() const { return *object_; }

 private:
  friend class HeldObjects;

  std::shared_ptr<py::object> object_;
};

// The host objects that native code holds on behalf of one host object, such
// as the callables a manager keeps: that object's tp_traverse shows them to
// the collector for as long as native code holds them, so that a cycle
// running through native code (a host whose own bound method the manager
// keeps) is found and freed like any other. Everything needs the lock.
class HeldObjects {
 public:
  // A reference to `object` for native code, listed while native code holds
  // a copy of it.
  HostRef Hold(py::object object);
  // The tp_traverse part: visits each object still held.
  int Traverse(visitproc visit, void* arg) const;
  // The tp_clear part: lets go of each object still held. Native code that
  // calls one afterwards finds it null (NativeCallback then does nothing).
  void Clear();

 private:
  struct Entry {
    std::weak_ptr<py::object> watch;
    py::object* object;
  };
  std::vector<Entry> held_;
};

// A native completion for a host callable: each call converts its arguments
// (see ToHost) and calls the callable by position under the lock, dropping
// the result; failures follow the rule above. A callable released by the
// collector, or None, is a function that does nothing, since native code
// calls completions later, where an empty function would fail.
// Its calls are made for the manager the calls made where it was made were
// made for: a host's own callable handed in for no manager (a flush's
// answer) is called whatever manager's step calls it.
template <typename... Args>
std::function<void(Args...)> NativeCallback(const char* where, HostRef ref) {
  if (!ref || ref.object().is_none()) return [](Args...) {};
  return [where, ref, sender = CurrentSender()](Args... args) {
    CallHost(where, [&] {
      if (!ref.object()) return;  // released by the collector
      SenderScope scope(sender);
      // A strong reference for the call: the host may drop the last other
      // one while it runs.
      HostFunction(ref.object())(std::forward<Args>(args)...);
    });
  };
}

template <typename... Args>
std::function<void(Args...)> NativeCallback(const char* where, py::handle callable) {
  return NativeCallback<Args...>(where, HostRef(callable));
}

// Execute of the host's client for one manager: a request whose Execute
// raised ends with NETWORK_TRANSPORT_ERROR from a task posted to `executor`,
// never inside Execute (see http_client.cc).
void ExecuteForManager(HttpClient& client, TaskExecutor& executor, RequestContext request_context,
                       std::unique_ptr<HttpDelegate> delegate);

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_HOST_BOUNDARY_H_
