// The whole road without Python: a push-notification manager over either
// Wendle transport, driven by a host written in C++ that plays the service as
// well. One registration and one bind happen before timing; each timed
// iteration is one notification: its bytes arrive on the long-lived request,
// the manager acknowledges it, the host answers the acknowledgement the way
// an HTTP client does (body read, code, headers, body, end), and the
// notification reaches the host's callback. What it costs is kobal's own
// share of what tools/bench-e2e measures per notification.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/base/instrumentation.h"
#include "client/base/location.h"
#include "client/base/task_executor.h"
#include "client/common/http_client.h"
#include "client/common/http_delegate.h"
#include "client/common/metrics_delegate.h"
#include "connection/v1alpha1/connection_api.pb.h"
#include "dropping_provider.h"
#include "invalidations/push_notification_manager.h"
#include "invalidations/tolm_types.h"
#include "rpc/stream_body.pb.h"

namespace {

using kobal::invalidations::PushNotificationManager;
using kobal::invalidations::PushNotificationManagerOptions;
using kobal::invalidations::Status;
using kobal::invalidations::TolmAuthData;

using kobal_bench::InstallDroppingProvider;

bool EndsWith(const std::string& s, const char* suffix) {
  const std::string tail(suffix);
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The host and the service in one: tasks run in posting order, requests are
// answered in arrival order, both only once the call that made them has
// returned, as a host on an event loop does.
class LoopbackHost : public kobal::TaskExecutor,
                     public kobal::HttpClient,
                     public kobal::invalidations::NetworkDelegate {
 public:
  void ScheduleWork(uint64_t, const kobal::Location&, std::function<void()> closure) override {
    tasks_.push_back(std::move(closure));
  }

  void Execute(kobal::RequestContext request,
               std::unique_ptr<kobal::HttpDelegate> delegate) override {
    requests_.push_back(Exchange{std::move(request), std::move(delegate)});
  }

  bool IsOnline() override { return true; }
  void RecordBrascoHttpError(kobal::TolmImplementationType, int) override { ++http_errors; }
  void RecordBrascoConnectionTimeout(kobal::TolmImplementationType) override {}
  void ListenForNetworkStatusChange(std::function<void(bool)> callback) override {
    callback(true);
    listener_ = std::move(callback);
  }

  // Delivers `bytes` as one body chunk of the long-lived request.
  void Stream(const std::string& bytes) { stream_->OnResponseDataChunkReceived(Chunk(bytes)); }

  // Answers every request and runs every task until nothing is left.
  void Pump() {
    while (!requests_.empty() || !tasks_.empty()) {
      while (!tasks_.empty()) {
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        task();
      }
      if (requests_.empty()) continue;
      Exchange exchange = std::move(requests_.front());
      requests_.pop_front();
      Answer(std::move(exchange));
    }
  }

  bool streaming() const { return stream_ != nullptr; }
  int http_errors = 0;

 private:
  struct Exchange {
    kobal::RequestContext request;
    std::unique_ptr<kobal::HttpDelegate> delegate;
  };

  static kobal::ChunkedBuffer Chunk(const std::string& bytes) {
    return kobal::ChunkedBuffer(kobal::Buffer(bytes.data(), static_cast<int64_t>(bytes.size())));
  }

  void Answer(Exchange exchange) {
    const kobal::RequestContext& request = exchange.request;
    kobal::HttpDelegate* d = exchange.delegate.get();
    if (request.has_body_data_sender && request.request_body_size > 0) {
      body_.resize(static_cast<size_t>(request.request_body_size));
      body_.resize(d->OnRequestDataRequested(&body_[0], body_.size()));
    }
    d->OnResponseCodeReceived(200);
    const std::string& url = request.url;
    const bool json = !EndsWith(url, ":ack") && !EndsWith(url, "/register");
    Headers(d, json ? "application/json; charset=utf-8" : "application/x-protobuf");
    if (request.max_idle_seconds > 0) {
      stream_ = std::move(exchange.delegate);  // the downstream stays open
      return;
    }
    std::string reply;
    if (EndsWith(url, "/subscribe")) {
      reply = R"({"token": "tok:1/5ee3a9c1+2f=", "ttl": "604800"})";
    } else if (EndsWith(url, "/checkin")) {
      reply = R"({"mobrix_id": "4000000000000000001", "security_token": "1234567890123456789",)"
              R"( "version_info": "vinfo-0a1b2c3d"})";
    } else if (EndsWith(url, "/register")) {
      reply = "token=ctok-0123456789abcdef";
    } else if (EndsWith(url, "/ack") && !EndsWith(url, ":ack")) {
      reply = "{}";
    }
    if (!reply.empty()) d->OnResponseDataChunkReceived(Chunk(reply));
    if (!d->ShouldCancelRequest()) d->OnResponseComplete(vessa::ds::SUCCESS);
  }

  // What an HTTP server on loopback sends with each reply.
  static void Headers(kobal::HttpDelegate* d, const char* content_type) {
    d->OnResponseHeaderReceived("Content-Type", content_type);
    d->OnResponseHeaderReceived("Content-Length", "2");
    d->OnResponseHeaderReceived("Date", "Sat, 12 Dec 2026 16:00:00 GMT");
    d->OnResponseHeaderReceived("Server", "Python/3.11 aiohttp/3.8.4");
  }

  std::deque<std::function<void()>> tasks_;
  std::deque<Exchange> requests_;
  std::unique_ptr<kobal::HttpDelegate> stream_;
  std::function<void(bool)> listener_;
  std::string body_;
};

// One message as the service frames it, for version `n`.
std::string StreamMessage(int64_t n) {
  const std::string json =
      "[[" + std::to_string(n) + ", [{\"message_id\": \"m-" + std::to_string(n) +
      "\", \"from\": \"/topics/Vessa\", \"data\": {\"version\": \"" + std::to_string(n) + "\"}}]]]";
  return std::to_string(json.size()) + "\n" + json + "\n";
}

std::string ConnectionMessage(int64_t n) {
  orvane::brasco::wendle::connection::v1alpha1::ConnectDownstreamResponse response;
  auto* message = response.mutable_message();
  message->set_message_id("m-" + std::to_string(n));
  message->set_topic("/topics/Vessa");
  (*message->mutable_data())["version"] = std::to_string(n);
  orvane::rpc::StreamBody body;
  body.add_messages(response.SerializeAsString());
  return body.SerializeAsString();
}

// The arg: messages per body chunk (the service sends a window of messages
// ahead of their acknowledgements, and one socket read takes several).
void BM_WholeRoad(benchmark::State& state, kobal::TolmImplementationType type) {
  InstallDroppingProvider();
  const int64_t per_chunk = state.range(0);
  PushNotificationManagerOptions options;
  options.tolm_implementation_type = type;
  options.tolm_web_api_key = "demo-api-key";
  options.app_identifier = "org.vessa.demo";
  options.wendle_stream_base_uri = "http://127.0.0.1:8080/stream";
  options.wendle_connection_base_uri = "http://127.0.0.1:8080/conn";
  options.device_checkin_base_uri = "http://127.0.0.1:8080/checkin";
  options.device_registration_base_uri = "http://127.0.0.1:8080/reg";
  options.exponential_backoff_start_ms = 100;
  options.exponential_backoff_limit_ms = 2000;
  options.exponential_backoff_multiplier = 2;

  // A ring of chunks, each with `per_chunk` messages of consecutive versions.
  constexpr int64_t kRing = 4096;
  std::vector<std::string> chunks;
  for (int64_t v = 0; v < kRing; v += per_chunk) {
    std::string chunk;
    for (int64_t i = v; i < v + per_chunk; ++i) {
      chunk += type == kobal::WENDLE_CONNECTION ? ConnectionMessage(i) : StreamMessage(i);
    }
    chunks.push_back(std::move(chunk));
  }

  LoopbackHost host;
  kobal::MetricsDelegate metrics;
  int64_t notifications = 0;
  int64_t change_logs = 0;
  int connections = 0;
  int failures = 0;
  {
    PushNotificationManager manager(options, &host, &metrics, &host, &host);
    manager.Start(
        TolmAuthData(), -1,
        [&](Status status, const TolmAuthData&) { connections += status == vessa::ds::SUCCESS; },
        [&](const std::string&, int64_t change_log) {
          ++notifications;
          change_logs += change_log;
        },
        [&](Status) { ++failures; });
    host.Pump();
    if (!host.streaming() || connections != 1) {
      state.SkipWithError("no downstream connection");
      return;
    }
    size_t next = 0;
    int64_t due = 0;
    for (auto _ : state) {
      // A chunk every `per_chunk` iterations, which delivers all its
      // messages at once; the iterations in between do nothing.
      if (due-- == 0) {
        host.Stream(chunks[next]);
        next = next + 1 == chunks.size() ? 0 : next + 1;
        due = per_chunk - 1;
        host.Pump();
      }
    }
    if (failures != 0 || host.http_errors != 0 || notifications < state.iterations()) {
      state.SkipWithError("notifications lost");
    }
  }
  benchmark::DoNotOptimize(change_logs);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_WholeRoad, stream, kobal::WENDLE_STREAM)
    ->ArgName("per_chunk")
    ->Arg(1)
    ->Arg(16);
BENCHMARK_CAPTURE(BM_WholeRoad, connection, kobal::WENDLE_CONNECTION)
    ->ArgName("per_chunk")
    ->Arg(1)
    ->Arg(16);

}  // namespace
