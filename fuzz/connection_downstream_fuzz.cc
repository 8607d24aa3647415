// The downstream delegate of the Wendle connection transport, fed arbitrary
// bytes in arbitrary chunks. Input: a chunk-shape byte, a seed byte, a mode
// byte, then the body.
//
// Checked whatever the bytes: no exception leaves the delegate; every message
// handed on carries object-or-null data of string members; unparsed bytes
// beyond the limit always get the request cancelled; the request ends with
// exactly one end callback, a failure when the delegate cancelled it. For
// inputs small enough, each delivery's output also matches parsing after
// every byte.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/common/metrics_delegate.h"
#include "connection/v1alpha1/connection_api.pb.h"
#include "invalidations/wendle_connection.h"
#include "push_fuzz_util.h"
#include "testing/wendle_reference.h"

namespace {

using kobal::invalidations::Status;
namespace wendle = orvane::brasco::wendle::connection::v1alpha1;

struct Message {
  std::string id;
  std::string topic;
  Json::Value data;
  bool operator==(const Message& o) const {
    return id == o.id && topic == o.topic && data == o.data;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kobal::fuzz::QuietProcess();
  const kobal::fuzz::DownstreamInput input(data, size, 10000);
  const uint8_t mode = input.mode;
  const std::string& body = input.body;

  kobal::fuzz::QuietNetwork network;
  kobal::MetricsDelegate metrics;
  kobal::fuzz::HoldingClient client;
  auto transport = kobal::invalidations::internal::CreateWendleConnection(
      "key", "app", "123456789012", "https://conn", "https://checkin", "https://register", 604800,
      60, &network, &metrics, &client, std::make_shared<kobal::invalidations::OperationClock>());
  kobal::invalidations::TolmAuthData auth;
  auth.credentials.set_client_id("c");
  auth.credentials.set_security_token("s");
  auth.credentials.set_version_info("v");
  auth.token.set_value("token");
  auth.token.set_creation_time_ms(INT64_MAX / 2);

  std::vector<Message> messages;
  int drains = 0;
  std::vector<Status> errors;
  auto flag = transport->Connect(
      auth, [](Status) {},
      [&](const std::string& id, const std::string& topic, const Json::Value& value) {
        FUZZ_CHECK(value.isNull() || value.isObject());
        for (const std::string& key : value.getMemberNames()) {
          FUZZ_CHECK(value[key].isString());
        }
        messages.push_back(Message{id, topic, value});
      },
      [&](bool) { ++drains; }, [&](Status s) { errors.push_back(s); });
  kobal::HttpDelegate* d = client.last();
  FUZZ_CHECK(d != nullptr);

  const int code = (mode & 2) ? 503 : (mode & 4) ? 0 : 200;
  if (code != 0) d->OnResponseCodeReceived(code);

  const std::vector<std::vector<std::string>>& deliveries = input.deliveries;
  // Parsing after every byte can cost the square of what is held; keep the
  // comparison to small inputs.
  const bool compare = body.size() <= 1024;
  kobal::testing::StreamBodyModel model;
  std::vector<Message> expected;
  bool expected_cancel = false;
  for (const auto& delivery : deliveries) {
    d->OnResponseDataChunkReceived(kobal::fuzz::ChunkPlan::ToChunkedBuffer(delivery));
    // Without a status code the chunks come out of order: ignored.
    if (code == 0) {
      FUZZ_CHECK(messages.empty() && !flag->load());
      continue;
    }
    if (!compare) continue;
    kobal::testing::StreamBodyModel::Result r = model.Deliver(delivery);
    for (const std::string& entry : r.entries) {
      wendle::ConnectDownstreamResponse response;
      if (!response.ParseFromString(entry) || !response.has_message()) continue;
      Json::Value value;
      for (const auto& kv : response.message().data()) value[kv.first] = kv.second;
      expected.push_back(
          Message{response.message().message_id(), response.message().topic(), value});
    }
    expected_cancel = expected_cancel || r.cancelled;
    FUZZ_CHECK(messages == expected);
    FUZZ_CHECK(flag->load() == expected_cancel);
    if (model.PendingBytes() > kobal::invalidations::internal::kWendleConnectionMaxPendingBytes) {
      FUZZ_CHECK(flag->load());
    }
  }

  const bool self_cancelled = flag->load();
  const Status host_end = self_cancelled ? Status(vessa::ds::CANCELLED)
                          : (mode & 8)   ? Status(vessa::ds::NETWORK_TRANSPORT_ERROR)
                                         : Status(vessa::ds::SUCCESS);
  d->OnResponseComplete(host_end);
  FUZZ_CHECK(drains + errors.size() == 1);
  if (self_cancelled) {
    FUZZ_CHECK(drains == 0);
    FUZZ_CHECK(errors[0] == vessa::ds::TEMPORARILY_UNAVAILABLE);
  }
  if (drains == 1) FUZZ_CHECK(code == 200 && host_end == vessa::ds::SUCCESS);
  return 0;
}
