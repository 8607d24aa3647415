// Whatever an earlier run of the manager had under way gives way to a later
// one (a Start, a Restart, a purge), wherever the host answers or ends its
// requests. A host's HTTP layer answers a request whenever the reply comes,
// also inside a call kobal makes while it handles the later operation: a
// failed check's report, a waiting topic request's CANCELLED, a superseded
// purge's callback, an Execute. Whichever request it answers or ends there,
// and however:
// - no request goes out for an earlier run: no registration continues the
//   checkin of an earlier run, and nothing registers once a purge began;
// - every topic operation and every purge calls back exactly once, and a
//   purge CANCELLED only when a later run superseded it (or the host ended
//   its request so);
// - once the service answers, the manager holds one connection the host was
//   told of, or has told the host of its failure; after a purge, none.
//
// The table finds its rows itself: for each earlier state, later operation
// and transport, a life without the act shows which calls the host receives
// inside the later operation and which requests are in flight at each, and
// a row answers or ends each of those requests, in each way a host or a
// service does, inside each call and right after the operation returns.
// The sweep goes two operations deep as well: inside each call of the later
// operation the host begins a third, and acts inside each call of that one.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/push_notification_manager.h"
#include "testing/operation_host.h"

namespace kobal {
namespace invalidations {
namespace {

using ::kobal::testing::Kind;
using ::kobal::testing::KindName;
using ::kobal::testing::RunKind;
using ::kobal::testing::StreamDrainNotice;
using Host = ::kobal::testing::OperationHost;

// A request in flight when a call of the host's came.
struct Flying {
  size_t index;
  Kind kind;
  bool opened;  // a downstream request the host has accepted
};

// What the host does to one request in flight.
struct Act {
  const char* name;
  // The status it ends the request with, for a host's own end; SUCCESS for
  // an answer.
  Status status;
  std::function<bool(TolmImplementationType, const Flying&)> applies;
  std::function<void(Host&, size_t)> run;
};

bool IsDownstream(Host& h, size_t i) { return h.KindOf(i) == Kind::kDownstream; }
bool Always(TolmImplementationType, const Flying&) { return true; }

Act Ends(const char* name, Status status) {
  return {name, status, Always, [status](Host& h, size_t i) { h.EndRequest(i, status); }};
}
Act Refuses(const char* name, int code) {
  return {name, code == 401 ? vessa::ds::AUTH_ERROR : vessa::ds::TEMPORARILY_UNAVAILABLE, Always,
          [code](Host& h, size_t i) { h.Answer(i, code, ""); }};
}

const Act kActs[] = {
    {"answered well", vessa::ds::SUCCESS, Always,
     [](Host& h, size_t i) {
       if (!IsDownstream(h, i)) {
         h.AnswerWell(i);
       } else if (!h.Opened(i)) {
         h.Accept(i);
       } else {
         h.Message(i);
       }
     }},
    Refuses("refused with 401", 401),
    Refuses("refused with 500", 500),
    Ends("ended with SUCCESS", vessa::ds::SUCCESS),
    Ends("ended with CANCELLED", vessa::ds::CANCELLED),
    Ends("ended with TIMEOUT_EXCEEDED", vessa::ds::TIMEOUT_EXCEEDED),
    Ends("ended with NETWORK_TRANSPORT_ERROR", vessa::ds::NETWORK_TRANSPORT_ERROR),
    Ends("ended with UNAVAILABLE_WHILE_OFFLINE", vessa::ds::UNAVAILABLE_WHILE_OFFLINE),
    {"drained after a notice", vessa::ds::SUCCESS,
     [](TolmImplementationType type, const Flying& f) {
       return type == WENDLE_STREAM && f.kind == Kind::kDownstream && f.opened;
     },
     [](Host& h, size_t i) {
       h.Feed(i, {StreamDrainNotice()});
       h.EndRequest(i, vessa::ds::SUCCESS);
     }},
};

// Topic operations the life has under way: S0 waiting for its retry, S1 and
// S2 for their token; or, in a life that keeps one in flight, S1's request
// out and S2 waiting.
void WaitingTopics(Host& h) {
  h.Subscribe("S0");
  while (h.Count(Kind::kTopicSubscribe) == 0 && h.hit_executor.RunNext()) {
  }
  h.EndRequest(h.Latest(Kind::kTopicSubscribe), vessa::ds::NETWORK_TRANSPORT_ERROR);
  h.Subscribe("S1");
  h.Subscribe("S2");
}
void TopicInFlight(Host& h) {
  h.Subscribe("S1");
  while (h.Count(Kind::kTopicSubscribe) == 0 && h.hit_executor.RunNext()) {
  }
  h.Subscribe("S2");
}

// The state the later operation finds: what an earlier run has under way.
struct Earlier {
  const char* name;
  bool connection_only;
  std::function<void(Host&)> ask;
};
const Earlier kEarlier[] = {
    {"a registration's first request in flight", false,
     [](Host& h) {
       h.Start(TolmAuthData());
       WaitingTopics(h);
     }},
    {"a registration's second request in flight", true,
     [](Host& h) {
       h.Start(TolmAuthData());
       h.AnswerWell(h.Latest(Kind::kCheckin));
       WaitingTopics(h);
     }},
    {"a connection in flight", false,
     [](Host& h) {
       h.Start(h.Saved());
       h.downstream = h.Latest(Kind::kDownstream);
       WaitingTopics(h);
     }},
    {"connected", false,
     [](Host& h) {
       h.StartConnected();
       WaitingTopics(h);
     }},
    {"connected, an earlier Restart waiting", false,
     [](Host& h) {
       h.StartConnected();
       h.Restart();
       WaitingTopics(h);
     }},
    {"connected, an earlier purge waiting", false,
     [](Host& h) {
       h.StartConnected();
       h.Purge("P1");
       WaitingTopics(h);
     }},
    {"connected, an earlier Start with saved auth data waiting", false,
     [](Host& h) {
       h.StartConnected();
       h.Start(h.Saved());
       WaitingTopics(h);
     }},
    {"a Restart's registration in flight", false,
     [](Host& h) {
       h.StartConnected();
       h.Restart();
       h.EndRequest(h.downstream, vessa::ds::CANCELLED);
       WaitingTopics(h);
     }},
    {"a purge's request in flight", false,
     [](Host& h) {
       h.StartConnected();
       h.Purge("P1");
       h.EndRequest(h.downstream, vessa::ds::CANCELLED);
       WaitingTopics(h);
     }},
    {"an acknowledgement in flight", false,
     [](Host& h) {
       h.StartConnected();
       h.Message(h.downstream);
       WaitingTopics(h);
     }},
    {"a connection's retry pending", false,
     [](Host& h) {
       h.StartConnected();
       h.EndRequest(h.downstream, vessa::ds::NETWORK_TRANSPORT_ERROR);
       WaitingTopics(h);
     }},
    {"connected, a topic request in flight", false,
     [](Host& h) {
       h.StartConnected();
       TopicInFlight(h);
     }},
};

struct Operation {
  const char* name;
  std::function<void(Host&, const std::string& purge)> ask;
};
const Operation kOperations[] = {
    {"Restart", [](Host& h, const std::string&) { h.Restart(); }},
    {"a Start", [](Host& h, const std::string&) { h.Start(TolmAuthData()); }},
    {"a Start with saved auth data", [](Host& h, const std::string&) { h.Start(h.Saved()); }},
    {"PurgeAuthData", [](Host& h, const std::string& purge) { h.Purge(purge); }},
};

// One call of the host's, and the requests in flight when it came.
struct Point {
  std::string at;
  std::vector<Flying> in_flight;
};
std::vector<Flying> Describe(Host& h, const std::vector<size_t>& requests) {
  std::vector<Flying> flying;
  for (size_t i : requests) flying.push_back({i, h.KindOf(i), h.Opened(i)});
  return flying;
}
// The calls of the host's in a life without the act, and "after": once the
// operation returned.
std::vector<Point> Points(Host& h) {
  std::vector<Point> points;
  for (size_t k = 0; k < h.seen.size(); ++k) {
    points.push_back({h.seen[k], Describe(h, h.in_flight_at[k])});
  }
  points.push_back({"after", Describe(h, h.InFlight())});
  return points;
}

// The row's act, as the oracle needs it.
struct Acted {
  bool done = false;
  size_t request = 0;
  size_t run = 0;  // the run its request went out in
  Status status = vessa::ds::SUCCESS;
};

// What the row broke, in words; empty when it held.
std::vector<std::string> Broken(Host& h, const Acted& acted) {
  std::vector<std::string> broken = h.stale_requests();
  auto expect = [&broken](bool held, const std::string& what) {
    if (!held) broken.push_back(what);
  };
  for (const auto& outcome : h.outcomes) {
    const std::string& name = outcome.first;
    expect(outcome.second.size() == 1,
           name + " called back " + std::to_string(outcome.second.size()) + " times");
    if (name[0] != 'P' || outcome.second.empty() || outcome.second[0] != vessa::ds::CANCELLED) {
      continue;
    }
    // A purge is CANCELLED by a later run, or by the host ending its request.
    const bool superseded = h.purge_runs[name] < h.runs().size();
    const bool ended_so = acted.done && acted.status == vessa::ds::CANCELLED &&
                          h.KindOf(acted.request) == Kind::kPurge;
    expect(superseded || ended_so, name + " called back CANCELLED though nothing superseded it");
  }
  const std::vector<size_t> live = h.LiveDownstream();
  expect(live.size() <= 1, std::to_string(live.size()) + " live connections");
  const bool purged = h.runs().back() == RunKind::kPurges;
  // A failure the latest run reports comes from a request of its own that
  // the host ended or the service refused for good.
  const bool may_fail =
      acted.done && acted.run == h.runs().size() &&
      (acted.status == vessa::ds::CANCELLED || acted.status == vessa::ds::AUTH_ERROR);
  expect(!h.failed_in_run() || may_fail, "on_failure was called");
  if (purged) {
    expect(live.empty(), "a connection is live after the purge");
  } else {
    expect((!live.empty() && h.told_in_run()) || h.failed_in_run(),
           live.empty() ? "no connection and no failure once the service answered"
                        : "a connection went live that the host was not told of");
  }
  return broken;
}

struct Sweep {
  int rows = 0;
  int failing = 0;
  // Runs one row in `stride`, in the order the rows are found.
  int stride = 1;
  int found = 0;

  // Runs `life` with the act on `request` inside the call `at`, checks it.
  void Row(const std::string& name, TolmImplementationType type, const Earlier& earlier,
           const std::function<void(Host&, const std::string& at, std::function<void()>)>& life,
           const std::string& at, size_t request, const Act& act) {
    SCOPED_TRACE(name);
    Host h;
    h.Make(type);
    earlier.ask(h);
    Acted acted;
    life(h, at, [&h, &acted, &act, request] {
      if (h.Ended(request)) return;
      acted = {true, request, h.SentInRun(request), act.status};
      act.run(h, request);
    });
    h.Finish();
    ++rows;
    const std::vector<std::string> broken = Broken(h, acted);
    if (broken.empty()) return;
    ++failing;
    std::string why;
    for (const std::string& b : broken) why += "\n    " + b;
    ADD_FAILURE() << name << ":" << why;
  }

  // A row for each act on each request in flight at each of `points`.
  void Rows(const std::string& combination, TolmImplementationType type, const Earlier& earlier,
            const std::function<void(Host&, const std::string&, std::function<void()>)>& life,
            const std::vector<Point>& points) {
    for (const Point& point : points) {
      for (const Flying& request : point.in_flight) {
        for (const Act& act : kActs) {
          if (!act.applies(type, request) || found++ % stride != 0) continue;
          const std::string row = combination + ", the " + KindName(request.kind) + " request #" +
                                  std::to_string(request.index) + " " + act.name +
                                  (point.at == "after"      ? " once it returned"
                                   : point.at == "returned" ? " once the third returned"
                                                            : " inside " + point.at);
          Row(row, type, earlier, life, point.at, request.index, act);
        }
      }
    }
  }
};

std::string Combination(TolmImplementationType type, const Earlier& earlier,
                        const Operation& later) {
  return std::string(type == WENDLE_STREAM ? "stream" : "connection") + ", " + earlier.name +
         ", then " + later.name;
}

TEST(EarlierRunTableTest, ARequestAnsweredInsideALaterOperationSendsNothingForAnEarlierRun) {
  Sweep sweep;
  for (TolmImplementationType type : {WENDLE_STREAM, WENDLE_CONNECTION}) {
    for (const Earlier& earlier : kEarlier) {
      if (earlier.connection_only && type != WENDLE_CONNECTION) continue;
      for (const Operation& later : kOperations) {
        const std::string combination = Combination(type, earlier, later);
        auto life = [&later](Host& h, const std::string& at, std::function<void()> act) {
          h.Operate([&h, &later] { later.ask(h, "P2"); }, at, std::move(act));
        };
        std::vector<Point> points;
        {
          // One host at a time: each sets the process's clock.
          SCOPED_TRACE(combination + ", no act");
          Host dry;
          dry.Make(type);
          earlier.ask(dry);
          life(dry, "", nullptr);
          points = Points(dry);
          // The life itself holds the rules too.
          dry.Finish();
          EXPECT_THAT(Broken(dry, Acted()), ::testing::IsEmpty());
        }
        sweep.Rows(combination, type, earlier, life, points);
      }
    }
  }
  EXPECT_EQ(sweep.failing, 0) << sweep.failing << " of " << sweep.rows << " rows failed";
}

// Two operations deep: inside each call of the later operation the host
// begins a third, and acts inside each call of the third, and once the third
// has returned, still inside the later one's call. The sanitized build, ten
// times slower, runs every eighth row: the plain build runs them all.
void SweepTwoDeep(TolmImplementationType type) {
  Sweep sweep;
#if defined(__SANITIZE_ADDRESS__)
  sweep.stride = 8;
#endif
  for (const Earlier& earlier : kEarlier) {
    if (earlier.connection_only && type != WENDLE_CONNECTION) continue;
    for (const Operation& later : kOperations) {
      std::vector<std::string> calls;
      {
        SCOPED_TRACE(Combination(type, earlier, later));
        Host dry;
        dry.Make(type);
        earlier.ask(dry);
        dry.Operate([&dry, &later] { later.ask(dry, "P2"); }, "", nullptr);
        calls = dry.seen;
      }
      for (const std::string& at : calls) {
        for (const Operation& third : kOperations) {
          const std::string combination =
              Combination(type, earlier, later) + ", " + third.name + " inside " + at;
          auto life = [&later, &third, at](Host& h, const std::string& inner,
                                           std::function<void()> act) {
            h.Operate([&h, &later] { later.ask(h, "P2"); }, at,
                      [&h, &third, inner, act = std::move(act)]() mutable {
                        h.Arm(inner, std::move(act));
                        third.ask(h, "P3");
                        h.FireAt("returned");
                      });
          };
          std::vector<Point> points;
          {
            SCOPED_TRACE(combination + ", no act");
            Host dry;
            dry.Make(type);
            earlier.ask(dry);
            size_t from = 0;
            std::vector<Flying> returned;
            dry.Operate([&dry, &later] { later.ask(dry, "P2"); }, at,
                        [&] {
                          from = dry.seen.size();
                          third.ask(dry, "P3");
                          returned = Describe(dry, dry.InFlight());
                        });
            const std::vector<Point> all = Points(dry);
            points.assign(all.begin() + static_cast<std::ptrdiff_t>(from),
                          all.begin() + static_cast<std::ptrdiff_t>(dry.seen.size()));
            points.push_back({"returned", returned});
            dry.Finish();
            EXPECT_THAT(Broken(dry, Acted()), ::testing::IsEmpty());
          }
          sweep.Rows(combination, type, earlier, life, points);
        }
      }
    }
  }
  EXPECT_EQ(sweep.failing, 0) << sweep.failing << " of " << sweep.rows << " rows failed";
}

TEST(EarlierRunTableTest, StreamRequestAnsweredInsideAThirdOperationSendsNothingForAnEarlierRun) {
  SweepTwoDeep(WENDLE_STREAM);
}

TEST(EarlierRunTableTest,
     ConnectionRequestAnsweredInsideAThirdOperationSendsNothingForAnEarlierRun) {
  SweepTwoDeep(WENDLE_CONNECTION);
}

}  // namespace
}  // namespace invalidations
}  // namespace kobal
