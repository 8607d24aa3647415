#include "python/host_calls.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "python/which_stack.h"

namespace kobal {
namespace python {

void KeepCallOutFailure(const char* where, const py::error_already_set& failure) noexcept {
  if (IsGreenletExit(failure.type().ptr())) StepKilled();
  KeepFailure(where);
}

// ---- Overrides --------------------------------------------------------------------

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
