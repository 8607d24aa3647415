#include "invalidations/retry_policy.h"

#include <utility>

#include "absl/strings/str_format.h"
#include "invalidations/push_status.h"

namespace kobal {
namespace invalidations {
namespace {

using vessa::ds::AUTH_ERROR;
using vessa::ds::CANCELLED;
using vessa::ds::INVALID_ARGUMENT;
using vessa::ds::SUCCESS;
using vessa::ds::UNAVAILABLE_WHILE_OFFLINE;

RetryDecision Row(RetryAction action, BackoffChange backoff, CountChange count, Status report,
                  std::string log_line = std::string()) {
  return RetryDecision{action, backoff, count, report, std::move(log_line)};
}

bool OnConnectionPath(StatusPath path) {
  return path == StatusPath::kConnect || path == StatusPath::kAcknowledgement;
}

}  // namespace

bool operator==(const RetryDecision& a, const RetryDecision& b) {
  return a.action == b.action && a.backoff == b.backoff && a.count == b.count &&
         a.report == b.report && a.log_line == b.log_line;
}

bool IsFinalStatus(Status status) {
  return status == SUCCESS || status == AUTH_ERROR || status == CANCELLED;
}

RetryDecision DecideStatus(const StatusFacts& f) {
  const Status status = f.status;
  const bool counted = f.path != StatusPath::kTopic;
  // What a final status does to a counted path's count.
  const CountChange final_count = counted ? CountChange::kReset : CountChange::kKeep;

  // The late success: an acknowledgement that succeeds after its connection
  // ended or failed still shows the service works, and clears the count and
  // the delay as any success does.
  if (f.path == StatusPath::kAcknowledgement && status == SUCCESS) {
    return Row(RetryAction::kSucceed, BackoffChange::kReset, CountChange::kReset, status);
  }
  // The proof rule: an accepted connection proves nothing yet. The count
  // starts over, the delay does not, also for an acceptance that comes late.
  if (f.path == StatusPath::kConnect && f.drain == DrainNotice::kNone && status == SUCCESS) {
    return Row(RetryAction::kSucceed, BackoffChange::kKeep, CountChange::kReset, status);
  }
  if (!f.current) {
    return Row(RetryAction::kIgnore, BackoffChange::kKeep, CountChange::kKeep, status);
  }

  if (f.path == StatusPath::kConnect && f.drain != DrainNotice::kNone) {
    // A drained connection is not a failure: nothing is counted and a new
    // connection follows, at once unless the path has not proved itself
    // since the last registration or acceptance. A drain the service
    // announces, for a deploy say, is no fault of the connection and
    // reconnects at once, unless announced drains come in quick succession.
    const bool paced = !f.proven && (f.drain == DrainNotice::kUnannounced ||
                                     f.drain == DrainNotice::kAnnouncedInQuickSuccession);
    return paced ? Row(RetryAction::kRetryAfterBackoff, BackoffChange::kAdvance, CountChange::kKeep,
                       status)
                 : Row(RetryAction::kRetryNow, BackoffChange::kKeep, CountChange::kKeep, status);
  }
  // The unsendable topic: refused before any request, a retry would be
  // refused the same way.
  if (f.path == StatusPath::kTopic && !f.sendable && status == INVALID_ARGUMENT) {
    return Row(RetryAction::kReport, BackoffChange::kKeep, CountChange::kKeep, status);
  }
  // The superseded purge: it never retries, and reports a final status as it
  // is, anything else as CANCELLED.
  if (f.path == StatusPath::kPurge && f.superseded) {
    return Row(RetryAction::kReport, BackoffChange::kKeep, CountChange::kKeep,
               IsFinalStatus(status) ? status : CANCELLED);
  }
  // Refused credentials just issued: a registration from empty auth data
  // whose own credentials are refused would check in again at once for as
  // long as the service refuses them, so it starts over after the backoff.
  if (f.path == StatusPath::kInitialize && status == AUTH_ERROR && f.fresh &&
      !f.reported_auth_data_empty) {
    return Row(RetryAction::kStartOverAfterBackoff, BackoffChange::kAdvance, CountChange::kReset,
               status);
  }
  // The proof rule: until a connection proves itself, a registration's
  // success does not clear the delay, and an authentication error on the
  // connection registers again only after the backoff, so that a service
  // that refuses or ends every connection at once is paced as one that
  // refuses every attempt.
  if (!f.proven && f.path == StatusPath::kInitialize && status == SUCCESS) {
    return Row(RetryAction::kSucceed, BackoffChange::kKeep, CountChange::kReset, status);
  }
  if (!f.proven && OnConnectionPath(f.path) && status == AUTH_ERROR) {
    return Row(RetryAction::kStartOverAfterBackoff, BackoffChange::kAdvance, CountChange::kReset,
               status);
  }

  // The status table. A counted failure that finds the count at the limit
  // (-1: none; any other negative limit stops at once) stops the path.
  const bool failure = !IsFinalStatus(status) && status != UNAVAILABLE_WHILE_OFFLINE;
  if (counted && failure && f.max_retries != -1 && f.retry_count >= f.max_retries) {
    return Row(RetryAction::kFail, BackoffChange::kReset, CountChange::kReset, status,
               absl::StrFormat(
                   "TOLM failed with error %s and exceeded maximum number of retries (%lld), stop",
                   StatusName(status), static_cast<long long>(f.max_retries)));
  }
  if (status == SUCCESS) {
    return Row(RetryAction::kSucceed, BackoffChange::kReset, final_count, status);
  }
  // Offline is never counted and never stops.
  if (status == UNAVAILABLE_WHILE_OFFLINE) {
    return f.online ? Row(RetryAction::kRetryAfterBackoff, BackoffChange::kAdvance,
                          CountChange::kKeep, status)
                    : Row(RetryAction::kRetryWhenOnline, BackoffChange::kReset, CountChange::kKeep,
                          status);
  }
  if (status == AUTH_ERROR) {
    // The connection path starts over without the stored credentials; a
    // registration only when it was refused with credentials to drop.
    const bool start_over = OnConnectionPath(f.path) ||
                            (f.path == StatusPath::kInitialize && !f.reported_auth_data_empty);
    return Row(start_over ? RetryAction::kStartOver : RetryAction::kFail, BackoffChange::kReset,
               final_count, status);
  }
  if (status == CANCELLED) {
    return Row(RetryAction::kFail, BackoffChange::kReset, final_count, status);
  }
  return Row(RetryAction::kRetryAfterBackoff, BackoffChange::kAdvance,
             counted ? CountChange::kIncrement : CountChange::kKeep, status,
             absl::StrFormat("TOLM failed with error %s, schedule retry", StatusName(status)));
}

}  // namespace invalidations
}  // namespace kobal
