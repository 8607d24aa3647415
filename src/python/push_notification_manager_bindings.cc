// kobal.invalidations.push_notification_manager: the options record and the
// manager through which the host receives push notifications.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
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

// The host's manager object. It holds the native manager, the host objects of
// the four delegates the native manager borrows, and a list of the host
// callables the native manager keeps. Host code reaches none of them, and the
// type's tp_traverse shows them all to the collector: a host may pass
// temporaries as delegates, and a host whose delegates or callbacks lead back
// to it forms a cycle that is freed like any other once it lets go.
struct HostedManager {
  // Destroys the native manager first, then lets go of what it used: what
  // the manager calls while it is torn down is still there.
  ~HostedManager() { Release(); }

  // Once the interpreter ends (a daemon thread ended while it builds a
  // manager) the delegates are left behind, not dropped.
  void Release() {
    // Nothing more reaches the delegates of a manager the host dropped.
    DiscardReports(network_delegate);
    DiscardReports(metrics_delegate);
    manager.reset();
    callables.Clear();
    for (py::object& delegate : delegates) {
      if (!InterpreterAlive()) delegate.release();
      py::object gone = std::move(delegate);
    }
  }

  int Traverse(visitproc visit, void* arg) const {
    for (const py::object& delegate : delegates) Py_VISIT(delegate.ptr());
    return callables.Traverse(visit, arg);
  }

  // The native manager; it is gone only once the collector has cleared this
  // object, which host code then reaches only from a finalizer.
  PushNotificationManager& native() const {
    if (!manager) throw std::runtime_error("PushNotificationManager: the manager was released");
    return *manager;
  }

  // A native callback for a host callable, which the collector then sees
  // behind this object while native code holds it.
  template <typename... Args>
  std::function<void(Args...)> Callback(const char* where, py::handle callable) {
    return NativeCallback<Args...>(where,
                                   callables.Hold(py::reinterpret_borrow<py::object>(callable)));
  }

  py::object delegates[4];
  // The two delegates that receive reports, named as their senders.
  const NetworkDelegate* network_delegate = nullptr;
  const MetricsDelegate* metrics_delegate = nullptr;
  HeldObjects callables;
  HostHolder<PushNotificationManager> manager;
  bool started = false;
};

PushNotificationManager::NotificationCallback NotificationCallback(HostedManager& hosted,
                                                                   py::handle callable) {
  HostRef ref = hosted.callables.Hold(py::reinterpret_borrow<py::object>(callable));
  return [ref](const std::string& topic, int64_t change_log) {
    CallHost("PushNotificationManager notification_callback", [&] {
      if (!ref.object()) return;  // released by the collector
      HostFunction(ref.object())(TopicText(topic), change_log);
    });
  };
}

// The hosted manager of a live host object, or null while it is being built.
HostedManager* Hosted(PyObject* self) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder holder = instance->get_value_and_holder(nullptr, false);
  if (!holder || !holder.holder_constructed()) return nullptr;
  return holder.value_ptr<HostedManager>();
}

void SetUpCollection(PyHeapTypeObject* heap_type) {
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    HostedManager* hosted = Hosted(self);
    return hosted == nullptr ? 0 : hosted->Traverse(visit, arg);
  };
  // Breaking a cycle: the native manager goes first, as when the host drops
  // it, then what it held.
  type->tp_clear = [](PyObject* self) {
    if (HostedManager* hosted = Hosted(self)) {
      HostEntry entry(HostEntry::kDestruction);
      hosted->Release();
      entry.Finish();
    }
    return 0;
  };
  // The object leaves the collector's list before its destruction runs host
  // code that may start a collection.
  type->tp_dealloc = [](PyObject* self) {
    PyObject_GC_UnTrack(self);
    py::detail::pybind11_object_dealloc(self);
  };
}

// Options that cannot pace retries would have a failing request repeated
// without delay. The native manager only reports them; the host hears of its
// slip at once.
void CheckPacing(const PushNotificationManagerOptions& options) {
  std::vector<const char*> unpaced = UnpacedBackoffOptions(options);
  if (unpaced.empty()) return;
  const std::string field = unpaced.front();
  const int64_t value = field == "exponential_backoff_start_ms"
                            ? options.exponential_backoff_start_ms
                            : options.exponential_backoff_limit_ms;
  throw py::value_error(field + " must be positive, got " + std::to_string(value));
}

// Records arrive by pointer so that None is refused by Required
// (NoneArgumentError) before the native operation runs.
std::unique_ptr<HostedManager> NewManager(const PushNotificationManagerOptions* options,
                                          NetworkDelegate* network_delegate,
                                          MetricsDelegate* metrics_delegate,
                                          TaskExecutor* task_executor, HttpClient* http_client) {
  const PushNotificationManagerOptions& checked = Required(options, "options");
  CheckPacing(checked);
  auto hosted = std::make_unique<HostedManager>();
  // Each pointer came from a host object, which this finds again.
  auto host_object = [](auto* delegate) {
    return py::cast(delegate, py::return_value_policy::reference);
  };
  hosted->delegates[0] = host_object(network_delegate);
  hosted->delegates[1] = host_object(metrics_delegate);
  hosted->delegates[2] = host_object(task_executor);
  hosted->delegates[3] = host_object(http_client);
  hosted->network_delegate = network_delegate;
  hosted->metrics_delegate = metrics_delegate;
  // A request whose Execute raised ends from a task of this executor.
  UseExecutor(*http_client, hosted->delegates[2].cast<std::shared_ptr<TaskExecutor>>());
  hosted->manager.reset(new PushNotificationManager(checked, network_delegate, metrics_delegate,
                                                    task_executor, http_client));
  return hosted;
}

void Start(HostedManager& hosted, const TolmAuthData* auth_data, int64_t max_retries,
           const HostCallback<void(Status, TolmAuthData)>& on_connection_callback,
           const HostCallback<void(std::string, int64_t)>& notification_callback,
           const HostCallback<void(Status)>& failure_callback) {
  const TolmAuthData& checked = Required(auth_data, "auth_data");
  // Native code calls each callback later; None cannot be called.
  py::handle on_connection = RequiredCallback(on_connection_callback, "on_connection_callback");
  py::handle notification = RequiredCallback(notification_callback, "notification_callback");
  py::handle failure = RequiredCallback(failure_callback, "failure_callback");
  PushNotificationManager& manager = hosted.native();
  // The native manager keeps the callbacks before it calls out.
  hosted.started = true;
  // The auth data reaches the host as a copy it owns and may keep.
  manager.Start(checked, max_retries,
                hosted.Callback<Status, const TolmAuthData&>(
                    "PushNotificationManager on_connection_callback", on_connection),
                NotificationCallback(hosted, notification),
                hosted.Callback<Status>("PushNotificationManager failure_callback", failure));
}

// Without the callbacks of Start a restarted manager would call empty
// functions later, from whatever host call delivered the result.
void Restart(HostedManager& hosted) {
  if (!hosted.started) {
    throw std::runtime_error("PushNotificationManager.Restart() called before Start()");
  }
  hosted.native().Restart();
}

void SubscribeToMyVessa(HostedManager& hosted, const ByteString& access_token,
                        const ByteString& subscriber_token,
                        const HostCallback<void(Status)>& callback) {
  py::handle checked = RequiredCallback(callback, "callback");
  hosted.native().SubscribeToMyVessa(
      access_token.bytes, subscriber_token.bytes,
      hosted.Callback<Status>("PushNotificationManager SubscribeToMyVessa callback", checked));
}

void PurgeAuthData(HostedManager& hosted, const TolmAuthData* auth_data, int64_t max_retries,
                   const HostCallback<void(Status)>& callback) {
  const TolmAuthData& checked = Required(auth_data, "auth_data");
  py::handle checked_callback = RequiredCallback(callback, "callback");
  hosted.native().PurgeAuthData(
      checked, max_retries,
      hosted.Callback<Status>("PushNotificationManager PurgeAuthData callback", checked_callback));
}

}  // namespace
}  // namespace python
}  // namespace kobal

void init_push_notification_manager(const py::module& m) {
  using kobal::invalidations::PushNotificationManagerOptions;
  using kobal::python::BindField;
  using kobal::python::ByteString;
  using kobal::python::HostedManager;
  using Options = PushNotificationManagerOptions;
  m.doc() = "push_notification_manager bindings.";

  // The record's default member values are the defaults the host sees; the
  // authorized entity is not bound and keeps its default.
  py::class_<Options> options(m, "PushNotificationManagerOptions",
                              "Push notification manager options.");
  options.def(py::init<>(), "Constructor.");
  BindField<&Options::tolm_implementation_type>(options, "tolm_implementation_type");
  BindField<&Options::tolm_web_api_key, ByteString>(options, "tolm_web_api_key");
  BindField<&Options::app_identifier, ByteString>(options, "app_identifier");
  BindField<&Options::wendle_stream_base_uri, ByteString>(options, "wendle_stream_base_uri");
  BindField<&Options::wendle_connection_base_uri, ByteString>(options,
                                                              "wendle_connection_base_uri");
  BindField<&Options::device_checkin_base_uri, ByteString>(options, "device_checkin_base_uri");
  BindField<&Options::device_registration_base_uri, ByteString>(options,
                                                                "device_registration_base_uri");
  BindField<&Options::tolm_token_ttl_secs>(options, "tolm_token_ttl_secs");
  BindField<&Options::wendle_stream_max_idle_secs>(options, "wendle_stream_max_idle_secs");
  BindField<&Options::wendle_connection_max_idle_secs>(options, "wendle_connection_max_idle_secs");
  BindField<&Options::pirou_base_uri, ByteString>(options, "pirou_base_uri");
  BindField<&Options::exponential_backoff_start_ms>(options, "exponential_backoff_start_ms");
  BindField<&Options::exponential_backoff_limit_ms>(options, "exponential_backoff_limit_ms");
  BindField<&Options::exponential_backoff_multiplier>(options, "exponential_backoff_multiplier");

  // The manager uses the four delegates from its constructor on without a
  // null test: None is refused before it runs.
  py::class_<HostedManager>(m, "PushNotificationManager", "Push notification manager.",
                            py::custom_type_setup(&kobal::python::SetUpCollection))
      .def(py::init(&kobal::python::NewManager), "Constructor.", py::arg("options"),
           py::arg("network_delegate").none(false), py::arg("metrics_delegate").none(false),
           py::arg("task_executor").none(false), py::arg("http_client").none(false))
      .def("Start", &kobal::python::Start, "Starts push notification manager.",
           py::arg("auth_data"), py::arg("max_retries"), py::arg("on_connection_callback"),
           py::arg("notification_callback"), py::arg("failure_callback"))
      .def("Restart", &kobal::python::Restart,
           "Restarts a running push manager forcing a re-request of WENDLE token.")
      .def("SubscribeToMyVessa", &kobal::python::SubscribeToMyVessa,
           "Listens to changes for the user's My Vessa.", py::arg("access_token"),
           py::arg("subscriber_token"), py::arg("callback"))
      .def("PurgeAuthData", &kobal::python::PurgeAuthData,
           "Purges TOLM auth data from WENDLE servers.  Note it will disconnect if manager is "
           "currently connected.",
           py::arg("auth_data"), py::arg("max_retries"), py::arg("callback"));
}
