// Helpers of the Tolm client: their lines report its file.
#define KOBAL_SOURCE_FILE "tolm.cc"

#include "invalidations/posting_delegate.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/base/assertions.h"
#include "client/base/logging.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/alive_flag.h"

namespace kobal {
namespace invalidations {
namespace internal {

namespace {
constexpr uint32_t kAssertBodyFitsBuffer = 0x3c5e0a02;
}  // namespace

bool ReplyOrder::Accept(Step step, const char* event) {
  const char* wrong = nullptr;
  if (at_ == At::kEnded) {
    wrong = "after the request completed";
  } else if (step == Step::kCode && at_ == At::kReceiving && codes_ == Codes::kOne) {
    wrong = "after the status code";
  } else if (step == Step::kBody && at_ == At::kAwaitingCode) {
    wrong = "before the status code";
  }
  if (wrong != nullptr) {
    KOBAL_LOG(kError, "%s %s: ignored", event, wrong);
    return false;
  }
  if (step == Step::kCode) at_ = At::kReceiving;
  if (step == Step::kEnd) at_ = At::kEnded;
  return true;
}

PostHttpDelegate::PostHttpDelegate(BorrowedDelegates delegates, std::string request_data)
    : request_data_(std::move(request_data)), delegates_(std::move(delegates)) {}

PostHttpDelegate::~PostHttpDelegate() = default;

size_t PostHttpDelegate::OnRequestDataRequested(char* buffer, size_t size) {
  // The host announced the body size, so its first buffer should hold all of
  // it; a smaller one is reported, and the rest still follows on later calls.
  // Without an owner there is nobody to report to, but the body is the
  // delegate's own and still goes out, also when the host drops the owner
  // from inside the report.
  if (request_offset_ == 0) {
    KOBAL_ASSERT_ALIVE_AFTER(delegates_.owner_watch(), delegates_.metrics_delegate(),
                             size >= request_data_.length(), kAssertBodyFitsBuffer);
  }
  size_t n = std::min(size, request_data_.size() - request_offset_);
  if (n > 0) std::memcpy(buffer, request_data_.data() + request_offset_, n);
  request_offset_ += n;
  return n;
}

void PostHttpDelegate::OnRequestDataRequestedAsync(char* buffer, size_t size,
                                                   std::function<void(size_t)> done) {
  size_t n = OnRequestDataRequested(buffer, size);
  done(n);
}

void PostHttpDelegate::OnResponseCodeReceived(int http_code) {
  if (order_.Accept(ReplyOrder::Step::kCode, "OnResponseCodeReceived")) http_code_ = http_code;
}

void PostHttpDelegate::OnResponseHeaderReceived(std::string, std::string) {}

void PostHttpDelegate::OnResponseDataChunkReceived(ChunkedBuffer buffer) {
  if (order_.Accept(ReplyOrder::Step::kBody, "OnResponseDataChunkReceived")) {
    response_data_.Append(std::move(buffer));
  }
}

void PostHttpDelegate::FlushReceivedDataChunksAsync(std::function<void()> done) {
  // Out of order it still answers: a host that waits for the answer before
  // it goes on would otherwise wait for good.
  order_.Accept(ReplyOrder::Step::kBody, "FlushReceivedDataChunksAsync");
  done();
}

void PostHttpDelegate::OnResponseComplete(Status transport_status) {
  if (!order_.Accept(ReplyOrder::Step::kEnd, "OnResponseComplete")) return;
  // The host may finish a request after dropping the manager, and with it
  // the delegates the subclass would report to.
  if (!delegates_.owner_alive()) return;
  std::string body;
  body.reserve(static_cast<size_t>(response_data_.size()));
  for (const Buffer& chunk : response_data_) {
    if (chunk.size() > 0) body.append(chunk.data(), static_cast<size_t>(chunk.size()));
  }
  OnResponseComplete(transport_status, http_code_, std::move(body));
}

bool PostHttpDelegate::IsOnline() { return delegates_.IsOnline(); }

}  // namespace internal
}  // namespace invalidations
}  // namespace kobal
