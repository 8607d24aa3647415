// The host may act on the manager from inside any call the push client makes
// into it: drop it (after stopping its requests, tasks and network listener,
// as for any drop), restart it, purge, start it again or subscribe. Each call
// out to the host is tried with each action. Run under ASan, a touch of the
// dropped manager or of anything it owned fails the test; in any build, a
// call into the host after the drop does. A Restart or Start runs exactly as
// asked: one registration from empty auth data, with nothing that was under
// way before it (a retry, the handling of the status the host was told of)
// running afterwards. After a purge nothing of what was under way connects or
// registers, and the purge calls back once. A subscription leaves what the
// manager holds as it was. Every row lists the checks it expects to fail.
//
// The manager's constructor calls IsOnline and ListenForNetworkStatusChange
// before the host holds the manager, so IsOnline is reached here the way a
// host's HTTP layer asks a request delegate.
#include <json/value.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "connection/v1alpha1/connection_api.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/push_notification_manager.h"
#include "rpc/stream_body.pb.h"
#include "testing/fake_clock.h"
#include "testing/fake_http_client.h"
#include "testing/fake_network_delegate.h"
#include "testing/fake_task_executor.h"
#include "testing/log_recorder.h"
#include "testing/manager_options.h"
#include "testing/push_test_host.h"
#include "testing/recording_metrics_delegate.h"

namespace kobal {
namespace invalidations {

// What the manager holds between calls, read as the host finds it.
class ManagerStatePeer {
 public:
  struct View {
    int64_t run;
    int64_t max_retries;
    int64_t retry_count;
    int64_t attempt;     // the connection path's latest attempt
    int64_t generation;  // of the connection path's retry: arming one advances it
    bool failed;         // the latest attempt has failed
    bool awaiting_proof;
    int64_t connected_at_ms;
    int64_t purge_retry_count;
    int64_t purge_generation;
    bool purge_waits;  // a purge is owed, and the Tolm client does not have it

    // What the connection path holds for its run.
    auto Connection() const {
      return std::tie(run, attempt, generation, failed, awaiting_proof, connected_at_ms);
    }
    auto All() const {
      return std::tuple_cat(Connection(), std::tie(max_retries, retry_count, purge_retry_count,
                                                   purge_generation, purge_waits));
    }
  };

  static View Of(const PushNotificationManager& manager) {
    const auto& state = manager.state_;
    const auto& connection = state.connection;
    const auto& purge = state.purge;
    return {manager.run(),
            connection.max_retries,
            connection.retry_count,
            connection.retry.attempt_,
            connection.retry.generation_,
            connection.retry.failed_,
            connection.awaiting_proof,
            connection.connected_at_ms,
            purge.retry_count,
            purge.retry.generation_,
            purge.latest && !purge.latest->in_flight};
  }
};

namespace {

using View = ManagerStatePeer::View;

using ::kobal::testing::ConnectionAuth;
using ::kobal::testing::FakeClock;
using ::kobal::testing::FakeHttpClient;
using ::kobal::testing::FakeNetworkDelegate;
using ::kobal::testing::FakeTaskExecutor;
using ::kobal::testing::LogRecorder;
using ::kobal::testing::Options;
using ::kobal::testing::RecordingMetricsDelegate;
using ::kobal::testing::StreamData;
using ::kobal::testing::StreamMessage;
using ::kobal::testing::TokenAuth;
using ::testing::UnorderedElementsAreArray;

namespace v1alpha1 = ::orvane::brasco::wendle::connection::v1alpha1;

// Every call from the push client into the host.
enum class CallOut {
  kIsOnline,
  kRecordBrascoHttpError,
  kRecordBrascoConnectionTimeout,
  kExecute,
  kScheduleWork,
  kConnectionCallback,
  kNotificationCallback,
  kFailureCallback,
  kSubscriptionCallback,
  kPurgeCallback,
  kRecordAssertionId,
};

enum class Action { kDrop, kRestart, kPurgeAuthData, kStart, kSubscribe, kUnsubscribe };

const char* ActionName(Action action) {
  switch (action) {
    case Action::kDrop:
      return "drop";
    case Action::kRestart:
      return "Restart";
    case Action::kPurgeAuthData:
      return "PurgeAuthData";
    case Action::kStart:
      return "Start";
    case Action::kSubscribe:
      return "SubscribeToMyVessa";
    case Action::kUnsubscribe:
      return "UnsubscribeFromTeamVessa";
  }
  return "";
}

std::string DownstreamRecord(const std::string& message_id, const std::string& topic = "t") {
  v1alpha1::ConnectDownstreamResponse response;
  response.mutable_message()->set_message_id(message_id);
  response.mutable_message()->set_topic(topic);
  (*response.mutable_message()->mutable_data())["version"] = "1";
  orvane::rpc::StreamBody body;
  body.add_messages(response.SerializeAsString());
  return body.SerializeAsString();
}

// A host whose every delegate method and callback reports to it. Once armed,
// the first matching call out runs the chosen action inside that call.
class Host {
 public:
  class Network : public FakeNetworkDelegate {
   public:
    explicit Network(Host* host) : host_(host) {}
    bool IsOnline() override {
      bool online = FakeNetworkDelegate::IsOnline();
      host_->Hit(CallOut::kIsOnline);
      return online;
    }
    void RecordBrascoHttpError(TolmImplementationType type, int http_code) override {
      FakeNetworkDelegate::RecordBrascoHttpError(type, http_code);
      host_->Hit(CallOut::kRecordBrascoHttpError);
    }
    void RecordBrascoConnectionTimeout(TolmImplementationType type) override {
      FakeNetworkDelegate::RecordBrascoConnectionTimeout(type);
      host_->Hit(CallOut::kRecordBrascoConnectionTimeout);
    }
    void ListenForNetworkStatusChange(std::function<void(bool)> callback) override {
      host_->Touch();
      FakeNetworkDelegate::ListenForNetworkStatusChange(std::move(callback));
    }

   private:
    Host* host_;
  };

  class Http : public FakeHttpClient {
   public:
    explicit Http(Host* host) : host_(host) {}
    void Execute(RequestContext request_context, std::unique_ptr<HttpDelegate> delegate) override {
      std::string url = request_context.url;
      FakeHttpClient::Execute(std::move(request_context), std::move(delegate));
      host_->Hit(CallOut::kExecute, url);
      // The host may answer the request before Execute returns.
      std::function<void(size_t)> answer = std::move(answer_next);
      answer_next = nullptr;
      if (answer && !host_->dropped()) answer(size() - 1);
    }

    std::function<void(size_t)> answer_next;

   private:
    Host* host_;
  };

  // At the finest level, as every push-client test: a log site fixes its level
  // at its first run, for every test after it.
  std::shared_ptr<LogRecorder> log = LogRecorder::Install(LogLevel::kFine);
  FakeClock clock;
  FakeTaskExecutor executor{&clock};
  Http http{this};
  Network network{this};
  RecordingMetricsDelegate metrics;
  std::unique_ptr<PushNotificationManager> manager;

  void Make(TolmImplementationType type) {
    metrics.set_on_assertion([this](uint32_t) { Hit(CallOut::kRecordAssertionId); });
    executor.on_schedule = [this] { Hit(CallOut::kScheduleWork); };
    manager = std::make_unique<PushNotificationManager>(Options(type), &network, &metrics,
                                                        &executor, &http);
  }

  void Start(const TolmAuthData& auth = TolmAuthData(), int64_t max_retries = -1) {
    started_ = true;
    manager->Start(
        auth, max_retries,
        [this](Status, const TolmAuthData&) { Hit(CallOut::kConnectionCallback); },
        [this](const std::string&, int64_t) { Hit(CallOut::kNotificationCallback); },
        [this](Status) { Hit(CallOut::kFailureCallback); });
  }
  void Subscribe() {
    manager->SubscribeToMyVessa("access", "subscriber",
                                [this](Status) { Hit(CallOut::kSubscriptionCallback); });
  }
  void Purge(const TolmAuthData& auth = TolmAuthData(), int64_t max_retries = -1) {
    manager->PurgeAuthData(auth, max_retries, [this](Status) {
      ++script_purge_callbacks_;
      Hit(CallOut::kPurgeCallback);
    });
  }

  // The next call out of kind `call_out` (and, for Execute, to a URL holding
  // `url_part`) runs `action`.
  void Arm(CallOut call_out, Action action, const std::string& url_part = "") {
    armed_ = true;
    call_out_ = call_out;
    action_ = action;
    url_part_ = url_part;
  }
  bool fired() const { return fired_; }
  // Whether the host had started the manager when the action ran.
  bool started_when_fired() const { return started_when_fired_; }
  // What the manager held right before the action and right after it.
  const View& before() const { return before_; }
  const View& after() const { return after_; }
  // The number of requests the host had been given when the action ran.
  size_t requests_when_fired() const { return requests_when_fired_; }
  // How often the purge the action asked for has called back.
  int action_purge_callbacks() const { return action_purge_callbacks_; }
  bool dropped() const { return dropped_; }
  // How often the purge the script asked for has called back.
  int script_purge_callbacks() const { return script_purge_callbacks_; }
  int calls_after_drop() const { return calls_after_drop_; }

  // The host's side of the exchanges, as the scripts drive them. Once the
  // manager is dropped the host has stopped every request: nothing more is
  // delivered.
  size_t requests() const { return http.size(); }
  void Body(size_t i) {
    if (!dropped_) FakeHttpClient::ReadBody(http.at(i));
  }
  void Open(size_t i, int http_code = 200) {
    if (!dropped_) http.at(i).delegate->OnResponseCodeReceived(http_code);
  }
  void Feed(size_t i, const std::string& bytes) {
    if (!dropped_) http.at(i).delegate->OnResponseDataChunkReceived(FakeHttpClient::Chunk(bytes));
  }
  void End(size_t i, Status status) {
    if (dropped_) return;
    ended_.insert(i);
    http.at(i).delegate->OnResponseComplete(status);
  }
  // Ends every request the client has asked to cancel, as the host's HTTP
  // layer does once it reads the cancel flag.
  void EndCancelled() {
    for (size_t i = 0; i < http.size() && !dropped_; ++i) {
      if (ended_.count(i) == 0 && http.at(i).delegate->ShouldCancelRequest()) {
        End(i, vessa::ds::CANCELLED);
      }
    }
  }
  void Reply(size_t i, int http_code, const std::string& body) {
    Body(i);
    Open(i, http_code);
    Feed(i, body);
    End(i, vessa::ds::SUCCESS);
  }
  bool AskOnline(size_t i) { return !dropped_ && http.at(i).delegate->IsOnline(); }
  void SetOnline(bool online) {
    if (dropped_) return;
    network.online = online;
    // A copy: the host may stop the listener from inside it.
    std::function<void(bool)> listener = network.listener;
    if (listener) listener(online);
  }
  void RunTasks() {
    if (!dropped_) executor.RunAll(1000);
  }

  // Stops what the manager still has running on the host and drops it.
  void Drop() {
    executor.Clear();
    network.listener = nullptr;
    manager.reset();
    dropped_ = true;
  }

  // The requests from index `first` on that start a registration (from
  // empty auth data: a subscribe or a checkin), that connect (a bind or a
  // downstream request), and that go to the registration service (the
  // second step of a registration, or a removal).
  struct Sent {
    int registrations = 0;
    int connections = 0;
    int registration_service = 0;
  };
  Sent SentSince(size_t first) {
    Sent sent;
    for (size_t i = first; i < http.size(); ++i) {
      const std::string& url = http.at(i).request.url;
      sent.registrations += IsRegistration(url);
      sent.connections += IsConnection(url);
      sent.registration_service += url.find("/register") != std::string::npos;
    }
    return sent;
  }

  // Downstream requests that have not ended and that the client has not
  // asked to end.
  int LiveDownstream() {
    int count = 0;
    for (size_t i = 0; i < http.size(); ++i) {
      if (IsConnection(http.at(i).request.url) && ended_.count(i) == 0 &&
          !http.at(i).delegate->ShouldCancelRequest()) {
        ++count;
      }
    }
    return count;
  }

  // The texts of the failed checks logged so far.
  std::vector<std::string> FailedChecks() {
    static const std::string kMarker = "Assertion failed: ";
    std::vector<std::string> texts;
    for (const LogRecorder::Line& line : log->lines()) {
      size_t at = line.text.find(kMarker);
      if (at != std::string::npos) texts.push_back(line.text.substr(at + kMarker.size()));
    }
    return texts;
  }

  void Touch() {
    if (dropped_) ++calls_after_drop_;
  }

  void Hit(CallOut call_out, const std::string& url = "") {
    Touch();
    if (!armed_ || call_out != call_out_ || url.find(url_part_) == std::string::npos) return;
    armed_ = false;
    fired_ = true;
    requests_when_fired_ = http.size();
    started_when_fired_ = started_;
    before_ = ManagerStatePeer::Of(*manager);
    switch (action_) {
      case Action::kDrop:
        Drop();
        break;
      case Action::kRestart:
        manager->Restart();
        break;
      case Action::kPurgeAuthData:
        manager->PurgeAuthData(TolmAuthData(), -1, [this](Status) {
          ++action_purge_callbacks_;
          Hit(CallOut::kPurgeCallback);
        });
        break;
      case Action::kStart:
        Start();
        break;
      case Action::kSubscribe:
        Subscribe();
        break;
      case Action::kUnsubscribe:
        manager->UnsubscribeFromTeamVessa("access", "subscriber", "team",
                                          [this](Status) { Hit(CallOut::kSubscriptionCallback); });
        break;
    }
    if (manager) after_ = ManagerStatePeer::Of(*manager);
  }

 private:
  static bool IsRegistration(const std::string& url) {
    return url.find("/subscribe") != std::string::npos || url.find("/checkin") != std::string::npos;
  }
  static bool IsConnection(const std::string& url) {
    return url.find("/bind") != std::string::npos ||
           url.find("connectDownstream") != std::string::npos;
  }

  bool armed_ = false;
  bool fired_ = false;
  bool started_ = false;
  bool started_when_fired_ = false;
  View before_{};
  View after_{};
  size_t requests_when_fired_ = 0;
  int action_purge_callbacks_ = 0;
  int script_purge_callbacks_ = 0;
  std::set<size_t> ended_;
  bool dropped_ = false;
  int calls_after_drop_ = 0;
  CallOut call_out_ = CallOut::kIsOnline;
  Action action_ = Action::kDrop;
  std::string url_part_;
};

const char kData[] = R"({"version":"1"})";
const char kRegistered[] = R"({"token": "fresh-token"})";
const char kCheckedIn[] = R"({"mobrix_id": "1", "security_token": "2", "version_info": "3"})";

// What the Tolm client is doing when the call out comes. A Restart, Start or
// PurgeAuthData there overlaps it, which the client reports as a failed check
// of its state before it goes on.
enum class Busy { kNo, kRegistering, kRemoving };

// One way to reach a call out: the script arms the host right before the step
// that makes the call, and goes on as the host would afterwards.
struct Row {
  const char* name;
  TolmImplementationType type;
  std::function<void(Host&, Action)> script;
  Busy busy = Busy::kNo;
  // The checks that the script's own steps fail, whatever the action: a
  // hostile service's message or answer, or a call of the script's that the
  // manager or the client reports.
  std::vector<std::string> script_checks = {};
  // Of the script's checks, those that a Start from inside an earlier one's
  // report makes pass: it stores the callbacks they look for.
  std::vector<std::string> passed_after_start = {};
};

// The checks a row expects to fail once `action` has run: the script's, the
// action's own misuse (a Start of a started manager, a Restart of one never
// started), and the overlap of a busy client.
std::vector<std::string> ExpectedChecks(const Row& row, Action action, bool started) {
  std::vector<std::string> checks = row.script_checks;
  for (const std::string& passed :
       action == Action::kStart ? row.passed_after_start : std::vector<std::string>()) {
    checks.erase(std::find(checks.begin(), checks.end(), passed));
  }
  if (action == Action::kStart && started) {
    checks.insert(checks.end(), {"!on_connection_callback_", "!notification_callback_"});
  }
  if (action == Action::kRestart && !started) {
    checks.insert(checks.end(), {"on_connection_callback_", "notification_callback_"});
  }
  const bool overlaps =
      action == Action::kRestart || action == Action::kStart || action == Action::kPurgeAuthData;
  if (overlaps && row.busy == Busy::kRegistering) {
    checks.push_back("state_ != State::kInitializing");
  }
  if (overlaps && row.busy == Busy::kRemoving) {
    checks.push_back("state_ != State::kPurgingAuthData");
  }
  return checks;
}

std::vector<Row> Rows() {
  const TolmImplementationType kStream = WENDLE_STREAM;
  const TolmImplementationType kConnection = WENDLE_CONNECTION;
  return {
      {"IsOnline asked through a request", kStream,
       [](Host& h, Action a) {
         h.Start();
         h.Arm(CallOut::kIsOnline, a);
         h.AskOnline(0);
         h.Reply(0, 200, kRegistered);
       },
       Busy::kRegistering},
      {"IsOnline asked through the downstream request", kConnection,
       [](Host& h, Action a) {
         h.Start(ConnectionAuth());
         h.Open(0);
         h.Arm(CallOut::kIsOnline, a);
         h.AskOnline(0);
         h.End(0, vessa::ds::SUCCESS);
       }},
      {"RecordBrascoHttpError of the bind", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Arm(CallOut::kRecordBrascoHttpError, a);
         h.Open(0, 503);
         h.End(0, vessa::ds::SUCCESS);
       }},
      {"RecordBrascoHttpError of an acknowledgement", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Feed(0, StreamData("m1", "t", kData) + StreamData("m2", "t", kData));
         h.Arm(CallOut::kRecordBrascoHttpError, a);
         h.Reply(1, 503, "");
       }},
      {"RecordBrascoHttpError of a subscription", kStream,
       [](Host& h, Action a) {
         h.Subscribe();
         h.RunTasks();
         h.Arm(CallOut::kRecordBrascoHttpError, a);
         h.Reply(0, 401, "denied");
       }},
      {"RecordBrascoHttpError of the downstream request", kConnection,
       [](Host& h, Action a) {
         h.Start(ConnectionAuth());
         h.Arm(CallOut::kRecordBrascoHttpError, a);
         h.Open(0, 503);
         h.End(0, vessa::ds::SUCCESS);
       }},
      {"RecordBrascoConnectionTimeout of the bind", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Arm(CallOut::kRecordBrascoConnectionTimeout, a);
         h.End(0, vessa::ds::TIMEOUT_EXCEEDED);
         h.RunTasks();
       }},
      {"RecordBrascoConnectionTimeout of a bind being ended", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.manager->Restart();
         h.Arm(CallOut::kRecordBrascoConnectionTimeout, a);
         h.End(0, vessa::ds::TIMEOUT_EXCEEDED);
       }},
      {"RecordBrascoConnectionTimeout of the downstream request", kConnection,
       [](Host& h, Action a) {
         h.Start(ConnectionAuth());
         h.Open(0);
         h.Arm(CallOut::kRecordBrascoConnectionTimeout, a);
         h.End(0, vessa::ds::TIMEOUT_EXCEEDED);
         h.RunTasks();
       }},
      {"Execute of the registration, inside Start", kStream,
       [](Host& h, Action a) {
         h.Arm(CallOut::kExecute, a, "/subscribe");
         h.Start();
         h.Reply(0, 200, kRegistered);
       },
       Busy::kRegistering},
      {"Execute of the bind", kStream,
       [](Host& h, Action a) {
         h.Start();
         h.Arm(CallOut::kExecute, a, "/bind");
         h.Reply(0, 200, kRegistered);
         h.Open(1);
       }},
      {"Execute of the bind after a drain", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         // Once it has delivered a message, the drained connection is
         // followed at once by the next.
         h.Feed(0, StreamData("m1", "t", kData));
         h.Reply(1, 200, "");
         h.Arm(CallOut::kExecute, a, "/bind");
         h.End(0, vessa::ds::SUCCESS);
       }},
      {"ScheduleWork of a reconnection after a drain", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Arm(CallOut::kScheduleWork, a);
         h.End(0, vessa::ds::SUCCESS);
         h.RunTasks();
       }},
      {"Execute of a reconnection from the backoff", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.End(0, vessa::ds::NETWORK_TRANSPORT_ERROR);
         h.Arm(CallOut::kExecute, a, "/bind");
         h.RunTasks();
       }},
      {"Execute of a reconnection held for the network", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.SetOnline(false);
         h.End(0, vessa::ds::UNAVAILABLE_WHILE_OFFLINE);
         h.Arm(CallOut::kExecute, a, "/bind");
         h.SetOnline(true);
       }},
      {"Execute of an acknowledgement", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Arm(CallOut::kExecute, a, "/ack");
         h.Feed(0, StreamData("m1", "t", kData) + StreamData("m2", "t", kData));
         h.End(0, vessa::ds::SUCCESS);
       }},
      {"Execute of a waiting acknowledgement", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Feed(0, StreamData("m1", "t", kData) + StreamData("m2", "t", kData));
         h.Arm(CallOut::kExecute, a, "/ack");
         h.Reply(1, 200, "");
       }},
      {"Execute of a subscription", kStream,
       [](Host& h, Action a) {
         h.Subscribe();
         h.Subscribe();
         h.Arm(CallOut::kExecute, a, "pirou");
         h.RunTasks();
       }},
      {"Execute of the checkin, inside Start", kConnection,
       [](Host& h, Action a) {
         h.Arm(CallOut::kExecute, a, "/checkin");
         h.Start();
         h.Reply(0, 200, kCheckedIn);
       },
       Busy::kRegistering},
      {"Execute of the registration after the checkin", kConnection,
       [](Host& h, Action a) {
         h.Start();
         h.Arm(CallOut::kExecute, a, "/register");
         h.Reply(0, 200, kCheckedIn);
         h.Reply(1, 200, "token=abc");
       },
       Busy::kRegistering},
      {"Execute of the downstream request", kConnection,
       [](Host& h, Action a) {
         h.Arm(CallOut::kExecute, a, "connectDownstream");
         h.Start(ConnectionAuth());
         h.Open(0);
       }},
      {"Execute of an acknowledgement on the connection transport", kConnection,
       [](Host& h, Action a) {
         h.Start(ConnectionAuth());
         h.Open(0);
         h.Arm(CallOut::kExecute, a, ":ack");
         h.Feed(0, DownstreamRecord("m1") + DownstreamRecord("m2"));
       }},
      {"Execute of the removal of a registration", kConnection,
       [](Host& h, Action a) {
         h.Arm(CallOut::kExecute, a, "/register");
         h.Purge(ConnectionAuth());
         h.Reply(0, 200, "token=gone");
       },
       Busy::kRemoving},
      {"ScheduleWork of a retry", kStream,
       [](Host& h, Action a) {
         h.Start();
         h.Arm(CallOut::kScheduleWork, a);
         h.End(0, vessa::ds::NETWORK_TRANSPORT_ERROR);
         h.RunTasks();
       }},
      {"ScheduleWork of a subscription's token", kStream,
       [](Host& h, Action a) {
         h.Arm(CallOut::kScheduleWork, a);
         h.Subscribe();
         h.RunTasks();
       }},
      {"ScheduleWork of the next subscription's token", kStream,
       [](Host& h, Action a) {
         h.Subscribe();
         h.Subscribe();
         h.RunTasks();
         h.Arm(CallOut::kScheduleWork, a);
         h.Reply(0, 200, "{}");
         h.RunTasks();
       }},
      {"ScheduleWork of a subscription's retry", kStream,
       [](Host& h, Action a) {
         h.Subscribe();
         h.RunTasks();
         h.Arm(CallOut::kScheduleWork, a);
         h.End(0, vessa::ds::NETWORK_TRANSPORT_ERROR);
         h.RunTasks();
       }},
      {"ScheduleWork of a purge's retry", kConnection,
       [](Host& h, Action a) {
         h.Purge(ConnectionAuth());
         h.Arm(CallOut::kScheduleWork, a);
         h.End(0, vessa::ds::NETWORK_TRANSPORT_ERROR);
         h.RunTasks();
       }},
      {"connection callback of an accepted bind", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Arm(CallOut::kConnectionCallback, a);
         h.Open(0);
         h.Feed(0, StreamData("m1", "t", kData));
         h.End(0, vessa::ds::SUCCESS);
       }},
      {"connection callback of a failed bind", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0, 503);
         h.Arm(CallOut::kConnectionCallback, a);
         h.End(0, vessa::ds::SUCCESS);
         h.RunTasks();
       }},
      {"connection callback of a refused bind", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0, 401);
         h.Arm(CallOut::kConnectionCallback, a);
         h.End(0, vessa::ds::SUCCESS);
       }},
      {"connection callback of credentials refused before sending", kConnection,
       [](Host& h, Action a) {
         TolmAuthData auth = ConnectionAuth();
         auth.credentials.set_version_info("v9\r\nX-Injected: 1");
         h.Arm(CallOut::kConnectionCallback, a);
         h.Start(auth);
         h.RunTasks();
       }},
      {"connection callback of an accepted downstream request", kConnection,
       [](Host& h, Action a) {
         h.Start(ConnectionAuth());
         h.Arm(CallOut::kConnectionCallback, a);
         h.Open(0);
         h.Feed(0, DownstreamRecord("m1"));
       }},
      {"notification callback with another message waiting", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Feed(0, StreamData("m1", "t", kData) + StreamData("m2", "t", kData));
         h.Arm(CallOut::kNotificationCallback, a);
         h.Reply(1, 200, "");
       }},
      {"notification callback after a failed acknowledgement", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Feed(0, StreamData("m1", "t", kData) + StreamData("m2", "t", kData));
         h.Arm(CallOut::kNotificationCallback, a);
         h.End(1, vessa::ds::NETWORK_TRANSPORT_ERROR);
         h.End(0, vessa::ds::SUCCESS);
       }},
      {"notification callback on the connection transport", kConnection,
       [](Host& h, Action a) {
         h.Start(ConnectionAuth());
         h.Open(0);
         h.Feed(0, DownstreamRecord("m1"));
         h.Arm(CallOut::kNotificationCallback, a);
         h.Reply(1, 200, "");
         h.Feed(0, DownstreamRecord("m2"));
       }},
      {"failure callback after the last retry", kStream,
       [](Host& h, Action a) {
         h.Start(TolmAuthData(), 0);
         h.Arm(CallOut::kFailureCallback, a);
         h.End(0, vessa::ds::NETWORK_TRANSPORT_ERROR);
       }},
      {"failure callback of a cancelled bind", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Arm(CallOut::kFailureCallback, a);
         h.End(0, vessa::ds::CANCELLED);
       }},
      {"subscription callback of a success", kStream,
       [](Host& h, Action a) {
         h.Subscribe();
         h.Subscribe();
         h.RunTasks();
         h.Arm(CallOut::kSubscriptionCallback, a);
         h.Reply(0, 200, "{}");
         h.RunTasks();
       }},
      {"subscription callback of a refusal", kStream,
       [](Host& h, Action a) {
         h.Subscribe();
         h.Subscribe();
         h.RunTasks();
         h.Arm(CallOut::kSubscriptionCallback, a);
         h.Reply(0, 401, "denied");
         h.RunTasks();
       }},
      {"subscription callback of a cancellation", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Subscribe();
         h.Subscribe();
         h.Arm(CallOut::kSubscriptionCallback, a);
         h.manager->Restart();
         h.RunTasks();
       }},
      {"purge callback, answered at once", kStream,
       [](Host& h, Action a) {
         h.Arm(CallOut::kPurgeCallback, a);
         h.Purge(TokenAuth("stored-token"));
         h.RunTasks();
       }},
      {"purge callback after ending the connection", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Purge(TokenAuth("stored-token"));
         h.Arm(CallOut::kPurgeCallback, a);
         h.End(0, vessa::ds::CANCELLED);
       }},
      {"RecordAssertionId of a second Start",
       kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Arm(CallOut::kRecordAssertionId, a);
         h.Start(TokenAuth("other-token"));
         h.RunTasks();
       },
       Busy::kNo,
       {"!on_connection_callback_", "!notification_callback_"}},
      {"RecordAssertionId of a Restart while registering",
       kConnection,
       [](Host& h, Action a) {
         h.Start();
         h.Arm(CallOut::kRecordAssertionId, a);
         h.manager->Restart();
         h.RunTasks();
       },
       Busy::kRegistering,
       {"state_ != State::kInitializing"}},
      {"RecordAssertionId of a Restart of a manager never started",
       kStream,
       [](Host& h, Action a) {
         h.Arm(CallOut::kRecordAssertionId, a);
         h.manager->Restart();
         h.RunTasks();
       },
       Busy::kNo,
       {"on_connection_callback_", "notification_callback_"},
       {"notification_callback_"}},
      {"RecordAssertionId of a subscription without an access token",
       kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Arm(CallOut::kRecordAssertionId, a);
         h.manager->SubscribeToMyVessa("", "subscriber",
                                       [&h](Status) { h.Hit(CallOut::kSubscriptionCallback); });
         h.RunTasks();
       },
       Busy::kNo,
       {"!access_token.empty()"}},
      {"RecordBrascoConnectionTimeout of a bind ended inside Execute", kStream,
       [](Host& h, Action a) {
         h.http.answer_next = [&h](size_t i) { h.End(i, vessa::ds::TIMEOUT_EXCEEDED); };
         h.Arm(CallOut::kRecordBrascoConnectionTimeout, a);
         h.Start(TokenAuth("stored-token"));
         h.RunTasks();
       }},
      {"RecordBrascoConnectionTimeout of a downstream request ended inside Execute", kConnection,
       [](Host& h, Action a) {
         h.http.answer_next = [&h](size_t i) { h.End(i, vessa::ds::TIMEOUT_EXCEEDED); };
         h.Arm(CallOut::kRecordBrascoConnectionTimeout, a);
         h.Start(ConnectionAuth());
         h.RunTasks();
       }},
      {"connection callback of the end after a refused acknowledgement", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Feed(0, StreamData("m1", "t", kData));
         h.Reply(1, 503, "");
         h.Arm(CallOut::kConnectionCallback, a);
         h.End(0, vessa::ds::NETWORK_TRANSPORT_ERROR);
         h.RunTasks();
       }},
      {"ScheduleWork of the retry after a refused acknowledgement", kConnection,
       [](Host& h, Action a) {
         h.Start(ConnectionAuth());
         h.Open(0);
         h.Feed(0, DownstreamRecord("m1"));
         h.Arm(CallOut::kScheduleWork, a);
         h.Reply(1, 503, "");
         h.End(0, vessa::ds::SUCCESS);
         h.RunTasks();
       }},
      {"failure callback of a cancelled acknowledgement", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Feed(0, StreamData("m1", "t", kData));
         h.Arm(CallOut::kFailureCallback, a);
         h.End(1, vessa::ds::CANCELLED);
         h.End(0, vessa::ds::SUCCESS);
         h.RunTasks();
       }},
      {"subscription callback of a cancellation by a purge", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Subscribe();
         h.Subscribe();
         h.Arm(CallOut::kSubscriptionCallback, a);
         h.Purge(TokenAuth("stored-token"));
         h.End(0, vessa::ds::CANCELLED);
       }},
      {"purge callback of a purge that Restart supersedes", kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Purge(TokenAuth("stored-token"));
         h.Arm(CallOut::kPurgeCallback, a);
         h.manager->Restart();
         h.End(0, vessa::ds::CANCELLED);
       }},
      {"purge callback of a purge whose retry Restart supersedes",
       kConnection,
       [](Host& h, Action a) {
         h.Purge(ConnectionAuth());
         h.End(0, vessa::ds::NETWORK_TRANSPORT_ERROR);
         h.Arm(CallOut::kPurgeCallback, a);
         h.manager->Restart();
         h.Reply(1, 200, kCheckedIn);
         h.RunTasks();
       },
       Busy::kRegistering,
       {"on_connection_callback_", "notification_callback_"}},
      {"purge callback of a removal that Start overtook",
       kConnection,
       [](Host& h, Action a) {
         h.Purge(ConnectionAuth());
         h.Start();
         h.Reply(1, 200, kCheckedIn);
         h.Reply(2, 200, "token=abc");
         h.Open(3);
         h.Arm(CallOut::kPurgeCallback, a);
         h.Reply(0, 200, "token=gone");
       },
       Busy::kNo,
       {"state_ != State::kPurgingAuthData"}},
      {"purge callback of a removed registration", kConnection,
       [](Host& h, Action a) {
         h.Purge(ConnectionAuth());
         h.Arm(CallOut::kPurgeCallback, a);
         h.Reply(0, 200, "token=gone");
       }},
      // Checks that a hostile service or host makes fail from inside the
      // request callbacks, where the host's drop takes effect at once.
      {"RecordAssertionId of a message without a topic",
       kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Arm(CallOut::kRecordAssertionId, a);
         h.Feed(0, StreamData("m1", "", kData) + StreamData("m2", "t", kData));
         h.End(0, vessa::ds::SUCCESS);
         h.RunTasks();
       },
       Busy::kNo,
       {"!topic.empty()"}},
      {"RecordAssertionId of a message without data",
       kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Arm(CallOut::kRecordAssertionId, a);
         h.Feed(0, StreamMessage(R"("message_id":"m1","from":"t")") + StreamData("m2", "t", kData));
         h.End(0, vessa::ds::SUCCESS);
         h.RunTasks();
       },
       Busy::kNo,
       {"!data.empty()"}},
      {"RecordAssertionId of a frame of no bytes",
       kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Arm(CallOut::kRecordAssertionId, a);
         h.Feed(0, StreamData("m1", "t", kData) + "0\n ");
         h.End(0, vessa::ds::SUCCESS);
         h.RunTasks();
       },
       Busy::kNo,
       {"value_length_ > 0"}},
      {"RecordAssertionId of a bind answered with no code",
       kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Arm(CallOut::kRecordAssertionId, a);
         h.Open(0, 0);
         h.End(0, vessa::ds::SUCCESS);
         h.RunTasks();
       },
       Busy::kNo,
       {"http_code > 0"}},
      {"RecordAssertionId of an acknowledgement answered with no code",
       kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Feed(0, StreamData("m1", "t", kData) + StreamData("m2", "t", kData));
         h.Arm(CallOut::kRecordAssertionId, a);
         h.Reply(1, 0, "");
         h.End(0, vessa::ds::SUCCESS);
         h.RunTasks();
       },
       Busy::kNo,
       {"http_code > 0"}},
      {"RecordAssertionId of a subscription answered with no code",
       kStream,
       [](Host& h, Action a) {
         h.Subscribe();
         h.Subscribe();
         h.RunTasks();
         h.Arm(CallOut::kRecordAssertionId, a);
         h.Reply(0, 0, "{}");
         h.RunTasks();
       },
       Busy::kNo,
       {"http_code > 0"}},
      {"RecordAssertionId of an acknowledgement body read into a short buffer",
       kStream,
       [](Host& h, Action a) {
         h.Start(TokenAuth("stored-token"));
         h.Open(0);
         h.Feed(0, StreamData("m1", "t", kData) + StreamData("m2", "t", kData));
         h.Arm(CallOut::kRecordAssertionId, a);
         char byte = 0;
         if (!h.dropped()) h.http.at(1).delegate->OnRequestDataRequested(&byte, 1);
         h.Reply(1, 200, "");
         h.End(0, vessa::ds::SUCCESS);
         h.RunTasks();
       },
       Busy::kNo,
       {"size >= request_data_.length()"}},
      {"RecordAssertionId of a message without an identifier",
       kConnection,
       [](Host& h, Action a) {
         h.Start(ConnectionAuth());
         h.Open(0);
         h.Arm(CallOut::kRecordAssertionId, a);
         h.Feed(0, DownstreamRecord("") + DownstreamRecord("m2"));
         h.End(0, vessa::ds::SUCCESS);
         h.RunTasks();
       },
       Busy::kNo,
       {"!message_id.empty()"}},
      {"RecordAssertionId of a message without a topic on the connection transport",
       kConnection,
       [](Host& h, Action a) {
         h.Start(ConnectionAuth());
         h.Open(0);
         h.Arm(CallOut::kRecordAssertionId, a);
         h.Feed(0, DownstreamRecord("m1", "") + DownstreamRecord("m2"));
         h.End(0, vessa::ds::SUCCESS);
         h.RunTasks();
       },
       Busy::kNo,
       {"!topic.empty()"}},
      {"RecordAssertionId of a downstream request answered with no code",
       kConnection,
       [](Host& h, Action a) {
         h.Start(ConnectionAuth());
         h.Arm(CallOut::kRecordAssertionId, a);
         h.Open(0, -1);
         h.End(0, vessa::ds::SUCCESS);
         h.RunTasks();
       },
       Busy::kNo,
       {"http_code > 0"}},
      {"RecordAssertionId of an acknowledgement answered with no code on the connection "
       "transport",
       kConnection,
       [](Host& h, Action a) {
         h.Start(ConnectionAuth());
         h.Open(0);
         h.Arm(CallOut::kRecordAssertionId, a);
         h.Feed(0, DownstreamRecord("m1") + DownstreamRecord("m2"));
         h.Reply(1, 0, "");
         h.End(0, vessa::ds::SUCCESS);
         h.RunTasks();
       },
       Busy::kNo,
       {"http_code > 0"}},
  };
}

TEST(HostReentryTest, HostActsOnTheManagerInsideEachCallOut) {
  for (const Row& row : Rows()) {
    for (Action action : {Action::kDrop, Action::kRestart, Action::kPurgeAuthData, Action::kStart,
                          Action::kSubscribe, Action::kUnsubscribe}) {
      SCOPED_TRACE(::testing::Message() << row.name << ", " << ActionName(action));
      Host h;
      h.Make(row.type);
      row.script(h, action);
      ASSERT_TRUE(h.fired()) << "the script never reached its call out";
      EXPECT_LE(h.script_purge_callbacks(), 1);
      if (action == Action::kDrop) {
        EXPECT_EQ(h.manager, nullptr);
        EXPECT_EQ(h.calls_after_drop(), 0);
        continue;
      }
      const View& before = h.before();
      const View& after = h.after();
      const bool restarts = action == Action::kRestart || action == Action::kStart;
      if (restarts || action == Action::kPurgeAuthData) {
        // A new run: nothing of the one before may go on, no attempt of it
        // counts, and no retry armed in it runs. (Runs are numbered among
        // the Tolm client's operations.)
        EXPECT_GT(after.run, before.run);
        EXPECT_GT(after.attempt, before.attempt);
        EXPECT_GT(after.generation, before.generation);
        EXPECT_GT(after.purge_generation, before.purge_generation);
      } else {
        EXPECT_EQ(after.All(), before.All()) << "a subscription changed what the manager holds";
      }
      if (restarts) {
        // A purge waiting for its retry has been told that the run
        // superseded it.
        EXPECT_FALSE(after.purge_waits);
      }
      if (action == Action::kStart) {
        EXPECT_EQ(after.max_retries, -1);
      }
      // The manager goes on; the host then lets it go as usual.
      h.RunTasks();
      h.EndCancelled();
      h.RunTasks();
      EXPECT_THAT(h.FailedChecks(),
                  UnorderedElementsAreArray(ExpectedChecks(row, action, h.started_when_fired())));
      const Host::Sent sent = h.SentSince(h.requests_when_fired());
      if (restarts) {
        // Exactly the operation asked for runs: one registration from empty
        // auth data, not answered here, and nothing left over from before it
        // runs besides: it neither connects nor registers, nor arms, begins
        // or proves anything of the run.
        EXPECT_EQ(sent.registrations, 1);
        EXPECT_EQ(sent.connections, 0);
        EXPECT_EQ(sent.registration_service, 0);
        EXPECT_EQ(ManagerStatePeer::Of(*h.manager).Connection(), after.Connection());
      }
      // At most one connection is up, and a purge calls back once.
      EXPECT_LE(h.LiveDownstream(), 1);
      EXPECT_LE(h.script_purge_callbacks(), 1);
      if (action == Action::kPurgeAuthData) {
        EXPECT_EQ(h.LiveDownstream(), 0);
        EXPECT_EQ(h.action_purge_callbacks(), 1);
        EXPECT_EQ(sent.registrations, 0);
        EXPECT_EQ(sent.connections, 0);
      }
      h.Drop();
      EXPECT_EQ(h.calls_after_drop(), 0);
    }
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
