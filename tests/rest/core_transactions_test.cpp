// Transaction list with its filters and transaction detail against a real database.
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/rest/core_fixture.h"

namespace {

using coretest::CoreServer;
using coretest::ExpectPlainText;
using coretest::ExpectValidationError;
using coretest::Hex;

// Each address has 40 hex digits. kUpperA differs from kA only in letter case, which lets the
// tests show that addresses are compared as written.
const std::string kA = "0x" + std::string(40, 'a');
const std::string kB = "0x" + std::string(40, 'b');
const std::string kX = "0x" + std::string(40, 'c');
const std::string kY = "0x" + std::string(40, 'd');
const std::string kUpperA = "0x" + std::string(40, 'A');

// One model row. Its hash is block * 100 + index written as 64 hex digits, for example (5, 2)
// gives 502. Hashes stay distinct because the index is below 100.
struct Tx {
  int64_t block;
  int64_t index;
  std::string from;
  std::optional<std::string> to;
  std::string hash() const { return Hex(static_cast<unsigned long long>(block * 100 + index), 64); }
};

// Blocks 1..7, three transactions each: index 0 sent by A, the others by B; even blocks
// go to X, odd ones to Y; (5, 2) creates a contract (no recipient); (6, 0) is sent by A
// written in upper case.
std::vector<Tx> model() {
  std::vector<Tx> txs;
  for (int64_t b = 1; b <= 7; ++b) {
    for (int64_t i = 0; i < 3; ++i) {
      // Index 0 takes sender A and the others B; even blocks take recipient X and odd ones Y. The
      // two exceptions are applied after this line.
      Tx tx{b, i, i == 0 ? kA : kB, b % 2 == 0 ? kX : kY};
      if (b == 5 && i == 2) tx.to.reset();
      if (b == 6 && i == 0) tx.from = kUpperA;
      txs.push_back(tx);
    }
  }
  return txs;
}

std::string fixtureSQL() {
  std::string sql;
  for (const auto& tx : model()) {
    // Every model row gets value 5, gas_price 7, gas_used 21000 and status 1. These are the
    // numbers the byte-exact list reply checks.
    sql +=
        "INSERT INTO transactions (chain_id, hash, block_number, block_hash, transaction_index, "
        "from_address, to_address, value, gas_price, gas_used, status, cumulative_gas_used, "
        "created_at, timestamp_iso) VALUES (138, '" +
        tx.hash() + "', " + std::to_string(tx.block) + ", '0xbh', " + std::to_string(tx.index) + ", '" +
        tx.from + "', " + (tx.to ? "'" + *tx.to + "'" : "NULL") +
        ", 5, 7, 21000, 1, 21000, TIMESTAMP '2024-03-04 05:06:07', 'iso');\n";
  }
  // Another chain's transaction, never listed.
  sql +=
      "INSERT INTO transactions (chain_id, hash, block_number, transaction_index, from_address, "
      "value, cumulative_gas_used) VALUES (1, '" +
      Hex(999, 64) + "', 9, 0, '" + kA + "', 1, 1);\n";
  // Block 0: one transaction with every column set, one with the nullable ones NULL, one
  // without cumulative_gas_used and one without a transaction_index.
  sql += R"sql(
INSERT INTO transactions (chain_id, hash, block_number, block_hash, transaction_index, from_address,
  to_address, value, gas_price, max_fee_per_gas, max_priority_fee_per_gas, gas_limit, gas_used,
  nonce, input_data, status, contract_address, cumulative_gas_used, effective_gas_price,
  created_at, timestamp_iso)
VALUES (138, '0x)sql" +
         std::string(64, 'e') + R"sql(', 0, '0xblock<&>', 3, '0xfrom', '0xto',
  123456789012345678901234567890, 10, 20, 30, 40, 50, 60, '0xdeadbeef', 1, '0xcontract', 70, 80,
  TIMESTAMP '2024-03-04 05:06:07.5', '2024-03-04T05:06:07Z');
INSERT INTO transactions (chain_id, hash, block_number, block_hash, transaction_index, from_address,
  value, cumulative_gas_used, created_at)
VALUES (138, '0x)sql" +
         std::string(64, 'f') + R"sql(', 0, '0xb', 2, '0xfrom', 0, 1,
  TIMESTAMP '2024-03-04 05:06:07');
INSERT INTO transactions (chain_id, hash, block_number, block_hash, transaction_index, from_address,
  value, created_at)
VALUES (138, '0x)sql" +
         std::string(64, '1') + R"sql(', 0, '0xb', 1, '0xfrom', 0,
  TIMESTAMP '2024-03-04 05:06:07');
INSERT INTO transactions (chain_id, hash, block_number, from_address, value, cumulative_gas_used)
VALUES (138, '0x)sql" +
         std::string(64, '2') + R"sql(', 0, '0xfrom', 0, 1);
)sql";
  return sql;
}

// The suite passes itself as the template argument, so SharedServerTest reads kDatabase and
// Fixture from it. The database is loaded once for the whole suite, so a test must not change rows
// that others rely on.
class CoreTransactionsTest : public coretest::SharedServerTest<CoreTransactionsTest> {
 public:
  static constexpr const char* kDatabase = "core_transactions";
  static std::string Fixture() { return fixtureSQL(); }
};

// Collects the hash of each "data" entry in reply order. boost::json's at() throws if the reply
// has no such member.
std::vector<std::string> dataHashes(const std::string& body) {
  std::vector<std::string> out;
  const auto doc = coretest::ParseJson(body);
  for (const auto& e : doc.at("data").as_array()) {
    out.emplace_back(e.at("hash").as_string());
  }
  return out;
}

// The model's transactions that pass the filters, newest first.
std::vector<std::string> expectedHashes(std::optional<int64_t> block, std::optional<std::string> from,
                                        std::optional<std::string> to) {
  auto txs = model();
  // Sorts descending on (block, index) to mirror the server's newest-first order. The block 0 rows
  // are not in the model and must be appended by hand.
  std::sort(txs.begin(), txs.end(),
            [](const Tx& a, const Tx& b) { return std::tie(a.block, a.index) > std::tie(b.block, b.index); });
  std::vector<std::string> out;
  for (const auto& tx : txs) {
    if (block && tx.block != *block) continue;
    if (from && tx.from != *from) continue;
    // This compares optionals. A contract creation's empty recipient never equals a set filter, so
    // it drops out whenever a recipient is filtered.
    if (to && tx.to != to) continue;
    out.push_back(tx.hash());
  }
  return out;
}

TEST_F(CoreTransactionsTest, ListIsNewestFirstAndByteExact) {
  auto res = server_->Get("/api/v1/transactions");
  EXPECT_EQ(res.status, 200);
  auto expected = expectedHashes({}, {}, {});
  // The model's 21 rows sort first, and the default page size of 20 keeps blocks 7 down to (1, 1).
  // Row (1, 0) and the block 0 rows fall on later pages.
  expected.resize(20);
  EXPECT_EQ(dataHashes(res.body), expected);
  EXPECT_NE(res.body.find(R"(],"meta":{"pagination":{"page":1,"page_size":20}}})"
                          "\n"),
            std::string::npos);

  // With a page size of 1, block 5 yields its newest row, (5, 2). That row is the contract
  // creation, so its reply has no to_address member. Its value comes back as the string "5".
  res = server_->Get("/api/v1/transactions?page_size=1&block_number=5");
  EXPECT_EQ(res.body,
            R"({"data":[{"block_number":5,"chain_id":138,"created_at":"2024-03-04T05:06:07Z",)"
            R"("from_address":")" +
                kB + R"(","gas_price":7,"gas_used":21000,"hash":")" + Hex(502, 64) +
                R"(","status":1,"timestamp_iso":"iso",)"
                R"("transaction_index":2,"value":"5"}],"meta":{"pagination":{"page":1,"page_size":1}}})"
                "\n");
}

TEST_F(CoreTransactionsTest, FiltersGiveEveryStatementShape) {
  const std::optional<int64_t> block = 6;
  const std::optional<std::string> from = kB, to = kX;
  // Bits 1, 2 and 4 of mask switch on the block, sender and recipient filters. The eight values
  // cover every combination.
  for (int mask = 0; mask < 8; ++mask) {
    std::string query = "/api/v1/transactions?page_size=100";
    if (mask & 1) query += "&block_number=6";
    if (mask & 2) query += "&from_address=" + kB;
    if (mask & 4) query += "&to_address=" + kX;
    SCOPED_TRACE(query);
    auto res = server_->Get(query);
    EXPECT_EQ(res.status, 200);
    auto expected = expectedHashes(mask & 1 ? block : std::nullopt, mask & 2 ? from : std::nullopt,
                                   mask & 4 ? to : std::nullopt);
    if (mask == 0) {
      // Block 0's readable rows come last, newest index first.
      expected.push_back("0x" + std::string(64, 'e'));
      expected.push_back("0x" + std::string(64, 'f'));
      expected.push_back("0x" + std::string(64, '1'));
    }
    EXPECT_EQ(dataHashes(res.body), expected);
  }
}

TEST_F(CoreTransactionsTest, FilterValuesAreTakenAsGiven) {
  const struct {
    std::string query;
    std::vector<std::string> expected;
  } cases[] = {
      // A block number that does not parse is dropped; the recipient then takes $2.
      {"block_number=abc&to_address=" + kX, expectedHashes({}, {}, kX)},
      {"block_number=0x10&page_size=100&from_address=" + kA, expectedHashes({}, kA, {})},
      {"block_number=1.5&from_address=" + kA, expectedHashes({}, kA, {})},
      {"block_number=-5", {}},
      {"block_number=%2B7", expectedHashes(7, {}, {})},
      {"from_address=&to_address=" + kY, expectedHashes({}, {}, kY)},
      // Addresses are compared as written.
      {"from_address=" + kUpperA, expectedHashes({}, kUpperA, {})},
      {"from_address=not-an-address", {}},
      {"from_address=" + kB + "&to_address=" + kY + "&block_number=5", expectedHashes(5, kB, kY)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = server_->Get("/api/v1/transactions?" + c.query);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(dataHashes(res.body), c.expected);
  }
  // These check the model itself. Only (6, 0) is sent by the upper-case address, and block 5 from
  // B to Y matches just (5, 1).
  EXPECT_EQ(expectedHashes({}, kUpperA, {}).size(), 1u);
  EXPECT_EQ(expectedHashes(5, kB, kY).size(), 1u);  // (5, 2) has no recipient
}

TEST_F(CoreTransactionsTest, ListRefusesBadPagingAndOtherMethods) {
  ExpectValidationError(server_->Get("/api/v1/transactions?page=0"), "invalid page number");
  ExpectValidationError(server_->Get("/api/v1/transactions?page_size=0"), "invalid page size");
  // Here (page − 1) × page_size would be 2^62 × 2 = 2^63, one past the largest int64, and the page
  // is refused.
  ExpectValidationError(server_->Get("/api/v1/transactions?page=4611686018427387905&page_size=2"),
                        "invalid page number");
  // A page size above 100 is capped at 100 rather than refused.
  auto res = server_->Get("/api/v1/transactions?page_size=500");
  EXPECT_NE(res.body.find(R"("page_size":100)"), std::string::npos);
  for (const char* method : {"POST", "HEAD", "get"}) {
    SCOPED_TRACE(method);
    ExpectPlainText(server_->Request(method, "/api/v1/transactions"), 405,
                    std::string(method) == "HEAD" ? "" : "Method not allowed\n");
  }
}

TEST_F(CoreTransactionsTest, DetailIsByteExact) {
  const std::string hash = "0x" + std::string(64, 'e');
  const std::string body =
      R"({"data":{"block_hash":"0xblock\u003c\u0026\u003e","block_number":0,"chain_id":138,)"
      R"("contract_address":"0xcontract","created_at":"2024-03-04T05:06:07.5Z","cumulative_gas_used":70,)"
      R"("effective_gas_price":80,"from_address":"0xfrom","gas_limit":40,"gas_price":10,"gas_used":50,)"
      R"("hash":")" +
      hash +
      R"(","input_data":"0xdeadbeef","max_fee_per_gas":20,)"
      R"("max_priority_fee_per_gas":30,"nonce":60,"status":1,"timestamp_iso":"2024-03-04T05:06:07Z",)"
      R"("to_address":"0xto","transaction_index":3,"value":"123456789012345678901234567890"}})"
      "\n";
  auto res = server_->Get("/api/v1/transactions/138/" + hash);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, body);
  // A further piece is ignored, and any method is served.
  EXPECT_EQ(server_->Request("POST", "/api/v1/transactions/138/" + hash + "/receipt").body, body);
}

TEST_F(CoreTransactionsTest, DetailWritesGasLimitZeroAndNeedsCumulativeGas) {
  // This row has a NULL gas_limit, which is written as 0. Its other NULL columns are simply left
  // out.
  auto res = server_->Get("/api/v1/transactions/138/0x" + std::string(64, 'f'));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(
      res.body,
      R"({"data":{"block_hash":"0xb","block_number":0,"chain_id":138,"created_at":"2024-03-04T05:06:07Z",)"
      R"("cumulative_gas_used":1,"from_address":"0xfrom","gas_limit":0,"hash":"0x)" +
          std::string(64, 'f') +
          R"(","transaction_index":2,"value":"0"}})"
          "\n");

  // NULL cumulative_gas_used: not shown by the detail, yet listed.
  ExpectPlainText(server_->Get("/api/v1/transactions/138/0x" + std::string(64, '1')), 404,
                  "Transaction not found: ");
  // A hash with no row ends its message with "no rows in result set".
  ExpectPlainText(server_->Get("/api/v1/transactions/138/" + Hex(12345, 64)), 404,
                  "Transaction not found: no rows in result set\n");
  // Another chain's transaction.
  ExpectPlainText(server_->Get("/api/v1/transactions/138/" + Hex(999, 64)), 404, "Transaction not found: ");
}

// Each case shows which check runs first. The path shape is checked, then the chain: "whatever" is
// not a valid hash, yet chain 1 reports a mismatch. Only then is the hash checked: the "0X" prefix
// and 65 digits are both refused.
TEST_F(CoreTransactionsTest, DetailPathsAreCheckedChainFirst) {
  const std::string hash = "0x" + std::string(64, 'e');
  std::string upper = "0x" + std::string(64, 'E');
  const struct {
    std::string path;
    const char* message;
  } cases[] = {
      {"/api/v1/transactions/", "invalid transaction path"},
      {"/api/v1/transactions/138", "invalid transaction path"},
      {"/api/v1/transactions/138/", "invalid hash format"},
      {"/api/v1/transactions/1/whatever", "chain ID mismatch: expected 138, got 1"},
      {"/api/v1/transactions/x1/" + hash, "invalid chain ID format"},
      {"/api/v1/transactions/138/0X" + hash.substr(2), "invalid hash format"},
      {"/api/v1/transactions/138/" + hash + "0", "invalid hash format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ExpectValidationError(server_->Get(c.path), c.message);
  }
  // The hash reaches the database with its case.
  ExpectPlainText(server_->Get("/api/v1/transactions/138/" + upper), 404, "Transaction not found: ");
}

// With no database, the list fails with 500, while the detail reports the failure as 404 not
// found.
TEST(CoreTransactionsFailureTest, UnreachableDatabase) {
  auto server = CoreServer::WithUnreachableDatabase();
  ExpectPlainText(server->Get("/api/v1/transactions?from_address=x"), 500, "Database error: ");
  ExpectPlainText(server->Get("/api/v1/transactions/138/" + Hex(1, 64)), 404, "Transaction not found: ");
}

}  // namespace
