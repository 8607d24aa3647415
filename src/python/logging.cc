// kobal.client.base.logging: the host's control of the default log level.
#include "client/base/logging.h"

#include <pybind11/pybind11.h>

#include "client/base/location.h"
#include "python/binding_util.h"
#include "python/initializers.h"

namespace py = pybind11;

void init_logging(const py::module& m) {
  using kobal::Logger;
  m.doc() = "logging bindings.";

  py::class_<Logger>(m, "Logger", "Global logger API.")
      .def_static(
          "SetSeverity",
          [](const kobal::LogLevel* accepted_severity) {
            // The pointer parameter lets pybind11 accept None as a null pointer, so that case
            // reaches Required instead of failing during argument conversion.
            Logger::SetSeverity(kobal::python::Required(accepted_severity, "accepted_severity"));
          },
          "Sets the severity below which log messages are ignored.", py::arg("accepted_severity"));
}
