// kobal.client.base.instrumentation: the host's sink for log lines, trace
// events and field events, and its installation.
#include "client/base/instrumentation.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "client/base/location.h"
#include "client/proto/field_event.pb.h"
#include "client/proto/trace_event.pb.h"
#include "python/binding_util.h"
#include "python/front_door.h"
#include "python/host_calls.h"
#include "python/initializers.h"

namespace py = pybind11;

namespace kobal {
namespace python {
namespace {

// The native object of every host provider. The logger may call Log from any
// thread, several at a time. Every operation is a report (see
// host_boundary.h): it keeps its values, and the override is found and
// called at the boundary.
class PyInstrumentationProvider : public InstrumentationProvider {
 public:
  void RecordTraceEvent(const TraceEvent& event) override {
    // A copy, which the host then owns.
    SendReport<InstrumentationProvider>(this, "InstrumentationProvider::RecordTraceEvent",
                                        WithoutOverride::kPureCallError, event);
  }

  void BeginFieldEvent(FieldEvent event, uint64_t id) override {
    SendReport<InstrumentationProvider>(this, "InstrumentationProvider::BeginFieldEvent",
                                        WithoutOverride::kPureCallError, event, id);
  }

  void EndFieldEvent(FieldEvent event, bool cancelled, uint64_t id) override {
    SendReport<InstrumentationProvider>(this, "InstrumentationProvider::EndFieldEvent",
                                        WithoutOverride::kPureCallError, event, cancelled, id);
  }

  // Log lines reach the host as byte strings; the report owns the line.
  void Log(LogLevel level, std::unique_ptr<char[]> line) override {
    SendReport<InstrumentationProvider>(this, "InstrumentationProvider::Log",
                                        WithoutOverride::kPureCallError, level, std::move(line));
  }
};

void Log(InstrumentationProvider& provider, const LogLevel* log_level, NoneOr<BytesView>& text) {
  const LogLevel level = Required(log_level, "log_level");
  const BytesView& line = Required(text, "line");
  // The provider owns a NUL-terminated copy.
  std::unique_ptr<char[]> copy(new char[line.size + 1]);
  std::memcpy(copy.get(), line.data, line.size);
  copy[line.size] = '\0';
  provider.Log(level, std::move(copy));
}

}  // namespace
// The installed provider serves every manager.
template <>
struct MadeFor<InstrumentationProvider> : ForNoManager {};

}  // namespace python
}  // namespace kobal

void init_instrumentation(const py::module& m) {
  using kobal::FieldEvent;
  using kobal::Instrumentation;
  using kobal::InstrumentationProvider;
  using kobal::TraceEvent;
  m.doc() = "instrumentation bindings.";

  // Shared ownership: the logger holds the provider only weakly.
  kobal::python::HostClass<InstrumentationProvider, kobal::python::PyInstrumentationProvider,
                           std::shared_ptr<InstrumentationProvider>>(
      m, "InstrumentationProvider",
      "An interface which provides low level instrumentation capability.")
      .def(py::init([] {
             return std::shared_ptr<InstrumentationProvider>(
                 static_cast<InstrumentationProvider*>(
                     new kobal::python::PyInstrumentationProvider()),
                 kobal::python::ReportingDelete());
           }),
           "Constructor.")
      .def(
          "RecordTraceEvent",
          [](InstrumentationProvider& provider, const TraceEvent* event) {
            provider.RecordTraceEvent(kobal::python::Required(event, "event"));
          },
          "Called to record a low level trace event.", py::arg("event"))
      .def(
          "BeginFieldEvent",
          [](InstrumentationProvider& provider, const FieldEvent* event, uint64_t id) {
            provider.BeginFieldEvent(kobal::python::Required(event, "event"), id);
          },
          "In case field event recording is enabled, this is called when the event identified "
          "by |event| begins.",
          py::arg("event"), py::arg("id"))
      .def(
          "EndFieldEvent",
          [](InstrumentationProvider& provider, const FieldEvent* event, bool cancelled,
             uint64_t id) {
            provider.EndFieldEvent(kobal::python::Required(event, "event"), cancelled, id);
          },
          "Called when the field event identified by |event| ends (only when event recording is "
          "enabled).  The cancelled flag means that the event did not complete successfully.",
          py::arg("event"), py::arg("cancelled"), py::arg("id"))
      .def("Log", &kobal::python::Log, "Low level log recording.", py::arg("log_level"),
           py::arg("line"));

  py::class_<Instrumentation>(m, "Instrumentation", "Global instrumentation API.")
      .def_static(
          "Initialize",
          // Without a provider the logger would hold nothing; Cleanup is the
          // call that removes one.
          [](std::shared_ptr<InstrumentationProvider> provider) {
            if (!provider) {
              kobal::python::ThrowNone("provider", py::type::of<InstrumentationProvider>());
            }
            Instrumentation::Initialize(std::move(provider));
          },
          "Initializes the global instrumentation instance.  Must only be called once.",
          py::arg("provider"))
      .def_static("Cleanup", &Instrumentation::Cleanup,
                  "Deletes the global instrumentation instance.");
}
