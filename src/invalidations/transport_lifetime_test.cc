// Requests the host still drives after it dropped their owner. The host keeps
// its network and metrics delegates only as long as the manager, but owns the
// request delegates and may go on calling them (a long-lived stream, a late
// reply): a delegate whose transport or Tolm client is gone must reach neither
// the freed host delegates nor its owner's callbacks. Run under ASan, the
// cases with freed delegates prove it; the cases that keep them show it in
// any build.
#include <json/value.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "connection/v1alpha1/connection_api.pb.h"
#include "gtest/gtest.h"
#include "invalidations/tolm.h"
#include "invalidations/wendle_connection.h"
#include "invalidations/wendle_stream.h"
#include "rpc/stream_body.pb.h"
#include "testing/hex.h"
#include "testing/push_test_host.h"

namespace kobal {
namespace invalidations {
namespace {

using ::kobal::testing::FakeHttpClient;
using ::kobal::testing::FromHex;
using ::kobal::testing::PushTestHost;
using ::kobal::testing::StreamData;
using ::kobal::testing::StreamFrame;

// The fake host, with the owners of requests it builds and a count of the
// calls of any callback handed to an owner.
struct LateHost : PushTestHost {
  int owner_calls = 0;

  std::unique_ptr<internal::TolmImplementation> Stream() {
    return internal::CreateWendleStream("123456789012", "https://stream.test", 604800, 60, &network,
                                        &metrics, &http);
  }
  std::unique_ptr<internal::TolmImplementation> Connection() {
    return internal::CreateWendleConnection("api-key", "com.example.app", "123456789012",
                                            "https://conn.test", "https://checkin.test",
                                            "https://register.test", 604800, 60, &network, &metrics,
                                            &http, std::make_shared<OperationClock>());
  }
  std::unique_ptr<Tolm> Client() {
    return std::make_unique<Tolm>(WENDLE_STREAM, "", "", "123456789012", "https://stream.test", "",
                                  "", "", 604800, 60, 60, "https://pirou.test", &network, &metrics,
                                  &executor, &http);
  }

  std::function<void(Status)> Done() {
    return [this](Status) { ++owner_calls; };
  }
  std::function<void(Status, const TolmAuthData&)> InitDone() {
    return [this](Status, const TolmAuthData&) { ++owner_calls; };
  }
  void Connect(internal::TolmImplementation* transport, const TolmAuthData& auth) {
    transport->Connect(
        auth, Done(),
        [this](const std::string&, const std::string&, const Json::Value&) { ++owner_calls; },
        [this](bool) { ++owner_calls; }, Done());
  }
};

TolmAuthData StreamAuth() {
  TolmAuthData auth;
  auth.token.set_value("tok");
  return auth;
}

TolmAuthData ConnectionAuth(const std::string& token) {
  TolmAuthData auth;
  auth.credentials.set_client_id("c1");
  auth.credentials.set_security_token("s1");
  auth.credentials.set_version_info("v1");
  auth.token.set_value(token);
  auth.token.set_creation_time_ms(SystemTimeMs());
  return auth;
}

std::string DownstreamRecord(const std::string& message_id) {
  orvane::brasco::wendle::connection::v1alpha1::ConnectDownstreamResponse response;
  response.mutable_message()->set_message_id(message_id);
  response.mutable_message()->set_topic("t");
  orvane::rpc::StreamBody body;
  body.add_messages(response.SerializeAsString());
  return body.SerializeAsString();
}

// One kind of request: how its owner is built and starts it (the request
// goes out last), and the reply bytes that, while the owner lived, would
// reach the host's delegates or the owner's callbacks.
struct Kind {
  const char* name;
  std::function<std::shared_ptr<void>(LateHost&)> start;
  std::vector<std::string> chunks;
};

std::vector<Kind> Kinds() {
  const std::string oversize(10001, '\n');
  return {
      {"stream subscribe",
       [](LateHost& h) -> std::shared_ptr<void> {
         auto t = h.Stream();
         t->Initialize(TolmAuthData(), h.InitDone());
         return t;
       },
       {R"({"tok)", R"(en": "abc"})"}},
      {"stream bind",
       [](LateHost& h) -> std::shared_ptr<void> {
         auto t = h.Stream();
         h.Connect(t.get(), StreamAuth());
         return t;
       },
       // A data message, a malformed frame, a frame of length 0 (a failed
       // check) and more than the size limit.
       {StreamData("m1", "t", "{}"), StreamFrame("{not json"), "0\n[[0,[{}]]]", oversize}},
      {"stream ack",
       [](LateHost& h) -> std::shared_ptr<void> {
         auto t = h.Stream();
         t->Ack(StreamAuth(), "m1", h.Done());
         return t;
       },
       {"ok"}},
      {"connection checkin",
       [](LateHost& h) -> std::shared_ptr<void> {
         auto t = h.Connection();
         t->Initialize(TolmAuthData(), h.InitDone());
         return t;
       },
       // Would lead on to the registration request.
       {R"({"mobrix_id": "c1", "security_token": "s1", )", R"("version_info": "v1"})"}},
      {"connection register",
       [](LateHost& h) -> std::shared_ptr<void> {
         auto t = h.Connection();
         t->Initialize(ConnectionAuth(""), h.InitDone());
         return t;
       },
       {"token=", "abc"}},
      {"connection purge",
       [](LateHost& h) -> std::shared_ptr<void> {
         auto t = h.Connection();
         t->PurgeAuthData(ConnectionAuth("tok"), h.Done());
         return t;
       },
       {"token=gone"}},
      {"connection downstream",
       [](LateHost& h) -> std::shared_ptr<void> {
         auto t = h.Connection();
         h.Connect(t.get(), ConnectionAuth("tok"));
         return t;
       },
       // A record with a message, bytes that can never parse and more than
       // the size limit.
       {DownstreamRecord("m1"), FromHex("00 01 02"), std::string(10001, '\0')}},
      {"connection ack",
       [](LateHost& h) -> std::shared_ptr<void> {
         auto t = h.Connection();
         t->Ack(ConnectionAuth("tok"), "m1", h.Done());
         return t;
       },
       {""}},
      {"Pirou subscription",
       [](LateHost& h) -> std::shared_ptr<void> {
         auto client = h.Client();
         client->Subscribe("access", "subscriber", "team-vessa-1", h.Done());
         // The token bucket lets the request out.
         while (h.http.size() == 0 && h.executor.RunNext()) {
         }
         return client;
       },
       {"{}"}},
  };
}

TEST(TransportLifetimeTest, RequestsDrivenAfterTheirOwnerIsGoneReachNothing) {
  const int codes[] = {0, 200, 401, 503};
  const Status ends[] = {vessa::ds::SUCCESS, vessa::ds::CANCELLED,
                         vessa::ds::NETWORK_TRANSPORT_ERROR, vessa::ds::TIMEOUT_EXCEEDED};
  for (const Kind& kind : Kinds()) {
    for (bool free_delegates : {false, true}) {
      for (int code : codes) {
        for (Status end : ends) {
          SCOPED_TRACE(::testing::Message() << kind.name << (free_delegates ? ", freed" : ", kept")
                                            << ", code " << code << ", " << end);
          LateHost host;
          std::shared_ptr<void> owner = kind.start(host);
          ASSERT_EQ(host.http.size(), 1u);
          ASSERT_EQ(host.owner_calls, 0);
          ASSERT_TRUE(host.metrics.assertion_ids().empty());
          HttpDelegate* d = host.http.last().delegate.get();

          owner.reset();
          host.network.is_online_calls = 0;
          if (free_delegates) host.FreeDelegates();

          // A buffer smaller than any body would fail the size check.
          char byte = 0;
          d->OnRequestDataRequested(&byte, 1);
          d->OnRequestDataRequestedAsync(&byte, 1, [](size_t) {});
          EXPECT_FALSE(d->IsOnline());
          d->OnResponseCodeReceived(code);
          d->OnResponseHeaderReceived("Content-Type", "application/json");
          for (const std::string& chunk : kind.chunks) {
            d->OnResponseDataChunkReceived(FakeHttpClient::Chunk(chunk));
          }
          d->FlushReceivedDataChunksAsync([] {});
          d->OnResponseComplete(end);
          EXPECT_FALSE(d->IsOnline());

          EXPECT_EQ(host.owner_calls, 0);
          EXPECT_EQ(host.http.size(), 1u);
          if (!free_delegates) {
            EXPECT_EQ(host.network.is_online_calls, 0);
            EXPECT_TRUE(host.network.http_errors.empty());
            EXPECT_TRUE(host.network.timeouts.empty());
            EXPECT_TRUE(host.metrics.assertion_ids().empty());
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
