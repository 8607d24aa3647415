// kobal.invalidations.push_notification_manager: the options record and the
// manager through which the host receives push notifications.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "client/base/task_executor.h"
#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "dataservice/proto/status.pb.h"
#include "invalidations/push_notification_manager.h"
#include "invalidations/tolm_types.h"
#include "python/binding_util.h"
#include "python/initializers.h"

namespace py = pybind11;

namespace kobal {
namespace python {
namespace {

using invalidations::NetworkDelegate;
using invalidations::PushNotificationManager;
using invalidations::PushNotificationManagerOptions;
using invalidations::TolmAuthData;
using vessa::ds::Status;

// Topics come from the push service's messages, which nothing checks for
// UTF-8 on the way. A strict decode would raise where no host caller may be
// on the stack and the notification would be lost, so bytes that are not
// UTF-8 reach the host as lone surrogates ("surrogateescape"): valid topics
// are ordinary str, and topic.encode("utf-8", "surrogateescape") always gives
// the service's exact bytes back. Needs the lock.
py::str TopicText(const std::string& topic) {
  PyObject* text =
      PyUnicode_DecodeUTF8(topic.data(), static_cast<Py_ssize_t>(topic.size()), "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

PushNotificationManager::NotificationCallback NotificationCallback(py::object callable) {
  if (callable.is_none()) return [](const std::string&, int64_t) {};
  HostRef ref(std::move(callable));
  return [ref](const std::string& topic, int64_t change_log) {
    CallHost("PushNotificationManager notification_callback",
             [&] { ref.object()(TopicText(topic), change_log); });
  };
}

// The attribute of the manager's host object that holds its delegates.
const char kDelegatesAttribute[] = "_kobal_delegates";

// The native manager borrows its four delegates. Their host objects are kept
// in the manager's own instance dictionary, which the collector traverses: a
// host may pass temporaries, and a host whose delegates refer back to it
// forms a cycle the collector frees like any other (an invisible strong
// reference would keep it for ever). A release destroys the native manager
// before it clears the dictionary; only the collector, breaking a cycle that
// nothing reaches any more, may free the delegates first.
//
// Records arrive by pointer so that None is refused by Required
// (RuntimeError) before the native operation runs.
void InitManager(py::detail::value_and_holder& self, const PushNotificationManagerOptions* options,
                 NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
                 TaskExecutor* task_executor, HttpClient* http_client) {
  const PushNotificationManagerOptions& checked = Required(options);
  // Each pointer came from a host object, which this finds again.
  auto host_object = [](auto* delegate) {
    return py::cast(delegate, py::return_value_policy::reference);
  };
  py::setattr(py::handle(reinterpret_cast<PyObject*>(self.inst)), kDelegatesAttribute,
              py::make_tuple(host_object(network_delegate), host_object(metrics_delegate),
                             host_object(task_executor), host_object(http_client)));
  self.value_ptr() = new PushNotificationManager(checked, network_delegate, metrics_delegate,
                                                 task_executor, http_client);
}

void Start(PushNotificationManager& manager, const TolmAuthData* auth_data, int64_t max_retries,
           const HostCallback<void(Status, TolmAuthData)>& on_connection_callback,
           const HostCallback<void(std::string, int64_t)>& notification_callback,
           const HostCallback<void(Status)>& failure_callback) {
  // The auth data reaches the host as a copy it owns and may keep.
  manager.Start(
      Required(auth_data), max_retries,
      NativeCallback<Status, const TolmAuthData&>("PushNotificationManager on_connection_callback",
                                                  on_connection_callback.callable),
      NotificationCallback(notification_callback.callable),
      NativeCallback<Status>("PushNotificationManager failure_callback",
                             failure_callback.callable));
}

void SubscribeToMyVessa(PushNotificationManager& manager, const ByteString& access_token,
                        const ByteString& subscriber_token,
                        const HostCallback<void(Status)>& callback) {
  manager.SubscribeToMyVessa(
      access_token.bytes, subscriber_token.bytes,
      NativeCallback<Status>("PushNotificationManager SubscribeToMyVessa callback",
                             callback.callable));
}

void PurgeAuthData(PushNotificationManager& manager, const TolmAuthData* auth_data,
                   int64_t max_retries, const HostCallback<void(Status)>& callback) {
  manager.PurgeAuthData(
      Required(auth_data), max_retries,
      NativeCallback<Status>("PushNotificationManager PurgeAuthData callback", callback.callable));
}

// A string field: read as str (strict UTF-8), written from str or bytes.
template <std::string PushNotificationManagerOptions::*field>
std::string GetText(const PushNotificationManagerOptions& options) {
  return options.*field;
}

template <std::string PushNotificationManagerOptions::*field>
void SetText(PushNotificationManagerOptions& options, const ByteString& text) {
  options.*field = text.bytes;
}

template <std::string PushNotificationManagerOptions::*field>
void BindText(py::class_<PushNotificationManagerOptions>& options, const char* name) {
  options.def_property(name, &GetText<field>, &SetText<field>);
}

}  // namespace
}  // namespace python
}  // namespace kobal

void init_push_notification_manager(const py::module& m) {
  using kobal::invalidations::PushNotificationManager;
  using kobal::invalidations::PushNotificationManagerOptions;
  using kobal::python::BindText;
  using kobal::python::HostHolder;
  using Options = PushNotificationManagerOptions;
  m.doc() = "push_notification_manager bindings.";

  // The record's default member values are the defaults the host sees; the
  // authorized entity is not bound and keeps its default.
  py::class_<Options> options(m, "PushNotificationManagerOptions",
                              "Push notification manager options.");
  options.def(py::init<>(), "Constructor.")
      .def_readwrite("tolm_implementation_type", &Options::tolm_implementation_type);
  BindText<&Options::tolm_web_api_key>(options, "tolm_web_api_key");
  BindText<&Options::app_identifier>(options, "app_identifier");
  BindText<&Options::wendle_stream_base_uri>(options, "wendle_stream_base_uri");
  BindText<&Options::wendle_connection_base_uri>(options, "wendle_connection_base_uri");
  BindText<&Options::device_checkin_base_uri>(options, "device_checkin_base_uri");
  BindText<&Options::device_registration_base_uri>(options, "device_registration_base_uri");
  options.def_readwrite("tolm_token_ttl_secs", &Options::tolm_token_ttl_secs)
      .def_readwrite("wendle_stream_max_idle_secs", &Options::wendle_stream_max_idle_secs)
      .def_readwrite("wendle_connection_max_idle_secs", &Options::wendle_connection_max_idle_secs);
  BindText<&Options::pirou_base_uri>(options, "pirou_base_uri");
  options.def_readwrite("exponential_backoff_start_ms", &Options::exponential_backoff_start_ms)
      .def_readwrite("exponential_backoff_limit_ms", &Options::exponential_backoff_limit_ms)
      .def_readwrite("exponential_backoff_multiplier", &Options::exponential_backoff_multiplier);

  // The manager uses the four delegates from its constructor on without a
  // null test: None is refused before it runs. Instances have a dictionary,
  // where the delegates are kept.
  py::class_<PushNotificationManager, HostHolder<PushNotificationManager>>(
      m, "PushNotificationManager", "Push notification manager.", py::dynamic_attr())
      .def("__init__", &kobal::python::InitManager, py::detail::is_new_style_constructor(),
           "Constructor.", py::arg("options"), py::arg("network_delegate").none(false),
           py::arg("metrics_delegate").none(false), py::arg("task_executor").none(false),
           py::arg("http_client").none(false))
      .def("Start", &kobal::python::Start, "Starts push notification manager.",
           py::arg("auth_data"), py::arg("max_retries"), py::arg("on_connection_callback"),
           py::arg("notification_callback"), py::arg("failure_callback"))
      .def("Restart", &PushNotificationManager::Restart,
           "Restarts a running push manager forcing a re-request of WENDLE token.")
      .def("SubscribeToMyVessa", &kobal::python::SubscribeToMyVessa,
           "Listens to changes for the user's My Vessa.", py::arg("access_token"),
           py::arg("subscriber_token"), py::arg("callback"))
      .def("PurgeAuthData", &kobal::python::PurgeAuthData,
           "Purges TOLM auth data from WENDLE servers.  Note it will disconnect if manager is "
           "currently connected.",
           py::arg("auth_data"), py::arg("max_retries"), py::arg("callback"));
}
