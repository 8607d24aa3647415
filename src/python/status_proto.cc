// kobal.client.proto.status_proto: the status of every asynchronous result,
// with names for the values the host needs.
#include <pybind11/pybind11.h>

#include "dataservice/proto/status.pb.h"
#include "python/binding_util.h"
#include "python/initializers.h"

namespace py = pybind11;

void init_status_proto(const py::module& m) {
  m.doc() = "status.proto.h bindings.";

  // Any number converts, named or not: native results the host has no name
  // for (GENERIC_ERROR, INTERRUPTED, ...) still arrive as Status values.
  py::enum_<vessa::ds::Status> status(m, "Status", "Defines the enum for response status.");
  status.value("SUCCESS", vessa::ds::SUCCESS)
      .value("UNAVAILABLE_WHILE_OFFLINE", vessa::ds::UNAVAILABLE_WHILE_OFFLINE)
      .value("AUTH_ERROR", vessa::ds::AUTH_ERROR)
      .value("CANCELLED", vessa::ds::CANCELLED)
      .value("TEMPORARILY_UNAVAILABLE", vessa::ds::TEMPORARILY_UNAVAILABLE)
      .value("INVALID_ARGUMENT", vessa::ds::INVALID_ARGUMENT)
      .value("NETWORK_TRANSPORT_ERROR", vessa::ds::NETWORK_TRANSPORT_ERROR)
      .value("TIMEOUT_EXCEEDED", vessa::ds::TIMEOUT_EXCEEDED);
  kobal::python::UseNameRepr(status);
}
