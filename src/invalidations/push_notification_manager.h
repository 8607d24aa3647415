// The object the host creates to receive push notifications. It runs one Tolm
// client and adds the policy around it: start from stored or fresh auth data,
// connect, hand every connection result and notification to the host, retry
// failures with one exponential backoff while waiting for connectivity, start
// over after an authentication error, and report a final failure. It also
// subscribes Pirou topics and purges auth data.
#ifndef KOBAL_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_
#define KOBAL_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/base/backoff.h"
#include "client/base/network_change_notifier.h"
#include "client/base/thread_checker.h"
#include "invalidations/alive_flag.h"
#include "invalidations/retry_policy.h"
#include "invalidations/tolm.h"
#include "invalidations/tolm_types.h"

namespace kobal {
class HttpClient;
class MetricsDelegate;
class TaskExecutor;

namespace invalidations {

struct StatusActions;

// Filled by the host before it constructs a manager. The three backoff values
// have no default and must be set: the start and the limit to values that
// pace retries (UnpacedBackoffOptions), the multiplier to a non-zero value.
struct PushNotificationManagerOptions {
  TolmImplementationType tolm_implementation_type = WENDLE_STREAM;
  std::string tolm_web_api_key;
  std::string app_identifier;
  // Deployment values. The hosts end in ".invalid" so that a host that
  // forgets to set them sends no credential to a real server.
  std::string tolm_authorized_entity = "731942086254";
  std::string wendle_stream_base_uri = "https://wendle.invalid";
  std::string wendle_connection_base_uri = "https://wendle-connection.invalid";
  std::string device_checkin_base_uri = "https://device-checkin.invalid";
  std::string device_registration_base_uri = "https://wendle-registration.invalid";
  int64_t tolm_token_ttl_secs = 604800;
  int64_t wendle_stream_max_idle_secs = 60;
  int64_t wendle_connection_max_idle_secs = 60;
  std::string pirou_base_uri = "https://pirou.invalid";
  int64_t exponential_backoff_start_ms = 0;
  int64_t exponential_backoff_limit_ms = 0;
  int64_t exponential_backoff_multiplier = 0;
};

// The one rule for the backoff options, which the manager's constructor
// reports and the host bindings refuse: the names of the options whose values
// cannot pace retries, in the order start, limit. A start or a limit of 0 or
// less cannot: each retry would follow the failure at once, or a few
// milliseconds after it. Every other value paces as ExponentialBackoff says:
// the first delay is the start, even above the limit, and later ones are
// lowered to the limit; a multiplier below 1 grows the delay by 1 ms a retry.
std::vector<const char*> UnpacedBackoffOptions(const PushNotificationManagerOptions& options);

// Turns a status into one of three actions. SUCCESS resets the backoff and
// runs `success_callback`; AUTH_ERROR and CANCELLED reset it and run
// `fatal_callback`; UNAVAILABLE_WHILE_OFFLINE schedules `retry_callback` with
// the advanced backoff, or holds it until the notifier learns the network is
// online; any other status is logged and retried with the advanced backoff.
void HandleStatus(ExponentialBackoff* backoff, NetworkChangeNotifier* notifier, Status status,
                  const std::function<void()>& fatal_callback, std::function<void()> retry_callback,
                  const std::function<void()>& success_callback);

// The same, counting consecutive failures in `*retry_count` (UNAVAILABLE_WHILE_
// OFFLINE is not counted; SUCCESS, AUTH_ERROR and CANCELLED clear the count).
// A failure that finds the count at `max_retries` (-1: no limit) stops:
// the count and the backoff are reset and `fatal_callback` runs.
void HandleStatus(ExponentialBackoff* backoff, NetworkChangeNotifier* notifier, Status status,
                  const int64_t& max_retries, int64_t* retry_count,
                  const std::function<void()>& fatal_callback, std::function<void()> retry_callback,
                  const std::function<void()>& success_callback);

// Single-threaded: built, called and called back on one thread. The four
// delegates are borrowed; the host keeps them alive as long as the manager.
// Host code does not throw into kobal: the delegates and the callbacks return
// normally. They may call the manager again, or drop it, from inside.
class PushNotificationManager {
 public:
  using ConnectionCallback = std::function<void(Status, const TolmAuthData&)>;
  using NotificationCallback = std::function<void(const std::string& topic, int64_t change_log)>;
  using FailureCallback = std::function<void(Status)>;
  using StatusCallback = std::function<void(Status)>;

  // Registers for network-status changes; sends no request.
  PushNotificationManager(const PushNotificationManagerOptions& options,
                          NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
                          TaskExecutor* task_executor, HttpClient* http_client);
  // Cancels nothing: the host ends the manager's requests first. Whatever the
  // host still runs or delivers for the manager afterwards (retries, request
  // callbacks, network reports) does nothing.
  ~PushNotificationManager();
  PushNotificationManager(const PushNotificationManager&) = delete;
  PushNotificationManager& operator=(const PushNotificationManager&) = delete;

  // `auth_data` is what an earlier run handed to the connection callback, or
  // empty auth data; `max_retries` is -1 for no limit. All three callbacks are
  // required.
  void Start(const TolmAuthData& auth_data, int64_t max_retries,
             ConnectionCallback on_connection_callback, NotificationCallback notification_callback,
             FailureCallback failure_callback);
  // Starts a started manager over from empty auth data (a new token).
  void Restart();

  // Topic subscriptions, retried until SUCCESS, AUTH_ERROR or CANCELLED, which
  // `callback` then receives once. They do not need Start.
  void SubscribeToMyVessa(const std::string& access_token, const std::string& subscriber_token,
                          const StatusCallback& callback);
  void SubscribeToTeamVessa(const std::string& access_token, const std::string& subscriber_token,
                            const std::string& team_vessa_id, const StatusCallback& callback);
  void UnsubscribeFromTeamVessa(const std::string& access_token,
                                const std::string& subscriber_token,
                                const std::string& team_vessa_id, const StatusCallback& callback);
  // Removes the registration from the service, retrying up to `max_retries`
  // (-1: no limit). It ends the run that Start or Restart began: nothing of
  // that run connects or registers afterwards, and nothing reconnects until
  // the host calls Start or Restart.
  void PurgeAuthData(const TolmAuthData& auth_data, int64_t max_retries, StatusCallback callback);

 private:
  // The connection path: registrations and connections, one at a time, and
  // the one retry of the path. A retry is armed here whatever arms it (the
  // status policy, the pacing of a drain, a registration after a refusal);
  // arming one, or starting an attempt directly, withdraws the one before.
  // The host's executor cannot withdraw a task, so a withdrawn retry still
  // runs and does nothing.
  class RetrySlot {
   public:
    // Starts an attempt (a registration or a connection): only the statuses
    // of the latest attempt count, and of a connection only its first
    // failure, so that a refused acknowledgement and the end of the same
    // connection make one failure.
    int64_t Begin() {
      Disarm();
      failed_ = false;
      return ++attempt_;
    }
    // Ends the latest attempt without starting another.
    void End() { Begin(); }
    // Whether `attempt` is the latest and has not failed.
    bool IsCurrent(int64_t attempt) const { return attempt == attempt_ && !failed_; }
    // Notes the first failure of `attempt`; false when it is not current.
    bool Fail(int64_t attempt) {
      if (!IsCurrent(attempt)) return false;
      failed_ = true;
      return true;
    }
    // `retry` wrapped so that it runs only if nothing was armed or begun
    // since. The slot must outlive the wrapper's calls.
    std::function<void()> Arm(std::function<void()> retry) {
      Disarm();
      return [this, generation = generation_, retry = std::move(retry)] {
        if (generation == generation_) retry();
      };
    }
    void Disarm() { ++generation_; }

   private:
    friend class ManagerStatePeer;
    int64_t generation_ = 0;
    int64_t attempt_ = 0;
    bool failed_ = false;
  };

  // A purge the host asked for. It calls back exactly once, through
  // FinishPurge: with its own result, or with CANCELLED once a later Start,
  // Restart or PurgeAuthData has superseded it.
  struct PurgeOperation {
    TolmAuthData auth_data;
    int64_t max_retries;
    StatusCallback callback;
    int64_t run;             // the run the purge began
    bool in_flight = false;  // the Tolm client has it
    bool done = false;
  };

  // A topic operation: it calls back exactly once, whatever its retries.
  struct TopicOperation {
    enum class Kind { kMyVessa, kTeamVessa, kUnsubscribeTeamVessa };
    Kind kind;
    std::string access_token;
    std::string subscriber_token;
    std::string team_vessa_id;
    StatusCallback callback;
  };

  // What a run still owed the host when the host started the next one: its
  // purge, and its topic operations waiting for a retry. Whatever they wait
  // for may never come (a closure the host's executor refused), so the new
  // run ends them with CANCELLED, last, once it has begun.
  struct EndedRun {
    std::shared_ptr<PurgeOperation> purge;
    std::vector<std::shared_ptr<TopicOperation>> topics;
  };

  // What the manager holds between calls, besides the host's callbacks and
  // the objects it owns: the run, and each path's pacing. The manager's own
  // steps change it, each before it calls out, so that a host acting from
  // inside a call out finds it settled.
  struct State {
    // Registrations, connections and acknowledgements: one failure count
    // and one retry for all of them.
    struct ConnectionPath {
      // Read before Start only by a Restart of a manager never started,
      // which then gives up at its first failure.
      int64_t max_retries = 0;
      int64_t retry_count = 0;
      RetrySlot retry;
      // From a successful registration or an accepted connection until a
      // connection proves itself, by delivering a notification or staying
      // up for the backoff limit: DecideStatus's proof rule paces the path
      // meanwhile.
      bool awaiting_proof = false;
      // When the connection held was accepted, on the steady clock; -1 when
      // none is held.
      int64_t connected_at_ms = -1;
      // The connection before the one held drained within its first second,
      // and the service had announced it. When the next announced drain
      // comes as quickly, announced drains follow in quick succession and
      // are paced.
      bool quick_noticed_drain = false;
    } connection;
    // Purges: the count and the retry are shared by every purge.
    struct PurgePath {
      int64_t retry_count = 0;
      RetrySlot retry;
      // The latest purge, until it calls back.
      std::shared_ptr<PurgeOperation> latest;
    } purge;
    // The topic operations waiting for their retry (on the executor or for
    // the network), oldest first.
    std::vector<std::shared_ptr<TopicOperation>> topic_retries;
  };
  friend class ManagerStatePeer;  // the re-entry tests read the state

  void Initialize(const TolmAuthData& auth_data);
  // `drained`: the connection replaces one that drained. As for any drain,
  // the host hears of its acceptance only if it fails.
  void Connect(const TolmAuthData& auth_data, bool drained = false);
  // `fresh`: the initialization began from empty auth data.
  void OnInitialize(Status status, const TolmAuthData& auth_data, bool fresh);
  // `notification` tells an acknowledged notification's status from a
  // connection's; `attempt` is the connection's.
  void HandleConnectStatus(const TolmAuthData& auth_data, Status status, bool notification,
                           int64_t attempt);
  // The connection drained (`noticed`: the service announced it): a new one
  // follows, paced as DecideStatus says.
  void OnDrained(const TolmAuthData& auth_data, int64_t attempt, bool noticed);
  // The one place a status is acted on: the manager's own facts join
  // `facts`, DecideStatus decides, and `actions` carry the decision out
  // once the state has changed.
  void OnStatus(StatusFacts facts, const StatusActions& actions);
  // The actions of the connection path: the failure callback stops it, and
  // its later actions are armed in the connection's retry slot.
  StatusActions ConnectionActions(std::function<void()> success, std::function<void()> retry);
  // The connection held, if any, is over or being replaced: one that stayed
  // up for the backoff limit has proved itself.
  void NoteConnectionOver();
  // The run under way: the host's latest Start, Restart or PurgeAuthData,
  // as the Tolm client's record of the latest operation holds it.
  int64_t run() const { return tolm_.operations().run(); }
  bool IsCurrentRun(int64_t run) const { return tolm_.operations().IsCurrentRun(run); }
  // `f` wrapped so that a call does nothing once the manager is gone, or once
  // the host has started it over (Start, Restart) or purged since: what the
  // connection path had under way before then is stale.
  template <typename F>
  auto ThisRun(F f) const;
  // The host has started a run (Start, Restart, PurgeAuthData): nothing of
  // the run before it goes on. Returns what that run still owes the host.
  EndedRun EndRun();
  // Completes with CANCELLED what `ended` owes and still waits: the purge,
  // unless its request is with the service, and the topic operations, the
  // newest first. Called last by the host's operations that end a run.
  void SettleEndedRun(const EndedRun& ended);
  // Completes `purge` with CANCELLED if it still waits for its retry.
  void SupersedePurge(const std::shared_ptr<PurgeOperation>& purge);
  // `retry` of `topic`, armed: the topic waits for it until it runs, or
  // until the run ends.
  std::function<void()> AwaitTopicRetry(const std::shared_ptr<TopicOperation>& topic,
                                        std::function<void()> retry);
  void SendPurge(const std::shared_ptr<PurgeOperation>& purge);
  void FinishPurge(const std::shared_ptr<PurgeOperation>& purge, Status status);
  // Checks the operation's arguments and sends its request; also each retry.
  void RunTopic(const std::shared_ptr<TopicOperation>& topic);

  // Cleared first by the destructor; closures handed out check it, and so
  // does code that goes on after a call into the host, which may drop the
  // manager from inside it.
  internal::AliveFlag alive_;

  ThreadChecker thread_checker_;
  Tolm tolm_;
  ExponentialBackoff backoff_;
  ConnectionCallback on_connection_callback_;
  NotificationCallback notification_callback_;
  FailureCallback failure_callback_;
  NetworkChangeNotifier network_change_notifier_;
  MetricsDelegate* metrics_delegate_;
  State state_;
  const int64_t backoff_limit_ms_;
};

}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_
