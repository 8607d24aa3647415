// kobal.client.base.location: log levels and call-site locations.
#include "client/base/location.h"

#include <pybind11/pybind11.h>

#include "python/binding_util.h"
#include "python/initializers.h"

namespace py = pybind11;

void init_location(const py::module& m) {
  using kobal::LogLevel;
  m.doc() = "location bindings.";

  // A scoped enum: values equal only values of the same enum.
  py::enum_<LogLevel> level(m, "LogLevel", "Represents the severity of the logged message.");
  level.value("kFine", LogLevel::kFine)
      .value("kInfo", LogLevel::kInfo)
      .value("kError", LogLevel::kError)
      .value("kNone", LogLevel::kNone)
      .value("kUnassigned", LogLevel::kUnassigned);
  kobal::python::UseNameRepr(level);

  py::class_<kobal::Location>(m, "Location", "A code location for trace or logging purposes.")
      .def("ToString", &kobal::Location::ToString, "Returns the code location as a string.");
}
