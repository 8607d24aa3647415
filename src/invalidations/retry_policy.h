// The push client's retry policy as one pure function: the facts known when
// a status arrives go in, and what to do about it comes out. It touches no
// backoff, notifier, counter or host: the caller gathers the facts, changes
// its state as the decision says, and calls out last.
#ifndef KOBAL_INVALIDATIONS_RETRY_POLICY_H_
#define KOBAL_INVALIDATIONS_RETRY_POLICY_H_

#include <cstdint>
#include <string>

#include "invalidations/tolm_types.h"

namespace kobal {
namespace invalidations {

// Where a status comes from.
enum class StatusPath {
  kInitialize,       // a registration
  kConnect,          // a connection's result: accepted, refused, ended or drained
  kAcknowledgement,  // the acknowledgement of a delivered notification
  kPurge,            // a purge of auth data
  kTopic,            // a topic subscription or unsubscription
};

// How a connection ended, when it ended cleanly.
enum class DrainNotice {
  kNone,         // no drain: the status is the connection's result
  kUnannounced,  // the stream ended cleanly without a drain notice
  kAnnounced,    // the service announced the drain
  // Announced, within a second of the connection's acceptance, right after
  // an announced drain that came as quickly.
  kAnnouncedInQuickSuccession,
};

struct StatusFacts {
  StatusPath path = StatusPath::kConnect;
  Status status = vessa::ds::SUCCESS;
  // The completion still belongs to the current operation: the current run
  // for a registration, the current connection (not failed yet) for a
  // connection or an acknowledgement, a topic operation or purge that has
  // not called back yet.
  bool current = true;
  // The network-change notifier's answer.
  bool online = true;
  // Connection path: since the last registration or acceptance, a
  // connection delivered a notification or stayed up for the backoff limit.
  bool proven = true;
  // kConnect only.
  DrainNotice drain = DrainNotice::kNone;
  // kTopic: the access token can be sent at all.
  bool sendable = true;
  // kPurge: a later Start, Restart or purge has superseded the purge.
  bool superseded = false;
  // kInitialize: the registration began from empty auth data, and whether
  // the auth data reported with its status is empty.
  bool fresh = false;
  bool reported_auth_data_empty = false;
  // Counted paths (all but kTopic): the limit (-1: none) and the count of
  // consecutive counted failures before this status.
  int64_t max_retries = -1;
  int64_t retry_count = 0;
};

enum class RetryAction {
  kSucceed,                // run the path's success action
  kRetryAfterBackoff,      // repeat the operation once the advanced delay has passed
  kRetryWhenOnline,        // repeat it once the notifier learns the network is online
  kRetryNow,               // repeat it at once (a drained connection)
  kStartOver,              // register again from empty auth data, at once
  kStartOverAfterBackoff,  // the same, once the advanced delay has passed
  kFail,                   // run the path's fatal action with `report`
  kReport,                 // call the operation's callback with `report`; nothing else
  kIgnore,                 // the status is stale: nothing happens
};

enum class BackoffChange { kKeep, kReset, kAdvance };
enum class CountChange { kKeep, kReset, kIncrement };

struct RetryDecision {
  RetryAction action = RetryAction::kIgnore;
  // Applied before the action: a retry after the backoff waits the advanced
  // delay.
  BackoffChange backoff = BackoffChange::kKeep;
  // Of the path's own count: the connection path's (registrations,
  // connections and acknowledgements together) or the purges'.
  CountChange count = CountChange::kKeep;
  // The status the host's callback receives when the action calls it.
  Status report = vessa::ds::SUCCESS;
  // The ERROR line to write, or empty.
  std::string log_line;
};

bool operator==(const RetryDecision& a, const RetryDecision& b);

// SUCCESS, AUTH_ERROR and CANCELLED: an operation that ends with one of them
// is over; every other status is a failure that may be retried.
bool IsFinalStatus(Status status);

RetryDecision DecideStatus(const StatusFacts& facts);

}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_RETRY_POLICY_H_
