// The entry point of the extension module: the version check, the submodule
// tree and the binding initializers. Written by hand rather than with
// PYBIND11_MODULE so that a failure during initialization reaches the host as
// an ImportError carrying the failure's own text.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "python/binding_util.h"
#include "python/front_door.h"
#include "python/initializers.h"
#include "python/version_check.h"

namespace py = pybind11;

namespace {

// The interpreter version this module is built for, "major.minor.micro":
// the internals it reads are that version's (host_internals.h).
constexpr char kCompiledForVersion[] = PY_VERSION;

PyModuleDef kobal_module_def = {
    PyModuleDef_HEAD_INIT,
    "kobal",  // m_name
    nullptr,  // m_doc
    -1,       // m_size: the module keeps no per-interpreter state
    nullptr,  // m_methods
    nullptr,  // m_slots
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

// Registers `parent.name` in the interpreter's module table (or finds it
// there) and makes it the attribute `name` of `parent`.
py::module AddSubmodule(const py::module& parent, const char* name) {
  const std::string full_name = parent.attr("__name__").cast<std::string>() + "." + name;
  PyObject* child = PyImport_AddModule(full_name.c_str());  // borrowed
  if (child == nullptr) throw py::error_already_set();
  py::module module = py::reinterpret_borrow<py::module>(child);
  parent.attr(name) = module;
  return module;
}

void BuildModule(const py::module& kobal) {
  // The tree, in creation order.
  py::module client = AddSubmodule(kobal, "client");
  py::module base = AddSubmodule(client, "base");
  py::module buffer = AddSubmodule(base, "buffer");
  py::module chunked_buffer = AddSubmodule(base, "chunked_buffer");
  py::module instrumentation = AddSubmodule(base, "instrumentation");
  py::module location = AddSubmodule(base, "location");
  py::module logging = AddSubmodule(base, "logging");
  py::module task_executor = AddSubmodule(base, "task_executor");
  py::module common = AddSubmodule(client, "common");
  py::module http_client = AddSubmodule(common, "http_client");
  py::module http_delegate = AddSubmodule(common, "http_delegate");
  py::module metrics_delegate = AddSubmodule(common, "metrics_delegate");
  py::module proto = AddSubmodule(client, "proto");
  py::module field_event_proto = AddSubmodule(proto, "field_event_proto");
  py::module invalidations_proto = AddSubmodule(proto, "invalidations_proto");
  py::module status_proto = AddSubmodule(proto, "status_proto");
  py::module trace_event_proto = AddSubmodule(proto, "trace_event_proto");
  py::module invalidations = AddSubmodule(kobal, "invalidations");
  py::module tolm = AddSubmodule(invalidations, "tolm");
  py::module push_notification_manager = AddSubmodule(invalidations, "push_notification_manager");

  // Each type is bound before a later initializer names it in a signature.
  init_buffer(buffer);
  init_status_proto(status_proto);
  init_chunked_buffer(chunked_buffer);
  init_http_delegate(http_delegate);
  init_location(location);
  init_invalidations_proto(invalidations_proto);
  init_metrics_delegate(metrics_delegate);
  init_http_client(http_client);
  init_task_executor(task_executor);
  init_tolm(tolm);
  init_trace_event_proto(trace_event_proto);
  init_field_event_proto(field_event_proto);
  init_push_notification_manager(push_notification_manager);
  init_logging(logging);
  init_instrumentation(instrumentation);

  kobal::python::RequireNativeObjects(kobal);
}

}  // namespace

PyMODINIT_FUNC PyInit_kobal() {
  const std::string mismatch =
      kobal::python::CheckInterpreterVersion(kCompiledForVersion, Py_GetVersion());
  if (!mismatch.empty()) {
    PyErr_SetString(PyExc_ImportError, mismatch.c_str());
    return nullptr;
  }

  // Without a module object the interpreter's own error (MemoryError) stands.
  PyObject* top = PyModule_Create2(&kobal_module_def, PYTHON_API_VERSION);
  if (top == nullptr) return nullptr;
  py::module kobal = py::reinterpret_steal<py::module>(top);

  // No exception may leave the entry point: every failure becomes the
  // ImportError, with the error's text (for a host error: its type, message
  // and traceback). Modules created before the failure stay as they are.
  std::string failure;
  try {
    BuildModule(kobal);
    return kobal.release().ptr();
  } catch (py::error_already_set& e) {
    failure = e.what();
  } catch (const py::builtin_exception& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    // The interpreter ends this thread (an import on a daemon thread at
    // exit): a forced unwind, which goes on.
    kobal::python::LetForcedUnwindGo();
    failure = "unknown native exception";
  }
  kobal = py::module();  // dropped before the error is set
  PyErr_SetString(PyExc_ImportError, failure.c_str());
  return nullptr;
}
