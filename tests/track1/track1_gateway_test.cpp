// The JSON-RPC gateway against a fake node: failure texts, cache use and permits.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/track1/rpc_gateway.h"
#include "platform/loop/coroutine.h"
#include "platform/loop/loops.h"
#include "platform/loop/wait.h"
#include "tests/support/services.h"
#include "tests/track1/fake_node.h"

namespace {
using namespace std::chrono_literals;
using track1test::FakeNode;
using track1test::FakeReply;

// Counts the permits asked for, allowing them while the budget lasts.
class CountingLimiter : public track1::RateLimiter {
 public:
  explicit CountingLimiter(int64_t budget) : inner_({0, budget, 0}) {}
  bool Allow(std::string_view key) override {
    ++asked;
    lastKey = std::string(key);
    return inner_.Allow(key);
  }
  std::atomic<int> asked{0};
  std::string lastKey;

 private:
  track1::InMemoryRateLimiter inner_;
};

struct Gateway {
  explicit Gateway(const std::string& url, int64_t budget = 100, std::chrono::milliseconds timeout = 10s)
      : cache(std::make_shared<track1::InMemoryCache>()),
        limiter(std::make_shared<CountingLimiter>(budget)),
        rpc(url, cache, limiter, timeout) {}
  std::shared_ptr<track1::InMemoryCache> cache;
  std::shared_ptr<CountingLimiter> limiter;
  track1::RPCGateway rpc;
};

FakeNode::Responder fixed(FakeReply reply) {
  return [reply](const std::string&) { return reply; };
}

const auto bg = platform::Context::Background();

TEST(RPCGateway, NodeFailuresGiveTheirErrorTexts) {
  struct Case {
    FakeReply reply;
    std::string error;
  } cases[] = {
      {{200,
        R"({"jsonrpc":"2.0","id":1,"result":"0x1","error":{"code":-32000,"message":"header not found"}})"},
       "RPC error: header not found (code: -32000)"},
      {{502, R"({"jsonrpc":"2.0","id":1,"result":"0x1"})"}, "RPC returned status 502"},
      {{201, R"({"jsonrpc":"2.0","id":1,"result":"0x1"})"}, "RPC returned status 201"},
      {{204, ""}, "RPC returned status 204"},
      {{200, "<html>oops</html>"}, "failed to unmarshal response: "},
      {{200, R"({"jsonrpc":"2.0","id":"1","result":"0x1"})"}, "failed to unmarshal response: "},
      {{200, R"({"jsonrpc":"2.0","id":1,"error":"bad"})"}, "failed to unmarshal response: "},
  };
  for (const auto& c : cases) {
    FakeNode node(fixed(c.reply));
    Gateway g(node.Url());
    auto got = g.rpc.GetTransactionByHash(bg, "0xabc");
    ASSERT_FALSE(got.ok()) << c.reply.body;
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    EXPECT_EQ(g.cache->Len(), 0u) << "failures are never stored";
    EXPECT_EQ(g.limiter->asked, 1);
  }
}

TEST(RPCGateway, NullResultIsAbsentAndNeverStored) {
  FakeNode node(fixed({200, R"({"jsonrpc":"2.0","id":1,"result":null})"}));
  Gateway g(node.Url());
  for (int i = 0; i < 2; ++i) {
    auto got = g.rpc.GetTransactionByHash(bg, "0xunknown");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_FALSE(got->Result.has_value());
  }
  EXPECT_EQ(node.RequestCount(), 2u);
  EXPECT_EQ(g.limiter->asked, 2);
  EXPECT_EQ(g.cache->Len(), 0u);
}

TEST(RPCGateway, CacheHitSpendsNoPermitAndStoresTheReencodedReply) {
  FakeNode node(fixed({200, R"({"id":1,"jsonrpc":"2.0","result":"0x10","node":"extra"})"}));
  Gateway g(node.Url());
  for (int i = 0; i < 3; ++i) {
    auto got = g.rpc.GetBlockNumber(bg);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::get<std::string>(got->Result->storage()), "0x10");
  }
  EXPECT_EQ(node.RequestCount(), 1u);
  EXPECT_EQ(g.limiter->asked, 1);
  EXPECT_EQ(g.limiter->lastKey, "rpc");
  EXPECT_EQ(*g.cache->Get("block_number"), R"({"jsonrpc":"2.0","result":"0x10","id":1})");
  EXPECT_EQ(node.Requests()[0], R"({"jsonrpc":"2.0","method":"eth_blockNumber","params":[],"id":1})");
}

TEST(RPCGateway, UndecodableCacheEntryIsAMissAndGetsReplaced) {
  FakeNode node(fixed({200, R"({"jsonrpc":"2.0","id":1,"result":{"hash":"0xh"}})"}));
  Gateway g(node.Url());
  ASSERT_TRUE(g.cache->Set("tx:0xh", "not json", 30s).ok());
  ASSERT_TRUE(g.rpc.GetTransactionByHash(bg, "0xh").ok());
  EXPECT_EQ(node.RequestCount(), 1u);
  EXPECT_EQ(*g.cache->Get("tx:0xh"), R"({"jsonrpc":"2.0","result":{"hash":"0xh"},"id":1})");
}

TEST(RPCGateway, EmptyCacheKeyNeitherReadsNorWrites) {
  FakeNode node(fixed({200, R"({"jsonrpc":"2.0","id":1,"result":"0x1"})"}));
  Gateway g(node.Url());
  ASSERT_TRUE(g.cache->Set("", R"({"jsonrpc":"2.0","result":"0xcached","id":1})", 30s).ok());
  for (int i = 0; i < 2; ++i) {
    auto got = g.rpc.Call(bg, "eth_chainId", {}, "", 10s);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::get<std::string>(got->Result->storage()), "0x1");
  }
  EXPECT_EQ(g.limiter->asked, 2);
  EXPECT_EQ(g.cache->Len(), 1u);
}

TEST(RPCGateway, SpentBudgetRefusesUncachedCallsBeforeSending) {
  FakeNode node(fixed({200, R"({"jsonrpc":"2.0","id":1,"result":"0x5"})"}));
  Gateway g(node.Url(), 1);
  ASSERT_TRUE(g.rpc.GetBlockNumber(bg).ok());
  auto refused = g.rpc.GetBalance(bg, "0xa", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "rate limit exceeded");
  EXPECT_EQ(node.RequestCount(), 1u);
  EXPECT_TRUE(g.rpc.GetBlockNumber(bg).ok()) << "cached keys still answer";
}

TEST(RPCGateway, ParametersAndKeysAreTakenAsGiven) {
  FakeNode node(fixed({200, R"({"jsonrpc":"2.0","id":1,"result":"0x1"})"}));
  Gateway g(node.Url());
  EXPECT_TRUE(g.rpc.GetBalance(bg, "0xAbC", "").ok());
  EXPECT_TRUE(g.rpc.GetBalance(bg, "0xabc", "0x10").ok());
  EXPECT_TRUE(g.rpc.GetBlockByNumber(bg, "0x1a", true).ok());
  EXPECT_TRUE(g.rpc.GetBlockByNumber(bg, "0x1a", false).ok());
  auto requests = node.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], R"({"jsonrpc":"2.0","method":"eth_getBalance","params":["0xAbC","latest"],"id":1})");
  EXPECT_EQ(requests[1], R"({"jsonrpc":"2.0","method":"eth_getBalance","params":["0xabc","0x10"],"id":1})");
  EXPECT_EQ(requests[2],
            R"({"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["0x1a",true],"id":1})");
  for (const char* key :
       {"balance:0xAbC:latest", "balance:0xabc:0x10", "block:0x1a:true", "block:0x1a:false"}) {
    EXPECT_TRUE(g.cache->Get(key).ok()) << key;
  }
}

TEST(RPCGateway, SlowNodeIsCutOffByTheClientTimeout) {
  FakeNode slowHead(fixed({200, R"({"jsonrpc":"2.0","id":1,"result":"0x1"})", 3s}));
  Gateway g(slowHead.Url(), 100, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto got = g.rpc.GetBlockNumber(bg);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("RPC call failed: ")) << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  FakeNode slowBody(fixed({200, R"({"jsonrpc":"2.0","id":1,"result":"0x1"})", 0ms, 3s}));
  Gateway g2(slowBody.Url(), 100, 300ms);
  got = g2.rpc.GetBlockNumber(bg);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("failed to read response: ")) << got.error().Message();
}

TEST(RPCGateway, CallerGoingAwayCancelsTheCall) {
  FakeNode node(fixed({200, R"({"jsonrpc":"2.0","id":1,"result":"0x1"})", 3s}));
  Gateway g(node.Url());
  auto ctx = platform::Context::WithCancel(bg);
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = g.rpc.GetBlockNumber(ctx);
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("RPC call failed: "));
  EXPECT_EQ(got.error().kind(), platform::ErrorKind::Canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(RPCGateway, UnusableNodeUrls) {
  Gateway refused("http://127.0.0.1:" + std::to_string(testsupport::FreePort()));
  auto got = refused.rpc.GetBlockNumber(bg);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("RPC call failed: ")) << got.error().Message();

  Gateway malformed("http://user:s3cret@[::1/KEY");
  got = malformed.rpc.GetBlockNumber(bg);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("failed to create request: invalid URL"))
      << got.error().Message();
  EXPECT_EQ(got.error().Message().find("s3cret"), std::string::npos) << got.error().Message();
}

TEST(RPCGateway, OnACoroutineACancelledCallReturnsAtOnceAndTheClientGoesOn) {
  FakeNode slow(fixed({200, R"({"jsonrpc":"2.0","id":1,"result":"0x1"})", 3s}));
  FakeNode quick(fixed({200, R"({"jsonrpc":"2.0","id":1,"result":"0x2"})"}));
  platform::http::Client client(10s);
  platform::loop::EventLoops loops(1);
  auto ctx = platform::Context::WithCancel(bg);
  std::promise<std::pair<platform::Error, std::chrono::steady_clock::duration>> cancelled;
  platform::loop::Spawn(loops.At(0), [&] {
    const auto start = std::chrono::steady_clock::now();
    auto got = client.Post(ctx, slow.Url(), "application/json", "{}");
    cancelled.set_value(
        {got.ok() ? platform::Error() : got.error(), std::chrono::steady_clock::now() - start});
  });
  // Cancelled from a coroutine of the same loop: the waiting call does not hold the loop.
  platform::loop::Spawn(loops.At(0), [&] {
    platform::loop::SleepUntil(platform::loop::Clock::now() + 100ms, bg);
    ctx->Cancel();
  });
  auto [err, took] = cancelled.get_future().get();
  EXPECT_EQ(err.Message(), "context canceled");
  EXPECT_EQ(err.kind(), platform::ErrorKind::Canceled);
  EXPECT_LT(took, 1s);

  // The client serves the next call while the abandoned one is wound down.
  std::promise<std::string> next;
  platform::loop::Spawn(loops.At(0), [&] {
    auto got = client.Post(bg, quick.Url(), "application/json", "{}");
    next.set_value(got.ok() ? got->body : got.error().Message());
  });
  EXPECT_EQ(next.get_future().get(), R"({"jsonrpc":"2.0","id":1,"result":"0x2"})");
}

}  // namespace
