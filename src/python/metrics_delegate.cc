// kobal.client.common.metrics_delegate: the host's metrics sink. Native code
// reports failed assertions through it; a host subclass receives them.
#include "client/common/metrics_delegate.h"

#include <pybind11/pybind11.h>

#include <cstdint>

#include "client/base/location.h"
#include "python/binding_util.h"
#include "python/front_door.h"
#include "python/host_calls.h"
#include "python/initializers.h"

namespace py = pybind11;

namespace kobal {
namespace python {
namespace {

// The native object of every host subclass. Operations the host does not
// override keep their empty native defaults. Both are reports to this
// delegate (see host_boundary.h).
class PyMetricsDelegate : public MetricsDelegate {
 public:
  using MetricsDelegate::MetricsDelegate;

  void RecordAssertion(const Location& location) override {
    SendReport<MetricsDelegate>(this, "MetricsDelegate::RecordAssertion", WithoutOverride::kNothing,
                                location);  // a copy
  }

  void RecordAssertionId(uint32_t id) override {
    // Never negative on the host side.
    SendReport<MetricsDelegate>(this, "MetricsDelegate::RecordAssertionId",
                                WithoutOverride::kNothing, id);
  }
};

}  // namespace
// The host's metrics delegate serves every manager it is handed to.
template <>
struct MadeFor<MetricsDelegate> : ForNoManager {};

}  // namespace python
}  // namespace kobal

void init_metrics_delegate(const py::module& m) {
  using kobal::MetricsDelegate;
  using kobal::python::HostHolder;
  m.doc() = "metrics_delegate.h bindings.";

  // The exact class builds a plain native delegate, a host subclass the
  // adapter. Neither flag is bound, so the host never traps on assertions.
  kobal::python::HostClass<MetricsDelegate, kobal::python::PyMetricsDelegate,
                           HostHolder<MetricsDelegate>>(
      m, "MetricsDelegate",
      "Can be overridden by the client to record metrics reported by Kobal and most notably its "
      "sync engine.")
      .def(py::init<>(), "Constructor.")
      .def(
          "RecordAssertion",
          [](MetricsDelegate& delegate, const kobal::Location* location) {
            delegate.RecordAssertion(kobal::python::Required(location, "location"));
          },
          "Notifies every time an assertion occurs.", py::arg("location"));
}
