// The bind request's delegate of the Wendle stream transport, fed arbitrary
// bytes in arbitrary chunks. Input: a chunk-shape byte, a seed byte, a mode
// byte, then the body.
//
// Checked whatever the bytes: no exception leaves the delegate; every message
// handed on has an identifier and object-or-null data; held data beyond the
// limit always gets the request cancelled; the request ends with exactly one
// end callback, a failure when the delegate cancelled it. For inputs small
// enough, each delivery's output also matches the framing rules read plainly.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/common/metrics_delegate.h"
#include "invalidations/json_util.h"
#include "invalidations/wendle_stream.h"
#include "push_fuzz_util.h"
#include "testing/wendle_reference.h"

namespace {

using kobal::invalidations::JsonIsString;
using kobal::invalidations::JsonMember;
using kobal::invalidations::JsonScalarText;
using kobal::invalidations::Status;

struct Message {
  std::string id;
  std::string topic;
  bool operator==(const Message& o) const { return id == o.id && topic == o.topic; }
};

// What a frame value yields by the message rules: a message, a disconnect
// order, or nothing.
void Interpret(const std::string& text, std::vector<Message>* messages, bool* disconnect) {
  Json::Value root;
  if (!kobal::ParseJson(text, &root)) return;
  auto array_of = [](const Json::Value& v, Json::ArrayIndex n) {
    return v.isArray() && v.size() == n;
  };
  if (!array_of(root, 1) || !array_of(root[0u], 2) || !array_of(root[0u][1u], 1)) return;
  const Json::Value& message = root[0u][1u][0u];
  if (JsonIsString(JsonMember(message, "category"), "DataMessageOfDeath")) {
    *disconnect = true;
    return;
  }
  std::string id = JsonScalarText(JsonMember(message, "message_id"));
  if (id.empty()) return;
  messages->push_back(Message{id, JsonScalarText(JsonMember(message, "from"))});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kobal::fuzz::QuietProcess();
  const kobal::fuzz::DownstreamInput input(data, size, 10000);
  const uint8_t mode = input.mode;
  const std::string& body = input.body;

  kobal::fuzz::QuietNetwork network;
  kobal::MetricsDelegate metrics;
  kobal::fuzz::HoldingClient client;
  auto transport = kobal::invalidations::internal::CreateWendleStream(
      "123456789012", "https://stream", 604800, 60, &network, &metrics, &client);
  kobal::invalidations::TolmAuthData auth;
  auth.token.set_value("token");

  std::vector<Message> messages;
  int drains = 0;
  std::vector<Status> errors;
  auto flag = transport->Connect(
      auth, [](Status) {},
      [&](const std::string& id, const std::string& topic, const Json::Value& value) {
        FUZZ_CHECK(!id.empty());
        FUZZ_CHECK(value.isNull() || value.isObject());
        messages.push_back(Message{id, topic});
      },
      [&](bool) { ++drains; }, [&](Status s) { errors.push_back(s); });
  kobal::HttpDelegate* d = client.last();
  FUZZ_CHECK(d != nullptr);

  const int code = (mode & 2) ? 401 : (mode & 4) ? 0 : 200;
  if (code != 0) d->OnResponseCodeReceived(code);

  const std::vector<std::vector<std::string>>& deliveries = input.deliveries;
  // The plain model rescans what it holds on every delivery; keep it to
  // inputs where that stays cheap.
  const bool compare = deliveries.size() * body.size() <= 1000000;
  kobal::testing::StreamFramingModel model;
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
    kobal::testing::StreamFramingModel::Result r = model.Deliver(delivery);
    for (const std::string& value : r.values) Interpret(value, &expected, &expected_cancel);
    expected_cancel = expected_cancel || r.cancelled;
    FUZZ_CHECK(messages == expected);
    FUZZ_CHECK(flag->load() == expected_cancel);
    // Held data past the limit has the request cancelled.
    if (model.HeldBytes() > kobal::invalidations::internal::kWendleStreamMaxPendingBytes) {
      FUZZ_CHECK(flag->load());
    }
  }

  const bool self_cancelled = flag->load();
  const Status host_end = self_cancelled ? kobal::invalidations::Status(vessa::ds::CANCELLED)
                          : (mode & 8)
                              ? kobal::invalidations::Status(vessa::ds::NETWORK_TRANSPORT_ERROR)
                              : kobal::invalidations::Status(vessa::ds::SUCCESS);
  d->OnResponseComplete(host_end);
  FUZZ_CHECK(drains + errors.size() == 1);
  if (self_cancelled) {
    FUZZ_CHECK(drains == 0);
    // A refusal from the service wins; otherwise the size limit is a passing
    // fault and a message of death an order to stop.
    if (code == 401) {
      FUZZ_CHECK(errors[0] == vessa::ds::AUTH_ERROR);
    } else {
      FUZZ_CHECK(errors[0] == vessa::ds::TEMPORARILY_UNAVAILABLE ||
                 errors[0] == vessa::ds::CANCELLED);
    }
  }
  if (drains == 1) FUZZ_CHECK(code == 200 && host_end == vessa::ds::SUCCESS);
  return 0;
}
