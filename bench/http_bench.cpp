// Router dispatch and the server's per-request cost over one loopback keep-alive connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Passes each written buffer to DoNotOptimize so the handler's write cannot be optimized away.
class DiscardWriter : public ResponseWriter {
 public:
  platform::http::Headers& Header() override { return headers_; }
  void Write(std::string_view bytes) override { benchmark::DoNotOptimize(bytes.data()); }
  void WriteHeader(int) override {}

 private:
  platform::http::Headers headers_;
};

// Fourteen patterns, each with the same trivial handler, so the dispatch benchmarks measure
// matching and not handler work.
platform::http::ServeMux coreRoutes() {
  platform::http::ServeMux mux;
  for (const char* p :
       {"/api/v1/blocks", "/api/v1/blocks/", "/api/v1/transactions", "/api/v1/transactions/",
        "/api/v1/addresses/", "/api/v1/search", "/api/v2/stats", "/api", "/health", "/api/config/networks",
        "/api/config/token-list", "/api/v1/features", "/api/v1/auth/nonce", "/api/v1/auth/wallet"}) {
    mux.Handle(p, [](ResponseWriter& w, Request&) { w.Write("ok"); });
  }
  return mux;
}

// A fresh writer on every pass keeps header state from one dispatch out of the next.
void BM_RouterDispatch(benchmark::State& state, const char* path) {
  auto mux = coreRoutes();
  Request r;
  r.method = "GET";
  r.path = path;
  for (auto _ : state) {
    DiscardWriter w;
    mux.ServeHTTP(w, r);
  }
}
BENCHMARK_CAPTURE(BM_RouterDispatch, exact, "/health");
// Matches none of the patterns exactly; only the "/api/v1/blocks/" pattern ending in a slash can
// cover it.
BENCHMARK_CAPTURE(BM_RouterDispatch, subtree, "/api/v1/blocks/12345");
BENCHMARK_CAPTURE(BM_RouterDispatch, not_found, "/nope/nothing");

// "offset" is the fifth of six pairs, so the lookup passes over earlier pairs first.
void BM_QueryLookup(benchmark::State& state) {
  Request r;
  r.rawQuery = "module=account&action=txlist&address=0xabc&page=2&offset=25&sort=desc";
  for (auto _ : state) benchmark::DoNotOptimize(r.Query("offset"));
}
BENCHMARK(BM_QueryLookup);

// One request and its response per iteration, on one keep-alive connection.
void BM_LoopbackRoundTrip(benchmark::State& state) {
  // Port 0 lets the OS choose a free port, which BoundPort reads back. Every request gets a 404.
  platform::http::Server server("127.0.0.1:0", [](ResponseWriter& w, Request&) {
    platform::http::Error(w, "404 page not found", 404);
  });
  if (!server.Listen().ok()) {
    state.SkipWithError("listen failed");
    return;
  }
  // Serve ends with ServerClosed once the benchmark closes the server.
  std::thread serving([&] { (void)server.Serve(); });
  // TCP_NODELAY makes each small request leave at once instead of waiting to be coalesced.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.BoundPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
  } else {
    const std::string request = "GET /nope HTTP/1.1\r\nHost: bench\r\n\r\n";
    char buf[4096];
    for (auto _ : state) {
      // A failed send or recv ends the timed loop early.
      if (::send(fd, request.data(), request.size(), 0) < 0) break;
      // The whole reply arrives in one segment (one write on the server side).
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
  }
  ::close(fd);
  // Close must come before join, because Serve only returns once the server is closed.
  server.Close();
  serving.join();
}
// Real time, because the server's share of the work runs on another thread and would not appear in
// this thread's CPU time.
BENCHMARK(BM_LoopbackRoundTrip)->UseRealTime();

}  // namespace
