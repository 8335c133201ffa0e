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

TEST(HttpServerFairShare, AFreedSlotGoesToTheClientWithFewestRunning) {
  GatedServer s(2);
  auto hold1 = s.Hold("/hold1");
  auto hold2 = s.Hold("/hold2");
  ASSERT_TRUE(hold1 && hold2);
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (const char* path : {"/a1", "/a2", "/a3"}) waiting.push_back(queue(s.server, kClientA, get(path)));
  waiting.push_back(queue(s.server, kClientB, get("/b")));

  // A keeps one handler running, B has none: B's request goes before A's older ones.
  s.handler.Release("/hold1");
  EXPECT_EQ(hold1->Read().body, "ok /hold1");
  EXPECT_EQ(waiting[3]->Read().body, "ok /b");
  s.handler.Release("/hold2");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(waiting[i]->Read().status, 200);
  EXPECT_EQ(s.handler.Started(), (std::vector<std::string>{"/hold1", "/hold2", "/b", "/a1", "/a2", "/a3"}));
  EXPECT_TRUE(Eventually([&] { return s.server.load().heldBytes == 0; }));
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

// At the cap, with no idle or arriving connection to close, a connection of the client with
// the most waiting for their turn goes; running handlers and other clients stay.
TEST(HttpServerFairShare, AtTheCapTheClientWithMostWaitingGivesWay) {
  platform::http::ServerOptions options;
  options.maxConnections = 5;
  GatedServer s(1, options);
  auto hold = s.Hold("/hold");
  ASSERT_TRUE(hold);
  auto b = queue(s.server, kClientB, get("/b"));
  auto a1 = queue(s.server, kClientA, get("/a1"));
  auto a2 = queue(s.server, kClientA, get("/a2"));
  auto a3 = queue(s.server, kClientA, get("/a3"));

  RawConn newcomer(s.server.port(), kClientC);
  newcomer.Send(get("/new"));
  EXPECT_TRUE(a3->ClosedByServer());  // A's, deferred last
  s.handler.Release("/hold");
  EXPECT_EQ(hold->Read().status, 200);
  for (RawConn* c : {b.get(), a1.get(), a2.get(), &newcomer}) EXPECT_EQ(c->Read().status, 200);
  EXPECT_TRUE(Eventually([&] { return s.server.load().heldBytes == 0 && s.server.load().closingBytes == 0; }));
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
