// kobal.client.proto.trace_event_proto: trace records, opaque to the host.
#include <pybind11/pybind11.h>

#include "client/proto/trace_event.pb.h"
#include "python/initializers.h"

namespace py = pybind11;

void init_trace_event_proto(const py::module& m) {
  m.doc() = "trace_event.proto bindings.";
  py::class_<kobal::TraceEvent>(m, "TraceEvent", "Trace event information.");
}
