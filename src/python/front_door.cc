#include "python/front_door.h"

#include <exception>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "python/binding_util.h"
#include "python/collector_hook.h"
#include "python/host_lock.h"
#include "python/record_table.h"
#include "python/which_stack.h"

namespace kobal {
namespace python {

namespace {

using py::detail::function_call;
using py::detail::function_record;

// What a bound function needs to judge its arguments, and the
// implementation it runs once they passed.
struct ArgumentCheck {
  py::handle (*impl)(function_call&);
  PyTypeObject* type;      // the class the function is bound on
  bool method;             // `self` comes first and must not be None
  bool constructor;        // `self` comes first and has no native object yet
  MadeForNative made_for;  // names the manager `self` is made for, or null
};

// The classes whose objects are made for a manager (see NameSenderOf).
// Filled while the module is imported.
std::unordered_map<PyTypeObject*, MadeForNative>& MadeForByClass() {
  static auto* classes = new std::unordered_map<PyTypeObject*, MadeForNative>();
  return *classes;
}

// The methods of those classes whose calls are made for no manager all the
// same (see NameNoSenderFor), by class and name. Filled while the module is
// imported.
std::set<std::pair<PyTypeObject*, std::string>>& ForNoSender() {
  static auto* methods = new std::set<std::pair<PyTypeObject*, std::string>>();
  return *methods;
}

// The check of each bound function's record, found on every bound call. The
// checks themselves never move, since a call holds its own while another
// library's records are added. Filled while a module is imported; used under
// the lock.
using ArgumentChecks = RecordTable<function_record, ArgumentCheck>;

[[gnu::always_inline]] inline ArgumentChecks& Checks() {
  static auto* checks = new ArgumentChecks();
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

[[gnu::always_inline]] inline py::handle CheckArguments(function_call& call,
                                                        const ArgumentCheck& check) {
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
  if (check.made_for != nullptr && !args.empty()) {
    auto* instance = reinterpret_cast<py::detail::instance*>(args[0].ptr());
    const void* native =
        instance->simple_layout
            ? instance->simple_value_holder[0]
            : instance->get_value_and_holder(py::detail::get_type_info(check.type)).value_ptr();
    ActFor(check.made_for(native));
  }
  return check.impl(call);
}

// A record that runs the check but was never given one: the binding library
// made it behind the walk's back (RequireNativeObjects). Nothing of it runs.
[[noreturn, gnu::noinline, gnu::cold]] void ThrowNoCheck(const function_record& record) {
  PyErr_Format(PyExc_SystemError,
               "kobal: %s() has no argument check: its binding record was made after "
               "RequireNativeObjects put the front door in",
               record.name != nullptr ? record.name : "a bound function");
  throw py::error_already_set();
}

// The binding library's dispatch runs this for every bound function, inside
// the host call the front door began.
py::handle CheckArgumentsThenRun(function_call& call) {
  const ArgumentCheck& check = Checks().Find(
      &call.func,
      [](const function_record* record) -> const ArgumentCheck& { ThrowNoCheck(*record); });
  // Only a host subclass overrides an operation; kobal's own objects are of
  // the bound class itself.
  if (check.method && !call.args.empty() && call.args[0] && check.type != nullptr &&
      Py_TYPE(call.args[0].ptr()) != check.type &&
      CalledFromOwnOverride(call.args[0].ptr(), call.func.name)) {
    MarkBaseCall(call.args[0].ptr(), call.func.name);
  }
  return CheckArguments(call, check);
}

// ---- The door ----------------------------------------------------------------------

// The binding library's own dispatch of each library whose functions have
// the front door (kobal's, the test hooks'), by slot, and what a call through
// the slot's door runs: that dispatch, or Refused once every call is
// (RefuseEveryCall).
constexpr int kLibraries = 4;
PyCFunctionWithKeywords dispatchers[kLibraries] = {};
PyCFunctionWithKeywords runs[kLibraries] = {};

// Why every call is refused, or empty.
std::string& Refusal() {
  static auto* refusal = new std::string();
  return *refusal;
}

PyObject* Refused(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_RuntimeError, Refusal().c_str());
  return nullptr;
}

// A bound call, from its very start to its end (see front_door.h). `run` is
// its slot's entry in runs.
PyObject* Enter(const PyCFunctionWithKeywords& run, PyObject* capsule, PyObject* args,
                PyObject* kwargs) {
  // What was held back for this thread acts first, as host calls of its own;
  // then the question that may run host code is asked, before anything of
  // the call begins (the thread's record is looked up once). What the call
  // runs is read after it, since the answer may be that every call is
  // refused.
  Boundary& thread = ThisThread();
  ReleaseHeldBackAtEntry(thread);
  HostEntry entry(thread, HostEntry::kCall, RunningStackId(), nullptr);
  if (entry.refused()) {
    PyErr_SetString(PyExc_RuntimeError, kOtherGreenletRefused);
    return nullptr;
  }
  PyObject* result = run(capsule, args, kwargs);
  try {
    if (result != nullptr) {
      entry.Finish();
    } else {
      // The call's own error, as the dispatch set it.
      entry.Finish(std::make_exception_ptr(py::error_already_set()));
    }
  } catch (py::error_already_set& e) {
    Py_XDECREF(result);
    e.restore();
    return nullptr;
  } catch (...) {
    LetForcedUnwindGo();
    Py_XDECREF(result);
    SetAsHostError(std::current_exception());
    return nullptr;
  }
  return result;
}

template <int Slot>
PyObject* FrontDoor(PyObject* capsule, PyObject* args, PyObject* kwargs) {
  return Enter(runs[Slot], capsule, args, kwargs);
}

const PyCFunctionWithKeywords kFrontDoors[kLibraries] = {FrontDoor<0>, FrontDoor<1>, FrontDoor<2>,
                                                         FrontDoor<3>};

// The front door for the library whose dispatch is `dispatcher`.
PyCFunction FrontDoorFor(PyCFunction dispatcher) {
  auto dispatch =
      reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(dispatcher));
  for (int slot = 0; slot < kLibraries; ++slot) {
    if (dispatchers[slot] == nullptr) {
      dispatchers[slot] = dispatch;
      runs[slot] = Refusal().empty() ? dispatch : Refused;
    }
    if (dispatchers[slot] == dispatch) {
      return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kFrontDoors[slot]));
    }
  }
  throw std::logic_error("kobal: more libraries bound than the front door has slots for");
}

// Puts the front door in front of `function`, which runs `dispatcher`: the
// function object reads its method record on each call.
void InstallFrontDoor(PyObject* function, PyCFunction dispatcher) {
  internals::MethodDefinitionOf(function)->ml_meth = FrontDoorFor(dispatcher);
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

void RefuseEveryCall(std::string why) {
  Refusal() = std::move(why);
  for (PyCFunctionWithKeywords& run : runs) {
    if (run != nullptr) run = Refused;
  }
}

py::cpp_function ThroughFrontDoor(py::cpp_function function) {
  InstallFrontDoor(function.ptr(), PyCFunction_GET_FUNCTION(function.ptr()));
  return function;
}

void NameSenderOf(py::handle cls, MadeForNative made_for) {
  MadeForByClass()[reinterpret_cast<PyTypeObject*>(cls.ptr())] = made_for;
}

void NameNoSenderFor(py::handle cls, const char* name) {
  ForNoSender().emplace(reinterpret_cast<PyTypeObject*>(cls.ptr()), name);
}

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
  // chain's too), once. `holder` is the class or module whose dictionary
  // keeps the function: the scope of a record bound with none, as the
  // binding library binds each enum's class-level __members__ and __doc__.
  auto require = [&](PyObject* function, py::handle holder) {
    if (function != nullptr && PyInstanceMethod_Check(function)) {
      function = PyInstanceMethod_GET_FUNCTION(function);
    }
    if (function == nullptr) return;
    // Once its door is in, the function no longer runs the dispatch itself.
    function_record* head = RecordOf(function, dispatcher);
    bool bound_here = false;
    for (function_record* record = head; record != nullptr; record = record->next) {
      if (record->impl == &CheckArgumentsThenRun) continue;
      py::handle scope = record->scope ? record->scope : holder;
      const bool module_function = PyModule_Check(scope.ptr());
      if (!module_function && !ours(scope.ptr())) continue;
      auto* type = module_function ? nullptr : reinterpret_cast<PyTypeObject*>(scope.ptr());
      const bool constructor = record->is_constructor || record->is_new_style_constructor;
      const bool method = !module_function && record->is_method && !constructor;
      auto made_for = method && ForNoSender().count({type, record->name}) == 0
                          ? MadeForByClass().find(type)
                          : MadeForByClass().end();
      // Kept for the life of the process.
      Checks().Add(record, new ArgumentCheck{
                               record->impl, type, method, constructor,
                               made_for != MadeForByClass().end() ? made_for->second : nullptr});
      record->impl = &CheckArgumentsThenRun;
      // None as `self` reaches the check, which names it: the binding library
      // would refuse it first, for a method whose arguments are named, with a
      // TypeError that names nothing.
      if (method && !record->args.empty()) record->args.front().none = true;
      bound_here = true;
    }
    if (bound_here) InstallFrontDoor(function, dispatcher);
  };
  // Every function bound on a class sits in the class's dictionary: as a
  // method, a static method or the accessor of a property (a class-level
  // one, the binding library's static property, included). The classes are
  // found through the module tree, nested classes included.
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
          require(py::getattr(value, "__func__").ptr(), holder);
        } else if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
          for (const char* accessor : {"fget", "fset", "fdel"}) {
            require(py::getattr(value, accessor).ptr(), holder);
          }
        } else {
          require(value.ptr(), holder);
        }
      } else if (PyCFunction_Check(value.ptr())) {
        require(value.ptr(), holder);  // a function of the module
      }
    }
  };
  visit(module);
}

}  // namespace python
}  // namespace kobal
