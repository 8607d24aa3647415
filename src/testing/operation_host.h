// A push-manager host for the tables of a later operation: every delegate
// method and callback kobal calls is named, numbered by name while the host
// watches ("S1 #1"), and the host runs its act inside the one it was told to.
// It keeps the requests for the table to answer or end, notes the host's
// operation under way when each went out, and behaves from a point on
// (Finish) as a well-behaved host and service do, until nothing moves.
#ifndef KOBAL_TESTING_OPERATION_HOST_H_
#define KOBAL_TESTING_OPERATION_HOST_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connection/v1alpha1/connection_api.pb.h"
#include "gtest/gtest.h"
#include "invalidations/push_notification_manager.h"
#include "rpc/stream_body.pb.h"
#include "testing/manager_options.h"
#include "testing/push_test_host.h"

namespace kobal {
namespace testing {

// A host operation that begins a run of the manager, and what the run does.
enum class RunKind { kRegisters, kConnects, kPurges };

class OperationHost : public PushTestHost {
 public:
  using Status = vessa::ds::Status;
  using TolmAuthData = invalidations::TolmAuthData;
  using Manager = invalidations::PushNotificationManager;

  class Network : public FakeNetworkDelegate {
   public:
    explicit Network(OperationHost* host) : host_(host) {}
    bool IsOnline() override {
      bool online = FakeNetworkDelegate::IsOnline();
      host_->Hit("IsOnline");
      return online;
    }
    void RecordBrascoHttpError(TolmImplementationType type, int http_code) override {
      FakeNetworkDelegate::RecordBrascoHttpError(type, http_code);
      host_->Hit("RecordBrascoHttpError");
    }
    void RecordBrascoConnectionTimeout(TolmImplementationType type) override {
      FakeNetworkDelegate::RecordBrascoConnectionTimeout(type);
      host_->Hit("RecordBrascoConnectionTimeout");
    }
    void ListenForNetworkStatusChange(std::function<void(bool)> callback) override {
      FakeNetworkDelegate::ListenForNetworkStatusChange(std::move(callback));
      host_->Hit("ListenForNetworkStatusChange");
    }

   private:
    OperationHost* host_;
  };

  // Keeps every request in the host's `http`, for the host to answer.
  class Http : public HttpClient {
   public:
    explicit Http(OperationHost* host) : host_(host) {}
    void Execute(RequestContext request_context, std::unique_ptr<HttpDelegate> delegate) override {
      host_->http.Execute(std::move(request_context), std::move(delegate));
      host_->Sent(host_->last());
    }

   private:
    OperationHost* host_;
  };

  Network hit_network{this};
  FakeTaskExecutor hit_executor{&clock};
  Http hit_http{this};
  std::unique_ptr<Manager> manager;
  TolmImplementationType type = WENDLE_STREAM;

  void Make(TolmImplementationType transport) {
    type = transport;
    metrics.set_on_assertion([this](uint32_t) { Hit("RecordAssertionId"); });
    hit_executor.on_schedule = [this] { Hit("ScheduleWork"); };
    manager =
        std::make_unique<Manager>(Options(type), &hit_network, &metrics, &hit_executor, &hit_http);
  }

  // Auth data the transport connects with at once.
  TolmAuthData Saved() const {
    return type == WENDLE_STREAM ? TokenAuth("stored") : ConnectionAuth();
  }

  // The host's operations that begin a run. Each is noted before the
  // manager hears of it: a request that goes out from inside it goes out
  // in its run.
  void Start(const TolmAuthData& auth) {
    BeginRun(auth == TolmAuthData() ? RunKind::kRegisters : RunKind::kConnects);
    manager->Start(
        auth, -1,
        [this](Status status, const TolmAuthData&) {
          if (status == vessa::ds::SUCCESS) {
            told_ = true;
            told_in_run_ = true;
          }
          Hit("on_connection");
        },
        [this](const std::string&, int64_t) { Hit("on_notification"); },
        [this](Status) {
          ++failures;
          failed_in_run_ = true;
          Hit("on_failure");
        });
  }
  void Restart() {
    BeginRun(RunKind::kRegisters);
    manager->Restart();
  }
  void Purge(const std::string& name) {
    BeginRun(RunKind::kPurges);
    purge_runs[name] = runs_.size();
    manager->PurgeAuthData(Saved(), -1, Called(name));
  }
  // A topic operation or a purge, called back under `name`.
  // Its outcomes are kept from here on, none yet.
  Manager::StatusCallback Called(const std::string& name) {
    outcomes[name];
    return [this, name](Status status) {
      outcomes[name].push_back(status);
      inside_operation[name] = operating_;
      flagged_then[name] = ended_.count(downstream) == 0 && cancelled(downstream);
      Hit(name);
    };
  }
  void Subscribe(const std::string& name) {
    manager->SubscribeToMyVessa("access", "subscriber", Called(name));
  }

  // The host's side of a downstream request.
  void Accept(size_t i) {
    opened_.insert(i);
    told_ = false;
    Open(i, 200);
    told_at_open[i] = told_;
  }
  bool Ended(size_t i) const { return ended_.count(i) != 0; }
  bool Opened(size_t i) const { return opened_.count(i) != 0; }
  void EndRequest(size_t i, Status status) {
    if (!ended_.insert(i).second) return;
    End(i, status);
  }
  // A whole reply of `code` with `body`, which ends the request.
  void Answer(size_t i, int code, const std::string& body) {
    if (!ended_.insert(i).second) return;
    Reply(i, code, body);
  }
  // A well-behaved service's reply to a request that is not a downstream
  // one. A checkin hands out credentials of its own, so that the
  // registration that follows names the checkin it follows.
  void AnswerWell(size_t i) {
    switch (KindOf(i)) {
      case Kind::kRegistration:
        Answer(i, 200, type == WENDLE_STREAM ? R"({"token": "fresh"})" : "token=fresh");
        return;
      case Kind::kCheckin: {
        const std::string id = "c" + std::to_string(i);
        Answer(i, 200,
               R"({"mobrix_id": ")" + id + R"(", "security_token": "s", "version_info": "v"})");
        return;
      }
      case Kind::kPurge:
        Answer(i, 200, "token=gone");
        return;
      default:
        Answer(i, 200, "{}");
        return;
    }
  }
  // One data message on an accepted downstream request.
  void Message(size_t i) {
    if (type == WENDLE_STREAM) {
      Feed(i, {StreamData("m" + std::to_string(++messages_), "/topics/t", R"({"version": "7"})")});
      return;
    }
    orvane::brasco::wendle::connection::v1alpha1::ConnectDownstreamResponse response;
    auto* message = response.mutable_message();
    message->set_message_id("m" + std::to_string(++messages_));
    message->set_topic("/topics/t");
    (*message->mutable_data())["version"] = "7";
    orvane::rpc::StreamBody body;
    body.add_messages(response.SerializeAsString());
    Feed(i, {body.SerializeAsString()});
  }

  // A connection accepted with saved auth data; `downstream` is its request.
  void StartConnected() {
    Start(Saved());
    downstream = Latest(Kind::kDownstream);
    Accept(downstream);
  }

  // Runs `operation` watching the calls kobal makes into the host, and
  // `act` inside the one named `act_at` ("after": once it has returned).
  void Operate(const std::function<void()>& operation, const std::string& act_at,
               std::function<void()> act) {
    first_request = requests();
    first_check = FailedChecks().size();
    act_at_ = act_at;
    act_ = std::move(act);
    watching_ = operating_ = true;
    operation();
    watching_ = operating_ = false;
    FireAt("after");
  }
  // Runs the act now if it is meant for `at`: a point of the host's own,
  // between two calls.
  void FireAt(const std::string& at) {
    if (act_ && act_at_ == at) Fire();
  }

  // Sets the act to run inside the call named `at`, from inside an act: the
  // host acts once more, in a later call.
  void Arm(const std::string& at, std::function<void()> act) {
    act_at_ = at;
    act_ = std::move(act);
  }

  // The host and the service behave from here on: every request kobal asked
  // to cancel ends CANCELLED, every other is answered well (a downstream
  // request accepted and left open), and the executor runs what is due,
  // until nothing moves.
  void Finish() {
    for (int round = 0; round < 200; ++round) {
      bool moved = false;
      for (size_t i = 0; i < requests(); ++i) {
        if (Ended(i)) continue;
        if (cancelled(i)) {
          EndRequest(i, vessa::ds::CANCELLED);
          moved = true;
          continue;
        }
        if (KindOf(i) == Kind::kDownstream) {
          if (!Opened(i)) {
            Accept(i);
            moved = true;
          }
          continue;
        }
        AnswerWell(i);
        moved = true;
      }
      if (!moved && !hit_executor.RunNext()) return;
    }
    ADD_FAILURE() << "the life does not settle";
  }

  // The requests of `kind` sent since the operation began.
  int SentSince(Kind kind) {
    int n = 0;
    for (size_t i = first_request; i < requests(); ++i) n += KindOf(i) == kind ? 1 : 0;
    return n;
  }
  // Requests neither ended nor asked to end, of `kind`.
  std::vector<size_t> Live(Kind kind) {
    std::vector<size_t> live;
    for (size_t i = 0; i < requests(); ++i) {
      if (KindOf(i) == kind && !Ended(i) && !cancelled(i)) live.push_back(i);
    }
    return live;
  }
  std::vector<size_t> LiveDownstream() { return Live(Kind::kDownstream); }
  // Requests not ended yet, whether asked to end or not.
  std::vector<size_t> InFlight() {
    std::vector<size_t> flying;
    for (size_t i = 0; i < requests(); ++i) {
      if (!Ended(i)) flying.push_back(i);
    }
    return flying;
  }
  std::vector<std::string> ChecksSince() {
    std::vector<std::string> checks = FailedChecks();
    return std::vector<std::string>(checks.begin() + static_cast<std::ptrdiff_t>(first_check),
                                    checks.end());
  }

  // The rules of the requests a run sends, as the host sees them: what
  // broke them, in words, in the order the requests went out.
  const std::vector<std::string>& stale_requests() const { return stale_; }
  // The runs the host has begun, in order.
  const std::vector<RunKind>& runs() const { return runs_; }
  // Whether the host heard of an accepted connection, or of the failure,
  // since the latest run began.
  bool told_in_run() const { return told_in_run_; }
  // The run (counted from 1) that request `i` went out in.
  size_t SentInRun(size_t i) const {
    auto it = sent_in_run_.find(i);
    return it == sent_in_run_.end() ? 0 : it->second;
  }
  bool failed_in_run() const { return failed_in_run_; }

  size_t downstream = 0;          // the request of the connection the life began with
  std::vector<std::string> seen;  // the calls of the operation, numbered by name
  // The requests not ended yet when each call of `seen` came.
  std::vector<std::vector<size_t>> in_flight_at;
  std::map<std::string, std::vector<Status>> outcomes;
  std::map<std::string, bool> inside_operation;  // the last callback came inside it
  std::map<std::string, bool> flagged_then;      // the first connection was asked to end then
  std::map<std::string, size_t> purge_runs;      // the run each purge began
  std::map<size_t, bool> told_at_open;           // on_connection(SUCCESS) inside the acceptance
  int failures = 0;
  size_t first_request = 0;
  size_t first_check = 0;

 private:
  void BeginRun(RunKind kind) {
    runs_.push_back(kind);
    told_in_run_ = false;
    failed_in_run_ = false;
  }

  // A request went out: a registration never follows a purge until the host
  // starts the manager again, and one that continues a checkin continues a
  // checkin of the same run.
  void Sent(size_t i) {
    const Kind kind = KindOf(i);
    sent_in_run_[i] = runs_.size();
    const std::string what =
        std::string("a ") + KindName(kind) + " request (#" + std::to_string(i) + ") went out ";
    if ((kind == Kind::kCheckin || kind == Kind::kRegistration) && !runs_.empty() &&
        runs_.back() == RunKind::kPurges) {
      stale_.push_back(what + "after a purge began");
    }
    if (kind == Kind::kRegistration && type == WENDLE_CONNECTION) {
      // "MidLogin c<checkin>:s": the checkin whose credentials it carries.
      for (const auto& header : at(i).request.headers) {
        if (header.first != "Authorization" || header.second.rfind("MidLogin c", 0) != 0) continue;
        const size_t checkin = std::stoul(header.second.substr(10));
        if (sent_in_run_[checkin] != runs_.size()) {
          stale_.push_back(what + "for the checkin (#" + std::to_string(checkin) +
                           ") of an earlier run");
        }
      }
    }
    Hit(std::string("Execute of a ") + KindName(kind));
  }

  void Hit(const std::string& name) {
    if (!watching_) return;
    const std::string at = name + " #" + std::to_string(++counts_[name]);
    seen.push_back(at);
    in_flight_at.push_back(InFlight());
    if (act_ && at == act_at_) Fire();
  }
  void Fire() {
    std::function<void()> act = std::move(act_);
    act_ = nullptr;
    act();
  }

  bool told_ = false;
  bool told_in_run_ = false;
  bool failed_in_run_ = false;
  bool watching_ = false;
  bool operating_ = false;
  int messages_ = 0;
  std::string act_at_;
  std::function<void()> act_;
  std::map<std::string, int> counts_;
  std::set<size_t> ended_;
  std::set<size_t> opened_;
  std::vector<RunKind> runs_;
  std::map<size_t, size_t> sent_in_run_;
  std::vector<std::string> stale_;
};

}  // namespace testing
}  // namespace kobal

#endif  // KOBAL_TESTING_OPERATION_HOST_H_
