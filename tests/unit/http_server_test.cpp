// The HTTP server over real loopback sockets: what handlers receive, how responses are
// framed, keep-alive, the listener's protections and the client-gone signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mpfr.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/json/read.h"
#include "platform/json/writer.h"
#include "platform/loop/loops.h"
#include "platform/loop/wait.h"
#include "tests/support/raw_http.h"

namespace {

using namespace std::chrono_literals;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Server;
using platform::http::ServerOptions;
using testsupport::Eventually;
using testsupport::get;
using testsupport::RawConn;
using testsupport::Response;
using testsupport::TestServer;

// A request for `target` whose head carries a field of `padding` bytes.
std::string paddedGet(std::string_view target, std::size_t padding) {
  return get(target, "X-Pad: " + std::string(padding, 'p') + "\r\n");
}

// The same request cut short inside that field: the rest is "\r\n\r\n".
std::string partialHead(std::string_view target, std::size_t padding) {
  std::string head = paddedGet(target, padding);
  head.resize(head.size() - 4);
  return head;
}

// Returns after a turn of each loop: what a loop was running when called (a reply sent
// and the connection gone idle behind it) has finished.
void loopTurn(platform::loop::EventLoops& loops) {
  for (std::size_t i = 0; i < loops.Size(); ++i) {
    std::promise<void> turned;
    boost::asio::post(loops.At(i), [&turned] { turned.set_value(); });
    turned.get_future().wait();
  }
}

void echoRequest(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/plain");
  w.Write("method=" + r.method + "\ntarget=" + r.target + "\nrawPath=" + r.rawPath + "\npath=" + r.path +
          "\nrawQuery=" + r.rawQuery + "\nq=" + r.Query("q") +
          "\nx-test=" + std::string(r.header.Get("x-TEST")) + "\nbody=" + r.body +
          "\nremoteIP=" + r.remoteIP + "\nremoteAddr=" + r.remoteAddr);
}

TEST(HttpServerTest, HandsHandlersTheRawTargetDecodedPathAndHeaders) {
  TestServer server(echoRequest);
  RawConn c(server.port());
  c.Send(
      "PoSt /a%20b//c?q=x+y%21&z HTTP/1.1\r\nHost: t\r\nX-Test: one\r\nx-test: two\r\n"
      "Content-Length: 5\r\n\r\nhello");
  Response r = c.Read();
  ASSERT_EQ(r.status, 200);
  const std::string body = r.body;
  EXPECT_NE(body.find("method=PoSt\n"), std::string::npos) << body;
  EXPECT_NE(body.find("target=/a%20b//c?q=x+y%21&z\n"), std::string::npos) << body;
  EXPECT_NE(body.find("rawPath=/a%20b//c\n"), std::string::npos) << body;
  EXPECT_NE(body.find("path=/a b//c\n"), std::string::npos) << body;
  EXPECT_NE(body.find("rawQuery=q=x+y%21&z\n"), std::string::npos) << body;
  EXPECT_NE(body.find("q=x y!\n"), std::string::npos) << body;
  EXPECT_NE(body.find("x-test=one\n"), std::string::npos) << body;
  EXPECT_NE(body.find("body=hello\n"), std::string::npos) << body;
  EXPECT_NE(body.find("remoteIP=127.0.0.1\n"), std::string::npos) << body;
  EXPECT_TRUE(std::regex_search(body, std::regex("remoteAddr=127\\.0\\.0\\.1:[0-9]+$"))) << body;
}

TEST(HttpServerTest, FramesResponsesWithDateAndLengthAfterHandlerHeaders) {
  TestServer server([](ResponseWriter& w, Request&) {
    w.Header().Set("X-First", "1");
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("X-First", "again");  // keeps its first position
    w.Header().Set("X-Split", "a\r\nInjected: yes");
    w.Write("abc");
    w.Write("def");
  });
  RawConn c(server.port());
  c.Send(get("/"));
  Response r = c.Read();
  EXPECT_EQ(c.statusLine(), "HTTP/1.1 200 OK");
  ASSERT_EQ(r.headers.size(), 5u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"X-First", "again"}));
  EXPECT_EQ(r.headers[1].first, "Content-Type");
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"X-Split", "a  Injected: yes"}));
  EXPECT_EQ(r.headers[3].first, "Date");
  EXPECT_TRUE(std::regex_match(r.headers[3].second,
                               std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                          "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
      << r.headers[3].second;
  EXPECT_EQ(r.headers[4], (std::pair<std::string, std::string>{"Content-Length", "6"}));
  EXPECT_EQ(r.body, "abcdef");
}

TEST(HttpServerTest, StatusRulesAndFrozenHeaders) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/empty") return;  // nothing written: 200 with an empty body
    if (r.path == "/nocontent") {
      w.WriteHeader(204);
      w.Write("dropped");
      return;
    }
    w.Header().Set("X-Before", "1");
    w.Header().Set("Content-Length", "999");  // the server frames the body itself
    w.WriteHeader(201);
    w.Header().Set("X-After", "1");
    w.WriteHeader(500);
    w.Write("made");
    // Headers stay readable after the status went out.
    if (w.Header().Get("X-Before") != "1") w.Write(" wrong");
  });
  RawConn c(server.port());
  c.Send(get("/"));
  Response r = c.Read();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.Get("X-Before"), "1");
  EXPECT_FALSE(r.Has("X-After"));
  EXPECT_EQ(r.Get("Content-Length"), "4");
  EXPECT_EQ(r.body, "made");

  c.Send(get("/empty"));
  r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Length"), "0");

  c.Send(get("/nocontent"));
  r = c.Read();
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.Has("Content-Length"));
  c.Send(get("/empty"));  // nothing of the dropped body is on the wire
  EXPECT_EQ(c.Read().status, 200);
}

TEST(HttpServerTest, HeadGetsHeadersAndLengthWithoutBody) {
  TestServer server([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write("{\"status\":\"ok\"}\n");
  });
  RawConn c(server.port());
  c.Send("HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n");
  Response head = c.Read(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("Content-Length"), "16");
  EXPECT_EQ(head.Get("Content-Type"), "application/json");
  // The next response follows directly: no body bytes were sent for HEAD.
  c.Send(get("/health"));
  Response r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
}

TEST(HttpServerTest, KeepAliveRules) {
  std::atomic<int> calls{0};
  TestServer server([&](ResponseWriter& w, Request& r) {
    ++calls;
    if (r.path == "/bye") w.Header().Set("Connection", "close");
    w.Write(r.path);
  });
  {
    RawConn c(server.port());
    c.Send(get("/one"));
    EXPECT_EQ(c.Read().body, "/one");
    c.Send(get("/two"));
    EXPECT_EQ(c.Read().body, "/two");
    // Pipelined requests are answered in order.
    c.Send(get("/three") + get("/four"));
    EXPECT_EQ(c.Read().body, "/three");
    EXPECT_EQ(c.Read().body, "/four");
  }
  {
    RawConn c(server.port());
    c.Send(get("/x", "Connection: close\r\n"));
    Response r = c.Read();
    EXPECT_EQ(r.Get("Connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    RawConn c(server.port());
    c.Send(get("/bye"));
    EXPECT_EQ(c.Read().Get("Connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    RawConn c(server.port());
    c.Send("GET /old HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.Read().body, "/old");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    RawConn c(server.port());
    c.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.Read().Get("Connection"), "keep-alive");
    c.Send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.Read().body, "/b");
  }
}

TEST(HttpServerTest, ChunkedBodiesAndContinue) {
  TestServer server([](ResponseWriter& w, Request& r) { w.Write(r.body); });
  RawConn c(server.port());
  c.Send(
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
      "world\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "hello world");

  c.Send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(c.Read().status, 100);
  c.Send("body");
  Response r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body");
}

TEST(HttpServerTest, RefusesOversizedAndMalformedRequests) {
  std::atomic<int> calls{0};
  ServerOptions options;
  options.maxHeaderBytes = 4096;
  options.maxBodyBytes = 1000;
  TestServer server(
      [&](ResponseWriter& w, Request&) {
        ++calls;
        w.Write("ok");
      },
      options);

  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {get("/", "X-Big: " + std::string(5000, 'a') + "\r\n"), 431, "431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'b'), 413,
       "413 Request Entity Too Large"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'c') +
           "\r\n1\r\nd\r\n0\r\n\r\n",
       413, "413 Request Entity Too Large"},
      {"GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
       "400 Bad Request"},
      {"GET /x HTTP/9.9\r\n\r\n", 400, "400 Bad Request"},
      {get("/bad%zzescape"), 400, "400 Bad Request"},
      {get("relative/path"), 400, "400 Bad Request"},
  };
  for (const auto& tc : cases) {
    RawConn c(server.port());
    c.Send(tc.request);
    Response r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.request.substr(0, 40);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.Get("Connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
  }
  EXPECT_EQ(calls.load(), 0);

  // At the limits everything passes.
  RawConn c(server.port());
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'e'));
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(calls.load(), 1);
}

// A head of `fields` fields ("a:b" lines after Host) padded with one more field to
// exactly `bytes` bytes, request line and final blank line included.
std::string headOf(std::size_t fields, std::size_t bytes) {
  std::string head = "GET / HTTP/1.1\r\nHost: t\r\n";
  for (std::size_t i = 2; i < fields; ++i) head += "a:b\r\n";
  const std::string pad = "X-Pad: ";
  const std::size_t used = head.size() + pad.size() + 2 + 2;
  if (bytes < used) throw std::logic_error("head too small for its fields");
  head += pad + std::string(bytes - used, 'p') + "\r\n\r\n";
  return head;
}

TEST(HttpServerTest, DefaultLimits) {
  TestServer server([](ResponseWriter& w, Request& r) {
    w.Write(std::to_string(r.header.Fields().size()) + " " + std::to_string(r.body.size()));
  });
  // Bodies: at most 64 KiB, whether their length is declared or chunked.
  RawConn ok(server.port());
  ok.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 65536\r\n\r\n" + std::string(64 << 10, 'x'));
  EXPECT_EQ(ok.Read().body, "2 65536");
  RawConn big(server.port());
  big.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 65537\r\n\r\n");
  EXPECT_EQ(big.Read().status, 413);
  RawConn chunked(server.port());
  chunked.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" +
               std::string((64 << 10) + 1, 'y') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.Read().status, 413);

  // Heads: at most 64 KiB in all and 100 fields, whether they arrive at once or in parts
  // (the parser takes the fields of the first part before the rest arrives).
  struct Case {
    std::size_t fields, bytes;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {100, 64 << 10, 200, "100 0"},
      {101, 2000, 431, "431 Request Header Fields Too Large"},
      {3, (64 << 10) + 1, 431, "431 Request Header Fields Too Large"},
      {100, (64 << 10) + 1, 431, "431 Request Header Fields Too Large"},
  };
  for (bool inParts : {false, true}) {
    for (const auto& tc : cases) {
      RawConn c(server.port());
      const std::string head = headOf(tc.fields, tc.bytes);
      if (inParts) {
        // Cut inside the last of the tiny fields.
        const std::size_t cut = head.rfind("a:b") + 1;
        c.Send(head.substr(0, cut));
        std::this_thread::sleep_for(30ms);
        c.Send(head.substr(cut));
      } else {
        c.Send(head);
      }
      Response r = c.Read();
      EXPECT_EQ(r.status, tc.status) << tc.fields << " fields, " << tc.bytes << " bytes, in parts "
                                     << inParts;
      EXPECT_EQ(r.body, tc.body);
    }
  }
}

TEST(HttpServerTest, ClosesSlowHeadsAndIdleConnections) {
  ServerOptions options;
  options.headerReadTimeout = 1s;
  options.idleTimeout = 1s;
  TestServer server([](ResponseWriter& w, Request&) { w.Write("ok"); }, options);

  RawConn slow(server.port());
  slow.Send("GET / HTTP/1.1\r\nHost: t\r\n");  // the head never ends
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.ClosedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // An idle keep-alive connection waits without a coroutine; its time limit still runs.
  RawConn idle(server.port());
  idle.Send(get("/"));
  EXPECT_EQ(idle.Read().status, 200);
  const auto idleSince = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_GE(std::chrono::steady_clock::now() - idleSince, 900ms);
  EXPECT_LT(std::chrono::steady_clock::now() - idleSince, 5s);
}

TEST(HttpServerTest, ContextEndsWhenTheClientGoesAway) {
  std::mutex mu;
  std::promise<std::string>* outcome = nullptr;
  TestServer server([&](ResponseWriter& w, Request& r) {
    // Waits on the loop: the cancellation wakes it.
    platform::loop::SleepUntil(std::chrono::steady_clock::now() + 5s, r.ctx);
    {
      std::lock_guard lock(mu);
      outcome->set_value(r.ctx->Err().ok() ? "still live" : r.ctx->Err().Message());
    }
    w.Write("late");
  });
  enum class Gone { Fin, Reset, FinBeforeHandler };
  for (Gone how : {Gone::Fin, Gone::Reset, Gone::FinBeforeHandler}) {
    std::promise<std::string> done;
    {
      std::lock_guard lock(mu);
      outcome = &done;
    }
    RawConn c(server.port());
    c.Send(get("/wait"));
    if (how == Gone::FinBeforeHandler) {
      c.ShutdownWrite();
    } else {
      std::this_thread::sleep_for(100ms);
      if (how == Gone::Reset) c.Reset();
      c.Close();
    }
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(4s), std::future_status::ready) << static_cast<int>(how);
    EXPECT_EQ(result.get(), "context canceled") << static_cast<int>(how);
  }
}

TEST(HttpServerTest, PipelinedRequestsBeforeAFinAreStillServed) {
  // A client may send its requests and close its sending side; the first request then
  // still has a reader waiting, so its context must stay live.
  std::atomic<int> live{0};
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/first") {
      platform::loop::SleepUntil(std::chrono::steady_clock::now() + 300ms, r.ctx);
      if (r.ctx->Err().ok()) ++live;
    }
    w.Write(r.path);
  });
  // The FIN arrives before the handler starts, or while it runs.
  for (auto finAfter : {0ms, 100ms}) {
    live = 0;
    RawConn c(server.port());
    c.Send(get("/first") + get("/second"));
    std::this_thread::sleep_for(finAfter);
    c.ShutdownWrite();
    EXPECT_EQ(c.Read().body, "/first");
    EXPECT_EQ(c.Read().body, "/second");
    EXPECT_EQ(live.load(), 1) << "FIN after " << finAfter.count() << "ms";
  }
}

// At the cap a newcomer is served in the place of the connection that has waited longest:
// an idle keep-alive connection first, else an unfinished request; never one whose
// handler runs.
TEST(HttpServerTest, MakesRoomAtTheCap) {
  enum class Waits { Idle, Arriving };
  struct Case {
    Waits older, younger;
    std::size_t goes;  // 0: the older, 1: the younger
  };
  const Case cases[] = {
      {Waits::Idle, Waits::Idle, 0},
      {Waits::Arriving, Waits::Arriving, 0},
      // An idle keep-alive connection goes before a request that has been arriving longer.
      {Waits::Arriving, Waits::Idle, 1},
  };
  const auto name = [](Waits w) { return w == Waits::Idle ? "idle" : "arriving"; };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "older " << name(tc.older) << ", younger " << name(tc.younger));
    platform::loop::EventLoops loops(2);
    ServerOptions options;
    options.loops = &loops;
    options.maxConnections = 2;
    TestServer server([](ResponseWriter& w, Request&) { w.Write("ok"); }, options);
    const Waits kinds[2] = {tc.older, tc.younger};
    std::unique_ptr<RawConn> waiting[2];
    for (std::size_t i = 0; i < 2; ++i) {
      waiting[i] = std::make_unique<RawConn>(server.port());
      if (kinds[i] == Waits::Idle) {
        waiting[i]->Send(get("/"));
        ASSERT_EQ(waiting[i]->Read().status, 200);
        loopTurn(loops);  // it idles now
      } else {
        const std::size_t before = server.load().heldBytes;
        waiting[i]->Send("GET / HTTP/1.1\r\nHost: t\r\n");
        // Charged to the budget: listed as arriving.
        ASSERT_TRUE(Eventually([&] { return server.load().heldBytes > before; }));
      }
      std::this_thread::sleep_for(5ms);  // the next one waits from a strictly later time
    }
    RawConn newcomer(server.port());
    newcomer.Send(get("/"));
    EXPECT_EQ(newcomer.Read().status, 200);
    const std::size_t stays = 1 - tc.goes;
    waiting[stays]->Send(kinds[stays] == Waits::Idle ? get("/") : "\r\n");
    EXPECT_EQ(waiting[stays]->Read().status, 200);
    EXPECT_TRUE(waiting[tc.goes]->ClosedByServer());
  }

  // A running handler is never closed for room: with the other place taken by a handler as
  // well, the newcomer is refused and both requests are answered.
  platform::loop::EventLoops loops(2);
  ServerOptions options;
  options.loops = &loops;
  options.maxConnections = 2;
  std::atomic<bool> released{false};
  std::atomic<int> blocked{0};
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          ++blocked;
          while (!released.load() && r.ctx->Err().ok()) {
            platform::loop::SleepUntil(std::chrono::steady_clock::now() + 5ms, r.ctx);
          }
        }
        w.Write("ok");
      },
      options);
  RawConn running(server.port());
  running.Send(get("/block"));
  RawConn idle(server.port());
  idle.Send(get("/"));
  ASSERT_EQ(idle.Read().status, 200);
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 1; }));
  loopTurn(loops);  // the idle one idles now
  RawConn newcomer(server.port());
  newcomer.Send(get("/"));
  EXPECT_EQ(newcomer.Read().status, 200);  // in the idle one's place
  EXPECT_TRUE(idle.ClosedByServer());
  loopTurn(loops);  // the newcomer idles: it makes room for the second request in turn
  RawConn second(server.port());
  second.Send(get("/block"));
  EXPECT_TRUE(newcomer.ClosedByServer());
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 2; }));
  RawConn refused(server.port());
  refused.Send(get("/"));
  EXPECT_EQ(refused.Read().status, 0);
  released = true;
  EXPECT_EQ(running.Read().body, "ok");
  EXPECT_EQ(second.Read().body, "ok");
}

// Handlers beyond the limit do not start: their requests wait, in order, for a slot.
TEST(HttpServerTest, RequestsBeyondTheHandlerLimitWaitTheirTurn) {
  platform::loop::EventLoops loops(1);
  ServerOptions options;
  options.loops = &loops;
  options.maxHandlers = 1;
  std::atomic<bool> released{false};
  std::atomic<int> started{0};
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        ++started;
        while (!released.load() && r.ctx->Err().ok()) {
          platform::loop::SleepUntil(std::chrono::steady_clock::now() + 5ms, r.ctx);
        }
        w.Write("ok " + r.path);
      },
      options);
  RawConn first(server.port());
  first.Send(get("/first"));
  ASSERT_TRUE(Eventually([&] { return started.load() == 1; }));
  RawConn second(server.port());
  second.Send(get("/second"));
  // The second request waits for the slot, its bytes charged to the budget meanwhile.
  ASSERT_TRUE(Eventually([&] { return server.load().heldBytes > 0; }));
  pollfd waiting{second.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the second request was answered before its turn";
  EXPECT_EQ(started.load(), 1);
  released = true;
  EXPECT_EQ(first.Read().body, "ok /first");
  EXPECT_EQ(second.Read().body, "ok /second");
}

// A server of one loop with a single handler slot and a 64 KiB memory budget: "/block"
// holds the slot until released, "/big" is answered with 8 MiB, anything else with "ok".
// The paths whose handlers ran are kept in order.
struct SmallBudgetServer {
  static constexpr std::size_t kBudget = 64 << 10;

  ~SmallBudgetServer() { released = true; }  // before the server (the last member) closes

  // Takes the handler slot until `released`.
  std::unique_ptr<RawConn> TakeTheSlot() {
    auto c = std::make_unique<RawConn>(server.port());
    c->Send(get("/block"));
    EXPECT_TRUE(Eventually([&] { return blocked.load() == 1; }));
    return c;
  }
  // Sends `request` on a connection of its own, with a small receive buffer. `charged`:
  // returns once the server has charged at least the request's size to the budget (what a
  // connection holds for a request is at least that).
  std::unique_ptr<RawConn> Send(const std::string& request, bool charged) {
    const std::size_t before = server.load().heldBytes;
    auto c = std::make_unique<RawConn>(server.port(), nullptr, 16 << 10);
    c->Send(request);
    if (charged) {
      EXPECT_TRUE(Eventually([&] { return server.load().heldBytes >= before + request.size(); }));
    }
    return c;
  }
  std::vector<std::string> Handled() {
    std::lock_guard lock(mu);
    return handled;
  }

  platform::loop::EventLoops loops{1};
  std::atomic<bool> released{false};
  std::atomic<int> blocked{0};
  std::mutex mu;
  std::vector<std::string> handled;
  TestServer server{[this](ResponseWriter& w, Request& r) {
                      {
                        std::lock_guard lock(mu);
                        handled.push_back(r.path);
                      }
                      if (r.path == "/block") {
                        ++blocked;
                        while (!released.load() && r.ctx->Err().ok()) {
                          platform::loop::SleepUntil(std::chrono::steady_clock::now() + 5ms, r.ctx);
                        }
                      }
                      static const std::string big(8 << 20, 'r');
                      w.Write(r.path == "/big" ? std::string_view(big) : "ok");
                    },
                    [this] {
                      ServerOptions options;
                      options.loops = &loops;
                      options.maxHandlers = 1;
                      options.memoryBudget = kBudget;
                      return options;
                    }()};
};

// Past the memory budget the connection holding the most goes, whatever it holds its bytes
// for: a request still arriving, a reply its peer does not take, a complete request waiting
// for a handler slot. The others go on; a request closed while it waits never reaches a
// handler.
TEST(HttpServerTest, MemoryBudgetClosesTheLargestHolder) {
  struct Case {
    const char* name;
    bool slotTaken;  // complete requests wait for the handler slot
    // Each on a connection of its own, charged before the next is sent; the last takes the
    // sum past the budget.
    std::vector<std::string> requests;
    std::size_t largest;
    std::vector<std::string> handled;
  };
  const std::vector<Case> cases = {
      {"request arriving",
       false,
       {partialHead("/a0", 8000), partialHead("/a1", 40000), partialHead("/a2", 20000)},
       1,
       {"/a0", "/a2"}},
      {"reply not taken",
       false,
       {partialHead("/w0", 8000), partialHead("/w1", 20000), get("/big")},
       2,
       {"/big", "/w0", "/w1"}},
      {"request queued",
       true,
       {paddedGet("/q0", 5000), paddedGet("/q1", 20000), paddedGet("/q2", 10000)},
       1,
       {"/block", "/q0", "/q2"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SmallBudgetServer s;
    std::unique_ptr<RawConn> slot;
    if (tc.slotTaken) slot = s.TakeTheSlot();
    std::vector<std::unique_ptr<RawConn>> conns;
    for (std::size_t i = 0; i < tc.requests.size(); ++i) {
      conns.push_back(s.Send(tc.requests[i], /*charged=*/i + 1 < tc.requests.size()));
    }
    EXPECT_TRUE(conns[tc.largest]->EndedWithin(5s));
    s.released = true;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (i == tc.largest) continue;
      if (!tc.requests[i].ends_with("\r\n\r\n")) conns[i]->Send("\r\n\r\n");
      EXPECT_EQ(conns[i]->Read().status, 200) << i;
    }
    EXPECT_EQ(s.Handled(), tc.handled);
  }
}

// A connection closed for room holds its bytes until its loop gets to it; while such
// closures hold a quarter of the budget, the connection asking for more is closed itself,
// not the largest holder.
TEST(HttpServerTest, MemoryBudgetClosesTheAskingConnectionWhileClosuresHoldBytes) {
  // Two loops, which connections take in turn: the first loop's are held up by a handler
  // that keeps its thread, so the one closed there keeps its bytes.
  platform::loop::EventLoops loops(2);
  ServerOptions options;
  options.loops = &loops;
  options.memoryBudget = 64 << 10;
  std::atomic<bool> released{false};
  std::atomic<bool> spinning{false};
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/spin") {
          spinning = true;
          while (!released.load()) std::this_thread::sleep_for(1ms);
        }
        w.Write("ok");
      },
      options);
  const auto send = [&](const std::string& request) {
    const std::size_t before = server.load().heldBytes;
    auto c = std::make_unique<RawConn>(server.port());
    c->Send(request);
    EXPECT_TRUE(Eventually([&] { return server.load().heldBytes > before; }));
    return c;
  };
  // Connections take the loops in turn: the unused ones keep the others on their loop.
  auto closed = send(partialHead("/closed", 36000));  // first loop, about 37 KB
  RawConn unused1(server.port());
  RawConn spin(server.port());  // first loop
  spin.Send(get("/spin"));
  ASSERT_TRUE(Eventually([&] { return spinning.load(); }));
  // Past the budget: the largest holder is closed, and its loop cannot get to it.
  RawConn stays(server.port());  // second loop, about 31 KB
  stays.Send(partialHead("/stays", 30000));
  ASSERT_TRUE(Eventually([&] { return server.load().closingBytes >= options.memoryBudget / 4; }));
  RawConn unused2(server.port());
  auto alsoStays = send(partialHead("/also-stays", 20000));  // second loop, about 21 KB
  RawConn unused3(server.port());
  // Smaller than either holder that stays, it takes their sum past the budget again.
  RawConn asking(server.port());  // second loop, about 17 KB
  asking.Send(partialHead("/asking", 16000));
  EXPECT_TRUE(asking.EndedWithin(5s));
  released = true;
  EXPECT_TRUE(closed->EndedWithin(5s));
  for (RawConn* c : {&stays, alsoStays.get()}) {
    c->Send("\r\n\r\n");
    EXPECT_EQ(c->Read().body, "ok");
  }
}

TEST(HttpServerTest, HandlerExceptionClosesOnlyThatConnection) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.Write("ok");
  });
  RawConn c(server.port());
  c.Send(get("/throw"));
  EXPECT_EQ(c.Read().status, 0);
  RawConn d(server.port());
  d.Send(get("/"));
  EXPECT_EQ(d.Read().status, 200);
}

TEST(HttpServerTest, ListenReportsAPortInUse) {
  TestServer first([](ResponseWriter&, Request&) {});
  Server second("127.0.0.1:" + std::to_string(first.port()), [](ResponseWriter&, Request&) {});
  platform::Error err = second.ListenAndServe();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(),
            "cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": address already in use");

  Server badPort(":99999", [](ResponseWriter&, Request&) {});
  EXPECT_FALSE(badPort.ListenAndServe().ok());
}

TEST(HttpServerTest, ListensOnAllInterfacesWithEmptyHost) {
  Server server(":0", [](ResponseWriter& w, Request& r) { w.Write(r.remoteIP); });
  ASSERT_TRUE(server.Listen().ok());
  std::thread serving([&] { EXPECT_EQ(server.Serve().kind(), platform::ErrorKind::ServerClosed); });
  {
    RawConn c(server.BoundPort());
    c.Send(get("/"));
    // IPv4 peers of a dual-stack listener are shown as IPv4.
    EXPECT_EQ(c.Read().body, "127.0.0.1");
  }
  server.Close();
  serving.join();
}

TEST(HttpServerTest, ClosesAConnectionWhoseReplyMakesNoProgress) {
  // A client that pipelines requests for big replies and never reads them: once the
  // socket takes nothing for the write limit, the connection is reset, and the requests
  // behind the stuck reply are never read.
  ServerOptions options;
  options.writeTimeout = 1s;
  options.maxConnections = 1;
  std::atomic<int> handled{0};
  const std::string big(4 << 20, 'r');
  TestServer server(
      [&](ResponseWriter& w, Request&) {
        ++handled;
        w.Write(big);
      },
      options);
  constexpr int kRequests = 20;
  RawConn slow(server.port());
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += get("/big");
  slow.Send(requests);
  // A reply stuck: its bytes are charged to the budget.
  ASSERT_TRUE(Eventually([&] { return server.load().heldBytes >= big.size(); }));
  // The slow reader holds the only place.
  RawConn refused(server.port());
  refused.Send(get("/"));
  EXPECT_EQ(refused.Read().status, 0);

  EXPECT_TRUE(slow.EndedWithin(5s));
  EXPECT_LT(handled.load(), kRequests / 2);
  // Its place frees once it has gone.
  EXPECT_TRUE(Eventually([&] {
    RawConn later(server.port());
    later.Send(get("/"));
    return later.Read().status == 200;
  }));
  // What reached the client before the reset, then the end.
  std::size_t received = 0;
  char chunk[65536];
  ssize_t n;
  while ((n = ::recv(slow.fd(), chunk, sizeof chunk, 0)) > 0) received += static_cast<std::size_t>(n);
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
  EXPECT_LT(received, kRequests * big.size());
}

// Threads of this process.
std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(HttpServerTest, ThousandsOfKeepAliveClientsShareTheLoops) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer makes each coroutine start cost milliseconds.
  constexpr std::size_t kClients = 400;
#else
  constexpr std::size_t kClients = 2000;
#endif
  if (platform::http::RaiseOpenFileLimit() < 2 * kClients + 100) {
    GTEST_SKIP() << "open-file limit too low for " << kClients << " clients";
  }
  platform::loop::EventLoops loops(2);
  ServerOptions options;
  options.loops = &loops;
  std::atomic<int> served{0};
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        // Every request waits a moment on its coroutine, so many are suspended at once.
        platform::loop::SleepUntil(std::chrono::steady_clock::now() + 20ms, r.ctx);
        ++served;
        w.Write("ok " + r.path);
      },
      options);

  std::vector<std::unique_ptr<RawConn>> clients;
  auto askAll = [&](std::size_t from, std::size_t to, const std::string& path) {
    for (std::size_t i = from; i < to; ++i) clients[i]->Send(get(path + std::to_string(i)));
    for (std::size_t i = from; i < to; ++i) {
      Response r = clients[i]->Read();
      if (r.body != "ok " + path + std::to_string(i)) {
        ADD_FAILURE() << "client " << i << ": " << r.status << " " << r.body;
        return;
      }
    }
  };
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  askAll(0, 10, "/few/");
  const std::size_t threadsWithFew = threadCount();
  askAll(0, kClients, "/all/");
  askAll(0, kClients, "/again/");
  EXPECT_EQ(threadCount(), threadsWithFew);
  EXPECT_EQ(served.load(), static_cast<int>(10 + 2 * kClients));
}

TEST(HttpServerTest, DeepestHandlerPathFitsTheCoroutineStack) {
  // The JSON reader's deepest document, converted and written again, and big-number work,
  // all inside a handler on its coroutine.
  TestServer server([](ResponseWriter& w, Request& r) {
    auto doc = platform::json::ParseWhole(r.body);
    if (!doc.ok()) return platform::http::Error(w, doc.error().Message(), 400);
    auto value = platform::json::ToValue(*doc, "body");
    if (!value.ok()) return platform::http::Error(w, value.error().Message(), 400);
    mpfr_t root;
    mpfr_init2(root, 1 << 18);
    mpfr_sqrt_ui(root, 2, MPFR_RNDN);
    mpfr_exp_t exponent = 0;
    char* digits = mpfr_get_str(nullptr, &exponent, 10, 40, root, MPFR_RNDN);
    w.Header().Set("X-Root", digits);
    mpfr_free_str(digits);
    mpfr_clear(root);
    w.Write(platform::json::Encode(*value));
  });
  const std::size_t depth = platform::json::kMaxDepth;
  std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  std::string objects;
  for (std::size_t i = 1; i < depth; ++i) objects += "{\"a\":";
  objects += "{}" + std::string(depth - 1, '}');
  for (const std::string& body : {arrays, objects}) {
    RawConn c(server.port());
    c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body);
    Response r = c.Read();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, body + "\n");
    EXPECT_EQ(r.Get("X-Root"), "1414213562373095048801688724209698078570");
  }
}

}  // namespace
