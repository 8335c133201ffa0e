// The six track-1 handlers, against a real dev node and against a fake one for faults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>

#include "api/track1/server.h"
#include "tests/support/services.h"
#include "tests/track1/fake_node.h"

namespace {
using namespace std::chrono_literals;
using platform::http::Headers;
using track1test::FakeNode;
using track1test::FakeReply;

struct Recorder : platform::http::ResponseWriter {
  Headers headers;
  int status = 0;
  std::string body;
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body.append(bytes);
  }
};

using HandlerFn = void (track1::Server::*)(platform::http::ResponseWriter&, platform::http::Request&);

struct Route {
  const char* prefix;
  HandlerFn handler;
};
const Route kRoutes[] = {
    {"/api/v1/track1/blocks/latest", &track1::Server::HandleLatestBlocks},
    {"/api/v1/track1/txs/latest", &track1::Server::HandleLatestTransactions},
    {"/api/v1/track1/block/", &track1::Server::HandleBlockDetail},
    {"/api/v1/track1/tx/", &track1::Server::HandleTransactionDetail},
    {"/api/v1/track1/address/", &track1::Server::HandleAddressBalance},
    {"/api/v1/track1/bridge/status", &track1::Server::HandleBridgeStatus},
};

std::shared_ptr<track1::Server> serverFor(const std::string& url, std::chrono::milliseconds timeout = 10s) {
  return track1::NewServer(std::make_shared<track1::RPCGateway>(
      url, std::make_shared<track1::InMemoryCache>(),
      std::make_shared<track1::InMemoryRateLimiter>(track1::RateLimitConfig{10, 100, 20}), timeout));
}

// Routes like the product's table: the longest matching prefix.
Recorder get(track1::Server& server, const std::string& target, const std::string& method = "GET") {
  platform::http::Request r;
  r.method = method;
  r.target = target;
  auto q = target.find('?');
  r.path = r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.ctx = platform::Context::Background();
  Recorder w;
  for (const auto& route : kRoutes) {
    if (r.path == route.prefix ||
        (std::string_view(route.prefix).ends_with('/') && r.path.starts_with(route.prefix))) {
      (server.*route.handler)(w, r);
      return w;
    }
  }
  ADD_FAILURE() << "no route for " << target;
  return w;
}

std::string envelope(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// What a node field looks like after conversion, worked out independently here.
std::string field(const std::string& raw, const char* name) {
  std::smatch m;
  std::regex re(std::string("\"") + name + "\":\"([^\"]*)\"");
  if (!std::regex_search(raw, m, re)) return "";
  return m[1];
}
std::string dec(const std::string& hex) {
  return std::to_string(std::stoull(hex, nullptr, 16));
}
std::string utc(const std::string& hex) {
  std::time_t t = static_cast<std::time_t>(std::stoll(hex, nullptr, 16));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return text;
}

class Track1AgainstAnvil : public ::testing::Test {
 protected:
  static constexpr const char* kFrom = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
  static constexpr const char* kTo = "0x70997970c51812dc3a010c7d01b50e0d17dc79c8";

  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
    node = new testsupport::AnvilNode();
    node->Call("anvil_mine", "[\"0x2\"]");
    std::string sent =
        node->Call("eth_sendTransaction", std::string(R"([{"from":")") + kFrom + R"(","to":")" + kTo +
                                              R"(","value":"0xde0b6b3a7640000"}])");
    txHash = new std::string(field(sent, "result"));
    node->Call("anvil_mine", "[\"0x1\"]");
  }
  static void TearDownTestSuite() {
    delete node;
    delete txHash;
  }
  static std::string expectedBlock(int n) {
    char tag[24];
    std::snprintf(tag, sizeof tag, "[\"0x%x\",false]", n);
    std::string raw = node->Call("eth_getBlockByNumber", tag);
    const auto txs = raw.find("\"transactions\":[]") != std::string::npos ? "0" : "1";
    return R"({"gas_limit":)" + dec(field(raw, "gasLimit")) + R"(,"gas_used":)" + dec(field(raw, "gasUsed")) +
           R"(,"hash":")" + field(raw, "hash") + R"(","miner":")" + field(raw, "miner") + R"(","number":)" +
           std::to_string(n) + R"(,"parent_hash":")" + field(raw, "parentHash") + R"(","timestamp":")" +
           utc(field(raw, "timestamp")) + R"(","transaction_count":)" + txs + "}";
  }
  static std::string expectedTx() {
    return R"({"block_number":3,"from":")" + std::string(kFrom) + R"(","hash":")" + *txHash +
           R"(","timestamp":"","to":")" + kTo + R"(","value":"0xde0b6b3a7640000"})";
  }

  static testsupport::AnvilNode* node;
  static std::string* txHash;
};
testsupport::AnvilNode* Track1AgainstAnvil::node = nullptr;
std::string* Track1AgainstAnvil::txHash = nullptr;

TEST_F(Track1AgainstAnvil, LatestBlocksNewestFirstWithTheLimitInForce) {
  auto server = serverFor(node->Url());  // head is block 4
  auto all = get(*server, "/api/v1/track1/blocks/latest");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.headers.Get("Content-Type"), "application/json");
  std::string blocks;
  for (int n = 4; n >= 0; --n) blocks += (blocks.empty() ? "" : ",") + expectedBlock(n);
  EXPECT_EQ(all.body, R"({"data":[)" + blocks +
                          R"(],"pagination":{"limit":10,"page":1}})"
                          "\n");

  auto two = get(*server, "/api/v1/track1/blocks/latest?limit=%2B2");
  EXPECT_EQ(two.body, R"({"data":[)" + expectedBlock(4) + "," + expectedBlock(3) +
                          R"(],"pagination":{"limit":2,"page":1}})"
                          "\n");
  for (const char* limit : {"0", "51", "-3", "abc", ""}) {
    auto r = get(*server, std::string("/api/v1/track1/blocks/latest?limit=") + limit);
    EXPECT_NE(r.body.find(R"("pagination":{"limit":10,"page":1})"), std::string::npos) << limit;
  }
  auto fifty = get(*server, "/api/v1/track1/blocks/latest?limit=50");
  EXPECT_NE(fifty.body.find(R"("limit":50)"), std::string::npos);
}

TEST_F(Track1AgainstAnvil, LatestTransactionsAndDetails) {
  auto server = serverFor(node->Url());
  auto txs = get(*server, "/api/v1/track1/txs/latest");
  EXPECT_EQ(txs.body, R"({"data":[)" + expectedTx() +
                          R"(],"pagination":{"limit":10,"page":1}})"
                          "\n");

  auto tx = get(*server, "/api/v1/track1/tx/" + *txHash);
  EXPECT_EQ(tx.status, 200);
  EXPECT_EQ(tx.body, R"({"data":)" + expectedTx() + "}\n");
  auto unknown = get(*server, "/api/v1/track1/tx/0x" + std::string(64, '0'));
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, envelope("invalid_response", "Invalid transaction response"));

  auto block = get(*server, "/api/v1/track1/block/3");
  EXPECT_EQ(block.body, R"({"data":)" + expectedBlock(3) + "}\n");
  for (const char* zero : {"", "abc", "0x1a", "12/extra"}) {
    auto r = get(*server, std::string("/api/v1/track1/block/") + zero);
    EXPECT_EQ(r.status, 200) << zero;
    EXPECT_EQ(r.body, R"({"data":)" + expectedBlock(0) + "}\n") << zero;
  }
  auto beyond = get(*server, "/api/v1/track1/block/999");
  EXPECT_EQ(beyond.status, 500);
  EXPECT_EQ(beyond.body, envelope("invalid_response", "Invalid block response"));
}

TEST_F(Track1AgainstAnvil, Balance) {
  auto server = serverFor(node->Url());
  auto r = get(*server, std::string("/api/v1/track1/address/") + kTo + "/balance/extra");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      std::string(R"({"data":{"address":")") + kTo +
          R"(","balance":"10001000000000000000000","balance_ether":"10001.000000000000000000","balance_wei":"10001000000000000000000"}})"
          "\n");
  auto empty = get(*server, "/api/v1/track1/address/0x000000000000000000000000000000000000dead/balance");
  EXPECT_NE(empty.body.find(R"("balance":"0","balance_ether":"0.000000000000000000")"), std::string::npos);
  for (const char* bad : {"", "0xabc", "0xabc/", "0xabc/Balance"}) {
    auto r2 = get(*server, std::string("/api/v1/track1/address/") + bad);
    EXPECT_EQ(r2.status, 400) << bad;
    EXPECT_EQ(r2.body, envelope("bad_request", "Invalid path")) << bad;
  }
}

TEST(Track1Endpoints, OnlyGetIsServed) {
  auto server = serverFor("http://127.0.0.1:1");
  for (const auto& route : kRoutes) {
    for (const char* method : {"POST", "HEAD", "get"}) {
      auto r = get(
          *server,
          route.prefix + std::string(route.prefix[std::strlen(route.prefix) - 1] == '/' ? "x/balance" : ""),
          method);
      EXPECT_EQ(r.status, 405) << route.prefix << " " << method;
      EXPECT_EQ(r.body, envelope("method_not_allowed", "Method not allowed"));
    }
  }
}

TEST(Track1Endpoints, BridgeStatusIsFixed) {
  auto server = serverFor("http://127.0.0.1:1");
  auto r = get(*server, "/api/v1/track1/bridge/status");
  EXPECT_EQ(r.status, 200);
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
  std::regex expected(
      R"(\{"data":\{"chains":\{"1":\{"last_sync":")" + time +
      R"(","name":"Ethereum Mainnet","status":"operational"\},"138":\{"last_sync":")" + time +
      R"(","name":"Ostravine Mainnet","status":"operational"\}\},"status":"operational","total_transfers_24h":150,"total_volume_24h":"5000000000000000000000"\}\}
)");
  EXPECT_TRUE(std::regex_match(r.body, expected)) << r.body;
}

TEST(Track1Endpoints, NodeFaultsBecomeTheirReplies) {
  struct Case {
    std::string nodeBody;
    std::string target;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"result":26})", "/api/v1/track1/blocks/latest", 500,
       envelope("invalid_response", "Invalid block number response")},
      {R"({"result":null})", "/api/v1/track1/txs/latest", 500,
       envelope("invalid_response", "Invalid block number response")},
      {R"({"result":"0xzz"})", "/api/v1/track1/blocks/latest", 500,
       envelope("parse_error", R"(cannot convert \"zz\" to int64_t: invalid syntax)")},
      {R"({"error":{"code":-32000,"message":"boom"}})", "/api/v1/track1/address/0xa/balance", 500,
       envelope("rpc_error", "RPC error: boom (code: -32000)")},
      {R"({"result":"0x"})", "/api/v1/track1/address/0xa/balance", 500,
       envelope("parse_error", "invalid hex number")},
      {R"({"result":{"x":1}})", "/api/v1/track1/address/0xa/balance", 500,
       envelope("invalid_response", "Invalid balance response")},
      {R"({"error":{"code":-32000,"message":"boom"}})", "/api/v1/track1/block/1", 404,
       envelope("not_found", "Block not found")},
      {R"({"error":{"code":-32000,"message":"boom"}})", "/api/v1/track1/tx/0x1", 404,
       envelope("not_found", "Transaction not found")},
  };
  for (const auto& c : cases) {
    FakeNode node([&](const std::string&) { return FakeReply{200, c.nodeBody}; });
    auto server = serverFor(node.Url());
    auto r = get(*server, c.target);
    EXPECT_EQ(r.status, c.status) << c.nodeBody << " " << c.target;
    EXPECT_EQ(r.body, c.reply) << c.nodeBody << " " << c.target;
  }
}

TEST(Track1Endpoints, NodeFailuresSayWhatWentWrongWithoutTheUrlOrItsKeys) {
  // Hosted nodes keep their access keys in the user part, the path and the query.
  auto secretUrl = [](int port) {
    return "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/v3/PATHKEY?apikey=QUERYKEY";
  };
  FakeNode slowHead([](const std::string&) { return FakeReply{200, R"({"result":"0x1"})", 3s}; });
  FakeNode slowBody([](const std::string&) { return FakeReply{200, R"({"result":"0x1"})", 0ms, 3s}; });
  struct Case {
    std::string url;
    std::string text;
  } cases[] = {
      {secretUrl(testsupport::FreePort()), "RPC call failed: connection refused"},
      {secretUrl(slowHead.port()), "RPC call failed: timed out"},
      {secretUrl(slowBody.port()), "failed to read response: timed out"},
  };
  for (const auto& c : cases) {
    auto r = get(*serverFor(c.url, 300ms), "/api/v1/track1/address/0xa/balance");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, envelope("rpc_error", c.text));
  }
}

TEST(Track1Endpoints, ListsSkipFailedBlocksAndStopAtTwentyBlocks) {
  // Head 0x19 (25); block 0x18 fails; every block holds one hash and one object.
  FakeNode node([](const std::string& body) {
    if (body.find("eth_blockNumber") != std::string::npos) return FakeReply{200, R"({"result":"0x19"})"};
    if (body.find("\"0x18\"") != std::string::npos) return FakeReply{502, ""};
    auto at = body.find("[\"0x") + 2;
    std::string tag = body.substr(at, body.find('"', at) - at);
    return FakeReply{200, R"({"result":{"number":")" + tag + R"(","transactions":["0xhash",{"hash":"t)" +
                              tag + R"("}]}})"};
  });
  auto server = serverFor(node.Url());
  auto blocks = get(*server, "/api/v1/track1/blocks/latest?limit=3");
  EXPECT_NE(blocks.body.find(R"("number":25)"), std::string::npos);
  EXPECT_EQ(blocks.body.find(R"("number":24)"), std::string::npos);
  EXPECT_NE(blocks.body.find(R"("number":23)"), std::string::npos);
  EXPECT_EQ(blocks.body.find(R"("number":22)"), std::string::npos) << "at most limit fetched";

  auto txs = get(*server, "/api/v1/track1/txs/latest?limit=50");
  std::size_t count = 0;
  for (auto at = txs.body.find("\"hash\":\"t0x"); at != std::string::npos;
       at = txs.body.find("\"hash\":\"t0x", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 19u) << "20 blocks read, one of them failed";
}

}  // namespace
