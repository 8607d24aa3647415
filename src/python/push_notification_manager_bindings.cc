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
#include "python/front_door.h"
#include "python/host_calls.h"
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

// A notification's topic, as it reaches the host. Topics come from the push
// service's messages, which nothing checks for UTF-8 on the way. A strict
// decode would raise where no host caller may be on the stack and the
// notification would be lost, so bytes that are not UTF-8 reach the host as
// lone surrogates ("surrogateescape"): valid topics are ordinary str, and
// topic.encode("utf-8", "surrogateescape") always gives the service's exact
// bytes back.
struct Topic {
  const std::string* text;
};

// A topic's own copy, for a notification held for the manager's fate.
struct HeldTopic {
  explicit HeldTopic(const Topic& topic) : text(*topic.text) {}
  operator Topic() const { return Topic{&text}; }
  std::string text;
};

}  // namespace

template <>
struct HeldArgument<Topic> {
  using type = HeldTopic;
};

}  // namespace python
}  // namespace kobal

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
PYBIND11_NAMESPACE_BEGIN(detail)

template <>
struct type_caster<kobal::python::Topic> {
  PYBIND11_TYPE_CASTER(kobal::python::Topic, const_name("str"));
  bool load(handle, bool) { return false; }
  static handle cast(const kobal::python::Topic& topic, return_value_policy, handle) {
    PyObject* text = PyUnicode_DecodeUTF8(
        topic.text->data(), static_cast<Py_ssize_t>(topic.text->size()), "surrogateescape");
    if (text == nullptr) throw error_already_set();
    return text;
  }
};

PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

namespace kobal {
namespace python {
namespace {

struct ManagerCore;

// A manager's own view of the host's network delegate and HTTP client. What
// the manager sends is its own however the host shares its delegates between
// managers: a request whose Execute raised ends on this manager's executor.
// (Nothing of a manager reaches the host once the host let go of it: its
// steps are made for it, see ManagerCore::sender.)
class ViewedNetwork : public NetworkDelegate {
 public:
  ViewedNetwork(NetworkDelegate& host, const ManagerCore& core) : host_(host), core_(core) {}
  bool IsOnline() override { return host_.IsOnline(); }
  void RecordBrascoHttpError(TolmImplementationType type, int http_code) override {
    host_.RecordBrascoHttpError(type, http_code);
  }
  void RecordBrascoConnectionTimeout(TolmImplementationType type) override {
    host_.RecordBrascoConnectionTimeout(type);
  }
  void ListenForNetworkStatusChange(std::function<void(bool)> callback) override;

 private:
  NetworkDelegate& host_;
  const ManagerCore& core_;
};

class ViewedClient : public HttpClient {
 public:
  ViewedClient(HttpClient& host, TaskExecutor& executor) : host_(host), executor_(executor) {}
  bool IsAvailable() override { return host_.IsAvailable(); }
  void Execute(RequestContext request_context, std::unique_ptr<HttpDelegate> delegate) override {
    ExecuteForManager(host_, executor_, std::move(request_context), std::move(delegate));
  }

 private:
  HttpClient& host_;
  TaskExecutor& executor_;
};

// What a manager is made of: the native manager, its view of the delegates,
// the host objects of the delegates, and the host callables it keeps. Host
// code reaches none of them, and the manager's tp_traverse shows the host
// objects to the collector: a host may pass temporaries as delegates, and a
// host whose delegates or callbacks lead back to it forms a cycle that is
// freed like any other once it lets go.
struct ManagerCore {
  ManagerCore(NetworkDelegate& network_delegate, MetricsDelegate& metrics_delegate,
              TaskExecutor& task_executor, HttpClient& http_client)
      : network(network_delegate, *this),
        metrics(metrics_delegate),
        executor(task_executor),
        client(http_client, task_executor) {}

  // Destroys the native manager first, then lets go of what it used: what
  // the manager calls while it is torn down is still there.
  ~ManagerCore() {
    manager.reset();
    callables.Clear();
    for (py::object& delegate : delegates) LetGo(delegate.release().ptr());
  }

  // The host let go of the manager: from now on nothing of it reaches the
  // host, its reports still waiting included.
  void LetGoOfHost() {
    LetGoOfManager(sender);
    callables.Clear();
  }

  int Traverse(visitproc visit, void* arg) const {
    for (const py::object& delegate : delegates) Py_VISIT(delegate.ptr());
    return callables.Traverse(visit, arg);
  }

  // A native callback for a host callable the host handed this manager,
  // which the collector then sees behind the manager while native code holds
  // it; its calls are made for the manager.
  template <typename... Args>
  std::function<void(Args...)> Callback(const char* where, py::handle callable) {
    return NativeCallback<Args...>(
        where, callables.Hold(py::reinterpret_borrow<py::object>(callable)), sender);
  }

  // What the manager's steps are made for: every way the host enters the
  // manager names it (see MadeFor), and so do the callables and delegates it
  // hands out.
  SenderRef sender = std::make_shared<Sender>();
  ViewedNetwork network;
  MetricsDelegate& metrics;
  TaskExecutor& executor;
  ViewedClient client;
  py::object delegates[4];
  HeldObjects callables;
  std::unique_ptr<PushNotificationManager> manager;
  bool building = false;  // the native constructor runs
  bool started = false;
};

void ViewedNetwork::ListenForNetworkStatusChange(std::function<void(bool)> callback) {
  // A construction whose IsOnline failed stops there: the host is not handed
  // a callback of a manager that will never exist.
  if (core_.building && FailureKept()) return;
  host_.ListenForNetworkStatusChange(std::move(callback));
}

// The host's manager object.
struct HostedManager {
  ~HostedManager() { LetGoOfCore(); }

  // The host let go of the manager (its last reference, or the collector
  // breaking a cycle): the core waits for its destruction at the boundary.
  void LetGoOfCore() {
    if (!core) return;
    core->LetGoOfHost();
    SenderRef sender = core->sender;
    DestroyLater([gone = core.release()] { delete gone; }, sender);
  }

  // The native manager, for a host call into it (made for the manager: see
  // MadeFor). It is gone only once the collector has cleared this object,
  // which host code then reaches only from a finalizer.
  ManagerCore& live() const {
    if (!core) throw std::runtime_error("PushNotificationManager: the manager was released");
    return *core;
  }

  std::unique_ptr<ManagerCore> core;
};

}  // namespace

// The host's calls on its manager object are made for that manager.
template <>
struct MadeFor<HostedManager> {
  static SenderRef Of(const HostedManager* hosted) {
    return hosted->core ? hosted->core->sender : nullptr;
  }
};

namespace {

PushNotificationManager::NotificationCallback NotificationCallback(ManagerCore& core,
                                                                   py::handle callable) {
  auto host =
      core.Callback<Topic, int64_t>("PushNotificationManager notification_callback", callable);
  return [host](const std::string& topic, int64_t change_log) { host(Topic{&topic}, change_log); };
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
    if (hosted == nullptr || !hosted->core) return 0;
    // Before a collection that may free the manager runs any host code, it
    // traverses it: the sender can ask then whether the collector frees it.
    hosted->core->sender->SeenAs(self);
    return hosted->core->Traverse(visit, arg);
  };
  // Breaking a cycle: as when the host drops the manager.
  type->tp_clear = [](PyObject* self) {
    if (HostedManager* hosted = Hosted(self)) hosted->LetGoOfCore();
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

// Records and delegates arrive by pointer so that None is refused by
// Required (NoneArgumentError) before the native operation runs: the manager
// uses the delegates from its constructor on without a null test.
std::unique_ptr<HostedManager> NewManager(const PushNotificationManagerOptions* options,
                                          NetworkDelegate* network_delegate,
                                          MetricsDelegate* metrics_delegate,
                                          TaskExecutor* task_executor, HttpClient* http_client) {
  const PushNotificationManagerOptions& checked = Required(options, "options");
  NetworkDelegate& network = Required(network_delegate, "network_delegate");
  MetricsDelegate& metrics = Required(metrics_delegate, "metrics_delegate");
  TaskExecutor& executor = Required(task_executor, "task_executor");
  HttpClient& client = Required(http_client, "http_client");
  CheckPacing(checked);
  auto hosted = std::make_unique<HostedManager>();
  hosted->core = std::make_unique<ManagerCore>(network, metrics, executor, client);
  ManagerCore& core = *hosted->core;
  // The rest of the constructor's call is the new manager's step.
  ActFor(core.sender);
  // Each pointer came from a host object, which this finds again.
  auto host_object = [](auto* delegate) {
    return py::cast(delegate, py::return_value_policy::reference);
  };
  core.delegates[0] = host_object(network_delegate);
  core.delegates[1] = host_object(metrics_delegate);
  core.delegates[2] = host_object(task_executor);
  core.delegates[3] = host_object(http_client);
  core.building = true;
  core.manager.reset(new PushNotificationManager(checked, &core.network, &core.metrics,
                                                 &core.executor, &core.client));
  core.building = false;
  // The host's IsOnline failed: the construction fails there, and the
  // partly built manager goes.
  if (FailureKept()) {
    hosted.reset();
    RaiseKeptFailure();
  }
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
  ManagerCore& core = hosted.live();
  // The native manager keeps the callbacks before it calls out.
  core.started = true;
  // The auth data reaches the host as a copy it owns and may keep.
  core.manager->Start(checked, max_retries,
                      core.Callback<Status, const TolmAuthData&>(
                          "PushNotificationManager on_connection_callback", on_connection),
                      NotificationCallback(core, notification),
                      core.Callback<Status>("PushNotificationManager failure_callback", failure));
}

// Without the callbacks of Start a restarted manager would call empty
// functions later, from whatever host call delivered the result.
void Restart(HostedManager& hosted) {
  ManagerCore& core = hosted.live();
  if (!core.started) {
    throw std::runtime_error("PushNotificationManager.Restart() called before Start()");
  }
  core.manager->Restart();
}

void SubscribeToMyVessa(HostedManager& hosted, NoneOr<ByteString>& access_token,
                        NoneOr<ByteString>& subscriber_token,
                        const HostCallback<void(Status)>& callback) {
  const std::string& access = Required(access_token, "access_token").bytes;
  const std::string& subscriber = Required(subscriber_token, "subscriber_token").bytes;
  py::handle checked = RequiredCallback(callback, "callback");
  ManagerCore& core = hosted.live();
  core.manager->SubscribeToMyVessa(
      access, subscriber,
      core.Callback<Status>("PushNotificationManager SubscribeToMyVessa callback", checked));
}

void PurgeAuthData(HostedManager& hosted, const TolmAuthData* auth_data, int64_t max_retries,
                   const HostCallback<void(Status)>& callback) {
  const TolmAuthData& checked = Required(auth_data, "auth_data");
  py::handle checked_callback = RequiredCallback(callback, "callback");
  ManagerCore& core = hosted.live();
  core.manager->PurgeAuthData(
      checked, max_retries,
      core.Callback<Status>("PushNotificationManager PurgeAuthData callback", checked_callback));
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

  kobal::python::HostClass<HostedManager> manager(
      m, "PushNotificationManager", "Push notification manager.",
      py::custom_type_setup(&kobal::python::SetUpCollection));
  manager
      .def(py::init(&kobal::python::NewManager), "Constructor.", py::arg("options"),
           py::arg("network_delegate"), py::arg("metrics_delegate"), py::arg("task_executor"),
           py::arg("http_client"))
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
