#include "invalidations/wendle_connection.h"

#include <limits>
#include <utility>
#include <vector>

#include "client/base/assertions.h"
#include "client/base/chunked_buffer.h"
#include "client/base/clock.h"
#include "client/base/logging.h"
#include "client/common/http_client.h"
#include "client/common/http_delegate.h"
#include "client/common/http_request.h"
#include "client/common/metrics_delegate.h"
#include "connection/v1alpha1/connection_api.pb.h"
#include "invalidations/alive_flag.h"
#include "invalidations/json_util.h"
#include "invalidations/posting_delegate.h"
#include "invalidations/push_status.h"
#include "invalidations/reply_masking.h"
#include "invalidations/url_util.h"
#include "invalidations/wendle_delegates.h"
#include "rpc/stream_body.pb.h"

namespace kobal {
namespace invalidations {
namespace internal {
namespace {

namespace wendle = orvane::brasco::wendle::connection::v1alpha1;

constexpr uint32_t kAssertInitializeNotReusable = 0x3c5e0c01;
constexpr uint32_t kAssertConnectReusable = 0x3c5e0c02;
constexpr uint32_t kAssertAckReusable = 0x3c5e0c03;

constexpr char kCheckinBody[] = "{'checkin': {}, 'version': 3}";

using Headers = std::vector<std::pair<std::string, std::string>>;

bool HasCompleteCredentials(const TolmCredentials& credentials) {
  return !credentials.client_id().empty() && !credentials.security_token().empty() &&
         !credentials.version_info().empty();
}

// Header values carry credentials from the service's replies; one holding a
// line break would end its header and start another, so it is never sent.
bool HeadersAreSafe(const Headers& headers) {
  for (const auto& header : headers) {
    if (HasLineBreak(header.second)) {
      KOBAL_LOG(kError, "Header %s holds a line break, request not sent", header.first.c_str());
      return false;
    }
  }
  return true;
}

// What every request of the transport needs. Completions of multi-step
// operations share it, so that they never refer back to the transport; they
// run only from delegates whose transport still lives.
struct Config {
  std::string web_api_key;
  std::string app_identifier;
  std::string authorized_entity;
  std::string connection_base_uri;
  std::string checkin_base_uri;
  std::string registration_base_uri;
  int64_t token_lifetime_ms;
  int64_t max_idle_secs;
  // The host's delegates as the transport's requests reach them.
  BorrowedDelegates delegates;
  HttpClient* http_client;
};

// The authorization of downstream and acknowledgement requests.
Headers ConnectionHeaders(const Config& config, const TolmCredentials& credentials) {
  return Headers{
      {"X-Orva-Api-Key", config.web_api_key},
      {"Authorization", "checkin " + credentials.client_id() + ":" + credentials.security_token() +
                            " " + credentials.version_info()},
      {"Content-Type", "application/x-protobuf"},
  };
}

class CheckinDelegate : public PostHttpDelegate {
 public:
  CheckinDelegate(BorrowedDelegates delegates, std::string body,
                  std::function<void(Status, const TolmCredentials&)> done)
      : PostHttpDelegate(std::move(delegates), std::move(body)), done_(std::move(done)) {}
  ~CheckinDelegate() override = default;

  using PostHttpDelegate::OnResponseComplete;
  void OnResponseComplete(Status status, int http_code, std::string body) override {
    if (status != vessa::ds::SUCCESS) {
      done_(status, TolmCredentials());
      return;
    }
    if (http_code != 200 && http_code != 201) {
      KOBAL_LOG(kError, "Failed to checkin with error code %d: %s", http_code,
                MaskReplySecrets(body).c_str());
      done_(vessa::ds::INVALID_ARGUMENT, TolmCredentials());
      return;
    }
    Json::Value root;
    if (!ParseJson(body, &root)) {
      KOBAL_LOG(kError, "Failed to parse checkin json: %s", MaskReplySecrets(body).c_str());
      done_(vessa::ds::INVALID_ARGUMENT, TolmCredentials());
      return;
    }
    // A root that is not an object, or members that are arrays or objects,
    // count as missing members.
    std::string client_id = JsonScalarText(JsonMember(root, "mobrix_id"));
    std::string security_token = JsonScalarText(JsonMember(root, "security_token"));
    std::string version_info = JsonScalarText(JsonMember(root, "version_info"));
    if (client_id.empty() || security_token.empty() || version_info.empty()) {
      KOBAL_LOG(kError, "mobrix_id, security_token or version_info missing from checkin: %s",
                MaskReplySecrets(body).c_str());
      done_(vessa::ds::INVALID_ARGUMENT, TolmCredentials());
      return;
    }
    // All three go into headers, where a line break is never sent: such
    // credentials could register nothing, so the checkin failed.
    if (HasLineBreak(client_id) || HasLineBreak(security_token) || HasLineBreak(version_info)) {
      KOBAL_LOG(kError,
                "mobrix_id, security_token or version_info holds a line break in checkin: %s",
                MaskReplySecrets(body).c_str());
      done_(vessa::ds::INVALID_ARGUMENT, TolmCredentials());
      return;
    }
    TolmCredentials credentials;
    credentials.set_client_id(client_id);
    credentials.set_security_token(security_token);
    credentials.set_version_info(version_info);
    done_(vessa::ds::SUCCESS, credentials);
  }

 private:
  std::function<void(Status, const TolmCredentials&)> done_;
};

class RegisterDelegate : public PostHttpDelegate {
 public:
  RegisterDelegate(BorrowedDelegates delegates, std::string body,
                   std::function<void(Status, const TolmToken&)> done)
      : PostHttpDelegate(std::move(delegates), std::move(body)), done_(std::move(done)) {}
  ~RegisterDelegate() override = default;

  using PostHttpDelegate::OnResponseComplete;
  void OnResponseComplete(Status status, int http_code, std::string body) override {
    if (status != vessa::ds::SUCCESS) {
      done_(status, TolmToken());
      return;
    }
    if (http_code != 200 && http_code != 201) {
      KOBAL_LOG(kError, "Failed to get register TOLM token with error code %d: %s", http_code,
                MaskReplySecrets(body).c_str());
      done_(vessa::ds::INVALID_ARGUMENT, TolmToken());
      return;
    }
    std::string value;
    if (!MatchTokenReply(body, &value)) {
      KOBAL_LOG(kError, "Failed to get register TOLM token from response: %s",
                MaskReplySecrets(body).c_str());
      done_(vessa::ds::INVALID_ARGUMENT, TolmToken());
      return;
    }
    TolmToken token;
    token.set_value(value);
    token.set_creation_time_ms(SystemTimeMs());
    done_(vessa::ds::SUCCESS, token);
  }

 private:
  // The whole body must read "token=" and at least one more byte, none of
  // them a line feed or carriage return, and the token must be UTF-8. Matched by hand rather than
  // with a regular expression, whose backtracking matcher recurses once per byte and can exhaust
  // the stack on a long reply.
  static bool MatchTokenReply(const std::string& body, std::string* value) {
    static const char kPrefix[] = "token=";
    constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
    if (body.size() <= kPrefixLength || body.compare(0, kPrefixLength, kPrefix) != 0) {
      return false;
    }
    if (body.find_first_of("\r\n", kPrefixLength) != std::string::npos) return false;
    *value = body.substr(kPrefixLength);
    return IsUtf8(*value);
  }

  std::function<void(Status, const TolmToken&)> done_;
};

// Registers (or, with delete_registration, unregisters) the device for a
// token.
void Register(const std::shared_ptr<const Config>& config, const TolmCredentials& credentials,
              bool delete_registration, std::function<void(Status, const TolmToken&)> callback) {
  std::string body = "&device=" + credentials.client_id() + "&info=" + credentials.version_info() +
                     "&app=" + config->app_identifier + "&sender=" + config->authorized_entity +
                     "&X-scope=*";
  if (delete_registration) body += "&delete=1";

  RequestContext request;
  request.http_method = HttpMethod::POST;
  request.url = config->registration_base_uri + "/register";
  request.has_body_data_sender = true;
  request.request_body_size = static_cast<int64_t>(body.size());
  request.headers.emplace_back(
      "Authorization", "MidLogin " + credentials.client_id() + ":" + credentials.security_token());
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (!HeadersAreSafe(request.headers)) {
    callback(vessa::ds::INVALID_ARGUMENT, TolmToken());
    return;
  }
  config->http_client->Execute(
      request,
      std::make_unique<RegisterDelegate>(config->delegates, std::move(body), std::move(callback)));
}

// The delegate of the downstream request. Its reply body is a run of
// StreamBody records with nothing between them; a record ends where a
// complete top-level field ends.
//
// The held bytes can only parse as one record where a top-level field ends,
// and once they fail to parse there, or hold a field the record parser
// rejects (field number 0, wire type 6 or 7, a stray end of group, groups
// nested more than 100 deep, an overlong varint), no later byte can make them
// parse. The delegate therefore follows the field structure byte by byte and
// tries a parse only where a top-level field ends, instead of after every
// byte, which would reread every held field each time. The outcome is the
// same; the cost per byte is constant.
class ConnectDelegate : public DownstreamDelegate {
 public:
  using DownstreamDelegate::DownstreamDelegate;
  ~ConnectDelegate() override = default;

  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    // Once the transport is gone nothing reads the stream: nothing is held.
    if (!Accepts(ReplyOrder::Step::kBody, "OnResponseDataChunkReceived")) return;
    for (const Buffer& chunk : buffer) {
      const char* data = chunk.data();
      for (int64_t i = 0; i < chunk.size(); ++i) {
        pending_.push_back(data[i]);
        if (Step(static_cast<unsigned char>(data[i]))) {
          orvane::rpc::StreamBody stream_body;
          if (stream_body.ParseFromString(pending_)) {
            pending_.clear();
            ResetScan();
            KOBAL_LOG(kFine, "Got stream body: %s", stream_body.DebugString().c_str());
            for (const std::string& entry : stream_body.messages()) {
              ProcessMessage(entry);
              // A message handed on may end in the host dropping the manager.
              if (!owner_alive()) return;
            }
            continue;
          }
          // A parse that fails where a top-level field ends fails in that
          // field, whatever follows.
          scan_ = Scan::kFailed;
        }
        if (static_cast<int64_t>(pending_.size()) > kWendleConnectionMaxPendingBytes) {
          KOBAL_LOG(kError, "Message size too big, cancel connection request");
          // An oversized record is a passing fault, to be retried.
          CancelSelf(vessa::ds::TEMPORARILY_UNAVAILABLE);
          return;
        }
      }
    }
  }

  void OnResponseComplete(Status transport_status) override {
    if (Drains(transport_status)) {
      KOBAL_LOG(kFine, "Got successful response, draining connection.");
    }
    DownstreamDelegate::OnResponseComplete(transport_status);
  }

 private:
  enum class Scan {
    kTag,     // at a tag
    kVarint,  // inside a varint value
    kLength,  // inside the length of a length-delimited value
    kBytes,   // inside fixed-size or length-delimited value bytes
    kFailed,  // no later byte can make the held bytes parse
  };

  // Deepest nesting of groups, and longest length-delimited value, that a
  // record parse accepts.
  static constexpr size_t kMaxGroupDepth = 100;
  static constexpr int64_t kMaxLength = std::numeric_limits<int32_t>::max() - 16;

  // Follows the field structure over one more byte, as the record parser
  // reads it. True when a top-level field ends here, so a parse is worth
  // trying.
  bool Step(unsigned char byte) {
    switch (scan_) {
      case Scan::kTag:
        // Up to five bytes, the value taken modulo 2^32.
        tag_ |= static_cast<uint32_t>(static_cast<uint64_t>(byte & 0x7f) << (7 * tag_bytes_));
        if (byte & 0x80) return ++tag_bytes_ < 5 ? false : Fail();
        return StartValue();
      case Scan::kVarint:
        // Up to ten bytes.
        if (byte & 0x80) return ++varint_bytes_ < 10 ? false : Fail();
        return EndField();
      case Scan::kLength:
        // Up to five bytes, and no more than the record parser accepts.
        length_ |= static_cast<int64_t>(byte & 0x7f) << (7 * varint_bytes_);
        if (byte & 0x80) return ++varint_bytes_ < 5 ? false : Fail();
        if (length_ > kMaxLength) return Fail();
        if (length_ == 0) return EndField();
        scan_ = Scan::kBytes;
        bytes_left_ = length_;
        return false;
      case Scan::kBytes:
        if (--bytes_left_ > 0) return false;
        return EndField();
      case Scan::kFailed:
        return false;
    }
    return false;
  }

  // The tag in tag_ is complete: enter its value.
  bool StartValue() {
    uint32_t field = tag_ >> 3;
    uint32_t wire_type = tag_ & 7;
    tag_ = 0;
    tag_bytes_ = 0;
    if (field == 0) return Fail();
    switch (wire_type) {
      case 0:
        scan_ = Scan::kVarint;
        varint_bytes_ = 0;
        return false;
      case 1:
        scan_ = Scan::kBytes;
        bytes_left_ = 8;
        return false;
      case 2:
        scan_ = Scan::kLength;
        varint_bytes_ = 0;
        length_ = 0;
        return false;
      case 3:
        if (groups_.size() >= kMaxGroupDepth) return Fail();
        groups_.push_back(field);
        return false;
      case 4:
        // Only the end of the innermost open group is accepted.
        if (groups_.empty() || groups_.back() != field) return Fail();
        groups_.pop_back();
        return EndField();
      case 5:
        scan_ = Scan::kBytes;
        bytes_left_ = 4;
        return false;
      default:
        return Fail();
    }
  }

  // A field ended; a parse is worth trying when it was a top-level one.
  bool EndField() {
    scan_ = Scan::kTag;
    return groups_.empty();
  }

  bool Fail() {
    scan_ = Scan::kFailed;
    return false;
  }

  void ResetScan() {
    scan_ = Scan::kTag;
    tag_ = 0;
    tag_bytes_ = 0;
    groups_.clear();
  }

  void ProcessMessage(const std::string& entry) {
    wendle::ConnectDownstreamResponse response;
    if (!response.ParseFromString(entry)) {
      KOBAL_LOG(kError, "Wrong message format, ignoring: %s", entry.c_str());
      return;
    }
    if (response.response_type_case() != wendle::ConnectDownstreamResponse::kMessage) {
      KOBAL_LOG(kFine, "Got empty message, ignoring: %s", response.DebugString().c_str());
      return;
    }
    KOBAL_LOG(kFine, "Got message: %s", response.DebugString().c_str());
    const wendle::Message& message = response.message();
    Json::Value data;
    for (const auto& entry_pair : message.data()) data[entry_pair.first] = entry_pair.second;
    DeliverMessage(message.message_id(), message.topic(), data);
  }

  std::string pending_;

  Scan scan_ = Scan::kTag;
  uint32_t tag_ = 0;
  int tag_bytes_ = 0;
  std::vector<uint32_t> groups_;  // field numbers of the open groups
  int varint_bytes_ = 0;
  int64_t length_ = 0;
  int64_t bytes_left_ = 0;
};

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SaturatingMultiply(int64_t a, int64_t b) {
  int64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

class WendleConnection : public TolmImplementation {
 public:
  WendleConnection(const std::string& web_api_key, const std::string& app_identifier,
                   const std::string& authorized_entity, const std::string& connection_base_uri,
                   const std::string& checkin_base_uri, const std::string& registration_base_uri,
                   int64_t token_ttl_secs, int64_t max_idle_secs, NetworkDelegate* network_delegate,
                   MetricsDelegate* metrics_delegate, HttpClient* http_client,
                   std::shared_ptr<const OperationClock> operations)
      : operations_(std::move(operations)),
        config_(std::make_shared<const Config>(Config{
            web_api_key, app_identifier, authorized_entity, connection_base_uri, checkin_base_uri,
            registration_base_uri, SaturatingMultiply(token_ttl_secs, 1000), max_idle_secs,
            BorrowedDelegates(alive_.Watch(), network_delegate, metrics_delegate), http_client})) {}
  // The host may go on driving this transport's requests; from here on
  // their delegates reach nothing of it or of the host's delegates.
  ~WendleConnection() override { alive_.Clear(); }

  bool CanReuseAuthData(const TolmAuthData& auth_data) override {
    if (!HasCompleteCredentials(auth_data.credentials) || auth_data.token.value().empty()) {
      return false;
    }
    // Saturated, so that absurd stored times compare sensibly instead of
    // overflowing.
    return SystemTimeMs() <
           SaturatingAdd(auth_data.token.creation_time_ms(), config_->token_lifetime_ms);
  }

  void Initialize(const TolmAuthData& partial_auth_data,
                  std::function<void(Status, const TolmAuthData&)> done) override {
    const int64_t operation = operations_->latest();
    if (!KOBAL_ASSERT_ALIVE_AFTER(alive_.Watch(), config_->delegates.metrics_delegate(),
                                  !CanReuseAuthData(partial_auth_data),
                                  kAssertInitializeNotReusable)) {
      return;
    }
    auto register_step = [config = config_, done](const TolmCredentials& credentials) {
      Register(config, credentials, /*delete_registration=*/false,
               [credentials, done](Status status, const TolmToken& token) {
                 TolmAuthData auth_data;
                 auth_data.credentials = credentials;
                 auth_data.token = token;
                 done(status, auth_data);
               });
    };

    if (HasCompleteCredentials(partial_auth_data.credentials)) {
      KOBAL_LOG(kInfo, "WendleConnection checkin credentials already set.");
      register_step(partial_auth_data.credentials);
      return;
    }

    RequestContext request;
    request.http_method = HttpMethod::POST;
    request.url = config_->checkin_base_uri + "/checkin";
    request.has_body_data_sender = true;
    request.request_body_size = static_cast<int64_t>(sizeof(kCheckinBody) - 1);
    request.headers.emplace_back("Content-Type", "application/json");
    // A checkin answered once a later operation has begun registers nothing:
    // a later initialization registers for itself, and a connection or a
    // purge has no use for another device.
    auto checkin_done = [register_step = std::move(register_step), done = std::move(done),
                         operations = operations_,
                         operation](Status status, const TolmCredentials& credentials) {
      if (status == vessa::ds::SUCCESS && !operations->IsLatest(operation)) {
        done(vessa::ds::CANCELLED, TolmAuthData());
        return;
      }
      if (status == vessa::ds::SUCCESS) {
        KOBAL_LOG(kInfo, "WendleConnection checkin success.");
        register_step(credentials);
      } else {
        KOBAL_LOG(kError, "WendleConnection checkin failure: %s", StatusName(status).c_str());
        done(status, TolmAuthData());
      }
    };
    config_->http_client->Execute(
        request, std::make_unique<CheckinDelegate>(config_->delegates, kCheckinBody,
                                                   std::move(checkin_done)));
  }

  std::shared_ptr<std::atomic<bool>> Connect(
      const TolmAuthData& auth_data, ConnectedCallback connected_callback,
      MessageCallback message_callback, DrainCallback drain_callback, ErrorCallback error_callback,
      std::shared_ptr<std::atomic<bool>> should_disconnect = nullptr) override {
    if (!KOBAL_ASSERT_ALIVE_AFTER(alive_.Watch(), config_->delegates.metrics_delegate(),
                                  CanReuseAuthData(auth_data), kAssertConnectReusable)) {
      return nullptr;
    }
    RequestContext request;
    request.http_method = HttpMethod::GET;
    request.url = config_->connection_base_uri + "/v1alpha1:connectDownstream";
    request.short_lived = false;
    request.max_idle_seconds = static_cast<int32_t>(config_->max_idle_secs);
    request.headers = ConnectionHeaders(*config_, auth_data.credentials);

    std::shared_ptr<std::atomic<bool>> flag = should_disconnect
                                                  ? std::move(should_disconnect)
                                                  : std::make_shared<std::atomic<bool>>(false);
    if (!HeadersAreSafe(request.headers)) {
      // Ends before any answer, as a connection that failed to start.
      error_callback(vessa::ds::INVALID_ARGUMENT);
      return flag;
    }
    config_->http_client->Execute(
        request,
        std::make_unique<ConnectDelegate>(
            flag, config_->delegates, WENDLE_CONNECTION, std::move(connected_callback),
            std::move(message_callback), std::move(drain_callback), std::move(error_callback)));
    return flag;
  }

  void Ack(const TolmAuthData& auth_data, const std::string& message_id,
           std::function<void(Status)> done) override {
    if (!KOBAL_ASSERT_ALIVE_AFTER(alive_.Watch(), config_->delegates.metrics_delegate(),
                                  CanReuseAuthData(auth_data), kAssertAckReusable)) {
      return;
    }
    wendle::AckRequest ack_request;
    ack_request.mutable_ack()->set_message_id(message_id);
    std::string body = ack_request.SerializeAsString();

    RequestContext request;
    request.http_method = HttpMethod::POST;
    request.url = config_->connection_base_uri + "/v1alpha1:ack";
    request.has_body_data_sender = true;
    request.request_body_size = static_cast<int64_t>(body.size());
    request.headers = ConnectionHeaders(*config_, auth_data.credentials);
    if (!HeadersAreSafe(request.headers)) {
      done(vessa::ds::INVALID_ARGUMENT);
      return;
    }
    // The reply's failure line is logged by its completion, from this file.
    static const Location kAckFailure("OnResponseComplete",
                                      ::kobal::internal::BaseName(KOBAL_SOURCE_FILE), __LINE__);
    config_->http_client->Execute(
        request, std::make_unique<AckDelegate>(config_->delegates, WENDLE_CONNECTION, kAckFailure,
                                               std::move(body), std::move(done)));
  }

  void PurgeAuthData(const TolmAuthData& auth_data, std::function<void(Status)> done) override {
    if (!HasCompleteCredentials(auth_data.credentials)) {
      done(vessa::ds::SUCCESS);
      return;
    }
    Register(config_, auth_data.credentials, /*delete_registration=*/true,
             [done = std::move(done)](Status status, const TolmToken&) { done(status); });
  }

 private:
  // The owner's record of the latest operation, shared with the checkin
  // completions.
  std::shared_ptr<const OperationClock> operations_;
  AliveFlag alive_;
  std::shared_ptr<const Config> config_;
};

}  // namespace

std::unique_ptr<TolmImplementation> CreateWendleConnection(
    const std::string& web_api_key, const std::string& app_identifier,
    const std::string& authorized_entity, const std::string& connection_base_uri,
    const std::string& checkin_base_uri, const std::string& registration_base_uri,
    int64_t token_ttl_secs, int64_t max_idle_secs, NetworkDelegate* network_delegate,
    MetricsDelegate* metrics_delegate, HttpClient* http_client,
    std::shared_ptr<const OperationClock> operations) {
  return std::make_unique<WendleConnection>(
      web_api_key, app_identifier, authorized_entity, connection_base_uri, checkin_base_uri,
      registration_base_uri, token_ttl_secs, max_idle_secs, network_delegate, metrics_delegate,
      http_client, std::move(operations));
}

}  // namespace internal
}  // namespace invalidations
}  // namespace kobal
