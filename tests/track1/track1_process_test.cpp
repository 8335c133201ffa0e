// The real server binary: the track-1 routes, the Redis choice with its silent fallback,
// and two processes sharing one Redis server's cache and node-call budget.
#include <gtest/gtest.h>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/services.h"

namespace {
using testsupport::HttpRequest;
using testsupport::ServerProcess;

std::map<std::string, std::string> env(const std::string& rpcURL, const std::string& redisURL) {
  std::map<std::string, std::string> e{{"JWT_SECRET", "track1-process-test"}, {"TZ", "UTC"}};
  if (!rpcURL.empty()) e["RPC_URL"] = rpcURL;
  if (!redisURL.empty()) e["REDIS_URL"] = redisURL;
  return e;
}

std::string deadURL(const char* scheme) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(testsupport::FreePort());
}

class Track1Process : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { node = new testsupport::AnvilNode(); }
  static void TearDownTestSuite() { delete node; }
  static testsupport::AnvilNode* node;
};
testsupport::AnvilNode* Track1Process::node = nullptr;

TEST_F(Track1Process, TwoServersShareCachedRepliesAndTheBudget) {
  testsupport::RedisServer redis;
  ServerProcess a(env(node->Url(), redis.Url()));
  // B's node is unreachable: whatever B answers from the node came from A's entries.
  ServerProcess b(env(deadURL("http"), redis.Url()));
  ASSERT_TRUE(a.WaitForPort());
  ASSERT_TRUE(b.WaitForPort());

  auto fromA = HttpRequest(a.port(), "GET", "/api/v1/track1/block/0");
  ASSERT_EQ(fromA.status, 200) << fromA.body;
  EXPECT_EQ(redis.Command({"TTL", "block:0x0:false"}), "10");
  auto fromB = HttpRequest(b.port(), "GET", "/api/v1/track1/block/0");
  EXPECT_EQ(fromB.status, 200);
  EXPECT_EQ(fromB.body, fromA.body);

  // One budget of 100 node calls per minute for both: A has spent one.
  auto balance = [](int port, int i) {
    char address[43];
    std::snprintf(address, sizeof address, "0x%040x", i);
    return HttpRequest(port, "GET", std::string("/api/v1/track1/address/") + address + "/balance");
  };
  for (int i = 1; i < 60; ++i) ASSERT_EQ(balance(a.port(), i).status, 200) << i;
  for (int i = 60; i < 100; ++i) balance(b.port(), i);  // fail at the dead node, permits spent
  EXPECT_EQ(redis.Command({"ZCARD", "ratelimit:rpc"}), "100");
  auto refused = balance(a.port(), 100);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":{"code":"rpc_error","message":"rate limit exceeded"}})"
                          "\n");
}

TEST_F(Track1Process, UnreachableRedisFallsBackSilently) {
  for (const std::string& redisURL : {deadURL("redis"), std::string("bogus://x")}) {
    ServerProcess server(env(node->Url(), redisURL));
    ASSERT_TRUE(server.WaitForPort());
    auto r = HttpRequest(server.port(), "GET", "/api/v1/track1/blocks/latest?limit=1");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    for (const auto& line : server.Lines()) {
      EXPECT_EQ(line.find("edis"), std::string::npos) << line;
    }
  }
}

TEST_F(Track1Process, RoutesNeedNoTokenAndDefaultNodeUrlIsLocal) {
  // Without RPC_URL the node is looked for on port 8545 of this machine.
  ServerProcess server(env("", ""));
  ASSERT_TRUE(server.WaitForPort());
  auto r = HttpRequest(server.port(), "GET", "/api/v1/track1/blocks/latest");
  // A dev node someone runs on 8545 would answer; otherwise the connection is refused.
  if (r.status != 200) {
    EXPECT_EQ(r.body, R"({"error":{"code":"rpc_error","message":"RPC call failed: connection refused"}})"
                      "\n");
  }
  auto status = HttpRequest(server.port(), "GET", "/api/v1/track1/bridge/status");
  EXPECT_EQ(status.status, 200);
}

TEST_F(Track1Process, NodeFailuresShowNeitherTheUrlNorItsKeys) {
  const std::string url = "http://user:s3cret@127.0.0.1:" + std::to_string(testsupport::FreePort()) +
                          "/v3/PATHKEY?apikey=QUERYKEY";
  ServerProcess server(env(url, ""));
  ASSERT_TRUE(server.WaitForPort());
  auto r = HttpRequest(server.port(), "GET",
                       "/api/v1/track1/address/0x0000000000000000000000000000000000000001/balance");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":{"code":"rpc_error","message":"RPC call failed: connection refused"}})"
                    "\n");
  for (const auto& line : server.Lines()) {
    for (const char* secret : {"s3cret", "PATHKEY", "QUERYKEY"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
