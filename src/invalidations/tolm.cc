#include "invalidations/tolm.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "client/base/assertions.h"
#include "client/base/logging.h"
#include "client/common/http_client.h"
#include "client/common/http_request.h"
#include "client/proto/options.pb.h"
#include "invalidations/json_util.h"
#include "invalidations/posting_delegate.h"
#include "invalidations/push_status.h"
#include "invalidations/url_util.h"
#include "invalidations/wendle_connection.h"
#include "invalidations/wendle_stream.h"

namespace kobal {
namespace invalidations {
namespace {

// Identifiers of the client's checks, as the host's metrics delegate sees
// them.
enum AssertionId : uint32_t {
  kAssertHasImplementation = 0x544c0001,
  kAssertInitializeNotInitializing = 0x544c0002,
  kAssertInitializeNotDraining = 0x544c0003,
  kAssertInitializeNotPurging = 0x544c0004,
  kAssertConnectNotInitializing = 0x544c0005,
  kAssertConnectNotPurging = 0x544c0006,
  kAssertDisconnectConnectionState = 0x544c0007,
  kAssertDisconnectHasFlag = 0x544c0008,
  kAssertConnectErrorConnectionState = 0x544c0009,
  kAssertConnectErrorNoContinuation = 0x544c000a,
  kAssertDrainConnected = 0x544c000b,
  kAssertPurgeNotInitializing = 0x544c000c,
  kAssertPurgeNotDraining = 0x544c000d,
  kAssertPurgeNotPurging = 0x544c000e,
  kAssertNotificationMessageId = 0x544c000f,
  kAssertNotificationTopic = 0x544c0010,
  kAssertNotificationData = 0x544c0011,
  kAssertSubscriptionType = 0x544c0012,
  kAssertStateTransition = 0x544c0013,
};

const char kSyncWithEmmTitle[] = "SYNC_WITH_EMM";
const char kComplianceTopic[] = "/topics/private/compliance";
const char kMyVessaTopic[] = "Vessa";

bool IsConnectionState(Tolm::State state) {
  return state == Tolm::State::kConnecting || state == Tolm::State::kConnected ||
         state == Tolm::State::kDisconnecting;
}

// The bucket that paces Pirou requests. Its waits run on `task_executor`
// and do nothing once it is gone.
std::unique_ptr<TokenBucket> CreateSubscriptionBucket(TaskExecutor* task_executor) {
  options::TokenBucketOptions bucket_options;
  bucket_options.set_min_qps(0.09f);
  bucket_options.set_max_qps(0.11f);
  return TokenBucket::Create(task_executor, bucket_options);
}

// The change-log number a message's "version" names: the version plus one.
// False when the text is empty, not wholly a base-10 number, or overflows.
bool ParseChangeLog(const std::string& text, int64_t* change_log) {
  if (text.empty()) return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(begin, &end, 10);
  if (end != begin + text.size() || value == LLONG_MAX) return false;
  *change_log = static_cast<int64_t>(value) + 1;
  return true;
}

}  // namespace

namespace internal {

// Reads the reply of one Pirou subscribe or unsubscribe request.
class PirouSubscriptionDelegate : public PostHttpDelegate {
 public:
  // `delegates` watch the client: once it is gone the reply goes nowhere.
  PirouSubscriptionDelegate(BorrowedDelegates delegates, std::string request_data,
                            TolmImplementationType tolm_implementation_type,
                            std::function<void(Status)> done_callback)
      : PostHttpDelegate(std::move(delegates), std::move(request_data)),
        tolm_implementation_type_(tolm_implementation_type),
        done_callback_(std::move(done_callback)) {}
  ~PirouSubscriptionDelegate() override = default;

  using PostHttpDelegate::OnResponseComplete;

  void OnResponseComplete(Status transport_status, int http_code, std::string body) override {
    if (transport_status != vessa::ds::SUCCESS) {
      done_callback_(transport_status);
      return;
    }
    GetAndRecordStatusFromBrascoHttpCode(
        "PirouSubscriptionDelegate", tolm_implementation_type_, http_code, delegates(),
        [this, http_code, &body](Status result) {
          if (result != vessa::ds::SUCCESS) {
            KOBAL_LOG(kError, "Pirou subscription failed with error code %d %s", http_code,
                      body.c_str());
            done_callback_(result);
            return;
          }
          Json::Value value;
          if (!ParseJson(body, &value)) {
            KOBAL_LOG(kError, "Failed to parse Pirou subscription json: %s", body.c_str());
            done_callback_(vessa::ds::INVALID_ARGUMENT);
            return;
          }
          done_callback_(vessa::ds::SUCCESS);
        });
  }

 private:
  TolmImplementationType tolm_implementation_type_;
  std::function<void(Status)> done_callback_;
};

}  // namespace internal

Tolm::Tolm(TolmImplementationType tolm_implementation_type, const std::string& tolm_web_api_key,
           const std::string& app_identifier, const std::string& tolm_authorized_entity,
           const std::string& wendle_stream_base_uri, const std::string& wendle_connection_base_uri,
           const std::string& device_checkin_base_uri,
           const std::string& device_registration_base_uri, int64_t tolm_token_ttl_secs,
           int64_t wendle_stream_max_idle_secs, int64_t wendle_connection_max_idle_secs,
           const std::string& pirou_base_uri, NetworkDelegate* network_delegate,
           MetricsDelegate* metrics_delegate, TaskExecutor* task_executor, HttpClient* http_client)
    : tolm_implementation_type_(tolm_implementation_type),
      authorized_entity_(tolm_authorized_entity),
      pirou_base_uri_(pirou_base_uri),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      http_client_(http_client),
      task_executor_(task_executor) {
  if (tolm_implementation_type == WENDLE_CONNECTION) {
    KOBAL_LOG(kInfo, "Using WENDLE Connection implementation.");
    tolm_implementation_ = internal::CreateWendleConnection(
        tolm_web_api_key, app_identifier, tolm_authorized_entity, wendle_connection_base_uri,
        device_checkin_base_uri, device_registration_base_uri, tolm_token_ttl_secs,
        wendle_connection_max_idle_secs, network_delegate, metrics_delegate, http_client,
        operations_);
  } else {
    if (tolm_implementation_type != WENDLE_STREAM &&
        tolm_implementation_type != UNKNOWN_TOLM_IMPLEMENTATION_TYPE) {
      // A type the enum does not name: without a transport every later call
      // would fail, so the client runs as for an unknown type.
      ::kobal::internal::AssertionFailed(metrics_delegate_, kAssertHasImplementation,
                                         KOBAL_FROM_HERE, "tolm_implementation_");
      tolm_implementation_type_ = UNKNOWN_TOLM_IMPLEMENTATION_TYPE;
    }
    if (tolm_implementation_type_ == UNKNOWN_TOLM_IMPLEMENTATION_TYPE) {
      KOBAL_LOG(kInfo, "TOLM implementation unknown, defaulting to WENDLE Stream.");
    }
    KOBAL_LOG(kInfo, "Using WENDLE Stream implementation.");
    tolm_implementation_ = internal::CreateWendleStream(
        tolm_authorized_entity, wendle_stream_base_uri, tolm_token_ttl_secs,
        wendle_stream_max_idle_secs, network_delegate, metrics_delegate, http_client);
  }

  subscription_token_bucket_ = CreateSubscriptionBucket(task_executor_);
}

Tolm::~Tolm() { alive_.Clear(); }

void Tolm::MoveTo(State to, Event event) {
  const State from = state_;
  const bool held = IsConnectionState(from);
  state_ = to;
  // By event, in the order of Event. A drain moves to kDraining when the
  // client reconnects itself, else to kInitialized: no connection is held
  // until the caller connects again.
  const bool by_event[] = {
      to == State::kInitializing && !held,
      from == State::kInitializing && (to == State::kInitialized || to == State::kUninitialized),
      to == State::kConnecting && !held,
      to == State::kConnected && from != State::kDisconnecting,
      to == State::kDisconnecting && held,
      to == State::kInitialized && held,
      from == State::kConnected && (to == State::kDraining || to == State::kInitialized),
      to == State::kPurgingAuthData && !held,
      from == State::kPurgingAuthData && to == State::kUninitialized,
  };
  const bool allowed = by_event[static_cast<int>(event)];
  KOBAL_ASSERT_WITH_METRICS(metrics_delegate_, allowed, kAssertStateTransition);
}

bool Tolm::CanReuseAuthData(const TolmAuthData& auth_data) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  return tolm_implementation_->CanReuseAuthData(auth_data);
}

void Tolm::Initialize(const TolmAuthData& auth_data, const InitializeCallback& callback) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  // Counted before anything calls out: an operation the owner asks for from
  // inside a check's report or a cancelled subscription's callback is the
  // later one, and replaces this one.
  const int64_t operation = operations_->Begin();
  std::shared_ptr<const bool> alive = alive_.Watch();
  if (!KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, state_ != State::kInitializing,
                                kAssertInitializeNotInitializing) ||
      !KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, state_ != State::kDraining,
                                kAssertInitializeNotDraining) ||
      !KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, state_ != State::kPurgingAuthData,
                                kAssertInitializeNotPurging) ||
      !operations_->IsLatest(operation)) {
    return;
  }
  CancelOutstandingSubscriptions();
  // Replaced from inside a cancelled subscription's callback: dropped, as a
  // replaced Initialize is.
  if (!*alive || !operations_->IsLatest(operation)) return;
  if (IsConnectionState(state_)) {
    Disconnect(
        {operation, [this, auth_data, callback] { Initialize(auth_data, callback); }, nullptr});
    return;
  }
  MoveTo(State::kInitializing, Event::kInitialize);
  // An operation asked for since, an overlapping Initialize that has
  // finished first and connected for one, keeps the state it set.
  tolm_implementation_->Initialize(
      auth_data,
      alive_.Guard([this, operation, callback](Status status, const TolmAuthData& new_auth_data) {
        const bool current = operations_->IsLatest(operation);
        if (status == vessa::ds::SUCCESS) {
          if (current) MoveTo(State::kInitialized, Event::kInitializeDone);
          KOBAL_LOG(kInfo, "TOLM successfully initiated.");
        } else {
          if (current) MoveTo(State::kUninitialized, Event::kInitializeDone);
          KOBAL_LOG(kError, "TOLM initialize failure: %s", StatusName(status).c_str());
        }
        callback(status, new_auth_data);
      }));
}

void Tolm::Connect(const TolmAuthData& auth_data, const StatusCallback& connection_callback,
                   const NotificationCallback& notification_callback,
                   const DrainCallback& drain_callback) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  const int64_t operation = operations_->Begin();
  std::shared_ptr<const bool> alive = alive_.Watch();
  if (!KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, state_ != State::kInitializing,
                                kAssertConnectNotInitializing) ||
      !KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, state_ != State::kPurgingAuthData,
                                kAssertConnectNotPurging) ||
      !operations_->IsLatest(operation)) {
    return;
  }
  if (IsConnectionState(state_)) {
    Disconnect({operation,
                [this, auth_data, connection_callback, notification_callback, drain_callback] {
                  Connect(auth_data, connection_callback, notification_callback, drain_callback);
                },
                nullptr});
    return;
  }
  const bool was_draining = state_ == State::kDraining;
  MoveTo(State::kConnecting, Event::kConnect);
  if (!CanReuseAuthData(auth_data)) {
    KOBAL_LOG(kError, "TOLM connect failure: auth data is not valid");
    OnConnectError(connection_callback, vessa::ds::AUTH_ERROR);
    return;
  }
  // The connection is held, with its cancel flag, before the request goes
  // out: whatever the host's Execute does (answer the request, end it), the
  // request is held until its end or asked to end. Every callback of the
  // request comes while it is held: it leaves the slot only once it has
  // ended, and the request's delegate calls nothing after its end.
  auto conn = std::make_shared<Connection>();
  HoldConnection(conn);
  tolm_implementation_->Connect(
      auth_data,
      alive_.Guard([this, conn, auth_data, was_draining, connection_callback](Status status) {
        if (conn->cancel_asked) return;
        if (status != vessa::ds::SUCCESS) {
          // The end of the connection follows and is reported then.
          KOBAL_LOG(kError, "TOLM connect failure: %s", StatusName(status).c_str());
          return;
        }
        MoveTo(State::kConnected, Event::kAccepted);
        KOBAL_LOG(kInfo, "TOLM successfully connected.");
        KOBAL_LOG(kFine, "TOLM token = %s", MaskToken(auth_data.token.value()).c_str());
        if (!was_draining) connection_callback(vessa::ds::SUCCESS);
      }),
      alive_.Guard([this, auth_data, notification_callback](const std::string& message_id,
                                                            const std::string& topic,
                                                            const Json::Value& data) {
        OnNotification(auth_data, message_id, topic, data, notification_callback);
      }),
      alive_.Guard([this, conn, operation, auth_data, connection_callback, notification_callback,
                    drain_callback](bool noticed) {
        if (!conn->End()) return;
        OnConnectDrain(operation, auth_data, connection_callback, notification_callback,
                       drain_callback, noticed);
      }),
      alive_.Guard([this, conn, connection_callback](Status status) {
        if (!conn->End()) return;
        OnConnectError(connection_callback, status);
      }),
      conn->should_disconnect);
}

void Tolm::HoldConnection(std::shared_ptr<Connection> connection) {
  if (connection_ && !connection_->ended) connection_->Cancel();
  connection_ = std::move(connection);
}

Tolm::WaitingOperation Tolm::ReleaseConnection() {
  if (connection_ && !connection_->ended) connection_->Cancel();
  connection_.reset();
  return std::exchange(disconnect_callback_, {});
}

void Tolm::Disconnect(WaitingOperation waiting) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  std::shared_ptr<const bool> alive = alive_.Watch();
  if (!KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_,
                                state_ == State::kConnecting || state_ == State::kConnected ||
                                    state_ == State::kDisconnecting,
                                kAssertDisconnectConnectionState)) {
    return;
  }
  KOBAL_LOG(kInfo, "Signaling TOLM connection to disconnect");
  MoveTo(State::kDisconnecting, Event::kDisconnect);
  WaitingOperation replaced = std::exchange(disconnect_callback_, std::move(waiting));
  if (connection_ && !connection_->ended) {
    connection_->Cancel();
  } else {
    KOBAL_LOG(kError, "TOLM::should_disconnect_ is null on state %d", static_cast<int>(state_));
    if (KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, false, kAssertDisconnectHasFlag)) {
      OnConnectError([](Status) {}, vessa::ds::UNKNOWN_STATUS);
    }
  }
  // Told last, once the state is settled, since it may call the owner's
  // caller.
  if (*alive) replaced.Supersede();
}

void Tolm::OnConnectError(const StatusCallback& connection_callback, Status status) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  std::shared_ptr<const bool> alive = alive_.Watch();
  if (!KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_,
                                state_ == State::kConnecting || state_ == State::kConnected ||
                                    state_ == State::kDisconnecting,
                                kAssertConnectErrorConnectionState)) {
    return;
  }
  pending_acks_.clear();
  // The connection is over before the host hears of a timeout: an operation
  // it asks for from inside its report finds no connection held, and comes
  // before what this end would run.
  const bool disconnecting = state_ == State::kDisconnecting;
  MoveTo(State::kInitialized, Event::kEnded);
  WaitingOperation waiting = ReleaseConnection();
  if (!disconnecting) {
    // The continuation was taken out of disconnect_callback_ with the
    // connection; the check names where it waited.
    if (!internal::AssertAliveAfter(alive, metrics_delegate_, !waiting.run,
                                    kAssertConnectErrorNoContinuation, KOBAL_FROM_HERE,
                                    "!disconnect_callback_")) {
      return;
    }
    // The end is told to the connection's caller as what happens now, in
    // the latest operation, whichever opened the connection: telling it
    // sends nothing, unlike the reconnection after a drain, which belongs
    // to its Connect. Only an operation the host begins inside the timeout
    // report below comes after it, and runs instead.
    waiting = {operations_->latest(),
               [status, &connection_callback] {
                 KOBAL_LOG(kError, "TOLM connection error: %s", StatusName(status).c_str());
                 connection_callback(status);
               },
               nullptr};
  }
  if (status == vessa::ds::TIMEOUT_EXCEEDED) {
    network_delegate_->RecordBrascoConnectionTimeout(tolm_implementation_type_);
    // The host may drop the client from inside its report.
    if (!*alive) return;
  }
  if (disconnecting) {
    KOBAL_LOG(kInfo, "TOLM connection successfully disconnected, running callback");
  }
  Resume(std::move(waiting));
}

void Tolm::Resume(WaitingOperation waiting) {
  if (operations_->IsLatest(waiting.operation)) {
    waiting.Run();
  } else {
    waiting.Supersede();
  }
}

void Tolm::OnConnectDrain(int64_t operation, const TolmAuthData& auth_data,
                          const StatusCallback& connection_callback,
                          const NotificationCallback& notification_callback,
                          const DrainCallback& drain_callback, bool noticed) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  if (state_ == State::kDisconnecting) {
    // The service ended the connection cleanly just as the client asked it
    // to end: that end completes the disconnect, and nothing reconnects with
    // this connection's arguments.
    MoveTo(State::kInitialized, Event::kEnded);
    WaitingOperation waiting = ReleaseConnection();
    KOBAL_LOG(kInfo, "TOLM connection successfully disconnected, running callback");
    Resume(std::move(waiting));
    return;
  }
  if (!KOBAL_ASSERT_ALIVE_AFTER(alive_.Watch(), metrics_delegate_, state_ == State::kConnected,
                                kAssertDrainConnected)) {
    return;
  }
  KOBAL_LOG(kInfo, "TOLM connection drained, re-connecting");
  ReleaseConnection();
  // What follows the drain continues the Connect that opened the connection.
  // Given way to a later operation, it holds no connection and starts none.
  Resume({operation,
          [&] {
            if (drain_callback) {
              // The caller paces the reconnection; until it comes, no
              // connection is held, so that any operation may run meanwhile.
              MoveTo(State::kInitialized, Event::kDrained);
              drain_callback(noticed);
              return;
            }
            MoveTo(State::kDraining, Event::kDrained);
            Connect(auth_data, connection_callback, notification_callback);
          },
          [this] { MoveTo(State::kInitialized, Event::kDrained); }});
}

void Tolm::PurgeAuthData(const TolmAuthData& auth_data, const StatusCallback& callback) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  const int64_t operation = operations_->Begin();
  // A purge always ends: replaced by a later operation, it ends with
  // CANCELLED.
  std::function<void()> superseded = [callback] { callback(vessa::ds::CANCELLED); };
  std::shared_ptr<const bool> alive = alive_.Watch();
  if (!KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, state_ != State::kInitializing,
                                kAssertPurgeNotInitializing) ||
      !KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, state_ != State::kDraining,
                                kAssertPurgeNotDraining) ||
      !KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, state_ != State::kPurgingAuthData,
                                kAssertPurgeNotPurging)) {
    return;
  }
  if (operations_->IsLatest(operation)) CancelOutstandingSubscriptions();
  if (!*alive) return;
  if (!operations_->IsLatest(operation)) {
    superseded();
    return;
  }
  if (IsConnectionState(state_)) {
    Disconnect({operation, [this, auth_data, callback] { PurgeAuthData(auth_data, callback); },
                std::move(superseded)});
    return;
  }
  MoveTo(State::kPurgingAuthData, Event::kPurge);
  tolm_implementation_->PurgeAuthData(
      auth_data, alive_.Guard([this, operation, callback](Status status) {
        if (operations_->IsLatest(operation)) MoveTo(State::kUninitialized, Event::kPurgeDone);
        if (status == vessa::ds::SUCCESS) {
          KOBAL_LOG(kInfo, "TOLM auth data successfully purged.");
        } else {
          KOBAL_LOG(kError, "TOLM auth data purging failure: %s", StatusName(status).c_str());
        }
        callback(status);
      }));
}

void Tolm::CancelOutstandingSubscriptions() {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  if (awaiting_token_) {
    // Dropped with the bucket that runs it, whose closures then do nothing:
    // a later request's wait has a bucket to itself.
    awaiting_token_ = false;
    subscription_in_progress_ = false;
    subscription_token_bucket_ = CreateSubscriptionBucket(task_executor_);
  }
  // Only the requests waiting now are cancelled; one that a cancelled
  // request's callback makes waits for its token like any other.
  std::deque<std::function<void(bool)>> taken;
  taken.swap(pending_subscriptions_);
  std::shared_ptr<const bool> alive = alive_.Watch();
  while (!taken.empty()) {
    std::function<void(bool)> request = std::move(taken.back());
    taken.pop_back();
    request(false);
    if (!*alive) return;
  }
}

void Tolm::OnNotification(const TolmAuthData& auth_data, const std::string& message_id,
                          std::string topic, const Json::Value& data,
                          NotificationCallback notification_callback) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  // A service's message may fail these checks, and the host may drop the
  // client from inside their reports.
  std::shared_ptr<const bool> alive = alive_.Watch();
  if (!KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, !message_id.empty(),
                                kAssertNotificationMessageId) ||
      !KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, !topic.empty(),
                                kAssertNotificationTopic) ||
      !KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, !data.empty(), kAssertNotificationData)) {
    return;
  }

  // Members are read only from an object; anything else has none.
  if (JsonIsString(JsonMember(data, "title"), kSyncWithEmmTitle)) topic = kComplianceTopic;

  int64_t change_log = 0;
  if (!ParseChangeLog(JsonScalarText(JsonMember(data, "version")), &change_log)) {
    KOBAL_LOG(kError, "Notification didn't contain change log, using 0");
  }

  if (ack_in_progress_) {
    // Runs once, when OnAckComplete takes it out of the queue.
    pending_acks_.push_back([this, auth_data, message_id, topic = std::move(topic), change_log,
                             notification_callback = std::move(notification_callback)]() mutable {
      AckChange(auth_data, message_id, topic, change_log, std::move(notification_callback));
    });
    return;
  }
  AckChange(auth_data, message_id, topic, change_log, std::move(notification_callback));
}

void Tolm::AckChange(const TolmAuthData& auth_data, const std::string& message_id,
                     const std::string& topic, int64_t change_log,
                     NotificationCallback notification_callback) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  ack_in_progress_ = true;
  if (!CanReuseAuthData(auth_data)) {
    KOBAL_LOG(kError, "TOLM ack failure: auth data is not valid");
    OnAckComplete(vessa::ds::AUTH_ERROR, topic, change_log, std::move(notification_callback));
    return;
  }
  tolm_implementation_->Ack(
      auth_data, message_id,
      alive_.Guard([this, topic, change_log,
                    notification_callback = std::move(notification_callback)](Status status) {
        OnAckComplete(status, topic, change_log, notification_callback);
      }));
}

void Tolm::OnAckComplete(Status status, const std::string& topic, int64_t change_log,
                         NotificationCallback notification_callback) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  // The host may drop the client from inside its callback.
  std::shared_ptr<const bool> alive = alive_.Watch();
  notification_callback(status, topic, change_log);
  if (!*alive) return;
  ack_in_progress_ = false;
  if (status != vessa::ds::SUCCESS) pending_acks_.clear();
  if (pending_acks_.empty()) return;
  // The newest waiting message is acknowledged next.
  std::function<void()> next = std::move(pending_acks_.back());
  pending_acks_.pop_back();
  next();
}

void Tolm::Subscribe(const std::string& access_token, const std::string& subscriber_token,
                     const std::string& topic, const StatusCallback& callback) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  QueueSubscription(SubscriptionType::SUBSCRIBE, access_token, subscriber_token, topic, callback);
}

void Tolm::Unsubscribe(const std::string& access_token, const std::string& subscriber_token,
                       const std::string& topic, const StatusCallback& callback) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  QueueSubscription(SubscriptionType::UNSUBSCRIBE, access_token, subscriber_token, topic, callback);
}

void Tolm::QueueSubscription(SubscriptionType type, const std::string& access_token,
                             const std::string& subscriber_token, const std::string& topic,
                             const StatusCallback& callback) {
  pending_subscriptions_.push_back(
      [this, type, access_token, subscriber_token, topic, callback](bool token_granted) {
        SubscribeInternal(token_granted, type, access_token, subscriber_token, topic, callback);
      });
  RequestNextSubscription();
}

void Tolm::OnSubscriptionToken() {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  subscription_in_progress_ = false;
  if (pending_subscriptions_.empty()) return;
  // The newest waiting request goes out next.
  std::function<void(bool)> request = std::move(pending_subscriptions_.back());
  pending_subscriptions_.pop_back();
  subscription_in_progress_ = true;
  request(true);
}

void Tolm::SubscribeInternal(bool token_granted, SubscriptionType type,
                             const std::string& access_token, const std::string& subscriber_token,
                             const std::string& topic, const StatusCallback& callback) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  if (!token_granted) {
    callback(vessa::ds::CANCELLED);
    return;
  }
  if (!KOBAL_ASSERT_ALIVE_AFTER(
          alive_.Watch(), metrics_delegate_,
          type == SubscriptionType::SUBSCRIBE || type == SubscriptionType::UNSUBSCRIBE,
          kAssertSubscriptionType)) {
    return;
  }

  if (!CanSendAccessToken(access_token)) {
    KOBAL_LOG(kError, "Header %s holds a line break, request not sent", "Authorization");
    OnSubscribeComplete(vessa::ds::INVALID_ARGUMENT, callback);
    return;
  }

  // Values from the caller are escaped for their place; values that need no
  // escaping go out unchanged.
  const bool my_vessa = topic == kMyVessaTopic;
  const std::string topics_url =
      pirou_base_uri_ + "/v1/perusertopics/" + UrlEscape(authorized_entity_) + "/rel/topics/";
  RequestContext request;
  std::string body;
  if (type == SubscriptionType::SUBSCRIBE) {
    request.http_method = HttpMethod::POST;
    request.url = topics_url + "?" + "subscriber_token=" + UrlEscape(subscriber_token);
    body = "{'public_topic_name': '" + EscapeSingleQuoted(topic) + "'" +
           (my_vessa ? "}" : ", 'is_public': true}");
    request.has_body_data_sender = true;
    request.request_body_size = static_cast<int64_t>(body.size());
  } else {
    request.http_method = HttpMethod::DELETE;
    request.url = topics_url + UrlEscape(topic) + "?" +
                  (my_vessa ? "" : "subscription.is_public=true&") +
                  "subscriber_token=" + UrlEscape(subscriber_token);
  }
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Authorization", "OAuth " + access_token);

  auto delegate = std::make_unique<internal::PirouSubscriptionDelegate>(
      internal::BorrowedDelegates(alive_.Watch(), network_delegate_, metrics_delegate_),
      std::move(body), tolm_implementation_type_,
      alive_.Guard([this, callback](Status status) { OnSubscribeComplete(status, callback); }));
  http_client_->Execute(request, std::move(delegate));
}

bool Tolm::CanSendAccessToken(const std::string& access_token) {
  // A line break would end the header and let the token start another.
  return !HasLineBreak(access_token);
}

void Tolm::OnSubscribeComplete(Status status, StatusCallback callback) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  // The host may drop the client from inside its callback.
  std::shared_ptr<const bool> alive = alive_.Watch();
  if (status == vessa::ds::SUCCESS) {
    // subscription_in_progress_ stays set until the next token arrives.
    callback(vessa::ds::SUCCESS);
    if (!*alive) return;
    subscription_token_bucket_->IncreaseCapacity();
    AwaitToken();
    return;
  }
  subscription_in_progress_ = false;
  callback(status);
  if (!*alive) return;
  subscription_token_bucket_->DecreaseCapacity();
  // Requests queued behind the failed one would otherwise wait for the next
  // Subscribe or Unsubscribe.
  RequestNextSubscription();
}

void Tolm::RequestNextSubscription() {
  if (subscription_in_progress_ || pending_subscriptions_.empty()) return;
  subscription_in_progress_ = true;
  AwaitToken();
}

void Tolm::AwaitToken() {
  awaiting_token_ = true;
  subscription_token_bucket_->GetToken(alive_.Guard([this] {
    awaiting_token_ = false;
    OnSubscriptionToken();
  }));
}

}  // namespace invalidations
}  // namespace kobal
