/*
 * Checks DecideStatus row by row against a table of expected decisions. Each row builds its
 * StatusFacts with the Facts helper, which starts from the struct's defaults and changes one fact
 * per chained call. Want builds the decision the row expects. The loop compares the two with
 * RetryDecision's operator== and tags any mismatch with the row's name. PrintTo gives gtest a
 * readable form of a decision, so a failing row shows both decisions field by field. The rows are
 * grouped as the plain status table, stale completions, late successes, the proof rule, freshly
 * issued credentials, drains, unsendable topics and superseded purges.
 */
#include "invalidations/retry_policy.h"

#include <ostream>
#include <vector>

#include "gtest/gtest.h"

namespace kobal {
namespace invalidations {

// gtest finds this PrintTo by argument-dependent lookup because it sits in RetryDecision's
// namespace. Each enum is printed by indexing a name array with its underlying value. The arrays
// must therefore list the names in declaration order and grow whenever an enumerator is added;
// otherwise the index runs past the end.
void PrintTo(const RetryDecision& d, std::ostream* os) {
  // Index 0 is kSucceed and index 8 is kIgnore, matching the nine RetryAction enumerators in the
  // order the header declares them.
  static const char* const kActions[] = {"kSucceed",
                                         "kRetryAfterBackoff",
                                         "kRetryWhenOnline",
                                         "kRetryNow",
                                         "kStartOver",
                                         "kStartOverAfterBackoff",
                                         "kFail",
                                         "kReport",
                                         "kIgnore"};
  // BackoffChange and CountChange both start with kKeep and kReset, so only their third name
  // differs.
  static const char* const kBackoff[] = {"kKeep", "kReset", "kAdvance"};
  // The report status is printed below as its integer rather than by name, so kUndefined (231)
  // prints without needing an entry in any table.
  static const char* const kCount[] = {"kKeep", "kReset", "kIncrement"};
  *os << "{" << kActions[static_cast<int>(d.action)] << ", backoff "
      << kBackoff[static_cast<int>(d.backoff)] << ", count " << kCount[static_cast<int>(d.count)]
      << ", report " << static_cast<int>(d.report) << ", \"" << d.log_line << "\"}";
}

namespace {

using A = RetryAction;
using B = BackoffChange;
using C = CountChange;
using P = StatusPath;
using vessa::ds::AUTH_ERROR;
using vessa::ds::CANCELLED;
using vessa::ds::GENERIC_ERROR;
using vessa::ds::INVALID_ARGUMENT;
using vessa::ds::NETWORK_TRANSPORT_ERROR;
using vessa::ds::SUCCESS;
using vessa::ds::TIMEOUT_EXCEEDED;
using vessa::ds::UNAVAILABLE_WHILE_OFFLINE;

// A number the Status enum does not define.
const Status kUndefined = static_cast<Status>(231);

// The facts of a row: a current completion, online, on a proven path, with
// no limit, unless the row says otherwise.
struct Facts {
  // Only the path and the status are set here. Every other fact keeps the StatusFacts default:
  // current, online, proven, no drain, sendable, not superseded, not fresh, a count of 0 and a
  // limit of -1.
  Facts(P path, Status status) {
    f.path = path;
    f.status = status;
  }
  // Each modifier returns *this so a row can chain several of them, and the row then takes .f to
  // copy the finished facts into its Row.
  Facts& Stale() {
    f.current = false;
    return *this;
  }
  Facts& Offline() {
    f.online = false;
    return *this;
  }
  Facts& Unproven() {
    f.proven = false;
    return *this;
  }
  // The header marks drain as meaningful only for kConnect, and every row that calls Drained uses
  // that path.
  Facts& Drained(DrainNotice notice) {
    f.drain = notice;
    return *this;
  }
  Facts& Unsendable() {
    f.sendable = false;
    return *this;
  }
  // A superseded purge reports and never retries or fails. The last rows show that a failure or an
  // offline status is then reported as CANCELLED, while SUCCESS, AUTH_ERROR and CANCELLED are
  // reported as they came.
  Facts& Superseded() {
    f.superseded = true;
    return *this;
  }
  // Fresh changes only the AUTH_ERROR outcome of a registration. A refusal of credentials just
  // issued starts over after the backoff, but if the reported auth data is empty the registration
  // fails instead.
  Facts& Fresh() {
    f.fresh = true;
    return *this;
  }
  Facts& ReportedEmpty() {
    f.reported_auth_data_empty = true;
    return *this;
  }
  // The count comes first and the limit second. With a limit of 2, counts 0 and 1 retry and
  // increment, while count 2 fails and resets, so the third consecutive failure is the one that
  // stops. A count already above a lowered limit fails at once.
  Facts& Count(int64_t count, int64_t limit) {
    f.retry_count = count;
    f.max_retries = limit;
    return *this;
  }
  // The built facts; each row reads this member once the chain of modifiers has run.
  StatusFacts f;
};

// The arguments follow RetryDecision's member order for aggregate initialization. The default
// empty log_line stands for the rows that expect no ERROR line: successes, auth errors,
// cancellations, offline statuses, reports and ignored statuses.
RetryDecision Want(A action, B backoff, C count, Status report, const char* log_line = "") {
  return RetryDecision{action, backoff, count, report, log_line};
}

// The name identifies the row in a failure message, since the loop runs every row inside one test.
struct Row {
  const char* name;
  StatusFacts facts;
  RetryDecision want;
};

// Each row fixes one combination of facts. In the plain status table below, a SUCCESS on a counted
// path resets both the backoff and the count, while a topic success resets the shared backoff but
// keeps the count, because topics are not counted.
TEST(RetryPolicyTest, DecidesEachRowOfTheTable) {
  // This is the expected ERROR line for every GENERIC_ERROR failure that is retried. The limit
  // line differs: it adds the limit in parentheses and ends with "stop".
  const char kRetryGeneric[] = "TOLM failed with error GENERIC_ERROR, schedule retry";
  // Some worked limits: with -1 a count of 1000 still retries; with 0 the first failure fails;
  // with -2 the first failure also fails, and -2 is printed in the line. An undefined status
  // leaves an empty name in the ERROR line, hence the double space before "and".
  // UNAVAILABLE_WHILE_OFFLINE while online retries after the backoff even past the limit and keeps
  // the count. While offline it waits for the network and resets the backoff.
  const std::vector<Row> rows = {
      // The status table.
      {"registered", Facts(P::kInitialize, SUCCESS).Count(3, 5).f,
       Want(A::kSucceed, B::kReset, C::kReset, SUCCESS)},
      {"acknowledged", Facts(P::kAcknowledgement, SUCCESS).Count(1, 2).f,
       Want(A::kSucceed, B::kReset, C::kReset, SUCCESS)},
      {"offline status while online, over the limit",
       Facts(P::kConnect, UNAVAILABLE_WHILE_OFFLINE).Count(5, 2).f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kKeep, UNAVAILABLE_WHILE_OFFLINE)},
      {"offline status while offline, limit 0",
       Facts(P::kConnect, UNAVAILABLE_WHILE_OFFLINE).Offline().Count(0, 0).f,
       Want(A::kRetryWhenOnline, B::kReset, C::kKeep, UNAVAILABLE_WHILE_OFFLINE)},
      {"registration offline", Facts(P::kInitialize, UNAVAILABLE_WHILE_OFFLINE).Offline().f,
       Want(A::kRetryWhenOnline, B::kReset, C::kKeep, UNAVAILABLE_WHILE_OFFLINE)},
      {"purge offline status while online, limit 0",
       Facts(P::kPurge, UNAVAILABLE_WHILE_OFFLINE).Count(0, 0).f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kKeep, UNAVAILABLE_WHILE_OFFLINE)},
      {"topic offline", Facts(P::kTopic, UNAVAILABLE_WHILE_OFFLINE).Offline().f,
       Want(A::kRetryWhenOnline, B::kReset, C::kKeep, UNAVAILABLE_WHILE_OFFLINE)},
      {"registration refused with auth data", Facts(P::kInitialize, AUTH_ERROR).Count(1, 2).f,
       Want(A::kStartOver, B::kReset, C::kReset, AUTH_ERROR)},
      {"registration refused with empty auth data",
       Facts(P::kInitialize, AUTH_ERROR).ReportedEmpty().Count(1, 2).f,
       Want(A::kFail, B::kReset, C::kReset, AUTH_ERROR)},
      {"connection refused", Facts(P::kConnect, AUTH_ERROR).Count(1, 2).f,
       Want(A::kStartOver, B::kReset, C::kReset, AUTH_ERROR)},
      {"connection refused, whatever its auth data",
       Facts(P::kConnect, AUTH_ERROR).ReportedEmpty().f,
       Want(A::kStartOver, B::kReset, C::kReset, AUTH_ERROR)},
      {"acknowledgement refused", Facts(P::kAcknowledgement, AUTH_ERROR).f,
       Want(A::kStartOver, B::kReset, C::kReset, AUTH_ERROR)},
      {"registration cancelled", Facts(P::kInitialize, CANCELLED).Count(1, 2).f,
       Want(A::kFail, B::kReset, C::kReset, CANCELLED)},
      {"connection cancelled at the limit", Facts(P::kConnect, CANCELLED).Count(2, 2).f,
       Want(A::kFail, B::kReset, C::kReset, CANCELLED)},
      {"acknowledgement cancelled", Facts(P::kAcknowledgement, CANCELLED).f,
       Want(A::kFail, B::kReset, C::kReset, CANCELLED)},
      {"limit -1", Facts(P::kConnect, GENERIC_ERROR).Count(1000, -1).f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kIncrement, GENERIC_ERROR, kRetryGeneric)},
      {"limit 0", Facts(P::kConnect, GENERIC_ERROR).Count(0, 0).f,
       Want(A::kFail, B::kReset, C::kReset, GENERIC_ERROR,
            "TOLM failed with error GENERIC_ERROR and exceeded maximum number of retries (0), "
            "stop")},
      {"limit 2, first failure", Facts(P::kConnect, GENERIC_ERROR).Count(0, 2).f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kIncrement, GENERIC_ERROR, kRetryGeneric)},
      {"limit 2, second failure", Facts(P::kAcknowledgement, GENERIC_ERROR).Count(1, 2).f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kIncrement, GENERIC_ERROR, kRetryGeneric)},
      {"limit 2, third failure", Facts(P::kConnect, GENERIC_ERROR).Count(2, 2).f,
       Want(A::kFail, B::kReset, C::kReset, GENERIC_ERROR,
            "TOLM failed with error GENERIC_ERROR and exceeded maximum number of retries (2), "
            "stop")},
      {"count above a lowered limit", Facts(P::kAcknowledgement, GENERIC_ERROR).Count(5, 2).f,
       Want(A::kFail, B::kReset, C::kReset, GENERIC_ERROR,
            "TOLM failed with error GENERIC_ERROR and exceeded maximum number of retries (2), "
            "stop")},
      {"limit -2", Facts(P::kInitialize, GENERIC_ERROR).Count(0, -2).f,
       Want(A::kFail, B::kReset, C::kReset, GENERIC_ERROR,
            "TOLM failed with error GENERIC_ERROR and exceeded maximum number of retries (-2), "
            "stop")},
      {"undefined status", Facts(P::kConnect, kUndefined).f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kIncrement, kUndefined,
            "TOLM failed with error , schedule retry")},
      {"undefined status at the limit", Facts(P::kConnect, kUndefined).Count(0, 0).f,
       Want(A::kFail, B::kReset, C::kReset, kUndefined,
            "TOLM failed with error  and exceeded maximum number of retries (0), stop")},
      {"registration transport error", Facts(P::kInitialize, NETWORK_TRANSPORT_ERROR).f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kIncrement, NETWORK_TRANSPORT_ERROR,
            "TOLM failed with error NETWORK_TRANSPORT_ERROR, schedule retry")},
      {"acknowledgement timeout", Facts(P::kAcknowledgement, TIMEOUT_EXCEEDED).f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kIncrement, TIMEOUT_EXCEEDED,
            "TOLM failed with error TIMEOUT_EXCEEDED, schedule retry")},
      {"purged", Facts(P::kPurge, SUCCESS).Count(1, 2).f,
       Want(A::kSucceed, B::kReset, C::kReset, SUCCESS)},
      {"purge refused: no start over", Facts(P::kPurge, AUTH_ERROR).Count(1, 2).f,
       Want(A::kFail, B::kReset, C::kReset, AUTH_ERROR)},
      {"purge cancelled", Facts(P::kPurge, CANCELLED).f,
       Want(A::kFail, B::kReset, C::kReset, CANCELLED)},
      {"purge limit 0", Facts(P::kPurge, GENERIC_ERROR).Count(0, 0).f,
       Want(A::kFail, B::kReset, C::kReset, GENERIC_ERROR,
            "TOLM failed with error GENERIC_ERROR and exceeded maximum number of retries (0), "
            "stop")},
      {"purge limit -1", Facts(P::kPurge, GENERIC_ERROR).Count(7, -1).f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kIncrement, GENERIC_ERROR, kRetryGeneric)},
      {"topic subscribed: the shared backoff resets", Facts(P::kTopic, SUCCESS).Count(1, 2).f,
       Want(A::kSucceed, B::kReset, C::kKeep, SUCCESS)},
      {"topic refused: no start over", Facts(P::kTopic, AUTH_ERROR).f,
       Want(A::kFail, B::kReset, C::kKeep, AUTH_ERROR)},
      {"topic cancelled", Facts(P::kTopic, CANCELLED).f,
       Want(A::kFail, B::kReset, C::kKeep, CANCELLED)},
      {"topic failure: no limit", Facts(P::kTopic, NETWORK_TRANSPORT_ERROR).Count(5, 0).f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kKeep, NETWORK_TRANSPORT_ERROR,
            "TOLM failed with error NETWORK_TRANSPORT_ERROR, schedule retry")},

      // Stale completions.
      {"stale registration", Facts(P::kInitialize, SUCCESS).Stale().f,
       Want(A::kIgnore, B::kKeep, C::kKeep, SUCCESS)},
      {"stale registration failure", Facts(P::kInitialize, GENERIC_ERROR).Stale().Count(0, 0).f,
       Want(A::kIgnore, B::kKeep, C::kKeep, GENERIC_ERROR)},
      {"stale connection failure", Facts(P::kConnect, GENERIC_ERROR).Stale().Count(0, 0).f,
       Want(A::kIgnore, B::kKeep, C::kKeep, GENERIC_ERROR)},
      {"stale acknowledgement refused", Facts(P::kAcknowledgement, AUTH_ERROR).Stale().f,
       Want(A::kIgnore, B::kKeep, C::kKeep, AUTH_ERROR)},
      {"purge called back already", Facts(P::kPurge, CANCELLED).Stale().Superseded().f,
       Want(A::kIgnore, B::kKeep, C::kKeep, CANCELLED)},
      {"topic called back already", Facts(P::kTopic, SUCCESS).Stale().f,
       Want(A::kIgnore, B::kKeep, C::kKeep, SUCCESS)},
      {"stale drain", Facts(P::kConnect, SUCCESS).Drained(DrainNotice::kAnnounced).Stale().f,
       Want(A::kIgnore, B::kKeep, C::kKeep, SUCCESS)},

      // The late success, and an acceptance that comes late.
      {"late successful acknowledgement", Facts(P::kAcknowledgement, SUCCESS).Stale().Count(1, 2).f,
       Want(A::kSucceed, B::kReset, C::kReset, SUCCESS)},
      {"late acceptance", Facts(P::kConnect, SUCCESS).Stale().Unproven().f,
       Want(A::kSucceed, B::kKeep, C::kReset, SUCCESS)},

      // The proof rule.
      {"accepted", Facts(P::kConnect, SUCCESS).Unproven().Count(1, 2).f,
       Want(A::kSucceed, B::kKeep, C::kReset, SUCCESS)},
      {"registered, unproven", Facts(P::kInitialize, SUCCESS).Unproven().Count(1, 2).f,
       Want(A::kSucceed, B::kKeep, C::kReset, SUCCESS)},
      {"connection refused, unproven", Facts(P::kConnect, AUTH_ERROR).Unproven().Count(1, 2).f,
       Want(A::kStartOverAfterBackoff, B::kAdvance, C::kReset, AUTH_ERROR)},
      {"acknowledgement refused, unproven", Facts(P::kAcknowledgement, AUTH_ERROR).Unproven().f,
       Want(A::kStartOverAfterBackoff, B::kAdvance, C::kReset, AUTH_ERROR)},
      {"registration refused, unproven", Facts(P::kInitialize, AUTH_ERROR).Unproven().f,
       Want(A::kStartOver, B::kReset, C::kReset, AUTH_ERROR)},
      {"connection failure, unproven", Facts(P::kConnect, GENERIC_ERROR).Unproven().Count(0, 2).f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kIncrement, GENERIC_ERROR, kRetryGeneric)},
      {"unproven cancellation", Facts(P::kConnect, CANCELLED).Unproven().f,
       Want(A::kFail, B::kReset, C::kReset, CANCELLED)},

      // Credentials just issued, refused.
      {"fresh registration refused with its credentials",
       Facts(P::kInitialize, AUTH_ERROR).Fresh().Count(1, 2).f,
       Want(A::kStartOverAfterBackoff, B::kAdvance, C::kReset, AUTH_ERROR)},
      {"fresh registration refused without credentials",
       Facts(P::kInitialize, AUTH_ERROR).Fresh().ReportedEmpty().f,
       Want(A::kFail, B::kReset, C::kReset, AUTH_ERROR)},

      // Drains, and announced drains in quick succession. None counts.
      {"unannounced drain, proven",
       Facts(P::kConnect, SUCCESS).Drained(DrainNotice::kUnannounced).Count(0, 0).f,
       Want(A::kRetryNow, B::kKeep, C::kKeep, SUCCESS)},
      {"unannounced drain, unproven",
       Facts(P::kConnect, SUCCESS).Drained(DrainNotice::kUnannounced).Unproven().Count(0, 0).f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kKeep, SUCCESS)},
      {"announced drain, unproven",
       Facts(P::kConnect, SUCCESS).Drained(DrainNotice::kAnnounced).Unproven().f,
       Want(A::kRetryNow, B::kKeep, C::kKeep, SUCCESS)},
      {"announced drains in quick succession, unproven",
       Facts(P::kConnect, SUCCESS)
           .Drained(DrainNotice::kAnnouncedInQuickSuccession)
           .Unproven()
           .Count(0, 0)
           .f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kKeep, SUCCESS)},
      {"announced drains in quick succession, proven",
       Facts(P::kConnect, SUCCESS).Drained(DrainNotice::kAnnouncedInQuickSuccession).f,
       Want(A::kRetryNow, B::kKeep, C::kKeep, SUCCESS)},

      // The unsendable topic.
      {"unsendable topic refused", Facts(P::kTopic, INVALID_ARGUMENT).Unsendable().f,
       Want(A::kReport, B::kKeep, C::kKeep, INVALID_ARGUMENT)},
      {"unsendable topic, other failure", Facts(P::kTopic, GENERIC_ERROR).Unsendable().f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kKeep, GENERIC_ERROR, kRetryGeneric)},
      {"sendable topic refused", Facts(P::kTopic, INVALID_ARGUMENT).f,
       Want(A::kRetryAfterBackoff, B::kAdvance, C::kKeep, INVALID_ARGUMENT,
            "TOLM failed with error INVALID_ARGUMENT, schedule retry")},

      // The superseded purge.
      {"superseded purge refused", Facts(P::kPurge, AUTH_ERROR).Superseded().Count(1, 2).f,
       Want(A::kReport, B::kKeep, C::kKeep, AUTH_ERROR)},
      {"superseded purge done", Facts(P::kPurge, SUCCESS).Superseded().f,
       Want(A::kReport, B::kKeep, C::kKeep, SUCCESS)},
      {"superseded purge cancelled", Facts(P::kPurge, CANCELLED).Superseded().f,
       Want(A::kReport, B::kKeep, C::kKeep, CANCELLED)},
      {"superseded purge failed at the limit",
       Facts(P::kPurge, GENERIC_ERROR).Superseded().Count(0, 0).f,
       Want(A::kReport, B::kKeep, C::kKeep, CANCELLED)},
      {"superseded purge offline",
       Facts(P::kPurge, UNAVAILABLE_WHILE_OFFLINE).Superseded().Offline().f,
       Want(A::kReport, B::kKeep, C::kKeep, CANCELLED)},
  };
  // EXPECT_EQ rather than ASSERT_EQ lets every row be checked in one run, so all the failing rows
  // are reported, each tagged with its name.
  for (const Row& row : rows) {
    EXPECT_EQ(DecideStatus(row.facts), row.want) << row.name;
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
