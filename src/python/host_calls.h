// Calls from native code into the host, and host objects native code holds.
//
// Every call-out goes through CallHost: under the lock, made for the manager
// whose step makes it (nothing goes out for one the host let go of), with
// the collector held off while the call is prepared, and with the host's
// failure kept for the boundary (see host_boundary.h). Host callables that
// native code keeps are called through one wrapper, NativeCallback, made for
// the manager they were handed in for, or for none.
#ifndef KOBAL_PYTHON_HOST_CALLS_H_
#define KOBAL_PYTHON_HOST_CALLS_H_

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "python/boundary_queue.h"
#include "python/collector_hook.h"
#include "python/host_boundary.h"
#include "python/host_lock.h"
#include "python/whose_step.h"

namespace kobal {
class HttpClient;
class HttpDelegate;
class TaskExecutor;
struct RequestContext;

namespace python {

namespace py = pybind11;

// Keeps the host's error `failure` of the call-out `where` (call it from its
// catch block; see KeepFailure). A GreenletExit is the kill of the greenlet
// the call runs on (StepKilled): for a manager the collector is freeing, the
// rest of the step does not reach the host (CheckSender). Any other error
// is only kept.
void KeepCallOutFailure(const char* where, const py::error_already_set& failure) noexcept;

// Runs `body`, a call-out, under the interpreter lock. `where` names the
// operation ("HttpClient::Execute") in reports. A call-out that must not
// reach the host now (CheckSender: made for a manager the host let go of, or
// by the rest of a killed step) does not run `body`, nor does one once the
// interpreter finalizes; a failure is kept following the boundary's rule.
// Each of these makes the call return `fallback`, the neutral result. The
// rest of a killed step calls `held` instead of `body`, under the lock: a
// call-out that the step owes the host holds itself there (HoldForFate).
template <typename R, typename Body, typename Held>
R CallHostOrHold(const char* where, R fallback, Body&& body, Held&& held) {
  if (!InterpreterAlive()) return fallback;
  HostLock lock;
  try {
    CheckSender();
    CollectorHold hold;
    return body();
  } catch (const SenderSilent& silent) {
    // Nothing reaches the host now; what a killed step owes waits.
    if (silent.held) held();
  } catch (const py::error_already_set& failure) {
    KeepCallOutFailure(where, failure);
  } catch (...) {
    // A thread being ended is not a failure to keep.
    LetForcedUnwindGo();
    KeepFailure(where);
  }
  return fallback;
}

template <typename Body, typename Held>
void CallHostOrHold(const char* where, Body&& body, Held&& held) {
  CallHostOrHold(
      where, 0,
      [&] {
        body();
        return 0;
      },
      std::forward<Held>(held));
}

// The same for a call-out that the rest of a killed step does not hold: a
// question (its neutral answer stands), a report. It is dropped there.
template <typename R, typename Body>
R CallHost(const char* where, R fallback, Body&& body) {
  return CallHostOrHold(where, fallback, std::forward<Body>(body), [] {});
}

template <typename Body>
void CallHost(const char* where, Body&& body) {
  CallHostOrHold(where, std::forward<Body>(body), [] {});
}

// ---- Calling the host ------------------------------------------------------------

// A new reference to the host form of `value` (as py::cast converts it; a
// host object passed as an rvalue is taken over; a log line's text becomes
// bytes; a native function handed to the host becomes a callable through
// its caster, handed_callable.h). Needs the lock.
template <typename T>
PyObject* ToHost(T&& value) {
  using Value = std::decay_t<T>;
  if constexpr (std::is_base_of_v<py::handle, Value> && !std::is_lvalue_reference_v<T>) {
    if constexpr (std::is_base_of_v<py::object, Value>) {
      return value.release().ptr();
    } else {
      return value.inc_ref().ptr();
    }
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

// The host's override of the operation `where` ("HttpClient::Execute") of
// `self`: an operation without one fails with the pure-call error naming
// `where`. Needs the lock.
template <typename Interface>
HostFunction RequiredOverride(const Interface* self, const char* where) {
  HostFunction override = FindOverride<Interface>(self, OperationName(where));
  if (!override) ThrowPureVirtual(where);
  return override;
}

// Calls the host's override of the operation `where` ("HttpClient::Execute")
// of `self` with `args`, as a call-out: an operation without an override
// fails with the pure-call error. AskOverride returns the override's result
// as R, or `fallback` when the call did not go out or failed (see CallHost).
template <typename R, typename Interface, typename... Args>
R AskOverride(const Interface* self, const char* where, R fallback, Args&&... args) {
  return CallHost(where, fallback, [&]() -> R {
    return RequiredOverride(self, where)(std::forward<Args>(args)...).template cast<R>();
  });
}

template <typename Interface, typename... Args>
void CallOverride(const Interface* self, const char* where, Args&&... args) {
  CallHost(where, [&] { RequiredOverride(self, where)(std::forward<Args>(args)...); });
}

// ---- Reports ---------------------------------------------------------------------

// What a report does on a host class without an override of its operation.
enum class WithoutOverride { kPureCallError, kNothing };

// A report: the operation `where` of the host object `receiver`, with native
// values kept as they are until delivery, where it is a call-out made for
// the manager it was made for.
template <typename... Values>
class ReportOf : public Pending {
 public:
  ReportOf(PyObject* receiver, const char* where, WithoutOverride without, Values... values)
      : receiver_(receiver), where_(where), without_(without), values_(std::move(values)...) {}
  ~ReportOf() override { LetGo(receiver_); }

  void Run() override {
    PyObject* receiver = std::exchange(receiver_, nullptr);
    if (!discarded) {
      SenderScope scope(sender);
      CallHost(where_, [&] {
        HostFunction override = FindReportOverride(receiver, OperationName(where_));
        if (override) {
          std::apply([&](auto&... values) { override(std::move(values)...); }, values_);
        } else if (without_ == WithoutOverride::kPureCallError) {
          ThrowPureVirtual(where_);
        }
      });
    }
    LetGo(receiver);
  }

 private:
  PyObject* receiver_;  // owned
  const char* where_;
  WithoutOverride without_;
  std::tuple<Values...> values_;
};

// Sends a report to the host object behind `self` (see ReportOf). Made
// inside the host's own base call of that operation on that object, it finds
// no override at once. Never runs host code in the middle of a step.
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

// What a call of a host callable held for the manager's fate keeps of an
// argument of type T (see HostCallableCall): its own copy. A type that only
// points at its value (a view) names here an owning type that converts back
// to it.
template <typename T>
struct HeldArgument {
  using type = std::decay_t<T>;
};

// One host callable that native code keeps, and how it calls it (see
// NativeCallback).
template <typename... Args>
class HostCallableCall {
 public:
  HostCallableCall(const char* where, HostRef ref, SenderRef sender)
      : where_(where), ref_(std::move(ref)), sender_(std::move(sender)) {}

  void operator()(Args... args) const {
    SenderScope scope(sender_);
    CallHostOrHold(
        where_,
        [&] {
          if (!ref_.object()) return;  // released by the collector
          // A strong reference for the call: the host may drop the last
          // other one while it runs.
          HostFunction(ref_.object())(std::forward<Args>(args)...);
        },
        [&] {
          // The rest of a killed step owes this call: made again with
          // copies of its arguments once the manager's fate is known.
          HoldForFate([call = *this, kept = std::tuple<typename HeldArgument<Args>::type...>(
                                         typename HeldArgument<Args>::type(args)...)] {
            std::apply([&](const auto&... values) { call(values...); }, kept);
          });
        });
  }

 private:
  const char* where_;
  HostRef ref_;
  SenderRef sender_;
};

// The one way native code calls a host callable it keeps: each call converts
// its arguments (see ToHost) and calls the callable by position as a
// call-out made for `sender`, the manager it was handed in for (null: the
// host's own, answered whatever manager's step calls it), dropping the
// result; failures follow the boundary's rule. A callable released by the
// collector, or None, is a function that does nothing, since native code
// calls completions later, where an empty function would fail.
template <typename... Args>
std::function<void(Args...)> NativeCallback(const char* where, HostRef ref,
                                            SenderRef sender = nullptr) {
  if (!ref || ref.object().is_none()) return [](Args...) {};
  return HostCallableCall<Args...>(where, std::move(ref), std::move(sender));
}

template <typename... Args>
std::function<void(Args...)> NativeCallback(const char* where, py::handle callable,
                                            SenderRef sender = nullptr) {
  return NativeCallback<Args...>(where, HostRef(callable), std::move(sender));
}

// ---- Requests -------------------------------------------------------------------

// A request delegate kobal handed the host is made for the manager whose
// step sent the request; a host subclass of HttpDelegate, for none (see
// http_client.cc).
template <>
struct MadeFor<HttpDelegate> {
  static SenderRef Of(const HttpDelegate* delegate);
};

// Execute of the host's client for one manager: a request whose Execute
// raised ends with NETWORK_TRANSPORT_ERROR from a task posted to `executor`,
// never inside Execute (see http_client.cc).
void ExecuteForManager(HttpClient& client, TaskExecutor& executor, RequestContext request_context,
                       std::unique_ptr<HttpDelegate> delegate);

}  // namespace python
}  // namespace kobal

#endif  // KOBAL_PYTHON_HOST_CALLS_H_
