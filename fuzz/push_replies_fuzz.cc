// The JSON and form replies of the short push-service requests: subscribe
// (stream transport), checkin and registration (connection transport), and
// the acknowledgements of both. Input: a selector byte, a code byte, a
// chunk-shape byte, a seed byte, then the reply body.
//
// Checked whatever the bytes: no exception leaves a delegate; each operation
// completes exactly once; a success carries what the operation promises
// (a token, complete credentials) and a failure carries no token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/common/metrics_delegate.h"
#include "invalidations/wendle_connection.h"
#include "invalidations/wendle_stream.h"
#include "push_fuzz_util.h"

namespace {

using kobal::invalidations::Status;
using kobal::invalidations::TolmAuthData;

// Indexed by the low three bits of the code byte; the last entry, 0, means no status code is
// delivered, so a reply that has only a body and an end is also tried.
constexpr int kCodes[8] = {200, 201, 202, 400, 401, 429, 500, 0};

// Plays one reply into a delegate in host order: the status code (skipped when 0), each delivery
// as one chunked buffer, then exactly one end carrying `transport`. `d` must not be null; callers
// pass client.last() right after starting an operation.
void Answer(kobal::HttpDelegate* d, int code, Status transport,
            const std::vector<std::vector<std::string>>& deliveries) {
  if (code != 0) d->OnResponseCodeReceived(code);
  for (const auto& delivery : deliveries) {
    d->OnResponseDataChunkReceived(kobal::fuzz::ChunkPlan::ToChunkedBuffer(delivery));
  }
  d->OnResponseComplete(transport);
}

// True only when all three credential parts are non-empty; it requires full credentials after a
// registration and rules them out after a subscribe.
bool HasCredentials(const TolmAuthData& auth) {
  return !auth.credentials.client_id().empty() && !auth.credentials.security_token().empty() &&
         !auth.credentials.version_info().empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kobal::fuzz::QuietProcess();
  kobal::fuzz::Input input(data, size);
  // Bytes are read as selector, code byte, then shape and seed; missing bytes read as 0, so an
  // empty input runs case 0 (subscribe) with code 200 and an empty body.
  const uint8_t selector = input.Byte();
  const uint8_t code_byte = input.Byte();
  kobal::fuzz::ChunkPlan plan(input.Byte(), input.Byte());
  const std::string body = input.Rest();
  // Bits 0-2 pick the status and bit 3 makes the end a transport failure; for example, code byte
  // 0x0C gives 401 with NETWORK_TRANSPORT_ERROR.
  const int code = kCodes[code_byte & 7];
  const Status transport =
      (code_byte & 8) ? Status(vessa::ds::NETWORK_TRANSPORT_ERROR) : Status(vessa::ds::SUCCESS);
  // The body is cut once, and the same deliveries serve whichever operation the selector picks.
  const auto deliveries = plan.Cut(body);

  kobal::fuzz::QuietNetwork network;
  kobal::MetricsDelegate metrics;
  kobal::fuzz::HoldingClient client;
  // Both transports share one HoldingClient, so the request issued last is the one each case
  // answers.
  auto stream = kobal::invalidations::internal::CreateWendleStream(
      "123456789012", "https://stream", 604800, 60, &network, &metrics, &client);
  auto connection = kobal::invalidations::internal::CreateWendleConnection(
      "key", "app", "123456789012", "https://conn", "https://checkin", "https://register", 604800,
      60, &network, &metrics, &client, std::make_shared<kobal::invalidations::OperationClock>());

  // Callbacks push into vectors rather than set flags, so a second completion shows up as size 2
  // and fails the exactly-once checks.
  std::vector<std::pair<Status, TolmAuthData>> inits;
  auto record_init = [&](Status s, const TolmAuthData& auth) { inits.emplace_back(s, auth); };
  std::vector<Status> acks;
  auto record_ack = [&](Status s) { acks.push_back(s); };

  // Complete credentials, used where the connection is expected to go straight to registration
  // (case 2) and for the connection acknowledgement.
  TolmAuthData credentials;
  credentials.credentials.set_client_id("c");
  credentials.credentials.set_security_token("s");
  credentials.credentials.set_version_info("v");
  TolmAuthData stream_auth;
  stream_auth.token.set_value("token");

  // The selector modulo 5 picks one operation; for example, selector 7 runs case 2, registration.
  switch (selector % 5) {
    case 0: {  // subscribe
      stream->Initialize(TolmAuthData(), record_init);
      Answer(client.last(), code, transport, deliveries);
      FUZZ_CHECK(inits.size() == 1);
      const TolmAuthData& auth = inits[0].second;
      // A subscribe never yields connection credentials, whatever the reply holds.
      FUZZ_CHECK(!HasCredentials(auth) && auth.credentials.client_id().empty());
      if (inits[0].first == vessa::ds::SUCCESS) {
        FUZZ_CHECK(stream->CanReuseAuthData(auth));
        // Success is only accepted after a 200 or 201 status.
        FUZZ_CHECK(code == 200 || code == 201);
      } else {
        FUZZ_CHECK(auth.token.value().empty());
      }
      break;
    }
    case 1: {  // checkin, then a registration that succeeds
      connection->Initialize(TolmAuthData(), record_init);
      Answer(client.last(), code, transport, deliveries);
      // A second request means checkin succeeded and registration started without reporting yet;
      // with no second request, initialization must already have ended in a failure.
      if (client.delegates.size() == 2) {
        FUZZ_CHECK(inits.empty());
        FUZZ_CHECK(client.requests[1].url == "https://register/register");
        // Shape 6 allows chunks of up to 8192 bytes with one chunk per delivery; this fixed,
        // well-formed reply lets the credentials from checkin be checked after a success.
        kobal::fuzz::ChunkPlan one(6, 0);
        Answer(client.last(), 200, vessa::ds::SUCCESS, one.Cut("token=t"));
        FUZZ_CHECK(inits.size() == 1);
        FUZZ_CHECK(inits[0].first == vessa::ds::SUCCESS);
        FUZZ_CHECK(HasCredentials(inits[0].second));
      } else {
        FUZZ_CHECK(inits.size() == 1);
        FUZZ_CHECK(inits[0].first != vessa::ds::SUCCESS);
        const TolmAuthData& auth = inits[0].second;
        FUZZ_CHECK(auth.token.value().empty());
        // Only a failure that still hands back data is narrowed further; an empty default result
        // passes for any failure status.
        if (auth != TolmAuthData()) {
          // Checked in, but the credentials cannot go into a header.
          FUZZ_CHECK(inits[0].first == vessa::ds::INVALID_ARGUMENT);
          FUZZ_CHECK((auth.credentials.client_id() + auth.credentials.security_token())
                         .find_first_of("\r\n") != std::string::npos);
        }
      }
      break;
    }
    case 2: {  // registration
      connection->Initialize(credentials, record_init);
      Answer(client.last(), code, transport, deliveries);
      FUZZ_CHECK(inits.size() == 1);
      const std::string& token = inits[0].second.token.value();
      FUZZ_CHECK(HasCredentials(inits[0].second));
      if (inits[0].first == vessa::ds::SUCCESS) {
        FUZZ_CHECK(!token.empty());
        FUZZ_CHECK(token.find_first_of("\r\n") == std::string::npos);
        // The token must be the whole body after "token="; for example, body "token=abc" must give
        // token "abc".
        FUZZ_CHECK("token=" + token == body);
      } else {
        FUZZ_CHECK(token.empty());
      }
      break;
    }
    case 3:  // stream acknowledgement
      stream->Ack(stream_auth, "m1", record_ack);
      Answer(client.last(), code, transport, deliveries);
      FUZZ_CHECK(acks.size() == 1);
      break;
    default: {  // connection acknowledgement
      TolmAuthData auth = credentials;
      auth.token.set_value("token");
      auth.token.set_creation_time_ms(INT64_MAX / 2);
      connection->Ack(auth, "m1", record_ack);
      Answer(client.last(), code, transport, deliveries);
      FUZZ_CHECK(acks.size() == 1);
      break;
    }
  }
  // For both acknowledgements, success comes exactly when the end was clean and the status was
  // 200, so 201 or 202 must report a failure.
  if (!acks.empty()) {
    FUZZ_CHECK((acks[0] == vessa::ds::SUCCESS) == (transport == vessa::ds::SUCCESS && code == 200));
  }
  return 0;
}
