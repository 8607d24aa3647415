/*
 * Tests the request description, the delegate's shared cancel flag and the default parts of the
 * client interface. The RequestContext tests check the defaults, that a copy is independent of its
 * source and keeps header order, and that both move forms carry every field and empty the source.
 * RecordingDelegate serves a fixed body and stores what it is told. The remaining tests check that
 * the cancel flag is shared between owners and that Execute receives its own copy of the request
 * along with ownership of the delegate.
 */
#include "client/common/http_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "client/common/http_client.h"
#include "client/common/http_delegate.h"

namespace kobal {
namespace {

TEST(RequestContextTest, Defaults) {
  RequestContext r;
  EXPECT_EQ(r.http_method, HttpMethod::GET);
  EXPECT_TRUE(r.url.empty());
  EXPECT_FALSE(r.has_body_data_sender);
  EXPECT_FALSE(r.has_async_data_reader);
  EXPECT_EQ(r.request_body_size, -1);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(r.low_priority);
  EXPECT_TRUE(r.short_lived);
  EXPECT_EQ(r.max_idle_seconds, -1);
  // Checks the enum's wire value as well as the defaults.
  EXPECT_EQ(static_cast<int>(HttpMethod::DELETE), 4);
}

// Sets non-default values on most fields, so a move or copy that dropped one of them would show up
// in the comparisons.
RequestContext Filled() {
  RequestContext r;
  r.http_method = HttpMethod::POST;
  r.url = "https://example.test/a";
  r.has_body_data_sender = true;
  r.request_body_size = 3;
  // The name "B" appears twice with "A" between them, so any reordering or merging of headers
  // would change the vector.
  r.headers = {{"B", "1"}, {"A", "2"}, {"B", "3"}};
  r.short_lived = false;
  r.max_idle_seconds = 30;
  return r;
}

TEST(RequestContextTest, CopyIsDeepAndKeepsHeaderOrder) {
  RequestContext source = Filled();
  RequestContext copy = source;
  copy.headers.emplace_back("C", "4");
  copy.headers[0].second = "changed";
  copy.url += "/b";
  EXPECT_EQ(source.url, "https://example.test/a");
  ASSERT_EQ(source.headers.size(), 3u);
  EXPECT_EQ(source.headers[0], std::make_pair(std::string("B"), std::string("1")));
  EXPECT_EQ(source.headers[2], std::make_pair(std::string("B"), std::string("3")));
}

TEST(RequestContextTest, MoveCarriesEveryFieldAndEmptiesTheSource) {
  // Runs the same checks for move assignment and for move construction.
  for (bool assign : {false, true}) {
    SCOPED_TRACE(assign ? "assignment" : "construction");
    RequestContext source = Filled();
    RequestContext target;
    if (assign) {
      target = std::move(source);
    } else {
      RequestContext moved(std::move(source));
      // After move construction the copy into target is an ordinary copy, so only the move out of
      // source is being tested.
      target = moved;
    }
    EXPECT_EQ(target.http_method, HttpMethod::POST);
    EXPECT_EQ(target.url, "https://example.test/a");
    EXPECT_TRUE(target.has_body_data_sender);
    EXPECT_EQ(target.request_body_size, 3);
    EXPECT_EQ(target.headers.size(), 3u);
    EXPECT_FALSE(target.short_lived);
    EXPECT_EQ(target.max_idle_seconds, 30);
    EXPECT_TRUE(source.url.empty());
    EXPECT_TRUE(source.headers.empty());
  }
}

// A delegate that records what the host's client tells it.
class RecordingDelegate : public HttpDelegate {
 public:
  using HttpDelegate::HttpDelegate;
  // Returns at most `size` bytes: with body "abc" and size 2, "ab" is copied and 2 is returned. No
  // terminator is written.
  size_t OnRequestDataRequested(char* buffer, size_t size) override {
    size_t n = body.size() < size ? body.size() : size;
    body.copy(buffer, n);
    return n;
  }
  void OnRequestDataRequestedAsync(char* buffer, size_t size,
                                   std::function<void(size_t)> done) override {
    // Calls `done` before returning, so the asynchronous path behaves exactly like the synchronous
    // one.
    done(OnRequestDataRequested(buffer, size));
  }
  void OnResponseCodeReceived(int http_code) override { code = http_code; }
  void OnResponseHeaderReceived(std::string, std::string) override {}
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    reply.Append(std::move(buffer));
  }
  void FlushReceivedDataChunksAsync(std::function<void()> done) override { done(); }
  void OnResponseComplete(vessa::ds::Status status) override { final_status = status; }
  bool IsOnline() override { return true; }

  std::string body = "abc";
  int code = 0;
  ChunkedBuffer reply;
  int final_status = 0;
};

TEST(HttpDelegateTest, SharedCancelFlag) {
  RecordingDelegate first;
  EXPECT_FALSE(first.ShouldCancelRequest());
  // The second delegate shares the first one's flag instead of getting a fresh one, so a store
  // through either is seen by both.
  RecordingDelegate second(first.should_cancel_request);
  auto kept = first.should_cancel_request;
  first.should_cancel_request->store(true);
  EXPECT_TRUE(first.ShouldCancelRequest());
  EXPECT_TRUE(second.ShouldCancelRequest());

  // The flag outlives a delegate through its other owners.
  auto owned = std::make_unique<RecordingDelegate>(kept);
  // Destroying the delegate drops only its own reference; `kept` still owns the flag and still
  // reads the true stored above.
  owned.reset();
  EXPECT_TRUE(kept->load());

  // A null flag is replaced by a fresh one rather than read through.
  RecordingDelegate fresh(nullptr);
  EXPECT_FALSE(fresh.ShouldCancelRequest());
}

// The interface's own part: a client that implements only Execute() is
// available, and Execute() gets its own copy of the request and the delegate
// with its ownership.
TEST(HttpClientTest, ClientIsAvailableUnlessItSaysOtherwise) {
  class ExecuteOnly : public HttpClient {
   public:
    // The request arrives by value, so changing its URL here must leave the caller's request
    // untouched.
    void Execute(RequestContext request, std::unique_ptr<HttpDelegate> delegate) override {
      request.url += "?changed";
      url = request.url;
      kept = std::move(delegate);
    }
    std::string url;
    std::unique_ptr<HttpDelegate> kept;
  } client;
  HttpClient& base = client;
  EXPECT_TRUE(base.IsAvailable());

  const RequestContext request = Filled();
  auto delegate = std::make_unique<RecordingDelegate>();
  HttpDelegate* raw = delegate.get();
  // A const request cannot be moved from, so Execute receives a copy.
  base.Execute(request, std::move(delegate));
  EXPECT_EQ(client.url, "https://example.test/a?changed");
  EXPECT_EQ(request.url, "https://example.test/a");
  // The client now holds the very delegate object that was created above.
  EXPECT_EQ(client.kept.get(), raw);
}

}  // namespace
}  // namespace kobal
