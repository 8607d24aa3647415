// Helpers shared by the binding units of the kobal extension module:
//  - calls from native code into host (Python) code, on any thread;
//  - host objects and callables held by native code;
//  - byte-string and callback arguments;
//  - enum representation;
//  - deletion of native objects owned by host objects.
//
// The host boundary. A host call into kobal is every way the host enters
// native code: a bound function, a callable kobal handed out (a scheduled
// closure, a completion, the network-status callback), the destruction of a
// kobal object. Native code never sees an exception of host code:
//  - Each call from native code into the host catches the host's failure (a
//    raising override or callable, a missing override, a value that does not
//    convert), keeps it for the innermost host call into kobal on the thread
//    and returns a neutral result, so that native code finishes its step as
//    for a host that returned. That host call raises the first failure kept
//    during it when it returns; a later one, or one kept while no host call
//    that can raise runs (a native thread, a destruction), goes to
//    sys.unraisablehook.
//  - Reports (log lines, trace and field events, assertion and push-service
//    records) are written wherever a step happens to be. While a host call
//    into kobal runs on the thread they are queued, each with the override
//    found when it was made, and delivered in order when the outermost host
//    call returns, between steps: there the host may do anything. Without a
//    host call on the stack (a native thread, the import) a report goes out
//    at once.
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
// one unwind that passes native frames.
#ifndef KOBAL_PYTHON_BINDING_UTIL_H_
#define KOBAL_PYTHON_BINDING_UTIL_H_

#include <pybind11/pybind11.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kobal {
class HttpClient;
class TaskExecutor;

namespace python {

namespace py = pybind11;

// ---- Calls from native code into the host -----------------------------------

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

// Keeps the failure of host code being handled (call it from a catch block,
// with the lock held) for the innermost host call into kobal on the thread,
// or reports it through sys.unraisablehook, naming `where` as its object
// (see the boundary above). Runs no host code itself: a report through the
// hook waits until the catch block is left. Never called for a forced
// unwind, which is not handled.
class KeptFailure {
 public:
  explicit KeptFailure(const char* where) noexcept;  // in the catch block
  ~KeptFailure();                                    // after it
  KeptFailure(const KeptFailure&) = delete;
  KeptFailure& operator=(const KeptFailure&) = delete;

 private:
  const char* where_;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// A Python error taken out of the interpreter's error indicator.
struct HostError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  explicit operator bool() const { return type != nullptr; }
  void Fetch();
  // Sets it again as the error indicator; it is then empty.
  void Restore();
  // Drops it; once the interpreter ends (a thread ended inside a call) it
  // is left behind.
  void Drop();
};

// One host call into kobal, for its duration on the thread. Its normal end,
// Finish, delivers the queued reports when it is the outermost one, then
// raises the first failure kept during it (py::error_already_set). A
// destruction cannot raise: what is kept during it goes to
// sys.unraisablehook. An end by an unwind (a forced one) only leaves.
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
    HostError kept;  // the first failure kept during it
  };

 private:
  Frame frame_;
};

// Runs `body` as a host call into kobal (see HostEntry).
template <typename Body>
void EnterFromHost(Body&& body) {
  HostEntry entry;
  std::exception_ptr own;
  try {
    body();
  } catch (...) {
    if (InForcedUnwind()) ContinueForcedUnwind();
    own = std::current_exception();
  }
  entry.Finish(own);
}

// Sends a report: calls `function` (owned, taken over) with `arguments` (a
// tuple, taken over) at once when no host call into kobal runs on the
// thread (a failure is then thrown as py::error_already_set), or queues it
// for the end of the outermost one. `where` names the operation in reports
// of its failure; `source` is the host delegate that receives it, or null.
// Needs the lock.
void SendReport(const char* where, const void* source, PyObject* function, PyObject* arguments);

// Drops the queued reports of `source` unsent: its manager is gone. Needs
// the lock.
void DiscardReports(const void* source);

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

// Runs `body` under the interpreter lock. `where` names the operation
// ("HttpClient::Execute") in reports. A failure is kept following the
// boundary above and makes the call return `fallback`, the neutral result,
// as does a call once the interpreter finalizes, which does not run `body`
// at all.
template <typename R, typename Body>
R CallHost(const char* where, R fallback, Body&& body) {
  if (!InterpreterAlive()) return fallback;
  HostLock lock;
  {
    std::optional<KeptFailure> failure;
    try {
      return body();
    } catch (...) {
      // A thread being ended is not a failure to keep.
      if (InForcedUnwind()) ContinueForcedUnwind();
      failure.emplace(where);
    }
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
  ~HostFunction() { Drop(function_); }
  HostFunction(HostFunction&& other) noexcept : function_(other.function_) {
    other.function_ = nullptr;
  }
  HostFunction(const HostFunction&) = delete;
  HostFunction& operator=(const HostFunction&) = delete;
  HostFunction& operator=(HostFunction&&) = delete;

  explicit operator bool() const { return function_ != nullptr; }

  // Calls the function with the arguments converted by position (as
  // py::cast converts them) and returns its result; a host error is thrown
  // as py::error_already_set.
  template <typename... Args>
  py::object operator()(Args&&... args) const {
    Reference arguments(Arguments(std::forward<Args>(args)...));
    Py_INCREF(function_);
    Reference function(function_);
    PyObject* result = PyObject_Call(function.get(), arguments.get(), nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
  }

  // Sends the call as the report `where` to `source` (see SendReport), its
  // arguments converted now; the function is used up.
  template <typename... Args>
  void Report(const char* where, const void* source, Args&&... args) {
    PyObject* arguments = Arguments(std::forward<Args>(args)...);
    SendReport(where, source, std::exchange(function_, nullptr), arguments);
  }

 private:
  template <typename... Args>
  static PyObject* Arguments(Args&&... args) {
    Reference arguments(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(Args))));
    if (arguments.get() == nullptr) throw py::error_already_set();
    Py_ssize_t index = 0;
    (PyTuple_SET_ITEM(arguments.get(), index++, ToHost(std::forward<Args>(args))), ...);
    PyObject* made = arguments.get();
    Py_INCREF(made);
    return made;
  }

  // One reference made for a call.
  class Reference {
   public:
    explicit Reference(PyObject* object) : object_(object) {}
    ~Reference() { Drop(object_); }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    PyObject* get() const { return object_; }

   private:
    PyObject* object_;
  };

  // Drops `object` unless the interpreter is gone; a thread that it ended
  // no longer holds the lock and leaves the reference behind.
  static void Drop(PyObject* object) {
    if (object != nullptr && InterpreterAlive()) Py_DECREF(object);
  }

  // A new reference to the host form of `value`; a host object passed as an
  // rvalue is taken over.
  template <typename T>
  static PyObject* ToHost(T&& value) {
    using Value = std::decay_t<T>;
    if constexpr (std::is_base_of_v<py::handle, Value> && !std::is_lvalue_reference_v<T>) {
      if constexpr (std::is_base_of_v<py::object, Value>) {
        return value.release().ptr();
      } else {
        return value.inc_ref().ptr();
      }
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

  PyObject* function_ = nullptr;
};

// The host's override of `name` on the host object that owns `self`, or an
// empty function when the host class has none. The bound method itself does
// not count, nor does a lookup made from inside the override of that name on
// the same object (so a host method may call its base without recursing).
// Needs the lock.
template <typename Interface>
HostFunction FindOverride(const Interface* self, const char* name) {
  py::function override = py::get_override(self, name);
  if (!override) return HostFunction();
  return HostFunction(std::move(override));
}

// The failure of a pure operation without a host override:
// Tried to call pure virtual function "<qualified>".
[[noreturn]] void ThrowPureVirtual(const char* qualified_name);

// Raises ValueError unless `count` bytes fit a buffer of `size`. Counts come
// from whoever filled the buffer; a larger one would make the reader run past
// its end.
void CheckByteCount(const char* operation, uint64_t count, uint64_t size);

// ---- Destruction --------------------------------------------------------------

// The deleter of native objects owned by host objects (and of any native
// object whose destructor may reach host code): when the host drops the
// object (the thread holds the lock), the destruction is a host call into
// kobal.
struct ReportingDelete {
  template <typename T>
  void operator()(T* object) const noexcept {
    if (!PyGILState_Check()) {
      delete object;
      return;
    }
    HostEntry entry(HostEntry::kDestruction);
    delete object;
    entry.Finish();
  }
};

// A host holder for native objects that may reach host code when destroyed.
template <typename T>
using HostHolder = std::unique_ptr<T, ReportingDelete>;

// ---- Host objects held by native code -----------------------------------------

// One shared reference to a host object for native owners on any thread.
// Copies share it without the lock; the last owner drops the reference under
// the lock (or leaks it once the interpreter is finalizing).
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
  // The tp_clear part: drops each object still held. Native code that calls
  // one afterwards finds it null (NativeCallback then does nothing).
  void Clear();

 private:
  struct Entry {
    std::weak_ptr<py::object> watch;
    py::object* object;
  };
  std::vector<Entry> held_;
};

// A native completion for a host callable: each call converts its arguments
// (as py::cast does) and calls the callable by position under the lock,
// dropping the result; failures follow the rule above. None becomes a
// function that does nothing, since native code calls completions later,
// where an empty function would fail. Needs the lock.
template <typename... Args>
std::function<void(Args...)> NativeCallback(const char* where, HostRef ref) {
  return [where, ref](Args... args) {
    CallHost(where, [&] {
      if (!ref.object()) return;  // released by the collector
      // A strong reference for the call: the host may drop the last other
      // one while it runs.
      HostFunction(ref.object())(std::forward<Args>(args)...);
    });
  };
}

template <typename... Args>
std::function<void(Args...)> NativeCallback(const char* where, py::handle callable) {
  if (callable.is_none()) return [](Args...) {};
  return NativeCallback<Args...>(where, HostRef(callable));
}

// A native function owned by a host object. The host may drop it anywhere,
// also inside a deallocation: its destruction is one of the host's.
template <typename Signature>
std::shared_ptr<std::function<Signature>> HeldByHost(std::function<Signature> function) {
  return std::shared_ptr<std::function<Signature>>(
      new std::function<Signature>(std::move(function)), ReportingDelete());
}

// A native function handed to the host: None when it is empty, otherwise a
// host callable named `name` that owns it and runs it on the calling thread.
// Needs the lock.
template <typename... Args>
py::object HostCallable(std::function<void(Args...)> function, const char* name = "callback") {
  if (!function) return py::none();
  return py::cpp_function(
      [held = HeldByHost(std::move(function))](Args... args) {
        EnterFromHost([&] { (*held)(std::forward<Args>(args)...); });
      },
      py::name(name));
}

// Names the executor from which the bindings end, in the host's place, a
// request of `client` whose Execute raised (see http_client.cc).
void UseExecutor(HttpClient& client, std::weak_ptr<TaskExecutor> executor);

// ---- Arguments ----------------------------------------------------------------

// A byte-string argument: `bytes` as they are, or `str` as its UTF-8
// encoding. Nothing else converts.
struct ByteString {
  std::string bytes;
};

// The same argument read in place, for a call that copies what it needs: the
// bytes stay those of the host object (a str's cached UTF-8 form), valid for
// the duration of the call.
struct ByteView {
  const char* data = nullptr;
  size_t size = 0;
};

// A byte-string argument that takes `bytes` only, read in place for the
// duration of the call.
struct BytesView {
  const char* data = nullptr;
  size_t size = 0;
};

// A bound-class argument taken by pointer (None reaches the binding as null),
// for an overload that others follow. An object of another class is refused
// at once: the binding library would first look on that object's type for a
// class of another module, an attribute lookup that fails and builds its
// error, on every call that the overload chain tries here first.
template <typename T>
struct InstanceOrNone {
  T* object = nullptr;
};

// A host callable argument that native code may keep and call later, or None.
// `Signature` only names the host-side parameter types in signatures. The
// argument is borrowed from the call (its arguments keep it alive): native
// code that keeps it takes a HostRef.
template <typename Signature>
struct HostCallback {
  py::handle callable;  // None or a callable
};

// ---- None where an object is required -------------------------------------------

// The one exception raised for None where a bound call requires an object: a
// bound-class parameter, a field of a bound class, `self`, or a callback that
// native code will call. It derives from both RuntimeError (what the binding
// library raises for None as a reference, which callers catch) and TypeError
// (what a wrong argument raises), and its text names the parameter. It is
// not an attribute of any module: the modules hold what they bind, nothing
// else. Its name is kobal.NoneArgumentError. Needs the lock.
py::handle NoneArgumentError();

// Raises NoneArgumentError: "<parameter> must be <type's name>, not None", or
// "<parameter> must be <expected>, not None", or with the text given.
[[noreturn]] void ThrowNone(const char* parameter, py::handle type);
[[noreturn]] void ThrowNone(const char* parameter, const char* expected);
[[noreturn]] void ThrowNoneText(const std::string& text);

// The object behind a bound-class parameter that is taken by pointer so that
// None reaches the binding (the binding library alone would report a
// RuntimeError without text): None is refused with NoneArgumentError naming
// `parameter` and the expected class, before the native operation runs.
template <typename T>
T& Required(T* object, const char* parameter) {
  if (object == nullptr) ThrowNone(parameter, py::type::of<std::remove_const_t<T>>());
  return *object;
}

// A callback that native code will call: None is refused with
// NoneArgumentError naming `parameter`.
template <typename Signature>
py::handle RequiredCallback(const HostCallback<Signature>& callback, const char* parameter) {
  if (callback.callable.is_none()) ThrowNone(parameter, "callable");
  return callback.callable;
}

// ---- Objects without a native part ---------------------------------------------

// Makes every function bound on the classes of `module` and its submodules
// (methods, property accessors, operators, constructors) check its arguments
// before any of them converts: None as `self` in the unbound form
// (HttpDelegate.IsOnline(None)) raises NoneArgumentError naming self, and an
// instance of a bound class that __new__ made and no __init__ completed, as
// `self` or as any other argument, raises TypeError. The binding library
// would otherwise run the native member on a null pointer, or on memory it
// allocates for the missing object. Call it once, after every binding is
// defined; it finds each bound function wherever it is kept.
void RequireNativeObjects(const py::module& module);

// The same for the module of another library built with the same binding
// library (the test-hooks module), whose functions run `dispatcher`; their
// calls become host calls into kobal. Functions of the module itself count.
__attribute__((visibility("default"))) void RequireNativeObjectsOf(PyObject* module,
                                                                   PyCFunction dispatcher);

// ---- Fields of records -----------------------------------------------------------

// How a field error names the type a field takes: "bool", "int (signed
// 64-bit)", "str or bytes", a bound class's name, or else the binding
// library's signature text. Needs the lock.
template <typename T>
std::string FieldTypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, ByteString>) {
    return "str or bytes";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string("int (") + (std::is_signed_v<T> ? "signed " : "unsigned ") +
           std::to_string(8 * sizeof(T)) + "-bit)";
  } else if constexpr (std::is_base_of_v<py::detail::type_caster_generic,
                                         py::detail::make_caster<T>>) {
    return py::str(py::type::of<T>().attr("__name__")).cast<std::string>();
  } else {
    return py::detail::make_caster<T>::name.text;
  }
}

// The value a host assigns to the field `name`: what converts to T, or a
// TypeError naming the field, "<name>: expected <expected>, got <type>" (the
// binding library alone would name the setter "()"); `expected` defaults to
// FieldTypeName<T>(). None never converts, except to a bool field, which has
// always taken it as False; for a field of a bound class it raises
// NoneArgumentError naming the field.
template <typename T>
T FieldValue(py::handle value, const char* name, const char* expected = nullptr) {
  py::detail::make_caster<T> caster;
  if ((value.is_none() && !std::is_same_v<T, bool>) || !caster.load(value, true)) {
    const std::string text =
        std::string(name) + ": expected " +
        (expected != nullptr ? std::string(expected) : FieldTypeName<T>()) + ", got " +
        py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
    // None for a field of a bound class (a record or an enum) is None where
    // an object is required.
    if (value.is_none() &&
        std::is_base_of_v<py::detail::type_caster_generic, py::detail::make_caster<T>>) {
      ThrowNoneText(text);
    }
    throw py::type_error(text);
  }
  return py::detail::cast_op<T>(std::move(caster));
}

template <typename>
struct FieldOf;
template <typename Record, typename T>
struct FieldOf<T Record::*> {
  using record = Record;
  using type = T;
};

// Binds `field` as a read-write property of `cls`: read as the field is (an
// enum as a view of the record's own field, a string as str), written
// through FieldValue<As>; `As` is the field's own type unless given
// (ByteString: a text field written from str or bytes).
template <auto field, typename As = void, typename Class>
void BindField(Class& cls, const char* name) {
  using Record = typename FieldOf<decltype(field)>::record;
  using T = typename FieldOf<decltype(field)>::type;
  using Value = std::conditional_t<std::is_void_v<As>, T, As>;
  cls.def_property(
      name, [](const Record& record) -> const T& { return record.*field; },
      [name](Record& record, py::handle value) {
        if constexpr (std::is_same_v<Value, ByteString>) {
          record.*field = FieldValue<Value>(value, name).bytes;
        } else {
          record.*field = FieldValue<Value>(value, name);
        }
      });
}

// ---- Enums ----------------------------------------------------------------------

// Makes repr() of the enum class's values "Type.name" ("Type.???" for a value
// without a member), as str() gives.
void UseNameRepr(py::handle enum_class);

}  // namespace python
}  // namespace kobal

namespace kobal {
class HttpDelegate;
}  // namespace kobal

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)

// A delegate reaches the host as an HttpDelegate whatever its native class:
// none of those classes is bound, so the binding library need not look each
// one up by name on every request.
template <>
struct polymorphic_type_hook<kobal::HttpDelegate> {
  static const void* get(const kobal::HttpDelegate* source, const std::type_info*& type) {
    type = nullptr;
    return source;
  }
};

PYBIND11_NAMESPACE_BEGIN(detail)

template <>
struct type_caster<kobal::python::ByteView> {
  PYBIND11_TYPE_CASTER(kobal::python::ByteView, const_name("Union[bytes, str]"));

  bool load(handle source, bool /*convert*/) {
    PyObject* object = source.ptr();
    if (PyBytes_Check(object)) {
      value.data = PyBytes_AS_STRING(object);
      value.size = static_cast<size_t>(PyBytes_GET_SIZE(object));
      return true;
    }
    if (PyUnicode_Check(object)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(object, &size);
      if (data == nullptr) {  // lone surrogates have no UTF-8 form
        PyErr_Clear();
        return false;
      }
      value.data = data;
      value.size = static_cast<size_t>(size);
      return true;
    }
    return false;
  }

  static handle cast(const kobal::python::ByteView& source, return_value_policy, handle) {
    return bytes(source.data, source.size).release();
  }
};

template <typename T>
struct type_caster<kobal::python::InstanceOrNone<T>> {
  PYBIND11_TYPE_CASTER(kobal::python::InstanceOrNone<T>, type_caster_base<T>::name);

  bool load(handle source, bool convert) {
    static PyTypeObject* const type = get_type_info(typeid(T))->type;
    if (!source.is_none() && !PyObject_TypeCheck(source.ptr(), type)) return false;
    type_caster_base<T> base;
    if (!base.load(source, convert)) return false;
    value.object = static_cast<T*>(base);
    return true;
  }

  static handle cast(const kobal::python::InstanceOrNone<T>& source, return_value_policy policy,
                     handle parent) {
    return type_caster_base<T>::cast(source.object, policy, parent);
  }
};

template <>
struct type_caster<kobal::python::BytesView> {
  PYBIND11_TYPE_CASTER(kobal::python::BytesView, const_name("bytes"));

  bool load(handle source, bool /*convert*/) {
    if (!PyBytes_Check(source.ptr())) return false;
    value.data = PyBytes_AS_STRING(source.ptr());
    value.size = static_cast<size_t>(PyBytes_GET_SIZE(source.ptr()));
    return true;
  }

  static handle cast(const kobal::python::BytesView& source, return_value_policy, handle) {
    return bytes(source.data, source.size).release();
  }
};

template <>
struct type_caster<kobal::python::ByteString> {
  PYBIND11_TYPE_CASTER(kobal::python::ByteString, const_name("Union[bytes, str]"));

  // Accepts what ByteView accepts, copied.
  bool load(handle source, bool convert) {
    type_caster<kobal::python::ByteView> view;
    if (!view.load(source, convert)) return false;
    const kobal::python::ByteView& in = view;
    value.bytes.assign(in.data, in.size);
    return true;
  }

  static handle cast(const kobal::python::ByteString& source, return_value_policy, handle) {
    return bytes(source.bytes).release();
  }
};

template <typename... Args>
struct type_caster<kobal::python::HostCallback<void(Args...)>> {
  using Value = kobal::python::HostCallback<void(Args...)>;
  PYBIND11_TYPE_CASTER(Value, const_name("Callable[[") + concat(make_caster<Args>::name...) +
                                  const_name("], None]"));

  bool load(handle source, bool /*convert*/) {
    if (!source.is_none() && !PyCallable_Check(source.ptr())) return false;
    value.callable = source;
    return true;
  }

  static handle cast(const Value& source, return_value_policy, handle) {
    return source.callable.inc_ref();
  }
};

PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

#endif  // KOBAL_PYTHON_BINDING_UTIL_H_
