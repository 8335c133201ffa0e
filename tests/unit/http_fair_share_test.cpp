// How the HTTP server shares its work between clients when it runs short: handler slots in
// turn, requests that answer at once beside those that wait, a busy client's connections
// held back, and what goes to make room.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/handler_slots.h"
#include "platform/http/peer.h"
#include "platform/loop/fair_queue.h"
#include "platform/loop/loops.h"
#include "platform/loop/share.h"
#include "platform/loop/wait.h"
#include "tests/support/raw_http.h"

namespace {

using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::ResponseWriter;
using testsupport::Eventually;
using testsupport::get;
using testsupport::RawConn;
using testsupport::TestServer;
using platform::http::detail::HandlerSlots;

constexpr const char* kClientA = "127.0.0.2";
constexpr const char* kClientB = "127.0.0.3";
constexpr const char* kClientC = "127.0.0.4";

// A handler whose requests for "/hold…" wait until released, and which records the order in
// which handlers start.
class GatedHandler {
 public:
  void operator()(ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu_);
      started_.push_back(r.path);
    }
    if (r.path.starts_with("/hold")) {
      while (!released(r.path) && r.ctx->Err().ok()) {
        platform::loop::SleepUntil(std::chrono::steady_clock::now() + 2ms, r.ctx);
      }
    }
    w.Write("ok " + r.path);
  }

  void Release(const std::string& path) {
    std::lock_guard lock(mu_);
    released_.push_back(path);
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::size_t StartedCount() { return Started().size(); }

 private:
  bool released(const std::string& path) {
    std::lock_guard lock(mu_);
    return std::find(released_.begin(), released_.end(), path) != released_.end();
  }

  std::mutex mu_;
  std::vector<std::string> started_;
  std::vector<std::string> released_;
};

// A server of one loop, so that every connection shares its slots, serving a GatedHandler.
struct GatedServer {
  explicit GatedServer(std::size_t maxHandlers, platform::http::ServerOptions options = {})
      : server([this](ResponseWriter& w, Request& r) { handler(w, r); },
               [&] {
                 options.loops = &loops;
                 options.maxHandlers = maxHandlers;
                 return options;
               }()) {}

  // Sends `path` (a "/hold…") on a new connection from client A and returns it once its
  // handler runs, holding its slot (nullptr: it never started).
  std::unique_ptr<RawConn> Hold(const std::string& path) {
    const std::size_t before = handler.StartedCount();
    auto c = std::make_unique<RawConn>(server.port(), kClientA);
    c->Send(get(path));
    if (!Eventually([&] { return handler.StartedCount() > before; })) return nullptr;
    return c;
  }

  platform::loop::EventLoops loops{1};
  GatedHandler handler;
  TestServer server;
};

// Sends `request` on a new connection from `from` once the server holds more than before
// (the request has been read and waits for its turn).
std::unique_ptr<RawConn> queue(TestServer& server, const char* from, const std::string& request) {
  const std::size_t before = server.load().heldBytes;
  auto c = std::make_unique<RawConn>(server.port(), from);
  c->Send(request);
  EXPECT_TRUE(Eventually([&] { return server.load().heldBytes > before; })) << request.substr(0, 40);
  return c;
}

// A new connection from `from` once the server has taken it on.
std::unique_ptr<RawConn> connect(TestServer& server, const char* from) {
  const std::size_t before = server.load().connections;
  auto c = std::make_unique<RawConn>(server.port(), from);
  EXPECT_TRUE(Eventually([&] { return server.load().connections > before; }));
  return c;
}

// Client A with its one slot taken and its share of requests waiting, on a one-slot server
// whose requests for "/doc…" answer at once.
struct BusyServer {
  explicit BusyServer(platform::http::ServerOptions options = {})
      : s(1, [&] {
          options.answersAtOnce = [](const Request& r) { return r.path.starts_with("/doc"); };
          return options;
        }()) {}

  // Takes the slot and fills A's share.
  void Fill() {
    hold = s.Hold("/hold");
    ASSERT_TRUE(hold);
    for (std::size_t i = 0; i < HandlerSlots::kWaitingShare; ++i) {
      share.push_back(queue(s.server, kClientA, get("/w" + std::to_string(i))));
    }
  }
  // Lets the slot go; A's waiting requests are answered.
  void Release() {
    s.handler.Release("/hold");
    EXPECT_EQ(hold->Read().status, 200);
    for (auto& c : share) EXPECT_EQ(c->Read().status, 200);
  }

  GatedServer s;
  std::unique_ptr<RawConn> hold;
  std::vector<std::unique_ptr<RawConn>> share;
};

// A reply as the tables below expect it: the body of a 200, else the status.
std::string answer(RawConn& c) {
  const auto r = c.Read();
  return r.status == 200 ? r.body : std::to_string(r.status);
}

// Client A holds every slot and has three requests waiting, then B one: as A's first handler
// ends, A still has more running than B (the freed slot counts for A until the next is
// chosen, with one slot as with two), so B's request goes before A's older ones.
TEST(HttpServerFairShare, AFreedSlotGoesToTheClientWithFewestRunning) {
  for (std::size_t slots : {1, 2}) {
    SCOPED_TRACE(testing::Message() << slots << " slots");
    GatedServer s(slots);
    std::vector<std::unique_ptr<RawConn>> holds;
    std::vector<std::string> started;
    for (std::size_t i = 0; i < slots; ++i) {
      started.push_back("/hold" + std::to_string(i));
      holds.push_back(s.Hold(started.back()));
      ASSERT_TRUE(holds.back());
    }
    std::vector<std::unique_ptr<RawConn>> waiting;
    for (const char* path : {"/a1", "/a2", "/a3"}) waiting.push_back(queue(s.server, kClientA, get(path)));
    waiting.push_back(queue(s.server, kClientB, get("/b")));

    s.handler.Release("/hold0");
    EXPECT_EQ(holds[0]->Read().body, "ok /hold0");
    EXPECT_EQ(waiting[3]->Read().body, "ok /b");
    for (std::size_t i = 1; i < slots; ++i) s.handler.Release("/hold" + std::to_string(i));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(waiting[i]->Read().status, 200);
    for (const char* path : {"/b", "/a1", "/a2", "/a3"}) started.push_back(path);
    EXPECT_EQ(s.handler.Started(), started);
    EXPECT_TRUE(Eventually([&] { return s.server.load().heldBytes == 0; }));
  }
}

TEST(HttpServerFairShare, RequestsAnsweredAtOnceNeverWaitBehindHandlersThatWait) {
  platform::http::ServerOptions options;
  options.answersAtOnce = [](const Request& r) { return r.path == "/doc"; };
  GatedServer s(1, options);
  auto hold = s.Hold("/hold");
  ASSERT_TRUE(hold);
  auto waiting = queue(s.server, kClientA, get("/waits"));

  // The one slot for handlers that wait is taken, and a request waits for it.
  RawConn doc(s.server.port(), kClientA);
  doc.Send(get("/doc"));
  EXPECT_EQ(doc.Read().body, "ok /doc");
  s.handler.Release("/hold");
  EXPECT_EQ(hold->Read().status, 200);
  EXPECT_EQ(waiting->Read().body, "ok /waits");
}

// A busy client's requests that answer at once are read and answered at once, whatever it
// has waiting; those that may wait are held back until its turn, as are a request line not all
// there yet and bytes that are no request line, and requests on one connection keep their order.
TEST(HttpServerFairShare, ABusyClientsRequestsThatAnswerAtOnceAreAnsweredAtOnce) {
  struct Case {
    const char* name;
    bool keptAlive;                   // on a connection answered once before the share filled
    std::vector<std::string> chunks;  // sent in turn, a moment apart
    bool atOnce;                      // answered while A's slot is still taken, else held back
    std::vector<std::string> answers;
  };
  const std::string docHead = "GET /doc HTTP/1.1\r\n";
  const Case cases[] = {
      {"a fresh connection", false, {get("/doc")}, true, {"ok /doc"}},
      {"a kept-alive connection", true, {get("/doc")}, true, {"ok /doc0", "ok /doc"}},
      {"pipelined", false, {get("/doc1") + get("/doc2")}, true, {"ok /doc1", "ok /doc2"}},
      {"a head arriving in pieces", false, {docHead, "Host: t\r\n\r\n"}, true, {"ok /doc"}},
      {"a request that may wait", false, {get("/waits")}, false, {"ok /waits"}},
      {"behind one that may wait", false, {get("/waits") + get("/doc")}, false, {"ok /waits", "ok /doc"}},
      {"a request line not all there", false, {"GET /doc HT", "TP/1.1\r\nHost: t\r\n\r\n"}, false, {"ok /doc"}},
      {"no request line", false, {"NOT A REQUEST\r\n\r\n"}, false, {"400"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    BusyServer b;
    std::unique_ptr<RawConn> c;
    if (tc.keptAlive) {
      c = std::make_unique<RawConn>(b.s.server.port(), kClientA);
      c->Send(get("/doc0"));
    }
    b.Fill();
    if (!c) c = std::make_unique<RawConn>(b.s.server.port(), kClientA);
    for (std::size_t i = 0; i < tc.chunks.size(); ++i) {
      c->Send(tc.chunks[i]);
      // A line not all there is held back as it is: the rest comes once the server has seen it.
      if (!tc.atOnce && i + 1 < tc.chunks.size()) {
        EXPECT_TRUE(Eventually([&] { return b.s.server.load().heldBack == 1; }));
      }
      std::this_thread::sleep_for(20ms);
    }
    if (tc.atOnce) {
      for (const std::string& expected : tc.answers) EXPECT_EQ(answer(*c), expected);
      EXPECT_EQ(b.s.server.load().heldBack, 0u);
    } else {
      EXPECT_TRUE(Eventually([&] { return b.s.server.load().heldBack == 1; }));
    }
    b.Release();
    if (!tc.atOnce) {
      for (const std::string& expected : tc.answers) EXPECT_EQ(answer(*c), expected);
    }
  }
}

// Heads already arriving when their client reaches its share are not read on past it: they
// are held back with what they have, unless they answer at once.
TEST(HttpServerFairShare, HeadsArrivingAsTheirClientReachesItsShareWaitTheirTurn) {
  BusyServer b;
  std::vector<std::unique_ptr<RawConn>> arriving;
  for (const std::string path : {"/p0", "/p1", "/p2", "/p3", "/p4", "/p5", "/p6", "/p7", "/p8", "/p9", "/doc"}) {
    arriving.push_back(queue(b.s.server, kClientA, "GET " + path + " HTTP/1.1\r\nHost: t\r\n"));
  }
  b.Fill();
  for (auto& c : arriving) c->Send("\r\n");
  EXPECT_EQ(arriving.back()->Read().body, "ok /doc");
  EXPECT_TRUE(Eventually([&] { return b.s.server.load().heldBack == arriving.size() - 1; }));
  b.Release();
  for (std::size_t i = 0; i + 1 < arriving.size(); ++i) {
    EXPECT_EQ(arriving[i]->Read().body, "ok /p" + std::to_string(i));
  }
}

// A connection of a client at its share that has ended (its idle time ran out, its peer
// closed or reset it) goes at once rather than waiting for the client's turn.
TEST(HttpServerFairShare, AnEndedConnectionOfABusyClientGoesAtOnce) {
  enum class End { IdleTimeout, PeerCloses, PeerResets };
  for (End end : {End::IdleTimeout, End::PeerCloses, End::PeerResets}) {
    SCOPED_TRACE(static_cast<int>(end));
    platform::http::ServerOptions options;
    options.idleTimeout = 1s;
    BusyServer b(options);
    RawConn kept(b.s.server.port(), kClientA);
    kept.Send(get("/doc"));
    ASSERT_EQ(kept.Read().status, 200);
    b.Fill();
    if (end == End::PeerResets) kept.Reset();
    if (end != End::IdleTimeout) kept.Close();
    // The running handler's and the share's stay.
    EXPECT_TRUE(Eventually([&] { return b.s.server.load().connections == 1 + HandlerSlots::kWaitingShare; }));
    EXPECT_EQ(b.s.server.load().heldBack, 0u);
    b.Release();
  }
}

// A client with its share of requests waiting is read no further; its connections read on in
// turn, pipelined requests included, and nothing is lost.
TEST(HttpServerFairShare, ABusyClientsConnectionsReadOnInTurn) {
  GatedServer s(1);
  auto hold = s.Hold("/hold");
  ASSERT_TRUE(hold);

  constexpr int kConnections = 20;  // more than a client's share of waiting requests
  constexpr int kPipelined = 5;
  const auto requests = [&](int i) {
    std::string all;
    for (int j = 0; j < kPipelined; ++j) all += get("/c" + std::to_string(i) + "-" + std::to_string(j));
    return all;
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  conns.push_back(queue(s.server, kClientA, requests(0)));
  const std::size_t each = s.server.load().heldBytes;  // what one waiting request holds
  for (int i = 1; i < kConnections; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.server.port(), kClientA));
    conns.back()->Send(requests(i));
  }
  // Only the share is read while the slot is taken: the rest stays with the kernel.
  const std::size_t share = platform::http::detail::HandlerSlots::kWaitingShare;
  EXPECT_TRUE(Eventually([&] { return s.server.load().heldBytes >= share * each; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(s.server.load().heldBytes, (share + 1) * each);
  auto other = queue(s.server, kClientB, get("/other"));

  s.handler.Release("/hold");
  EXPECT_EQ(other->Read().body, "ok /other");
  for (int i = 0; i < kConnections; ++i) {
    for (int j = 0; j < kPipelined; ++j) {
      EXPECT_EQ(conns[i]->Read().body, "ok /c" + std::to_string(i) + "-" + std::to_string(j));
    }
  }
  EXPECT_TRUE(Eventually([&] { return s.server.load().heldBytes == 0; }));
}

// At the cap a connection of the client holding the most waiting connections goes, whoever
// else has an idle or arriving one; of that client's, one deferred for its turn (the one
// deferred last) goes before a fresh one, and with none deferred the one idle longest.
// Running handlers are never closed.
TEST(HttpServerFairShare, AtTheCapTheClientHoldingMostGivesWay) {
  enum class Kind { Idle, Arriving, Fresh, Queued };
  struct Conn {
    const char* from;
    Kind kind;
  };
  struct Case {
    const char* name;
    std::vector<Conn> conns;  // opened in this order, after A's running handler
    std::size_t goes;
  };
  const Case cases[] = {
      {"another client's keep-alive", {{kClientB, Kind::Idle}, {kClientA, Kind::Queued}, {kClientA, Kind::Queued}}, 2},
      {"another client's arriving request",
       {{kClientB, Kind::Arriving}, {kClientA, Kind::Queued}, {kClientA, Kind::Queued}},
       2},
      {"a fresh connection of the same client", {{kClientA, Kind::Queued}, {kClientA, Kind::Queued}, {kClientA, Kind::Fresh}}, 1},
      {"no connection deferred", {{kClientB, Kind::Idle}, {kClientA, Kind::Idle}, {kClientA, Kind::Arriving}}, 1},
      {"fewer deferred", {{kClientB, Kind::Queued}, {kClientA, Kind::Queued}, {kClientA, Kind::Queued}, {kClientA, Kind::Queued}}, 3},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::http::ServerOptions options;
    options.maxConnections = 1 + tc.conns.size();
    options.answersAtOnce = [](const Request& r) { return r.path.starts_with("/doc"); };
    GatedServer s(1, options);
    auto hold = s.Hold("/hold");
    ASSERT_TRUE(hold);
    std::vector<std::unique_ptr<RawConn>> conns;
    for (const Conn& c : tc.conns) {
      switch (c.kind) {
        case Kind::Idle:
          conns.push_back(connect(s.server, c.from));
          conns.back()->Send(get("/doc"));
          EXPECT_EQ(conns.back()->Read().status, 200);
          break;
        case Kind::Arriving:
          conns.push_back(queue(s.server, c.from, "GET /a HTTP/1.1\r\nHost: t\r\n"));
          break;
        case Kind::Fresh:
          conns.push_back(connect(s.server, c.from));
          break;
        case Kind::Queued:
          conns.push_back(queue(s.server, c.from, get("/q")));
          break;
      }
      std::this_thread::sleep_for(5ms);  // the next one waits from a strictly later time
    }

    RawConn newcomer(s.server.port(), kClientC);
    newcomer.Send(get("/doc"));
    EXPECT_EQ(newcomer.Read().status, 200);
    EXPECT_TRUE(conns[tc.goes]->ClosedByServer());
    s.handler.Release("/hold");
    EXPECT_EQ(hold->Read().status, 200);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (i == tc.goes) continue;
      SCOPED_TRACE(i);
      switch (tc.conns[i].kind) {
        case Kind::Idle:
        case Kind::Fresh:
          conns[i]->Send(get("/doc"));
          break;
        case Kind::Arriving:
          conns[i]->Send("\r\n");
          break;
        case Kind::Queued:
          break;
      }
      EXPECT_EQ(conns[i]->Read().status, 200);
    }
  }
}

// A request waiting for a slot that is closed for memory goes at once: its bytes leave the
// budget while the slot is still taken.
TEST(HttpServerFairShare, AQueuedRequestClosedForMemoryGoesAtOnce) {
  platform::http::ServerOptions options;
  options.memoryBudget = 100 << 10;  // the queued request's (about 80 KB) and not the next
  GatedServer s(1, options);
  auto hold = s.Hold("/hold");
  ASSERT_TRUE(hold);
  auto large = queue(s.server, kClientA, get("/large", "X-Pad: " + std::string(40000, 'p') + "\r\n"));
  RawConn arriving(s.server.port(), kClientB);
  arriving.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(30000, 'p'));

  EXPECT_TRUE(large->ClosedByServer());
  EXPECT_TRUE(Eventually([&] { return s.server.load().closingBytes == 0; }));
  EXPECT_EQ(s.handler.StartedCount(), 1u);  // the slot is still taken
  arriving.Send("\r\n\r\n");
  s.handler.Release("/hold");
  EXPECT_EQ(arriving.Read().status, 200);
  EXPECT_TRUE(Eventually([&] { return s.server.load().heldBytes == 0; }));
}

TEST(HttpServerFairShare, ABudgetBeyondAnySignedSizeClosesNothing) {
  platform::http::ServerOptions options;
  options.memoryBudget = std::numeric_limits<std::size_t>::max();
  TestServer server([](ResponseWriter& w, Request&) { w.Write("ok"); }, options);
  RawConn c(server.port());
  c.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(20000, 'p'));
  ASSERT_TRUE(Eventually([&] { return server.load().heldBytes > 0; }));
  c.Send("\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
}

sockaddr_storage v4(const char* text) {
  sockaddr_storage ss{};
  auto& sin = reinterpret_cast<sockaddr_in&>(ss);
  sin.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &sin.sin_addr);
  return ss;
}

sockaddr_storage v6(const char* text) {
  sockaddr_storage ss{};
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  sin6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, text, &sin6.sin6_addr);
  return ss;
}

TEST(HttpServerFairShare, AClientIsAnIPv4AddressOrAnIPv6Network) {
  using platform::http::detail::PeerOf;
  struct Case {
    sockaddr_storage a, b;
    bool same;
  } cases[] = {
      {v4("10.0.0.1"), v4("10.0.0.1"), true},
      {v4("10.0.0.1"), v4("10.0.0.2"), false},
      {v6("2001:db8:1:2::1"), v6("2001:db8:1:2:ffff::9"), true},  // one /64
      {v6("2001:db8:1:2::1"), v6("2001:db8:1:3::1"), false},
      {v6("::ffff:10.0.0.1"), v4("10.0.0.1"), true},  // IPv4-mapped
      {v6("::a00:1"), v4("10.0.0.1"), false},
      {v6("::1"), v6("::2"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeerOf(c.a).client == PeerOf(c.b).client, c.same)
        << PeerOf(c.a).addr << " and " << PeerOf(c.b).addr;
  }
  EXPECT_NE(PeerOf(v6("::1")).client, platform::loop::kNoShare);
}

// A handler slot's places given out before the server closed (and cleared the lists) are let
// go harmlessly by a close that comes after.
TEST(HttpServerFairShare, PlacesFromBeforeAClearAreLetGo) {
  using platform::http::detail::Lane;
  HandlerSlots slots(1);
  ASSERT_TRUE(slots.TryTake(1, Lane::Waits));
  const auto held = slots.HoldBack(1, nullptr);
  slots.Wait(1, Lane::Waits, nullptr);
  EXPECT_EQ(slots.Clear().size(), 2u);
  EXPECT_EQ(slots.Release(1, held), nullptr);
  EXPECT_TRUE(slots.MayRead(1));
  EXPECT_EQ(slots.Free(1, Lane::Waits), nullptr);
  EXPECT_TRUE(slots.TryTake(1, Lane::Waits));
}

// A party with nothing in use keeps its entry while it is one of the last 64 to fall idle: a
// keep-alive client's, coming and going with every request, is neither made anew each time
// nor kept for good by parties seen once before it.
TEST(HttpServerFairShare, AFairQueueKeepsThePartiesLastIdle) {
  platform::loop::FairQueue<int> q;
  const auto comeAndGo = [&](platform::loop::ShareKey k) {
    q.Start(k);
    q.End(k);
  };
  q.Start(1000);  // in use all along
  for (platform::loop::ShareKey k = 1; k <= 64; ++k) comeAndGo(k);
  comeAndGo(100);
  EXPECT_TRUE(q.Knows(100));
  EXPECT_FALSE(q.Knows(1));  // idle longest
  EXPECT_TRUE(q.Knows(2));
  for (platform::loop::ShareKey k = 200; k < 262; ++k) comeAndGo(k);
  comeAndGo(64);  // idle before 100, back since
  EXPECT_TRUE(q.Knows(100));
  comeAndGo(300);
  EXPECT_FALSE(q.Knows(100));  // 64 others fell idle after it
  EXPECT_TRUE(q.Knows(64));
  EXPECT_TRUE(q.Knows(1000));
  EXPECT_EQ(q.InUse(1000), 1u);
}

// A party counted from outside (the lender ranks a party by what it holds on every loop)
// is ranked by that count, and once reckoned to none with nobody waiting it falls idle like
// any other.
TEST(HttpServerFairShare, AFairQueueRanksAndForgetsAPartyReckonedFromOutside) {
  platform::loop::FairQueue<int> q;
  q.Reckon(1, 3);
  q.Push(1, 10);  // first, but holds three elsewhere
  q.Push(2, 20);
  EXPECT_EQ(q.Pop().second, 20);
  EXPECT_EQ(q.Pop().second, 10);
  EXPECT_EQ(q.InUse(1), 4u);
  q.Reckon(1, 0);
  for (platform::loop::ShareKey k = 100; k < 164; ++k) q.Reckon(k, 0);
  EXPECT_FALSE(q.Knows(1));
  EXPECT_TRUE(q.Knows(2));  // still in use
}

// A count changed from outside moves a waiting party only when it passes a neighbour; each
// case's changes must leave the same order as ranking every party afresh (fewest in use
// first, then oldest waiter), and change nothing for a party that does not wait.
TEST(HttpServerFairShare, AFairQueueKeepsItsOrderAsCountsChangeFromOutside) {
  using platform::loop::ShareKey;
  struct Change {
    ShareKey party;
    bool up;
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> counts;  // parties 1, 2, ... hold these; they wait in that order
    std::vector<Change> changes;
  };
  const Case cases[] = {
      {"up within its place", {0, 2, 4}, {{1, true}}},
      {"up past one neighbour", {0, 1, 3}, {{1, true}, {1, true}}},
      {"up past all, then down to the front again", {1, 1, 1, 1}, {{1, true}, {1, false}}},
      {"ties go by the oldest waiter", {2, 1, 1}, {{1, false}, {3, true}, {2, true}}},
      {"down past several", {0, 0, 1, 3, 5}, {{5, false}, {5, false}, {5, false}, {5, false}}},
      {"down at none and a party not waiting change nothing", {0, 1}, {{1, false}, {9, true}, {9, false}}},
      {"many moves", {3, 0, 2, 1, 4}, {{2, true}, {2, true}, {4, false}, {1, false}, {5, false}, {3, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::loop::FairQueue<int> q;
    std::vector<std::pair<std::size_t, int>> expected;  // (count, party) in arrival order
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      const ShareKey party = i + 1;
      q.Reckon(party, c.counts[i]);
      q.Push(party, static_cast<int>(party));
      expected.emplace_back(c.counts[i], static_cast<int>(party));
    }
    for (const Change& change : c.changes) {
      q.CountIfWaiting(change.party, change.up);
      for (auto& [count, party] : expected) {
        if (party == static_cast<int>(change.party) && (change.up || count > 0)) count += change.up ? 1 : -1;
      }
    }
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<int> want, got;
    for (const auto& [count, party] : expected) want.push_back(party);
    while (!q.Empty()) got.push_back(q.Pop().second);
    EXPECT_EQ(got, want);
    EXPECT_FALSE(q.Knows(9));
  }
}

// Whatever a handler waits for learns whom it works for.
TEST(HttpServerFairShare, AHandlerWorksForItsClient) {
  TestServer server([](ResponseWriter& w, Request&) { w.Write(std::to_string(platform::loop::CurrentShare())); });
  const auto shareOf = [&](const char* from) {
    RawConn c(server.port(), from);
    c.Send(get("/"));
    return c.Read().body;
  };
  EXPECT_EQ(shareOf(kClientA), shareOf(kClientA));
  EXPECT_NE(shareOf(kClientA), shareOf(kClientB));
  EXPECT_NE(shareOf(kClientA), std::to_string(platform::loop::kNoShare));
}

}  // namespace
