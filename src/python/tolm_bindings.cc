// kobal.invalidations.tolm: the auth data the host keeps between runs, and the
// network delegate through which the push client asks the host about
// connectivity and reports push-service failures.
#include <pybind11/pybind11.h>

#include <functional>
#include <type_traits>
#include <utility>

#include "client/proto/invalidations.pb.h"
#include "invalidations/tolm_types.h"
#include "python/binding_util.h"
#include "python/front_door.h"
#include "python/handed_callable.h"
#include "python/host_calls.h"
#include "python/initializers.h"

namespace py = pybind11;

namespace kobal {
namespace python {
namespace {

using invalidations::NetworkDelegate;
using invalidations::TolmAuthData;

// The native object of every host NetworkDelegate. All four operations are
// pure: without a host method they fail with the pure-virtual error. The two
// records are reports to this delegate. An IsOnline that fails answers
// online, the neutral answer native code finishes its step with (see
// host_boundary.h); nothing acts on it: asked as the manager is built, the
// failure makes the constructor raise and no manager is made, and asked
// inside a request delegate's IsOnline(), it comes out of that call.
class PyNetworkDelegate : public NetworkDelegate {
 public:
  bool IsOnline() override {
    return AskOverride<bool, NetworkDelegate>(this, "NetworkDelegate::IsOnline", true);
  }

  void RecordBrascoHttpError(TolmImplementationType tolm_implementation_type,
                             int http_code) override {
    SendReport<NetworkDelegate>(this, "NetworkDelegate::RecordBrascoHttpError",
                                WithoutOverride::kPureCallError, tolm_implementation_type,
                                http_code);
  }

  void RecordBrascoConnectionTimeout(TolmImplementationType tolm_implementation_type) override {
    SendReport<NetworkDelegate>(this, "NetworkDelegate::RecordBrascoConnectionTimeout",
                                WithoutOverride::kPureCallError, tolm_implementation_type);
  }

  // The host keeps the callable and calls it on every change.
  void ListenForNetworkStatusChange(std::function<void(bool)> callback) override {
    CallOverride<NetworkDelegate>(this, "NetworkDelegate::ListenForNetworkStatusChange",
                                  Handed<void(bool)>{std::move(callback), "callback"});
  }
};

void ListenForNetworkStatusChange(NetworkDelegate& delegate,
                                  const HostCallback<void(bool)>& callback) {
  delegate.ListenForNetworkStatusChange(NativeCallback<bool>(
      "NetworkDelegate::ListenForNetworkStatusChange callback", callback.callable));
}

void RecordBrascoHttpError(NetworkDelegate& delegate,
                           const TolmImplementationType* tolm_implementation_type, int http_code) {
  delegate.RecordBrascoHttpError(Required(tolm_implementation_type, "tolm_implementation_type"),
                                 http_code);
}

void RecordBrascoConnectionTimeout(NetworkDelegate& delegate,
                                   const TolmImplementationType* tolm_implementation_type) {
  delegate.RecordBrascoConnectionTimeout(
      Required(tolm_implementation_type, "tolm_implementation_type"));
}

// Another type declines the comparison: the interpreter's default then
// answers (never equal). None is None where a record is required. The record
// is taken by pointer so that None reaches the comparison instead of failing
// the argument cast without a text.
py::object Compare(const TolmAuthData& a, const TolmAuthData* b, bool equal) {
  return py::bool_((a == Required(b, "other")) == equal);
}
py::object Equal(const TolmAuthData& a, const TolmAuthData* b) { return Compare(a, b, true); }
py::object NotEqual(const TolmAuthData& a, const TolmAuthData* b) { return Compare(a, b, false); }

template <typename Message, Message TolmAuthData::*member>
Message& GetMember(TolmAuthData& auth_data) {
  return auth_data.*member;
}

// Assigning copies the message; anything else is refused naming the member.
template <typename Message, Message TolmAuthData::*member>
void SetMember(TolmAuthData& auth_data, py::handle message) {
  const char* name = std::is_same_v<Message, TolmCredentials> ? "credentials" : "token";
  if (message.is_none()) ThrowNone(name, py::type::of<Message>());
  auth_data.*member = FieldValue<Message>(message, name);
}

}  // namespace
// The host's network delegate serves every manager it is handed to.
template <>
struct MadeFor<invalidations::NetworkDelegate> : ForNoManager {};

}  // namespace python
}  // namespace kobal

void init_tolm(const py::module& m) {
  using kobal::TolmCredentials;
  using kobal::TolmToken;
  using kobal::invalidations::NetworkDelegate;
  using kobal::invalidations::TolmAuthData;
  using kobal::python::GetMember;
  using kobal::python::HostHolder;
  using kobal::python::PyNetworkDelegate;
  using kobal::python::SetMember;
  m.doc() = "tolm bindings.";

  // Reading `credentials` or `token` gives a view of the member that keeps
  // the record alive (the property's default policy); assigning copies into
  // it.
  py::class_<TolmAuthData>(m, "TolmAuthData", "TOLM auth data.")
      .def(py::init<>(), "Constructor.")
      .def_property("credentials", &GetMember<TolmCredentials, &TolmAuthData::credentials>,
                    &SetMember<TolmCredentials, &TolmAuthData::credentials>)
      .def_property("token", &GetMember<TolmToken, &TolmAuthData::token>,
                    &SetMember<TolmToken, &TolmAuthData::token>)
      .def("__eq__", &kobal::python::Equal, py::is_operator())
      .def("__ne__", &kobal::python::NotEqual, py::is_operator());

  kobal::python::HostClass<NetworkDelegate, PyNetworkDelegate, HostHolder<NetworkDelegate>>(
      m, "NetworkDelegate",
      "This abstract class implements a basic interface for network connectivity.  Clients "
      "should subclass this and implement its methods.")
      .def(py::init_alias<>(), "Constructor.")
      .def("IsOnline", &NetworkDelegate::IsOnline, "Returns True if online, False otherwise.")
      .def("RecordBrascoHttpError", &kobal::python::RecordBrascoHttpError,
           "Called when a HTTP Brasco error occurs.", py::arg("tolm_implementation_type"),
           py::arg("http_code"))
      .def("RecordBrascoConnectionTimeout", &kobal::python::RecordBrascoConnectionTimeout,
           "Called when a Brasco connection times out.", py::arg("tolm_implementation_type"))
      .def("ListenForNetworkStatusChange", &kobal::python::ListenForNetworkStatusChange,
           "Notifies every time there is a newtork status change.  Important: Must run the "
           "callback once when called to notify of initial connectivity state (in addition to "
           "every time connectivity changes).",
           py::arg("callback"));
}
