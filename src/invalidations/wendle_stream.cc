#include "invalidations/wendle_stream.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "client/base/assertions.h"
#include "client/base/chunked_buffer.h"
#include "client/base/clock.h"
#include "client/base/logging.h"
#include "client/common/http_client.h"
#include "client/common/http_delegate.h"
#include "client/common/http_request.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/alive_flag.h"
#include "invalidations/json_util.h"
#include "invalidations/posting_delegate.h"
#include "invalidations/push_status.h"
#include "invalidations/reply_masking.h"
#include "invalidations/url_util.h"
#include "invalidations/wendle_delegates.h"

namespace kobal {
namespace invalidations {
namespace internal {
namespace {

constexpr uint32_t kAssertInitializeNotReusable = 0x3c5e0b01;
constexpr uint32_t kAssertConnectReusable = 0x3c5e0b02;
constexpr uint32_t kAssertAckReusable = 0x3c5e0b03;
constexpr uint32_t kAssertValueLengthPositive = 0x3c5e0b04;

constexpr char kSubscribePath[] = "/wendle/connect/subscribe";
constexpr char kBindPath[] = "/wendle/connect/bind";
constexpr char kAckPath[] = "/wendle/connect/ack";

// Reads the subscribe reply: a JSON object whose "token" is the registration
// token.
class InitializeDelegate : public PostHttpDelegate {
 public:
  InitializeDelegate(BorrowedDelegates delegates, std::string body,
                     std::function<void(Status, const TolmToken&)> done)
      : PostHttpDelegate(std::move(delegates), std::move(body)), done_(std::move(done)) {}
  ~InitializeDelegate() override = default;

  using PostHttpDelegate::OnResponseComplete;
  void OnResponseComplete(Status status, int http_code, std::string body) override {
    if (status != vessa::ds::SUCCESS) {
      done_(status, TolmToken());
      return;
    }
    if (http_code != 200 && http_code != 201) {
      KOBAL_LOG(kError, "Failed to get TOLM token with error code %d: %s", http_code,
                MaskReplySecrets(body).c_str());
      done_(vessa::ds::INVALID_ARGUMENT, TolmToken());
      return;
    }
    Json::Value root;
    if (!ParseJson(body, &root)) {
      KOBAL_LOG(kError, "Failed to parse Initialize json: %s", MaskReplySecrets(body).c_str());
      done_(vessa::ds::INVALID_ARGUMENT, TolmToken());
      return;
    }
    // Any reply shape is possible: a root that is not an object, or a
    // "token" that is an array or object, counts as no token. So does one the
    // host could not read as text.
    std::string value = JsonScalarText(JsonMember(root, "token"));
    if (value.empty() || !IsUtf8(value)) {
      KOBAL_LOG(kError, "TOLM token missing in Initialize json: %s",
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
  std::function<void(Status, const TolmToken&)> done_;
};

// The delegate of the bind request. Its reply body is an endless run of
// frames: a decimal length line ("123\n") and that many bytes of JSON.
//
// Held chunks stay in pending_ until all their bytes are consumed, and the
// data held is bounded by counting every byte of every held chunk. A length
// line or value that is not complete yet is not rescanned from its start on
// every delivery: the scan of a length line resumes where it stopped, and a
// value is only read once all its bytes are held, so the work per byte is
// constant however the stream is cut into chunks.
class ConnectDelegate : public DownstreamDelegate {
 public:
  using DownstreamDelegate::DownstreamDelegate;
  ~ConnectDelegate() override = default;

  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    // Once the transport is gone nothing reads the stream: nothing is held.
    if (!Accepts(ReplyOrder::Step::kBody, "OnResponseDataChunkReceived")) return;
    held_bytes_ += buffer.size();
    pending_.Append(std::move(buffer));
    if (held_bytes_ > kWendleStreamMaxPendingBytes) {
      KOBAL_LOG(kError, "Message size too big, cancel connection request");
      // One oversized frame must not stop the client for good, as the host's
      // CANCELLED would: the request ends as a failure that is retried.
      CancelSelf(vessa::ds::TEMPORARILY_UNAVAILABLE);
      return;
    }
    // Each message handed on may end in the host dropping the manager.
    while (owner_alive()) {
      if (value_length_ == -1) {
        value_length_ = ReadLength();
        if (value_length_ == -1) return;
      }
      std::string text = ReadValue();
      if (text.empty()) return;
      value_length_ = -1;
      ParseMessage(text);
    }
  }

  void OnResponseComplete(Status transport_status) override {
    if (Drains(transport_status) && !drain_noticed()) {
      KOBAL_LOG(kInfo, "Got successful response without drain message, draining anyway.");
    }
    DownstreamDelegate::OnResponseComplete(transport_status);
  }

 private:
  // A place in pending_: a chunk index and an offset within that chunk.
  struct Position {
    size_t chunk = 0;
    int64_t offset = 0;
  };

  const Buffer& ChunkAt(size_t i) const { return *(pending_.begin() + i); }
  size_t ChunkCount() const { return static_cast<size_t>(pending_.end() - pending_.begin()); }

  // Moves `p` past empty chunks and the ends of chunks.
  void Normalize(Position* p) const {
    size_t count = ChunkCount();
    while (p->chunk < count && p->offset >= ChunkAt(p->chunk).size()) {
      ++p->chunk;
      p->offset = 0;
    }
  }

  // Consumes everything before `p`: chunks before it are dropped and p becomes
  // the read offset within the new first chunk.
  void ConsumeTo(Position p) {
    Normalize(&p);
    for (size_t i = 0; i < p.chunk; ++i) {
      held_bytes_ -= pending_.begin()->size();
      pending_.pop_front();
    }
    read_offset_ = pending_.empty() ? 0 : p.offset;
    ResetLengthScan();
  }

  void ResetLengthScan() {
    scan_position_ = Position();
    scan_started_ = false;
    scan_stopped_ = false;
    scan_text_.clear();
  }

  // A length line: decimal digits, with newlines before them absorbed, ending
  // in a newline. The scan takes digits and newlines and stops at the first
  // other byte; the line is complete when the bytes taken end in a newline.
  // Returns -1 when no valid length was read.
  int64_t ReadLength() {
    if (!scan_started_) {
      scan_position_ = Position{0, read_offset_};
      scan_started_ = true;
    }
    if (!scan_stopped_) {
      size_t count = ChunkCount();
      Normalize(&scan_position_);
      while (scan_position_.chunk < count) {
        const Buffer& chunk = ChunkAt(scan_position_.chunk);
        const char* data = chunk.data();
        int64_t size = chunk.size();
        int64_t i = scan_position_.offset;
        while (i < size && ((data[i] >= '0' && data[i] <= '9') || data[i] == '\n')) ++i;
        scan_text_.append(data + scan_position_.offset,
                          static_cast<size_t>(i - scan_position_.offset));
        scan_position_.offset = i;
        if (i < size) {
          scan_stopped_ = true;
          break;
        }
        ++scan_position_.chunk;
        scan_position_.offset = 0;
      }
    }
    if (scan_text_.empty() || scan_text_.back() != '\n') return -1;

    std::string text = std::move(scan_text_);
    ConsumeTo(scan_position_);
    text.pop_back();
    if (text.empty()) return -1;
    // strtoll skips the newlines of blank lines before the digits; a newline
    // among the digits ends the number early and makes the line invalid.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + text.size() || value == LLONG_MAX) return -1;
    return value;
  }

  // The value of value_length_ bytes once all of them are held; the empty
  // text otherwise.
  std::string ReadValue() {
    // The caller reads no further once the owner is gone.
    KOBAL_ASSERT_ALIVE_AFTER(delegates().owner_watch(), delegates().metrics_delegate(),
                             value_length_ > 0, kAssertValueLengthPositive);
    if (value_length_ <= 0) {
      ConsumeTo(Position{0, read_offset_});
      return std::string();
    }
    if (held_bytes_ - read_offset_ < value_length_) return std::string();

    std::string text;
    text.reserve(static_cast<size_t>(value_length_));
    Position p{0, read_offset_};
    int64_t remaining = value_length_;
    while (remaining > 0) {
      const Buffer& chunk = ChunkAt(p.chunk);
      int64_t take = std::min(remaining, chunk.size() - p.offset);
      text.append(chunk.data() + p.offset, static_cast<size_t>(take));
      remaining -= take;
      p.offset += take;
      if (p.offset >= chunk.size()) {
        ++p.chunk;
        p.offset = 0;
      }
    }
    ConsumeTo(p);
    return text;
  }

  // A frame's JSON: [[<ignored>, [<message>]]].
  void ParseMessage(const std::string& text) {
    Json::Value root;
    if (!ParseJson(text, &root) || !IsArrayOfSize(root, 1) || !IsArrayOfSize(root[0u], 2) ||
        !IsArrayOfSize(root[0u][1u], 1)) {
      KOBAL_LOG(kError, "unexpected json format, ignoring %s", text.c_str());
      return;
    }
    const Json::Value& message = root[0u][1u][0u];

    if (JsonIsString(JsonMember(message, "category"), "DataMessageOfDeath")) {
      KOBAL_LOG(kInfo, "Got DataMessageOfDeath, cancel TOLM connection request");
      // The service means the client to stop: the request ends with the
      // host's failure, CANCELLED when the host reports none.
      CancelSelf(vessa::ds::CANCELLED);
      return;
    }
    if (JsonIsString(JsonMember(message, "message_type"), "control") &&
        JsonIsString(JsonMember(message, "control_type"), "CONNECTION_DRAINING")) {
      NoteDrainNotice();
    }
    KOBAL_LOG(kFine, "Got json %s", text.c_str());

    std::string message_id = JsonScalarText(JsonMember(message, "message_id"));
    if (message_id.empty()) return;
    const Json::Value& data_member = JsonMember(message, "data");
    // Data is handed on as an object, or null when it is missing or of
    // another shape.
    const Json::Value& data = data_member.isObject() ? data_member : Json::Value::nullSingleton();
    std::string from = JsonScalarText(JsonMember(message, "from"));
    DeliverMessage(message_id, from, data);
  }

  static bool IsArrayOfSize(const Json::Value& value, Json::ArrayIndex size) {
    return value.isArray() && value.size() == size;
  }

  ChunkedBuffer pending_;
  int64_t held_bytes_ = 0;  // pending_.size(), kept as chunks come and go
  int64_t read_offset_ = 0;
  int64_t value_length_ = -1;

  // Progress of the length line being read, kept across deliveries until
  // bytes are consumed.
  Position scan_position_;
  bool scan_started_ = false;
  bool scan_stopped_ = false;
  std::string scan_text_;
};

class WendleStream : public TolmImplementation {
 public:
  WendleStream(const std::string& authorized_entity, const std::string& stream_base_uri,
               int64_t token_ttl_secs, int64_t max_idle_secs, NetworkDelegate* network_delegate,
               MetricsDelegate* metrics_delegate, HttpClient* http_client)
      : authorized_entity_(authorized_entity),
        stream_base_uri_(stream_base_uri),
        token_ttl_secs_(token_ttl_secs),
        max_idle_secs_(max_idle_secs),
        network_delegate_(network_delegate),
        metrics_delegate_(metrics_delegate),
        http_client_(http_client) {}
  // The host may go on driving this transport's requests; from here on
  // their delegates reach nothing of it or of the host's delegates.
  ~WendleStream() override { alive_.Clear(); }

  // The stream registration has no credentials: a token alone, however old,
  // is reused until the service rejects it.
  bool CanReuseAuthData(const TolmAuthData& auth_data) override {
    return auth_data.credentials.client_id().empty() &&
           auth_data.credentials.security_token().empty() &&
           auth_data.credentials.version_info().empty() && !auth_data.token.value().empty();
  }

  void Initialize(const TolmAuthData& partial_auth_data,
                  std::function<void(Status, const TolmAuthData&)> done) override {
    if (!KOBAL_ASSERT_ALIVE_AFTER(alive_.Watch(), metrics_delegate_,
                                  !CanReuseAuthData(partial_auth_data),
                                  kAssertInitializeNotReusable)) {
      return;
    }
    std::string body =
        "authorized_entity=" + authorized_entity_ + "&ttl=" + std::to_string(token_ttl_secs_);

    RequestContext request;
    request.http_method = HttpMethod::POST;
    request.url = stream_base_uri_ + kSubscribePath;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.has_body_data_sender = true;
    request.request_body_size = static_cast<int64_t>(body.size());

    auto token_done = [done = std::move(done)](Status status, const TolmToken& token) {
      TolmAuthData auth_data;
      auth_data.token = token;
      done(status, auth_data);
    };
    http_client_->Execute(request, std::make_unique<InitializeDelegate>(
                                       Delegates(), std::move(body), std::move(token_done)));
  }

  std::shared_ptr<std::atomic<bool>> Connect(
      const TolmAuthData& auth_data, ConnectedCallback connected_callback,
      MessageCallback message_callback, DrainCallback drain_callback, ErrorCallback error_callback,
      std::shared_ptr<std::atomic<bool>> should_disconnect = nullptr) override {
    if (!KOBAL_ASSERT_ALIVE_AFTER(alive_.Watch(), metrics_delegate_, CanReuseAuthData(auth_data),
                                  kAssertConnectReusable)) {
      return nullptr;
    }
    RequestContext request;
    request.http_method = HttpMethod::GET;
    request.url = stream_base_uri_ + kBindPath + "?token=" + UrlEscape(auth_data.token.value());
    request.short_lived = false;
    request.max_idle_seconds = static_cast<int32_t>(max_idle_secs_);

    std::shared_ptr<std::atomic<bool>> flag = should_disconnect
                                                  ? std::move(should_disconnect)
                                                  : std::make_shared<std::atomic<bool>>(false);
    auto delegate = std::make_unique<ConnectDelegate>(
        flag, Delegates(), WENDLE_STREAM, std::move(connected_callback),
        std::move(message_callback), std::move(drain_callback), std::move(error_callback));
    http_client_->Execute(request, std::move(delegate));
    return flag;
  }

  void Ack(const TolmAuthData& auth_data, const std::string& message_id,
           std::function<void(Status)> done) override {
    if (!KOBAL_ASSERT_ALIVE_AFTER(alive_.Watch(), metrics_delegate_, CanReuseAuthData(auth_data),
                                  kAssertAckReusable)) {
      return;
    }
    // Single-quoted, as the service expects; quotes and backslashes inside
    // the values are escaped so that they cannot end their string.
    std::string body = "{'token': '" + EscapeSingleQuoted(auth_data.token.value()) + "'," +
                       "message_id: '" + EscapeSingleQuoted(message_id) + "'}";

    RequestContext request;
    request.http_method = HttpMethod::POST;
    request.url = stream_base_uri_ + kAckPath;
    request.headers.emplace_back("Content-Type", "application/json");
    request.has_body_data_sender = true;
    request.request_body_size = static_cast<int64_t>(body.size());
    // The reply's failure line is logged by its completion, from this file.
    static const Location kAckFailure("OnResponseComplete",
                                      ::kobal::internal::BaseName(KOBAL_SOURCE_FILE), __LINE__);
    http_client_->Execute(request,
                          std::make_unique<AckDelegate>(Delegates(), WENDLE_STREAM, kAckFailure,
                                                        std::move(body), std::move(done)));
  }

  // The stream registration has no removal request.
  void PurgeAuthData(const TolmAuthData&, std::function<void(Status)> done) override {
    done(vessa::ds::SUCCESS);
  }

 private:
  // The host's delegates as the requests of this transport reach them.
  BorrowedDelegates Delegates() const {
    return BorrowedDelegates(alive_.Watch(), network_delegate_, metrics_delegate_);
  }

  AliveFlag alive_;
  const std::string authorized_entity_;
  const std::string stream_base_uri_;
  const int64_t token_ttl_secs_;
  const int64_t max_idle_secs_;
  NetworkDelegate* const network_delegate_;
  MetricsDelegate* const metrics_delegate_;
  HttpClient* const http_client_;
};

}  // namespace

std::unique_ptr<TolmImplementation> CreateWendleStream(
    const std::string& authorized_entity, const std::string& stream_base_uri,
    int64_t token_ttl_secs, int64_t max_idle_secs, NetworkDelegate* network_delegate,
    MetricsDelegate* metrics_delegate, HttpClient* http_client) {
  return std::make_unique<WendleStream>(authorized_entity, stream_base_uri, token_ttl_secs,
                                        max_idle_secs, network_delegate, metrics_delegate,
                                        http_client);
}

}  // namespace internal
}  // namespace invalidations
}  // namespace kobal
