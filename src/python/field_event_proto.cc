// kobal.client.proto.field_event_proto: the timed client events reported to
// the instrumentation provider.
#include <pybind11/pybind11.h>

#include "client/proto/field_event.pb.h"
#include "python/binding_util.h"
#include "python/initializers.h"

namespace py = pybind11;

void init_field_event_proto(const py::module& m) {
  m.doc() = "field_event.proto bindings.";

  // No member is named: the host compares values with integers and converts
  // them with int().
  py::enum_<kobal::FieldEvent> event(
      m, "FieldEvent",
      "Supported kobal timing events (timing metrics) used by kobal to report application "
      "metrics to the application.  The application can then use these events to report them "
      "to its own metrics backends.");
  kobal::python::UseNameRepr(event);
}
