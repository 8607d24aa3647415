#include "python/binding_util.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// ---- The host boundary ----------------------------------------------------------

void HostError::Fetch() { PyErr_Fetch(&type, &value, &traceback); }

void HostError::Restore() {
  PyErr_Restore(type, value, traceback);
  type = value = traceback = nullptr;
}

void HostError::Drop() {
  if (type != nullptr && InterpreterAlive() && PyGILState_Check()) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
  type = value = traceback = nullptr;
}

namespace {

// Sets the exception being handled as the interpreter's error.
void SetHandledAsHostError() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    // (A forced unwind is let go before it gets here.)
    PyErr_SetString(PyExc_RuntimeError, "unknown native exception");
  }
}

// Reports the error indicator through sys.unraisablehook.
void WriteUnraisable(const char* where) {
  HostError error;
  error.Fetch();
  // The context object is made before the error is set again: the C
  // interface must not be called with an error pending.
  PyObject* context = PyUnicode_FromString(where);
  if (context == nullptr) PyErr_Clear();
  error.Restore();
  PyErr_WriteUnraisable(context);
  Py_XDECREF(context);
}

// One queued report.
struct QueuedReport {
  const char* where;
  const void* source;
  PyObject* function;
  PyObject* arguments;
  int chain;  // how many reports deep it was made inside report handlers
};

// A report handler that makes kobal report again (it logs through a call
// into kobal, say) makes a chain; a report this many handlers deep is
// dropped, so that such a chain ends even when every handler reports again.
constexpr int kReportChainLimit = 8;

}  // namespace

namespace {

// What the thread has of the boundary. Every field starts zero, so that the
// thread-local object needs no construction (a bound call reads it twice).
// The queue is made for the first report of a host call and goes once it
// is delivered; a thread ended inside a call leaves it behind, with the host
// objects in it.
struct Boundary {
  HostEntry::Frame* innermost;
  std::deque<QueuedReport>* reports;
  int chain;  // of reports made now
  bool delivering;
};

thread_local Boundary boundary;

bool ReportsQueued() { return boundary.reports != nullptr && !boundary.reports->empty(); }

// Keeps the error indicator for the innermost host call into kobal, or
// reports it.
void KeepHostError(const char* where) {
  HostEntry::Frame* frame = boundary.innermost;
  if (frame != nullptr && frame->kind == HostEntry::kCall && !frame->kept) {
    frame->kept.Fetch();
    return;
  }
  WriteUnraisable(where);
}

// Calls each queued report, in order, until none is left: a report made
// meanwhile joins the end. Runs in the outermost host call's end.
void DeliverReports() {
  boundary.delivering = true;
  while (ReportsQueued()) {
    QueuedReport report = boundary.reports->front();
    boundary.reports->pop_front();
    const int chain = boundary.chain;
    boundary.chain = report.chain + 1;
    PyObject* result = nullptr;
    try {
      result = PyObject_Call(report.function, report.arguments, nullptr);
    } catch (...) {
      // Only a forced unwind comes out of the interpreter: the thread is
      // ended inside the report.
      ContinueForcedUnwind();
    }
    boundary.chain = chain;
    Py_DECREF(report.function);
    Py_DECREF(report.arguments);
    if (result == nullptr) {
      KeepHostError(report.where);
    } else {
      Py_DECREF(result);
    }
  }
  delete std::exchange(boundary.reports, nullptr);
  boundary.delivering = false;
}

}  // namespace

KeptFailure::KeptFailure(const char* where) noexcept : where_(where) {
  SetHandledAsHostError();
  PyErr_Fetch(&type_, &value_, &traceback_);
}

KeptFailure::~KeptFailure() {
  PyErr_Restore(type_, value_, traceback_);
  KeepHostError(where_);
}

HostEntry::HostEntry(Kind kind) noexcept : frame_{boundary.innermost, kind, HostError()} {
  boundary.innermost = &frame_;
}

HostEntry::~HostEntry() {
  boundary.innermost = frame_.outer;
  // Only an unwind leaves a failure here.
  frame_.kept.Drop();
}

namespace {

// Sends `own`, a failure that no host call will raise, to
// sys.unraisablehook. Call it with the lock held.
void WriteUnraisable(std::exception_ptr own) {
  try {
    std::rethrow_exception(own);
  } catch (...) {
    SetHandledAsHostError();
  }
  WriteUnraisable("kobal");
}

}  // namespace

void HostEntry::Finish(std::exception_ptr own) {
  if (frame_.outer == nullptr && !boundary.delivering && ReportsQueued()) {
    HostLock lock;
    DeliverReports();
  }
  if (frame_.kind == kDestruction) {
    // It cannot raise: its own failure is reported; it keeps nothing else.
    if (own) {
      HostLock lock;
      WriteUnraisable(own);
    }
    return;
  }
  if (!frame_.kept) {
    // As it was thrown: the binding library tells some of its own failures
    // by type.
    if (own) std::rethrow_exception(own);
    return;
  }
  if (own) {
    // A failure kept before it is raised.
    WriteUnraisable(own);
  }
  frame_.kept.Restore();
  throw py::error_already_set();
}

void SendReport(const char* where, const void* source, PyObject* function, PyObject* arguments) {
  if (boundary.innermost == nullptr) {
    PyObject* result = PyObject_Call(function, arguments, nullptr);
    Py_DECREF(function);
    Py_DECREF(arguments);
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
    return;
  }
  if (boundary.chain >= kReportChainLimit) {
    Py_DECREF(function);
    Py_DECREF(arguments);
    PyErr_SetString(PyExc_RuntimeError,
                    "kobal dropped a report made by report handlers 8 deep: a handler that "
                    "makes kobal report again would never end");
    WriteUnraisable(where);
    return;
  }
  if (boundary.reports == nullptr) boundary.reports = new std::deque<QueuedReport>();
  boundary.reports->push_back(QueuedReport{where, source, function, arguments, boundary.chain});
}

void DiscardReports(const void* source) {
  if (!ReportsQueued()) return;
  std::deque<QueuedReport> discarded;
  for (auto it = boundary.reports->begin(); it != boundary.reports->end();) {
    if (it->source == source) {
      discarded.push_back(*it);
      it = boundary.reports->erase(it);
    } else {
      ++it;
    }
  }
  // Dropping a host object may run host code, which may queue more.
  for (QueuedReport& report : discarded) {
    Py_DECREF(report.function);
    Py_DECREF(report.arguments);
  }
}

void ThrowPureVirtual(const char* qualified_name) {
  throw std::runtime_error(std::string("Tried to call pure virtual function \"") + qualified_name +
                           "\"");
}

void CheckByteCount(const char* operation, uint64_t count, uint64_t size) {
  if (count <= size) return;
  throw py::value_error(std::string(operation) + ": byte count " + std::to_string(count) +
                        " exceeds the buffer size " + std::to_string(size));
}

HostRef::HostRef(py::object object)
    : object_(new py::object(std::move(object)), [](py::object* held) {
        if (!InterpreterAlive()) {
          // Too late to take the lock: the reference is left behind.
          held->release();
          delete held;
          return;
        }
        HostLock lock;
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
  // Dropping an object may run host code that holds more, or lets go of
  // some: walk a list of its own.
  std::vector<Entry> held;
  held.swap(held_);
  for (Entry& entry : held) {
    if (entry.watch.expired()) continue;
    if (!InterpreterAlive()) {
      entry.object->release();  // left behind, as the interpreter ends
      continue;
    }
    py::object gone = std::move(*entry.object);
  }
}

py::handle NoneArgumentError() {
  // Made once, on first use, and kept for the life of the process.
  static PyObject* const type = [] {
    PyObject* bases = PyTuple_Pack(2, PyExc_RuntimeError, PyExc_TypeError);
    if (bases == nullptr) throw py::error_already_set();
    PyObject* made = PyErr_NewExceptionWithDoc(
        "kobal.NoneArgumentError",
        "None was passed where kobal requires an object: a bound-class argument or field, "
        "self, or a callback. The text names the parameter.",
        bases, nullptr);
    Py_DECREF(bases);
    if (made == nullptr) throw py::error_already_set();
    return made;
  }();
  return type;
}

void ThrowNoneText(const std::string& text) {
  PyErr_SetString(NoneArgumentError().ptr(), text.c_str());
  throw py::error_already_set();
}

void ThrowNone(const char* parameter, const char* expected) {
  ThrowNoneText(std::string(parameter) + " must be " + expected + ", not None");
}

void ThrowNone(const char* parameter, py::handle type) {
  ThrowNone(parameter, py::str(type.attr("__name__")).cast<std::string>().c_str());
}

namespace {

// The argument check below reaches into the binding library's function
// records and instance layout, which change between its minor versions.
static_assert(PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR == 10,
              "check RequireNativeObjects against this version of pybind11");

using py::detail::function_call;
using py::detail::function_record;

// What a bound function needs to judge its arguments, and the
// implementation it runs once they passed.
struct ArgumentCheck {
  py::handle (*impl)(function_call&);
  PyTypeObject* type;  // the class the function is bound on
  bool method;         // `self` comes first and must not be None
  bool constructor;    // `self` comes first and has no native object yet
};

// Filled while the module is imported, read-only afterwards; used under the
// lock.
std::unordered_map<const function_record*, ArgumentCheck>& ArgumentChecks() {
  static auto* checks = new std::unordered_map<const function_record*, ArgumentCheck>();
  return *checks;
}

// The metaclass of every class the binding library makes.
PyTypeObject* bound_metaclass = nullptr;

// True for an instance of a bound class whose native object was never made:
// __new__ made it and no __init__ completed. (An object that refers to a
// native object it does not own has one.)
bool WithoutNativePart(PyObject* object) {
  if (Py_TYPE(Py_TYPE(object)) != bound_metaclass) return false;
  auto* instance = reinterpret_cast<py::detail::instance*>(object);
  // One bound class behind the object (the usual case, `self` of every
  // call): its one native object is read in place, without the lookup of
  // the type's bound bases that the general walk below starts with.
  if (instance->simple_layout) return instance->simple_value_holder[0] == nullptr;
  for (py::detail::value_and_holder native : py::detail::values_and_holders(instance)) {
    if (native.value_ptr() == nullptr) return true;
  }
  return false;
}

std::string NameOf(PyTypeObject* type) {
  return py::str(py::handle(reinterpret_cast<PyObject*>(type)).attr("__name__"));
}

py::handle CheckArguments(function_call& call, const ArgumentCheck& check) {
  const std::vector<py::handle>& args = call.args;
  if (check.method && !args.empty() && args[0].is_none()) {
    ThrowNone("self", reinterpret_cast<PyObject*>(check.type));
  }
  for (size_t i = check.constructor ? 1 : 0; i < args.size(); ++i) {
    if (!args[i] || !WithoutNativePart(args[i].ptr())) continue;
    const std::string type_name = NameOf(Py_TYPE(args[i].ptr()));
    const std::string argument = i == 0 && check.method ? std::string("self")
                                 : i < call.func.args.size() && call.func.args[i].name != nullptr
                                     ? std::string(call.func.args[i].name)
                                     : "argument " + std::to_string(i + 1);
    const std::string owner = check.type != nullptr ? NameOf(check.type) + "." : std::string();
    throw py::type_error(owner + call.func.name + "(): " + argument + " is a " + type_name +
                         " without a native object (made by __new__ alone)");
  }
  return check.impl(call);
}

// Every bound function runs here: a host call into kobal.
py::handle CheckArgumentsThenRun(function_call& call) {
  const ArgumentCheck& check = ArgumentChecks().at(&call.func);
  HostEntry entry;
  py::handle result;
  std::exception_ptr own;
  try {
    result = CheckArguments(call, check);
  } catch (...) {
    if (InForcedUnwind()) ContinueForcedUnwind();
    own = std::current_exception();
  }
  // The arguments did not match: the next overload is tried, nothing ran.
  if (result.ptr() == PYBIND11_TRY_NEXT_OVERLOAD) return result;
  try {
    entry.Finish(own);
  } catch (...) {
    result.dec_ref();
    throw;
  }
  return result;
}

// The binding record behind a function object that this module's binding
// library made (it runs `dispatcher`), or null for any other object.
function_record* RecordOf(PyObject* object, PyCFunction dispatcher) {
  if (!PyCFunction_Check(object) || PyCFunction_GET_FUNCTION(object) != dispatcher) {
    return nullptr;
  }
  PyObject* self = PyCFunction_GET_SELF(object);
  if (self == nullptr || !PyCapsule_CheckExact(self)) return nullptr;
  const char* name = PyCapsule_GetName(self);
  if (name != py::detail::get_function_record_capsule_name()) return nullptr;
  return static_cast<function_record*>(PyCapsule_GetPointer(self, name));
}

}  // namespace

void RequireNativeObjects(const py::module& module) {
  RequireNativeObjectsOf(module.ptr(), PyCFunction_GET_FUNCTION(py::cpp_function([] {}).ptr()));
}

void RequireNativeObjectsOf(PyObject* module_object, PyCFunction dispatcher) {
  py::handle module(module_object);
  bound_metaclass = py::detail::get_internals().default_metaclass;
  const std::string root = py::str(module.attr("__name__")).cast<std::string>();
  const std::string prefix = root + ".";
  auto in_tree = [&](const std::string& name) {
    return name == root || name.compare(0, prefix.size(), prefix) == 0;
  };
  auto ours = [&](PyObject* object) {
    if (!PyType_Check(object)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(object);
    if (py::detail::get_type_info(type) == nullptr) return false;
    return in_tree(py::str(py::handle(object).attr("__module__")));
  };
  // Puts the check in front of every record of a bound function (an overload
  // chain's too), once.
  auto require = [&](PyObject* function) {
    if (function != nullptr && PyInstanceMethod_Check(function)) {
      function = PyInstanceMethod_GET_FUNCTION(function);
    }
    if (function == nullptr) return;
    for (function_record* record = RecordOf(function, dispatcher); record != nullptr;
         record = record->next) {
      if (record->impl == &CheckArgumentsThenRun || !record->scope) continue;
      const bool module_function = PyModule_Check(record->scope.ptr());
      if (!module_function && !ours(record->scope.ptr())) continue;
      auto* type = module_function ? nullptr : reinterpret_cast<PyTypeObject*>(record->scope.ptr());
      const bool constructor = record->is_constructor || record->is_new_style_constructor;
      ArgumentChecks()[record] = ArgumentCheck{
          record->impl, type, !module_function && record->is_method && !constructor, constructor};
      record->impl = &CheckArgumentsThenRun;
    }
  };
  // Every function bound on a class sits in the class's dictionary: as a
  // method, a static method or a property's accessor. The classes are found
  // through the module tree, nested classes included.
  std::unordered_set<PyObject*> seen;
  std::function<void(py::handle)> visit = [&](py::handle holder) {
    if (!seen.insert(holder.ptr()).second) return;
    PyObject* dict = PyType_Check(holder.ptr())
                         ? reinterpret_cast<PyTypeObject*>(holder.ptr())->tp_dict
                         : PyModule_GetDict(holder.ptr());
    for (auto item : py::reinterpret_borrow<py::dict>(dict)) {
      py::handle value = item.second;
      if (PyModule_Check(value.ptr())) {
        if (in_tree(py::str(value.attr("__name__")))) visit(value);
      } else if (ours(value.ptr())) {
        visit(value);
      } else if (PyType_Check(holder.ptr())) {
        if (py::isinstance<py::staticmethod>(value)) {
          require(py::getattr(value, "__func__").ptr());
        } else if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
          for (const char* accessor : {"fget", "fset", "fdel"}) {
            require(py::getattr(value, accessor).ptr());
          }
        } else {
          require(value.ptr());
        }
      } else if (PyCFunction_Check(value.ptr())) {
        require(value.ptr());  // a function of the module
      }
    }
  };
  visit(module);
}

void UseNameRepr(py::handle enum_class) {
  enum_class.attr("__repr__") = py::cpp_function(
      [](py::handle value) -> py::str {
        py::object type_name = py::type::handle_of(value).attr("__name__");
        return py::str("{}.{}").format(std::move(type_name), value.attr("name"));
      },
      py::name("__repr__"), py::is_method(enum_class));
}

}  // namespace python
}  // namespace kobal
