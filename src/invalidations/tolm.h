// The Tolm push-service client: a state machine over one Wendle transport
// that registers the device, holds the downstream connection, acknowledges
// each message before handing it on, purges registrations and paces Pirou
// topic subscriptions through a token bucket.
#ifndef KOBAL_INVALIDATIONS_TOLM_H_
#define KOBAL_INVALIDATIONS_TOLM_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "client/base/thread_checker.h"
#include "client/common/token_bucket.h"
#include "invalidations/alive_flag.h"
#include "invalidations/operation_clock.h"
#include "invalidations/tolm_types.h"

namespace kobal {
class HttpClient;
class MetricsDelegate;
class TaskExecutor;

namespace invalidations {

// Single-threaded: every call and every callback runs on the thread that
// built it. The four delegates are borrowed and must outlive the client.
// The delegates and callbacks do not throw into the client; they may call it
// again, or drop it, from inside.
class Tolm {
 public:
  enum class State : int32_t {
    kUninitialized = 0,    // no usable auth data
    kInitializing = 1,     // the transport registers the device
    kInitialized = 2,      // auth data ready, no connection held
    kConnecting = 3,       // connection started, not yet accepted
    kDraining = 4,         // the connection drained; a new one follows at once
    kConnected = 5,        // the service accepted the connection
    kDisconnecting = 6,    // cancel flag set, waiting for the connection's end
    kPurgingAuthData = 7,  // the transport removes the registration
  };

  enum class SubscriptionType : int32_t {
    UNSUBSCRIBE = 0,
    SUBSCRIBE = 1,
  };

  using InitializeCallback = std::function<void(Status, const TolmAuthData&)>;
  using StatusCallback = std::function<void(Status)>;
  // The acknowledgement's status, the topic and the change-log number.
  using NotificationCallback = std::function<void(Status, const std::string&, int64_t)>;
  // Whether the service announced the drain before it ended the connection.
  using DrainCallback = std::function<void(bool noticed)>;

  // Builds the transport that `tolm_implementation_type` selects.
  Tolm(TolmImplementationType tolm_implementation_type, const std::string& tolm_web_api_key,
       const std::string& app_identifier, const std::string& tolm_authorized_entity,
       const std::string& wendle_stream_base_uri, const std::string& wendle_connection_base_uri,
       const std::string& device_checkin_base_uri, const std::string& device_registration_base_uri,
       int64_t tolm_token_ttl_secs, int64_t wendle_stream_max_idle_secs,
       int64_t wendle_connection_max_idle_secs, const std::string& pirou_base_uri,
       NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
       TaskExecutor* task_executor, HttpClient* http_client);
  // Cancels nothing: the host stops the client's requests first. Callbacks
  // that the host still delivers afterwards do nothing.
  ~Tolm();
  Tolm(const Tolm&) = delete;
  Tolm& operator=(const Tolm&) = delete;

  bool CanReuseAuthData(const TolmAuthData& auth_data);

  // Registers the device; `callback` gets the outcome and the new auth data.
  // A live connection is ended first.
  void Initialize(const TolmAuthData& auth_data, const InitializeCallback& callback);

  // Opens the downstream connection. `connection_callback` gets SUCCESS when
  // the service accepts it (not after a drain), AUTH_ERROR at once for auth
  // data the transport cannot use, and the status of its end unless it drained
  // or was ended by the client. `notification_callback` gets each message
  // after its acknowledgement. A drained connection is followed at once by a
  // new one with the same arguments; when `drain_callback` is given, the
  // connection is over instead and `drain_callback` runs, told whether the
  // service announced the drain, so that the caller decides when to connect
  // again. Neither follows a drain once a later operation has begun, and an
  // end's status is not told when the host begins an operation inside the
  // report of that end's timeout: the later operation runs instead.
  void Connect(const TolmAuthData& auth_data, const StatusCallback& connection_callback,
               const NotificationCallback& notification_callback,
               const DrainCallback& drain_callback = nullptr);

  // Removes the registration from the service. A live connection is ended
  // first.
  void PurgeAuthData(const TolmAuthData& auth_data, const StatusCallback& callback);

  // Pirou topic subscriptions, sent one at a time as the token bucket allows,
  // the newest waiting request first.
  void Subscribe(const std::string& access_token, const std::string& subscriber_token,
                 const std::string& topic, const StatusCallback& callback);
  void Unsubscribe(const std::string& access_token, const std::string& subscriber_token,
                   const std::string& topic, const StatusCallback& callback);
  // Whether a subscription request can carry `access_token` in its
  // Authorization header. One that cannot is completed with INVALID_ARGUMENT
  // without a request, whenever it is tried.
  static bool CanSendAccessToken(const std::string& access_token);
  // Completes the subscription requests waiting for a token with CANCELLED,
  // newest first, and drops the token wait under way: a later request asks
  // for a token of its own. A request already sent completes normally.
  // Initialize and PurgeAuthData do so first; so does an owner that starts
  // over with auth data it reuses.
  void CancelOutstandingSubscriptions();

  // The record of which operation is the latest, shared with the
  // transport. The owner begins its runs here (it starts over, or purges),
  // before anything of the run calls out: what an earlier operation waits
  // for or has under way gives way from then on. Beginning calls nothing.
  OperationClock& operations() { return *operations_; }
  const OperationClock& operations() const { return *operations_; }

 private:
  // One downstream connection, shared with the callbacks of its request.
  struct Connection {
    // The request's cancel flag, held before the request goes out.
    std::shared_ptr<std::atomic<bool>> should_disconnect =
        std::make_shared<std::atomic<bool>>(false);
    bool ended = false;         // its end has been reported
    bool cancel_asked = false;  // the client has asked it to end
    // Notes the end; false when it was noted already (a request ends once).
    bool End() { return !std::exchange(ended, true); }
    void Cancel() {
      cancel_asked = true;
      should_disconnect->exchange(true);
    }
  };

  // An operation waiting for the held connection to end, or what follows
  // that end for the Connect that opened the connection. It runs while its
  // operation is the latest; otherwise `superseded`, if set, runs instead
  // (a purge tells its caller CANCELLED; after a drain, the state settles).
  struct WaitingOperation {
    // The operation it belongs to: the one that stored it; for a drain's
    // reconnection, the Connect that opened the connection; for the report
    // of an end, the latest one when the end came.
    int64_t operation = 0;
    std::function<void()> run;
    std::function<void()> superseded;
    void Run() {
      if (auto f = std::exchange(run, nullptr)) f();
    }
    void Supersede() {
      if (auto f = std::exchange(superseded, nullptr)) f();
    }
  };

  // What moves the state, as the client's transitions name it.
  enum class Event {
    kInitialize,
    kInitializeDone,
    kConnect,
    kAccepted,
    kDisconnect,
    kEnded,
    kDrained,
    kPurge,
    kPurgeDone
  };
  // The one writer of `state_`. A move the transitions do not allow for
  // `event` is a failed check; the state moves all the same.
  void MoveTo(State to, Event event);
  friend class TolmStatePeer;  // tests the report of a move not allowed

  // Holds `connection`, first asking any connection it replaces to end: at
  // most one request is ever live and not asked to end.
  void HoldConnection(std::shared_ptr<Connection> connection);
  // No connection is held any more; one that has not ended is asked to end.
  // The waiting operation, if any, is handed back.
  WaitingOperation ReleaseConnection();

  // The one place where what waited for a connection's end goes on: it runs
  // only while its operation is still the latest, and is superseded
  // otherwise. So when the host ends the request inside a call that a later
  // operation makes before it asks the connection to end, the later
  // operation runs, not the earlier one.
  void Resume(WaitingOperation waiting);
  void Disconnect(WaitingOperation waiting);
  void OnConnectError(const StatusCallback& connection_callback, Status status);
  // `operation`: the Connect that opened the connection.
  void OnConnectDrain(int64_t operation, const TolmAuthData& auth_data,
                      const StatusCallback& connection_callback,
                      const NotificationCallback& notification_callback,
                      const DrainCallback& drain_callback, bool noticed);

  void OnNotification(const TolmAuthData& auth_data, const std::string& message_id,
                      std::string topic, const Json::Value& data,
                      NotificationCallback notification_callback);
  void AckChange(const TolmAuthData& auth_data, const std::string& message_id,
                 const std::string& topic, int64_t change_log,
                 NotificationCallback notification_callback);
  void OnAckComplete(Status status, const std::string& topic, int64_t change_log,
                     NotificationCallback notification_callback);

  void QueueSubscription(SubscriptionType type, const std::string& access_token,
                         const std::string& subscriber_token, const std::string& topic,
                         const StatusCallback& callback);
  void SubscribeInternal(bool token_granted, SubscriptionType type, const std::string& access_token,
                         const std::string& subscriber_token, const std::string& topic,
                         const StatusCallback& callback);
  void OnSubscriptionToken();
  void OnSubscribeComplete(Status status, StatusCallback callback);
  // Asks the bucket for a token when requests wait and none is on its way.
  void RequestNextSubscription();
  // Asks the bucket for the next request's token: the token wait under way.
  void AwaitToken();

  // Cleared first by the destructor; closures handed out check it, and so
  // does code that goes on after a call into the host, which may drop the
  // client from inside it.
  internal::AliveFlag alive_;

  ThreadChecker thread_checker_;
  TolmImplementationType tolm_implementation_type_;
  std::string authorized_entity_;
  std::string pirou_base_uri_;
  State state_ = State::kUninitialized;
  // The connection held in the connection states, or null. A connection
  // leaves it only once it has ended, and an ended request's delegate calls
  // nothing more: the callbacks of a request come only while its connection
  // is the one held, and the late end of an earlier request cannot touch a
  // newer connection's state.
  std::shared_ptr<Connection> connection_;
  WaitingOperation disconnect_callback_;
  // Initialize, Connect and PurgeAuthData each begin an operation here, and
  // the owner its runs. A completion changes the state only while its
  // operation is the latest, so that what a later one set stands; what
  // waits for a connection's end runs only then (Resume), and the
  // transport's chains of requests go on only then.
  std::shared_ptr<OperationClock> operations_ = std::make_shared<OperationClock>();
  bool ack_in_progress_ = false;
  std::deque<std::function<void()>> pending_acks_;
  bool subscription_in_progress_ = false;
  // A token wait is under way. CancelOutstandingSubscriptions drops it with
  // the bucket that runs it: the host may never run a closure the wait needs
  // (an executor that refused it), and nothing may stay queued behind it.
  bool awaiting_token_ = false;
  std::deque<std::function<void(bool)>> pending_subscriptions_;
  std::unique_ptr<TokenBucket> subscription_token_bucket_;
  std::unique_ptr<internal::TolmImplementation> tolm_implementation_;
  NetworkDelegate* network_delegate_;
  MetricsDelegate* metrics_delegate_;
  HttpClient* http_client_;
  TaskExecutor* task_executor_;  // runs the bucket's waits
};

}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_TOLM_H_
