#include "invalidations/push_notification_manager.h"

#include <string>
#include <utility>
#include <vector>

#include "client/base/assertions.h"
#include "client/base/clock.h"
#include "client/base/logging.h"
#include "invalidations/push_status.h"

namespace kobal {
namespace invalidations {
namespace {

// Identifiers of the manager's checks, as the host's metrics delegate sees
// them.
enum AssertionId : uint32_t {
  kAssertAuthorizedEntity = 0x504e0001,
  kAssertStreamBaseUri = 0x504e0002,
  kAssertBackoffStart = 0x504e0003,
  kAssertBackoffLimit = 0x504e0004,
  kAssertBackoffMultiplier = 0x504e0005,
  kAssertStartNoConnectionCallback = 0x504e0006,
  kAssertStartNoNotificationCallback = 0x504e0007,
  kAssertStartConnectionCallbackGiven = 0x504e0008,
  kAssertStartNotificationCallbackGiven = 0x504e0009,
  kAssertRestartConnectionCallback = 0x504e000a,
  kAssertRestartNotificationCallback = 0x504e000b,
  kAssertInitializeRetryNotReusable = 0x504e000c,
  kAssertMyVessaAccessToken = 0x504e000d,
  kAssertMyVessaSubscriberToken = 0x504e000e,
  kAssertTeamVessaAccessToken = 0x504e000f,
  kAssertTeamVessaSubscriberToken = 0x504e0010,
  kAssertTeamVessaId = 0x504e0011,
  kAssertUnsubscribeAccessToken = 0x504e0012,
  kAssertUnsubscribeSubscriberToken = 0x504e0013,
  kAssertUnsubscribeTeamVessaId = 0x504e0014,
};

const char kMyVessaTopic[] = "Vessa";
const char kTeamVessaTopicPrefix[] = "team-vessa-";

// A connection that the service drains within this time of accepting it
// drained at once.
constexpr int64_t kQuickDrainMs = 1000;

const char kBackoffStartField[] = "exponential_backoff_start_ms";
const char kBackoffLimitField[] = "exponential_backoff_limit_ms";

bool IsEmpty(const TolmAuthData& auth_data) { return auth_data == TolmAuthData(); }

}  // namespace

std::vector<const char*> UnpacedBackoffOptions(const PushNotificationManagerOptions& options) {
  std::vector<const char*> unpaced;
  if (options.exponential_backoff_start_ms <= 0) unpaced.push_back(kBackoffStartField);
  if (options.exponential_backoff_limit_ms <= 0) unpaced.push_back(kBackoffLimitField);
  return unpaced;
}

void HandleStatus(ExponentialBackoff* backoff, NetworkChangeNotifier* notifier, Status status,
                  const std::function<void()>& fatal_callback, std::function<void()> retry_callback,
                  const std::function<void()>& success_callback) {
  if (status == vessa::ds::SUCCESS) {
    backoff->Reset();
    success_callback();
    return;
  }
  if (status == vessa::ds::UNAVAILABLE_WHILE_OFFLINE) {
    if (notifier->IsOnline()) {
      backoff->Advance();
      backoff->Schedule(KOBAL_FROM_HERE, std::move(retry_callback));
    } else {
      backoff->Reset();
      notifier->RunWhenOnline(std::move(retry_callback));
    }
    return;
  }
  if (status == vessa::ds::AUTH_ERROR || status == vessa::ds::CANCELLED) {
    backoff->Reset();
    fatal_callback();
    return;
  }
  KOBAL_LOG(kError, "TOLM failed with error %s, schedule retry", StatusName(status).c_str());
  backoff->Advance();
  backoff->Schedule(KOBAL_FROM_HERE, std::move(retry_callback));
}

void HandleStatus(ExponentialBackoff* backoff, NetworkChangeNotifier* notifier, Status status,
                  const int64_t& max_retries, int64_t* retry_count,
                  const std::function<void()>& fatal_callback, std::function<void()> retry_callback,
                  const std::function<void()>& success_callback) {
  if (status == vessa::ds::SUCCESS || status == vessa::ds::AUTH_ERROR ||
      status == vessa::ds::CANCELLED) {
    *retry_count = 0;
  } else if (status != vessa::ds::UNAVAILABLE_WHILE_OFFLINE) {
    if (max_retries != -1 && *retry_count >= max_retries) {
      KOBAL_LOG(kError,
                "TOLM failed with error %s and exceeded maximum number of retries (%lld), stop",
                StatusName(status).c_str(), static_cast<long long>(max_retries));
      *retry_count = 0;
      backoff->Reset();
      fatal_callback();
      return;
    }
    ++*retry_count;
  }
  HandleStatus(backoff, notifier, status, fatal_callback, std::move(retry_callback),
               success_callback);
}

PushNotificationManager::PushNotificationManager(const PushNotificationManagerOptions& options,
                                                 NetworkDelegate* network_delegate,
                                                 MetricsDelegate* metrics_delegate,
                                                 TaskExecutor* task_executor,
                                                 HttpClient* http_client)
    : tolm_(options.tolm_implementation_type, options.tolm_web_api_key, options.app_identifier,
            options.tolm_authorized_entity, options.wendle_stream_base_uri,
            options.wendle_connection_base_uri, options.device_checkin_base_uri,
            options.device_registration_base_uri, options.tolm_token_ttl_secs,
            options.wendle_stream_max_idle_secs, options.wendle_connection_max_idle_secs,
            options.pirou_base_uri, network_delegate, metrics_delegate, task_executor, http_client),
      backoff_(options.exponential_backoff_start_ms, options.exponential_backoff_limit_ms,
               options.exponential_backoff_multiplier, task_executor),
      metrics_delegate_(metrics_delegate),
      backoff_limit_ms_(options.exponential_backoff_limit_ms) {
  KOBAL_ASSERT_WITH_METRICS(metrics_delegate_, !options.tolm_authorized_entity.empty(),
                            kAssertAuthorizedEntity);
  KOBAL_ASSERT_WITH_METRICS(metrics_delegate_, !options.wendle_stream_base_uri.empty(),
                            kAssertStreamBaseUri);
  for (const char* field : UnpacedBackoffOptions(options)) {
    const bool start = std::string(field) == kBackoffStartField;
    ::kobal::internal::AssertionFailed(metrics_delegate_,
                                       start ? kAssertBackoffStart : kAssertBackoffLimit,
                                       KOBAL_FROM_HERE, (std::string("options.") + field).c_str());
  }
  KOBAL_ASSERT_WITH_METRICS(metrics_delegate_, options.exponential_backoff_multiplier,
                            kAssertBackoffMultiplier);
  network_change_notifier_.OnNetworkChange(network_delegate->IsOnline());
  network_delegate->ListenForNetworkStatusChange(
      alive_.Guard([this](bool online) { network_change_notifier_.OnNetworkChange(online); }));
}

PushNotificationManager::~PushNotificationManager() { alive_.Clear(); }

template <typename F>
auto PushNotificationManager::ThisRun(F f) const {
  return alive_.Guard([this, run = run_, f = std::move(f)](auto&&... args) mutable {
    if (run == run_) f(std::forward<decltype(args)>(args)...);
  });
}

std::function<void()> PushNotificationManager::Arm(RetrySlot* slot, std::function<void()> retry) {
  return alive_.Guard(slot->Arm(std::move(retry)));
}

void PushNotificationManager::EndRun() {
  ++run_;
  connection_retry_.End();
  purge_retry_.Disarm();
}

void PushNotificationManager::Start(const TolmAuthData& auth_data, int64_t max_retries,
                                    ConnectionCallback on_connection_callback,
                                    NotificationCallback notification_callback,
                                    FailureCallback failure_callback) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  // The run begins before the checks: an operation the host asks for from
  // inside their reports is the later one, and this one gives way to it.
  EndRun();
  const int64_t run = run_;
  std::shared_ptr<const bool> alive = alive_.Watch();
  // A purge this run supersedes is told so last, once the run has begun.
  std::shared_ptr<PurgeOperation> purge = purge_;
  if (!KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, !on_connection_callback_,
                                kAssertStartNoConnectionCallback) ||
      !KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, !notification_callback_,
                                kAssertStartNoNotificationCallback) ||
      !KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, on_connection_callback,
                                kAssertStartConnectionCallbackGiven) ||
      !KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, notification_callback,
                                kAssertStartNotificationCallbackGiven) ||
      run != run_) {
    // Given way to what the host asked for from inside a report.
    if (*alive) SupersedePurge(purge);
    return;
  }
  max_retries_ = max_retries;
  on_connection_callback_ = std::move(on_connection_callback);
  notification_callback_ = std::move(notification_callback);
  failure_callback_ = std::move(failure_callback);
  Initialize(auth_data);
  if (*alive) SupersedePurge(purge);
}

void PushNotificationManager::Restart() {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  EndRun();
  const int64_t run = run_;
  std::shared_ptr<const bool> alive = alive_.Watch();
  std::shared_ptr<PurgeOperation> purge = purge_;
  if (!KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, on_connection_callback_,
                                kAssertRestartConnectionCallback) ||
      !KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, notification_callback_,
                                kAssertRestartNotificationCallback) ||
      run != run_) {
    if (*alive) SupersedePurge(purge);
    return;
  }
  Initialize(TolmAuthData());
  if (*alive) SupersedePurge(purge);
}

void PushNotificationManager::Initialize(const TolmAuthData& auth_data) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  NoteConnectionOver();
  connection_retry_.Begin();
  if (!tolm_.CanReuseAuthData(auth_data)) {
    tolm_.Initialize(auth_data, ThisRun([this, fresh = IsEmpty(auth_data)](
                                            Status status, const TolmAuthData& new_auth_data) {
                       OnInitialize(status, new_auth_data, fresh);
                     }));
    return;
  }
  KOBAL_LOG(kInfo, "Reusing TOLM auth_data");
  Connect(auth_data);
}

void PushNotificationManager::Connect(const TolmAuthData& auth_data, bool drained) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  const int64_t attempt = connection_retry_.Begin();
  // The host hears each result first; the status is handled once its callback
  // has returned. Once the host has started the manager over, from inside
  // its callback or before, the status is stale and left alone.
  Tolm::StatusCallback connection_closure =
      alive_.Guard([this, auth_data, drained, attempt, run = run_](Status status) {
        // A connection of an earlier run (the host started over from inside
        // a call-out while it was being set up) tells the host nothing.
        if (run != run_) return;
        if (status == vessa::ds::SUCCESS) {
          // Noted before the host hears of it, so that a connection the host
          // ends from inside its callback counts as ended there.
          if (connection_retry_.IsCurrent(attempt)) NoteConnectionAccepted();
          // As after any drain, the host is not told of the new connection.
          if (drained) return;
        }
        // Copies, so that the host may drop the manager or start it again
        // from inside its callback.
        const TolmAuthData data = auth_data;
        ConnectionCallback host_callback = on_connection_callback_;
        std::shared_ptr<const bool> alive = alive_.Watch();
        host_callback(status, data);
        if (*alive) HandleConnectStatus(data, status, /*notification=*/false, attempt);
      });
  // The Tolm client copies this closure with each message it acknowledges:
  // the auth data is shared, not copied with it.
  Tolm::NotificationCallback notification_closure =
      alive_.Guard([this, shared = std::make_shared<const TolmAuthData>(auth_data), attempt](
                       Status status, const std::string& topic, int64_t change_log) {
        // Held, so that the host may drop the manager or start it again
        // from inside its callback.
        std::shared_ptr<const TolmAuthData> data = shared;
        NotificationCallback host_callback = notification_callback_;
        std::shared_ptr<const bool> alive = alive_.Watch();
        host_callback(topic, change_log);
        if (*alive) HandleConnectStatus(*data, status, /*notification=*/true, attempt);
      });
  tolm_.Connect(auth_data, connection_closure, notification_closure,
                alive_.Guard([this, auth_data, attempt](bool noticed) {
                  OnDrained(auth_data, attempt, noticed);
                }));
}

void PushNotificationManager::OnInitialize(Status status, const TolmAuthData& auth_data,
                                           bool fresh) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  if (status == vessa::ds::AUTH_ERROR && fresh && !IsEmpty(auth_data)) {
    // The credentials of the checkin made just now are refused: checking in
    // again at once would loop for as long as the service refuses them.
    retry_count_ = 0;
    RetryAfterBackoff([this] { Initialize(TolmAuthData()); });
    return;
  }
  std::function<void()> success = [this, auth_data] {
    KOBAL_LOG(kInfo, "Successfully initialized PushNotificationManager.");
    awaiting_proof_ = true;
    Connect(auth_data);
  };
  if (status == vessa::ds::SUCCESS && awaiting_proof_) {
    // No connection has proved itself since the last registration: the delay
    // before the next attempt keeps growing instead of starting over.
    retry_count_ = 0;
    success();
    return;
  }
  std::function<void()> retry = Arm(&connection_retry_, [this, auth_data] {
    if (KOBAL_ASSERT_ALIVE_AFTER(alive_.Watch(), metrics_delegate_,
                                 !tolm_.CanReuseAuthData(auth_data),
                                 kAssertInitializeRetryNotReusable)) {
      Initialize(auth_data);
    }
  });
  std::function<void()> fatal = [this, status, auth_data] {
    if (status == vessa::ds::AUTH_ERROR && !IsEmpty(auth_data)) {
      Initialize(TolmAuthData());
      return;
    }
    FailureCallback host_callback = failure_callback_;
    host_callback(status);
  };
  HandleStatus(&backoff_, &network_change_notifier_, status, max_retries_, &retry_count_, fatal,
               std::move(retry), success);
}

void PushNotificationManager::HandleConnectStatus(const TolmAuthData& auth_data, Status status,
                                                  bool notification, int64_t attempt) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  // Only the latest connection's failures count, and of those only the
  // first: a retry is then pending, or the run has stopped. A success still
  // shows that the service works, an acknowledgement that completes after its
  // connection ended say: as any success it clears the retry count and the
  // backoff (an acceptance, the count only), and schedules nothing.
  if (!connection_retry_.IsCurrent(attempt)) {
    if (status == vessa::ds::SUCCESS) retry_count_ = 0;
    if (status == vessa::ds::SUCCESS && notification) backoff_.Reset();
    return;
  }
  if (status == vessa::ds::SUCCESS && !notification) {
    // Accepted, which proves nothing yet: the retry count starts over, the
    // backoff does not.
    retry_count_ = 0;
    return;
  }
  if (status == vessa::ds::SUCCESS) {
    // A delivered message proves the connection. Nothing is armed for a
    // current attempt, and a success runs neither the retry nor the fatal
    // action, so none is built: this runs once per message.
    awaiting_proof_ = false;
    HandleStatus(&backoff_, &network_change_notifier_, status, max_retries_, &retry_count_,
                 /*fatal_callback=*/{}, /*retry_callback=*/{}, [] {});
    return;
  }
  connection_retry_.Fail(attempt);
  NoteConnectionOver();
  if (status == vessa::ds::AUTH_ERROR && awaiting_proof_) {
    // Registering again at once would loop without pause for as long as the
    // service ends or refuses every connection, so the fresh registration
    // waits for the backoff.
    retry_count_ = 0;
    RetryAfterBackoff([this] { Initialize(TolmAuthData()); });
    return;
  }
  std::function<void()> retry = Arm(&connection_retry_, [this, auth_data] { Connect(auth_data); });
  std::function<void()> fatal = [this, status] {
    if (status == vessa::ds::AUTH_ERROR) {
      Initialize(TolmAuthData());
      return;
    }
    FailureCallback host_callback = failure_callback_;
    host_callback(status);
  };
  HandleStatus(&backoff_, &network_change_notifier_, status, max_retries_, &retry_count_, fatal,
               std::move(retry), [] {});
}

void PushNotificationManager::OnDrained(const TolmAuthData& auth_data, int64_t attempt,
                                        bool noticed) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  // A connection that has failed already has its retry pending.
  if (!connection_retry_.IsCurrent(attempt)) return;
  // The drained connection is over: what its last acknowledgements report
  // no longer counts.
  connection_retry_.End();
  const bool quick = connected_at_ms_ >= 0 && SteadyTimeMs() - connected_at_ms_ < kQuickDrainMs;
  const bool quick_before = quick_noticed_drain_;
  NoteConnectionOver();
  if (noticed) {
    // A drain the service announces, for a deploy say, is no fault of the
    // connection: waiting would delay every idle client's next notification.
    // Only a service that announces drains in quick succession, of
    // connections that delivered nothing, is paced.
    quick_noticed_drain_ = quick;
    if (!(quick && quick_before && awaiting_proof_)) {
      Connect(auth_data, /*drained=*/true);
      return;
    }
  } else if (!awaiting_proof_) {
    Connect(auth_data, /*drained=*/true);
    return;
  }
  RetryAfterBackoff([this, auth_data] { Connect(auth_data, /*drained=*/true); });
}

void PushNotificationManager::NoteConnectionAccepted() {
  awaiting_proof_ = true;
  connected_at_ms_ = SteadyTimeMs();
}

void PushNotificationManager::NoteConnectionOver() {
  if (connected_at_ms_ >= 0 && SteadyTimeMs() - connected_at_ms_ >= backoff_limit_ms_) {
    awaiting_proof_ = false;
    backoff_.Reset();
  }
  connected_at_ms_ = -1;
  quick_noticed_drain_ = false;
}

void PushNotificationManager::RetryAfterBackoff(std::function<void()> retry) {
  backoff_.Advance();
  backoff_.Schedule(KOBAL_FROM_HERE, Arm(&connection_retry_, std::move(retry)));
}

void PushNotificationManager::SubscribeToMyVessa(const std::string& access_token,
                                                 const std::string& subscriber_token,
                                                 const StatusCallback& callback) {
  RunTopic(std::make_shared<TopicOperation>(TopicOperation{
      TopicOperation::Kind::kMyVessa, access_token, subscriber_token, "", callback}));
}

void PushNotificationManager::SubscribeToTeamVessa(const std::string& access_token,
                                                   const std::string& subscriber_token,
                                                   const std::string& team_vessa_id,
                                                   const StatusCallback& callback) {
  RunTopic(std::make_shared<TopicOperation>(TopicOperation{
      TopicOperation::Kind::kTeamVessa, access_token, subscriber_token, team_vessa_id, callback}));
}

void PushNotificationManager::UnsubscribeFromTeamVessa(const std::string& access_token,
                                                       const std::string& subscriber_token,
                                                       const std::string& team_vessa_id,
                                                       const StatusCallback& callback) {
  RunTopic(std::make_shared<TopicOperation>(
      TopicOperation{TopicOperation::Kind::kUnsubscribeTeamVessa, access_token, subscriber_token,
                     team_vessa_id, callback}));
}

void PushNotificationManager::RunTopic(const std::shared_ptr<TopicOperation>& topic) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  // Each kind's checks: access token, subscriber token, team id (none for
  // the user's own topic), in the order of TopicOperation::Kind.
  static constexpr uint32_t kChecks[][3] = {
      {kAssertMyVessaAccessToken, kAssertMyVessaSubscriberToken, 0},
      {kAssertTeamVessaAccessToken, kAssertTeamVessaSubscriberToken, kAssertTeamVessaId},
      {kAssertUnsubscribeAccessToken, kAssertUnsubscribeSubscriberToken,
       kAssertUnsubscribeTeamVessaId}};
  const uint32_t* checks = kChecks[static_cast<int>(topic->kind)];
  const bool team = topic->kind != TopicOperation::Kind::kMyVessa;
  const std::string& access_token = topic->access_token;
  const std::string& subscriber_token = topic->subscriber_token;
  const std::string& team_vessa_id = topic->team_vessa_id;
  // The operation calls back once, with its final status: each request ends
  // once, and is followed by either its retry or the callback.
  const bool sendable = Tolm::CanSendAccessToken(access_token);
  StatusCallback completion = alive_.Guard([this, topic, sendable](Status status) {
    std::function<void()> report = [topic, status] {
      StatusCallback callback = std::move(topic->callback);
      callback(status);
    };
    if (!sendable && status == vessa::ds::INVALID_ARGUMENT) {
      // Refused before any request: a retry would be refused the same way.
      report();
      return;
    }
    HandleStatus(&backoff_, &network_change_notifier_, status, report,
                 alive_.Guard([this, topic] { RunTopic(topic); }), report);
  });
  // The host may drop the manager from inside a check's report.
  std::shared_ptr<const bool> alive = alive_.Watch();
  if (!KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, !access_token.empty(), checks[0]) ||
      !KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, !subscriber_token.empty(), checks[1]) ||
      (team &&
       !KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, !team_vessa_id.empty(), checks[2]))) {
    return;
  }
  const std::string name = team ? kTeamVessaTopicPrefix + team_vessa_id : kMyVessaTopic;
  if (topic->kind == TopicOperation::Kind::kUnsubscribeTeamVessa) {
    tolm_.Unsubscribe(access_token, subscriber_token, name, completion);
  } else {
    tolm_.Subscribe(access_token, subscriber_token, name, completion);
  }
}

void PushNotificationManager::PurgeAuthData(const TolmAuthData& auth_data, int64_t max_retries,
                                            StatusCallback callback) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  // The run ends here: nothing it had under way may connect or register
  // with the auth data being purged, nor take the place of the purge while
  // it waits for the connection to end. The host starts a new run.
  EndRun();
  auto purge = std::make_shared<PurgeOperation>(
      PurgeOperation{auth_data, max_retries, std::move(callback), run_});
  std::shared_ptr<PurgeOperation> earlier = std::move(purge_);
  purge_ = purge;
  std::shared_ptr<const bool> alive = alive_.Watch();
  SendPurge(purge);
  if (*alive) SupersedePurge(earlier);
}

void PushNotificationManager::SendPurge(const std::shared_ptr<PurgeOperation>& purge) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  purge->in_flight = true;
  tolm_.PurgeAuthData(purge->auth_data, alive_.Guard([this, purge](Status status) {
    purge->in_flight = false;
    if (purge->done) return;
    if (purge->run != run_) {
      // Superseded while in flight: a final result stands, anything else
      // is not retried.
      const bool final = status == vessa::ds::SUCCESS || status == vessa::ds::AUTH_ERROR ||
                         status == vessa::ds::CANCELLED;
      FinishPurge(purge, final ? status : vessa::ds::CANCELLED);
      return;
    }
    std::function<void()> finish = [this, purge, status] { FinishPurge(purge, status); };
    HandleStatus(&backoff_, &network_change_notifier_, status, purge->max_retries,
                 &purge_retry_count_, finish,
                 Arm(&purge_retry_, [this, purge] { SendPurge(purge); }), finish);
  }));
}

void PushNotificationManager::SupersedePurge(const std::shared_ptr<PurgeOperation>& purge) {
  if (purge && !purge->done && !purge->in_flight && purge->run != run_) {
    FinishPurge(purge, vessa::ds::CANCELLED);
  }
}

void PushNotificationManager::FinishPurge(const std::shared_ptr<PurgeOperation>& purge,
                                          Status status) {
  if (purge->done) return;
  purge->done = true;
  if (purge_ == purge) purge_.reset();
  StatusCallback callback = std::move(purge->callback);
  callback(status);
}

}  // namespace invalidations
}  // namespace kobal
