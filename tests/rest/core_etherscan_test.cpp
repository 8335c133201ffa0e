// The "/api" module/action endpoint: every envelope of its failure table and both actions.
#include <string>

#include "tests/rest/core_fixture.h"

namespace {

using coretest::CoreServer;
using coretest::ExpectPlainText;
using coretest::Hex;

// Builds the expected reply with status and message as JSON strings. The result is spliced in raw,
// null by default or an already quoted value, and a trailing newline is added.
std::string envelope(const char* status, const char* message, const char* result = "null") {
  return std::string(R"({"status":")") + status + R"(","message":")" + message + R"(","result":)" + result +
         "}\n";
}

// Block 436 (0x1b4) with three transactions stored out of index order, block 437 without
// transactions, block -2, and block 500 of another chain.
constexpr char kFixture[] = R"sql(
INSERT INTO blocks (chain_id, number, hash, parent_hash, timestamp, miner, transaction_count,
                    gas_used, gas_limit, size)
VALUES (138, 436, '0xb436', '0xb435', TIMESTAMP '2024-01-02 03:04:05.9', '0xminer', 3, 21000, 30000000, 1),
       (138, 437, '0xb437', '0xb436', TIMESTAMP '2024-01-02 03:04:17', '0xminer', 7, 0, 0, 1),
       (138, -2, '0xbneg', '0xp', TIMESTAMP '1969-12-31 23:59:59', '0xminer', 0, 0, 0, 1),
       (1, 500, '0xother', '0xp', TIMESTAMP '2024-01-01 00:00:00', '0xm', 0, 0, 0, 1);
INSERT INTO transactions (chain_id, hash, block_number, transaction_index, from_address, value)
VALUES (138, '0xt2', 436, 2, '0xf', 0), (138, '0xt0', 436, 0, '0xf', 0),
       (138, '0xt1', 436, 1, '0xf', 0), (1, '0xtx', 437, 0, '0xf', 0);
)sql";

// For block 436, gasLimit 30000000 is 0x1c9c380 and gasUsed 21000 is 0x5208. The timestamp
// 03:04:05.9 is cut to the whole second 1704164645 = 0x65937d25. Transactions are sorted by index
// although they were stored as t2, t0, t1.
const std::string kBlock436 =
    R"({"status":"1","message":"OK","result":{"gasLimit":"0x1c9c380","gasUsed":"0x5208",)"
    R"("hash":"0xb436","miner":"0xminer","number":"0x1b4","parentHash":"0xb435",)"
    R"("timestamp":"0x65937d25","transactionCount":"0x3","transactions":["0xt0","0xt1","0xt2"]}})"
    "\n";

// Tests of this class share one server on the database named by kDatabase, seeded with kFixture.
class CoreEtherscanTest : public coretest::SharedServerTest<CoreEtherscanTest> {
 public:
  static constexpr const char* kDatabase = "core_etherscan";
  static std::string Fixture() { return kFixture; }
};

TEST_F(CoreEtherscanTest, EnvelopesOfEveryOutcome) {
  const std::string byNumber = "/api?module=block&action=eth_get_block_by_number&tag=";
  // Module and action are matched case-sensitively: missing or empty ones give a 400, wrong ones a
  // 200 with status 0. The highest chain-138 block is 437 = 0x1b5. A tag may be 0x hex in any
  // digit case, decimal, or decimal with a leading +, and boolean is ignored. Block 437's only
  // transaction is on chain 1, so its list is null. Block -2 prints as 0x-2, and its time, one
  // second before the epoch, prints as 0x-1. 2^63 overflows in either base. 0x7fffffffffffffff
  // fits but matches no block, as does chain 1's 500.
  const struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api", 400, envelope("0", "Params 'module' and 'action' are required parameters")},
      {"/api?module=block", 400, envelope("0", "Params 'module' and 'action' are required parameters")},
      {"/api?module=&action=eth_block_number", 400,
       envelope("0", "Params 'module' and 'action' are required parameters")},
      {"/api?module=Block&action=eth_block_number", 200, envelope("0", "Invalid module")},
      {"/api?module=account&action=whatever", 200, envelope("0", "Invalid module")},
      {"/api?module=block&action=eth_blockNumber", 200, envelope("0", "Invalid action")},
      {"/api?module=block&action=eth_block_number", 200, envelope("1", "OK", R"("0x1b5")")},
      {byNumber + "0x1b4", 200, kBlock436},
      {byNumber + "436", 200, kBlock436},
      {byNumber + "%2B436", 200, kBlock436},
      {byNumber + "0x1B4&boolean=true", 200, kBlock436},
      {byNumber + "436&boolean=false", 200, kBlock436},
      {byNumber + "latest", 200,
       R"({"status":"1","message":"OK","result":{"gasLimit":"0x0","gasUsed":"0x0","hash":"0xb437",)"
       R"("miner":"0xminer","number":"0x1b5","parentHash":"0xb436","timestamp":"0x65937d31",)"
       R"("transactionCount":"0x7","transactions":null}})"
       "\n"},
      {byNumber + "-2", 200,
       R"({"status":"1","message":"OK","result":{"gasLimit":"0x0","gasUsed":"0x0","hash":"0xbneg",)"
       R"("miner":"0xminer","number":"0x-2","parentHash":"0xp","timestamp":"0x-1",)"
       R"("transactionCount":"0x0","transactions":null}})"
       "\n"},
      {byNumber + "0x-2", 200, ""},  // same block as "-2"
      {byNumber + "0x", 200, envelope("0", "Invalid block number")},
      {byNumber + "0X1b4", 200, envelope("0", "Invalid block number")},
      {byNumber + "Latest", 200, envelope("0", "Invalid block number")},
      {byNumber + "pending", 200, envelope("0", "Invalid block number")},
      {byNumber, 200, envelope("0", "Invalid block number")},
      {"/api?module=block&action=eth_get_block_by_number", 200, envelope("0", "Invalid block number")},
      {byNumber + "0x8000000000000000", 200, envelope("0", "Invalid block number")},
      {byNumber + "9223372036854775808", 200, envelope("0", "Invalid block number")},
      {byNumber + "0x1g", 200, envelope("0", "Invalid block number")},
      {byNumber + "500", 200, envelope("0", "Block not found")},
      {byNumber + "0x7fffffffffffffff", 200, envelope("0", "Block not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = server_->Get(c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    EXPECT_FALSE(res.HasHeader("Access-Control-Allow-Origin"));
    // An empty expected body means only status and headers are checked here; 0x-2 is compared
    // against -2 after the loop.
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
  }
  EXPECT_EQ(server_->Get(byNumber + "0x-2").body, server_->Get(byNumber + "-2").body);
}

TEST_F(CoreEtherscanTest, OnlyGetIsServed) {
  // Methods are matched case-sensitively, and none of these replies carries a CORS header.
  for (const char* method : {"POST", "OPTIONS", "get"}) {
    SCOPED_TRACE(method);
    auto res = server_->Request(method, "/api?module=block&action=eth_block_number");
    ExpectPlainText(res, 405, "Method not allowed\n");
    EXPECT_FALSE(res.HasHeader("Access-Control-Allow-Origin"));
  }
  // /api/ is not this endpoint.
  EXPECT_EQ(server_->Get("/api/?module=block&action=eth_block_number").status, 404);
}

TEST(CoreEtherscanEmptyTest, ChainWithoutBlocks) {
  CoreServer server("core_etherscan_empty");
  // With no blocks, eth_block_number reports status 0 with message Error and result 0x0, and
  // latest has nothing to resolve to.
  EXPECT_EQ(server.Get("/api?module=block&action=eth_block_number").body, envelope("0", "Error", R"("0x0")"));
  EXPECT_EQ(server.Get("/api?module=block&action=eth_get_block_by_number&tag=latest").body,
            envelope("0", "Error"));
}

TEST(CoreEtherscanFailureTest, UnreachableDatabaseKeepsStatus200) {
  auto server = CoreServer::WithUnreachableDatabase();
  // Without a database every action still answers 200. The latest lookups give Error, while an
  // explicit tag gives Block not found.
  const struct {
    std::string target, body;
  } cases[] = {
      {"/api?module=block&action=eth_block_number", envelope("0", "Error", R"("0x0")")},
      {"/api?module=block&action=eth_get_block_by_number&tag=latest", envelope("0", "Error")},
      {"/api?module=block&action=eth_get_block_by_number&tag=0x1", envelope("0", "Block not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = server->Get(c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
  }
}

}  // namespace
