#include "invalidations/push_notification_manager.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "client/base/assertions.h"
#include "client/base/clock.h"
#include "client/base/logging.h"
#include "invalidations/push_status.h"
#include "invalidations/retry_policy.h"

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

// What the path that handles a status does for each outcome.
struct StatusActions {
  std::function<void()> success;
  std::function<void(Status)> stop;  // the path ends with the status given
  std::function<void()> retry;       // the operation again
  std::function<void()> start_over;  // a registration from empty auth data
  // Wraps an action that runs later: a path with a retry slot arms it there.
  std::function<std::function<void()>(std::function<void()>)> defer;
};

namespace {

// Carries out `decision`: the count and the backoff change first, then the
// line is logged, then the action calls out.
void HandleStatus(ExponentialBackoff* backoff, NetworkChangeNotifier* notifier,
                  const RetryDecision& decision, int64_t* count, const StatusActions& actions) {
  if (count && decision.count == CountChange::kReset) *count = 0;
  if (count && decision.count == CountChange::kIncrement) ++*count;
  if (decision.backoff == BackoffChange::kReset) backoff->Reset();
  if (decision.backoff == BackoffChange::kAdvance) backoff->Advance();
  if (!decision.log_line.empty()) KOBAL_LOG(kError, "%s", decision.log_line.c_str());
  auto later = [&actions](const std::function<void()>& f) {
    return actions.defer ? actions.defer(f) : f;
  };
  const RetryAction action = decision.action;
  const std::function<void()>& next =
      action == RetryAction::kStartOver || action == RetryAction::kStartOverAfterBackoff
          ? actions.start_over
          : actions.retry;
  if (action == RetryAction::kSucceed) {
    actions.success();
  } else if (action == RetryAction::kFail || action == RetryAction::kReport) {
    actions.stop(decision.report);
  } else if (action == RetryAction::kRetryAfterBackoff ||
             action == RetryAction::kStartOverAfterBackoff) {
    backoff->Schedule(KOBAL_FROM_HERE, later(next));
  } else if (action == RetryAction::kRetryWhenOnline) {
    notifier->RunWhenOnline(later(next));
  } else if (action != RetryAction::kIgnore) {
    next();  // at once
  }
}

// The adapters' facts: a path with no rule of its own beyond the table,
// counted (a purge's) or not (a topic's).
void HandleStatus(StatusPath path, ExponentialBackoff* backoff, NetworkChangeNotifier* notifier,
                  Status status, int64_t max_retries, int64_t* retry_count,
                  const std::function<void()>& fatal_callback, std::function<void()> retry_callback,
                  const std::function<void()>& success_callback) {
  StatusFacts facts{path, status};
  facts.online = notifier->IsOnline();
  facts.max_retries = max_retries;
  facts.retry_count = retry_count ? *retry_count : 0;
  HandleStatus(backoff, notifier, DecideStatus(facts), retry_count,
               {success_callback, [&fatal_callback](Status) { fatal_callback(); },
                std::move(retry_callback), nullptr, nullptr});
}

}  // namespace

void HandleStatus(ExponentialBackoff* backoff, NetworkChangeNotifier* notifier, Status status,
                  const std::function<void()>& fatal_callback, std::function<void()> retry_callback,
                  const std::function<void()>& success_callback) {
  HandleStatus(StatusPath::kTopic, backoff, notifier, status, -1, nullptr, fatal_callback,
               std::move(retry_callback), success_callback);
}

void HandleStatus(ExponentialBackoff* backoff, NetworkChangeNotifier* notifier, Status status,
                  const int64_t& max_retries, int64_t* retry_count,
                  const std::function<void()>& fatal_callback, std::function<void()> retry_callback,
                  const std::function<void()>& success_callback) {
  HandleStatus(StatusPath::kPurge, backoff, notifier, status, max_retries, retry_count,
               fatal_callback, std::move(retry_callback), success_callback);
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
  return alive_.Guard([this, run = run(), f = std::move(f)](auto&&... args) mutable {
    if (IsCurrentRun(run)) f(std::forward<decltype(args)>(args)...);
  });
}

PushNotificationManager::EndedRun PushNotificationManager::EndRun() {
  // Before anything of the new run calls out (its checks' reports, the
  // cancels of topic requests): whatever the run before has under way, in
  // the manager, the Tolm client or its transport, gives way from here on,
  // wherever the host answers or ends its requests.
  tolm_.operations().BeginRun();
  state_.connection.retry.End();
  state_.purge.retry.Disarm();
  return {state_.purge.latest, std::exchange(state_.topic_retries, {})};
}

void PushNotificationManager::Start(const TolmAuthData& auth_data, int64_t max_retries,
                                    ConnectionCallback on_connection_callback,
                                    NotificationCallback notification_callback,
                                    FailureCallback failure_callback) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  // The run begins before the checks: an operation the host asks for from
  // inside their reports is the later one, and this one gives way to it.
  // What the run before still owes is told last, once this one has begun.
  const EndedRun ended = EndRun();
  const int64_t run = this->run();
  std::shared_ptr<const bool> alive = alive_.Watch();
  if (KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, !on_connection_callback_,
                               kAssertStartNoConnectionCallback) &&
      KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, !notification_callback_,
                               kAssertStartNoNotificationCallback) &&
      KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, on_connection_callback,
                               kAssertStartConnectionCallbackGiven) &&
      KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, notification_callback,
                               kAssertStartNotificationCallbackGiven) &&
      IsCurrentRun(run)) {
    state_.connection.max_retries = max_retries;
    on_connection_callback_ = std::move(on_connection_callback);
    notification_callback_ = std::move(notification_callback);
    failure_callback_ = std::move(failure_callback);
    Initialize(auth_data);
  }
  if (*alive) SettleEndedRun(ended);
}

void PushNotificationManager::Restart() {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  const EndedRun ended = EndRun();
  const int64_t run = this->run();
  std::shared_ptr<const bool> alive = alive_.Watch();
  if (KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, on_connection_callback_,
                               kAssertRestartConnectionCallback) &&
      KOBAL_ASSERT_ALIVE_AFTER(alive, metrics_delegate_, notification_callback_,
                               kAssertRestartNotificationCallback) &&
      IsCurrentRun(run)) {
    Initialize(TolmAuthData());
  }
  if (*alive) SettleEndedRun(ended);
}

void PushNotificationManager::Initialize(const TolmAuthData& auth_data) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  NoteConnectionOver();
  const int64_t attempt = state_.connection.retry.Begin();
  if (!tolm_.CanReuseAuthData(auth_data)) {
    tolm_.Initialize(auth_data, ThisRun([this, fresh = IsEmpty(auth_data)](
                                            Status status, const TolmAuthData& new_auth_data) {
                       OnInitialize(status, new_auth_data, fresh);
                     }));
    return;
  }
  KOBAL_LOG(kInfo, "Reusing TOLM auth_data");
  // As the Tolm client's registration does, starting over ends the topic
  // requests waiting for a token. The host may act from inside their
  // callbacks: what it asks for there is the later operation.
  std::shared_ptr<const bool> alive = alive_.Watch();
  tolm_.CancelOutstandingSubscriptions();
  if (!*alive || !state_.connection.retry.IsCurrent(attempt)) return;
  Connect(auth_data);
}

void PushNotificationManager::Connect(const TolmAuthData& auth_data, bool drained) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  const int64_t attempt = state_.connection.retry.Begin();
  // The host hears each result first; the status is handled once its callback
  // has returned, unless the host has started the manager over from inside
  // it. A connection of an earlier run (started over while the connection
  // was being set up) tells the host nothing.
  Tolm::StatusCallback connection_closure =
      ThisRun([this, auth_data, drained, attempt](Status status) {
        if (status == vessa::ds::SUCCESS) {
          // Noted before the host hears of it, so that a connection the host
          // ends from inside its callback counts as ended there. It has yet
          // to prove itself. Its attempt is the current one: the service's
          // code comes once, before any message whose acknowledgement could
          // fail the attempt, and an attempt replaced since has asked its
          // connection to end, which then reports nothing more.
          state_.connection.awaiting_proof = true;
          state_.connection.connected_at_ms = SteadyTimeMs();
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
  StatusFacts facts{StatusPath::kInitialize, status};
  facts.fresh = fresh;
  facts.reported_auth_data_empty = IsEmpty(auth_data);
  OnStatus(facts, ConnectionActions(
                      [this, auth_data] {
                        KOBAL_LOG(kInfo, "Successfully initialized PushNotificationManager.");
                        state_.connection.awaiting_proof = true;
                        Connect(auth_data);
                      },
                      [this, auth_data] {
                        if (KOBAL_ASSERT_ALIVE_AFTER(alive_.Watch(), metrics_delegate_,
                                                     !tolm_.CanReuseAuthData(auth_data),
                                                     kAssertInitializeRetryNotReusable)) {
                          Initialize(auth_data);
                        }
                      }));
}

void PushNotificationManager::HandleConnectStatus(const TolmAuthData& auth_data, Status status,
                                                  bool notification, int64_t attempt) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  // Only the latest connection's failures count, and of those only the
  // first: a retry is then pending, or the run has stopped.
  StatusFacts facts{notification ? StatusPath::kAcknowledgement : StatusPath::kConnect, status,
                    state_.connection.retry.IsCurrent(attempt)};
  if (facts.current && status != vessa::ds::SUCCESS) {
    state_.connection.retry.Fail(attempt);
    NoteConnectionOver();
  }
  // A message delivered on the current connection proves it.
  const bool proof = facts.current && notification;
  OnStatus(facts, ConnectionActions(
                      [this, proof] {
                        if (proof) state_.connection.awaiting_proof = false;
                      },
                      [this, auth_data] { Connect(auth_data); }));
}

void PushNotificationManager::OnDrained(const TolmAuthData& auth_data, int64_t attempt,
                                        bool noticed) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  // A connection that has failed already has its retry pending.
  State::ConnectionPath& path = state_.connection;
  StatusFacts facts{StatusPath::kConnect, vessa::ds::SUCCESS, path.retry.IsCurrent(attempt)};
  facts.drain = noticed ? DrainNotice::kAnnounced : DrainNotice::kUnannounced;
  if (facts.current) {
    // The drained connection is over: what its last acknowledgements report
    // no longer counts.
    path.retry.End();
    const bool quick =
        path.connected_at_ms >= 0 && SteadyTimeMs() - path.connected_at_ms < kQuickDrainMs;
    if (noticed && quick && path.quick_noticed_drain) {
      facts.drain = DrainNotice::kAnnouncedInQuickSuccession;
    }
    NoteConnectionOver();
    if (noticed) path.quick_noticed_drain = quick;
  }
  OnStatus(facts,
           ConnectionActions(nullptr, [this, auth_data] { Connect(auth_data, /*drained=*/true); }));
}

StatusActions PushNotificationManager::ConnectionActions(std::function<void()> success,
                                                         std::function<void()> retry) {
  return {std::move(success),
          [this](Status status) {
            FailureCallback host_callback = failure_callback_;
            host_callback(status);
          },
          std::move(retry), [this] { Initialize(TolmAuthData()); },
          [this](std::function<void()> later) {
            return alive_.Guard(state_.connection.retry.Arm(std::move(later)));
          }};
}

void PushNotificationManager::OnStatus(StatusFacts facts, const StatusActions& actions) {
  int64_t* count = nullptr;
  if (facts.path == StatusPath::kPurge) {
    count = &state_.purge.retry_count;
  } else if (facts.path != StatusPath::kTopic) {
    count = &state_.connection.retry_count;
    facts.max_retries = state_.connection.max_retries;
  }
  if (count) facts.retry_count = *count;
  facts.online = network_change_notifier_.IsOnline();
  facts.proven = !state_.connection.awaiting_proof;
  HandleStatus(&backoff_, &network_change_notifier_, DecideStatus(facts), count, actions);
}

void PushNotificationManager::NoteConnectionOver() {
  State::ConnectionPath& path = state_.connection;
  if (path.connected_at_ms >= 0 && SteadyTimeMs() - path.connected_at_ms >= backoff_limit_ms_) {
    path.awaiting_proof = false;
    backoff_.Reset();
  }
  path.connected_at_ms = -1;
  path.quick_noticed_drain = false;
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
    std::function<void(Status)> report = [topic](Status result) {
      StatusCallback callback = std::move(topic->callback);
      callback(result);
    };
    StatusFacts facts{StatusPath::kTopic, status};
    facts.sendable = sendable;
    OnStatus(facts, {[&report, status] { report(status); }, report,
                     alive_.Guard([this, topic] { RunTopic(topic); }), nullptr,
                     [this, topic](std::function<void()> later) {
                       return AwaitTopicRetry(topic, std::move(later));
                     }});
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
  const EndedRun ended = EndRun();
  auto purge = std::make_shared<PurgeOperation>(
      PurgeOperation{auth_data, max_retries, std::move(callback), run()});
  state_.purge.latest = purge;
  std::shared_ptr<const bool> alive = alive_.Watch();
  SendPurge(purge);
  if (*alive) SettleEndedRun(ended);
}

void PushNotificationManager::SendPurge(const std::shared_ptr<PurgeOperation>& purge) {
  thread_checker_.AssertCalledOnConstructionThread(KOBAL_FROM_HERE);
  purge->in_flight = true;
  tolm_.PurgeAuthData(purge->auth_data, alive_.Guard([this, purge](Status status) {
    purge->in_flight = false;
    StatusFacts facts{StatusPath::kPurge, status, !purge->done};
    facts.superseded = !IsCurrentRun(purge->run);
    facts.max_retries = purge->max_retries;
    auto finish = [this, purge](Status result) { FinishPurge(purge, result); };
    OnStatus(facts, {[&finish, status] { finish(status); }, finish,
                     [this, purge] { SendPurge(purge); }, nullptr,
                     [this](std::function<void()> later) {
                       return alive_.Guard(state_.purge.retry.Arm(std::move(later)));
                     }});
  }));
}

void PushNotificationManager::SettleEndedRun(const EndedRun& ended) {
  std::shared_ptr<const bool> alive = alive_.Watch();
  SupersedePurge(ended.purge);
  for (auto topic = ended.topics.rbegin(); topic != ended.topics.rend() && *alive; ++topic) {
    StatusCallback callback = std::move((*topic)->callback);
    callback(vessa::ds::CANCELLED);
  }
}

std::function<void()> PushNotificationManager::AwaitTopicRetry(
    const std::shared_ptr<TopicOperation>& topic, std::function<void()> retry) {
  state_.topic_retries.push_back(topic);
  return alive_.Guard([this, topic, retry = std::move(retry)] {
    std::vector<std::shared_ptr<TopicOperation>>& waiting = state_.topic_retries;
    auto it = std::find(waiting.begin(), waiting.end(), topic);
    // The end of the run has called it back meanwhile.
    if (it == waiting.end()) return;
    waiting.erase(it);
    retry();
  });
}

void PushNotificationManager::SupersedePurge(const std::shared_ptr<PurgeOperation>& purge) {
  if (purge && !purge->done && !purge->in_flight && !IsCurrentRun(purge->run)) {
    FinishPurge(purge, vessa::ds::CANCELLED);
  }
}

void PushNotificationManager::FinishPurge(const std::shared_ptr<PurgeOperation>& purge,
                                          Status status) {
  if (purge->done) return;
  purge->done = true;
  if (state_.purge.latest == purge) state_.purge.latest.reset();
  StatusCallback callback = std::move(purge->callback);
  callback(status);
}

}  // namespace invalidations
}  // namespace kobal
