// Address summary and search against a real database.
#include <string>

#include "tests/rest/core_fixture.h"

namespace {

using coretest::CoreServer;
using coretest::ExpectPlainText;
using coretest::ExpectValidationError;
using coretest::Hex;

// kRich is on chain 138 as sender of 0x01, receiver of 0x02 and both sides of 0x03, with one more
// transaction on chain 1; it also has token transfers, a private and a public label, tags
// including a NULL and a duplicate, and a contracts row.
const std::string kRich = "0x" + std::string(40, 'a');       // has every kind of data
// kMixed appears only in transaction 0x05 with exactly this spelling, so a lowercased request must
// find nothing.
const std::string kMixed = "0xAbCd" + std::string(36, 'e');  // stored in mixed case only
// kNullLabel has only a public label row whose label is NULL.
const std::string kNullLabel = "0x" + std::string(40, 'b');
// kNobody appears in no table.
const std::string kNobody = "0x" + std::string(40, '9');

// Builds the seed SQL by splicing the addresses into string literals; block 12 exists so that
// search can resolve both a bare number and a 64-digit hash.
std::string fixtureSQL() {
  return R"sql(
INSERT INTO transactions (chain_id, hash, block_number, transaction_index, from_address, to_address, value)
VALUES (138, '0x01', 1, 0, ')sql" +
         kRich + R"sql(', '0xother', 1),
       (138, '0x02', 1, 1, '0xother', ')sql" +
         kRich + R"sql(', 1),
       (138, '0x03', 2, 0, ')sql" +
         kRich + R"sql(', ')sql" + kRich + R"sql(', 1),
       (1,   '0x04', 2, 0, ')sql" +
         kRich + R"sql(', '0xother', 1),
       (138, '0x05', 3, 0, ')sql" +
         kMixed + R"sql(', '0xother', 1);
INSERT INTO token_transfers (chain_id, token_contract, from_address, to_address)
VALUES (138, '0xt1', ')sql" +
         kRich + R"sql(', '0xother'),
       (138, '0xt1', '0xother', ')sql" +
         kRich + R"sql('),
       (138, '0xt2', '0xother', ')sql" +
         kRich + R"sql('),
       (1,   '0xt3', ')sql" +
         kRich + R"sql(', '0xother');
INSERT INTO address_labels (chain_id, address, label, label_type)
VALUES (138, ')sql" +
         kRich + R"sql(', 'private note', 'private'),
       (138, ')sql" +
         kRich + R"sql(', 'Treasury <&>', 'public'),
       (138, ')sql" +
         kNullLabel + R"sql(', NULL, 'public');
INSERT INTO address_tags (chain_id, address, tag)
VALUES (138, ')sql" +
         kRich + R"sql(', 'exchange'),
       (138, ')sql" +
         kRich + R"sql(', NULL),
       (138, ')sql" +
         kRich + R"sql(', 'hot'),
       (138, ')sql" +
         kRich + R"sql(', 'exchange'),
       (1,   ')sql" +
         kRich + R"sql(', 'elsewhere');
INSERT INTO contracts (chain_id, address) VALUES (138, ')sql" +
         kRich + R"sql(');
INSERT INTO blocks (chain_id, number, hash, parent_hash, timestamp, miner, transaction_count,
                    gas_used, gas_limit, size)
VALUES (138, 12, ')sql" +
         Hex(12, 64) + R"sql(', '0xp', TIMESTAMP '2024-01-01 00:00:00', '0xm', 0, 1, 2, 3);
)sql";
}

// Expected body for an address with no rows on chain 138: zero counts, empty tags, no label member
// and balance "0", ending in a newline.
std::string emptySummary(const std::string& address) {
  return R"({"data":{"address":")" + address +
         R"(","balance":"0","chain_id":138,"is_contract":false,"tags":[],"token_count":0,"transaction_count":0}})"
         "\n";
}

// Tests of this class share one server on the database named by kDatabase, seeded with Fixture().
class CoreAddressesTest : public coretest::SharedServerTest<CoreAddressesTest> {
 public:
  static constexpr const char* kDatabase = "core_addresses";
  static std::string Fixture() { return fixtureSQL(); }
};

TEST_F(CoreAddressesTest, SummaryIsByteExact) {
  // transaction_count 3 counts 0x01, 0x02 and 0x03 once each, even though 0x03 has kRich on both
  // sides, and leaves out chain 1's 0x04. token_count 2 counts the distinct chain 138 contracts
  // 0xt1 and 0xt2. The public label wins over the private one and its <&> is written as unicode
  // escapes. Tags keep the duplicate "exchange" but drop the NULL and chain 1's tag.
  const std::string body =
      R"({"data":{"address":")" + kRich +
      R"(","balance":"0","chain_id":138,"is_contract":true,"label":"Treasury \u003c\u0026\u003e",)"
      R"("tags":["exchange","hot","exchange"],"token_count":2,"transaction_count":3}})"
      "\n";
  auto res = server_->Get("/api/v1/addresses/138/" + kRich);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, body);
  // A further segment and the request's own query are ignored.
  EXPECT_EQ(server_->Get("/api/v1/addresses/138/" + kRich + "/txs?page=2&address=x").body, body);
}

TEST_F(CoreAddressesTest, SummaryOfAnUnknownAddressHasNoData) {
  EXPECT_EQ(server_->Get("/api/v1/addresses/138/" + kNobody).body, emptySummary(kNobody));
  // A public label stored as NULL is no label.
  EXPECT_EQ(server_->Get("/api/v1/addresses/138/" + kNullLabel).body, emptySummary(kNullLabel));
}

TEST_F(CoreAddressesTest, AddressIsComparedAsWritten) {
  // kMixed matches only transaction 0x05, so the summary ends with a count of 1.
  auto res = server_->Get("/api/v1/addresses/138/" + kMixed);
  EXPECT_NE(res.body.find(R"("transaction_count":1})"), std::string::npos) << res.body;
  std::string lower = kMixed;
  // Lowercasing gives a spelling that no row holds; the lookup compares the string exactly, so the
  // result is the empty summary.
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(server_->Get("/api/v1/addresses/138/" + lower).body, emptySummary(lower));
}

TEST_F(CoreAddressesTest, PathIsCheckedBeforeTheMethod) {
  // A missing address segment is a path error, while an empty or 41-digit one is a format error.
  // The chain ID is checked for format and for equality with the server's 138.
  const struct {
    std::string method, path;
    const char* message;
  } cases[] = {
      {"GET", "/api/v1/addresses/138", "invalid address path"},
      {"GET", "/api/v1/addresses/138/", "invalid address format"},
      {"GET", "/api/v1/addresses/1/" + kRich, "chain ID mismatch: expected 138, got 1"},
      {"GET", "/api/v1/addresses/abc/" + kRich, "invalid chain ID format"},
      {"GET", "/api/v1/addresses/138/" + kRich + "0", "invalid address format"},
      {"POST", "/api/v1/addresses/138/xyz", "invalid address format"},
  };
  // Each case is refused with a validation error whatever the method, so a POST with a malformed
  // address gets the format error rather than 405.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ExpectValidationError(server_->Request(c.method, c.path), c.message);
  }
  // The method matters only once the path is valid: POST then gets a plain-text 405.
  ExpectPlainText(server_->Request("POST", "/api/v1/addresses/138/" + kRich), 405, "Method not allowed\n");
}

TEST_F(CoreAddressesTest, SearchHandsOverToTheDetailHandlers) {
  // Block 12's detail body is the reference for the numeric search.
  const auto block12 = server_->Get("/api/v1/blocks/138/12");
  ASSERT_EQ(block12.status, 200);
  // %20 decodes to spaces, so the query is " 12 ", which names block 12 once trimmed.
  EXPECT_EQ(server_->Get("/api/v1/search?q=%2012%20").body, block12.body);
  EXPECT_EQ(server_->Get("/api/v1/search?q=" + kRich).body,
            server_->Get("/api/v1/addresses/138/" + kRich).body);
  // The trimmed query is the summary's address.
  EXPECT_EQ(server_->Get("/api/v1/search?q=+" + kNobody + "+").body, emptySummary(kNobody));

  // A missing q and an empty q share one message, while a q made only of spaces is caught after
  // trimming. The 0X prefix and a 41-digit address fail the format check. Twenty nines are numeric
  // but do not fit a signed 64-bit block number.
  const struct {
    std::string query;
    const char* message;
  } invalid[] = {
      {"", "search query required"},
      {"?q=", "search query required"},
      {"?q=%20%20", "search query cannot be empty"},
      {"?q=0X" + kRich.substr(2), "invalid search query format"},
      {"?q=" + kRich + "a", "invalid search query format"},
      {"?q=" + std::string(20, '9'), "invalid block number"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.query);
    ExpectValidationError(server_->Get("/api/v1/search" + c.query), c.message);
  }
  // Every 64-digit value is taken for a transaction hash, a block hash included.
  ExpectPlainText(server_->Get("/api/v1/search?q=" + Hex(12, 64)), 404, "Transaction not found: ");
  // A number that fits but names no block reaches the block handler's 404.
  ExpectPlainText(server_->Get("/api/v1/search?q=999"), 404, "Block not found: ");
  ExpectPlainText(server_->Request("POST", "/api/v1/search?q=12"), 405, "Method not allowed\n");
}

TEST(CoreAddressesFailureTest, OnlyTheTransactionCountFailsTheSummary) {
  CoreServer server("core_addresses_failing");
  // Renaming the four side tables makes their queries fail without touching transactions.
  server.Exec(fixtureSQL() + R"sql(
ALTER TABLE token_transfers RENAME TO token_transfers_gone;
ALTER TABLE address_labels RENAME TO address_labels_gone;
ALTER TABLE address_tags RENAME TO address_tags_gone;
ALTER TABLE contracts RENAME TO contracts_gone;
)sql");
  // The summary survives those failures with is_contract false, no tags or label and token_count
  // 0, and keeps the real transaction_count of 3.
  EXPECT_EQ(
      server.Get("/api/v1/addresses/138/" + kRich).body,
      R"({"data":{"address":")" + kRich +
          R"(","balance":"0","chain_id":138,"is_contract":false,"tags":[],"token_count":0,"transaction_count":3}})"
          "\n");
  // Removing transactions is the one failure that turns the summary into a 500 whose text names
  // the table.
  server.Exec("ALTER TABLE transactions RENAME TO transactions_gone");
  auto res = server.Get("/api/v1/addresses/138/" + kRich);
  ExpectPlainText(res, 500, "Database error: ");
  EXPECT_NE(res.body.find("transactions"), std::string::npos) << res.body;
}

TEST(CoreAddressesFailureTest, UnreachableDatabase) {
  auto server = CoreServer::WithUnreachableDatabase();
  // Both the address route and a search that resolves to an address report the connection failure
  // as a 500.
  ExpectPlainText(server->Get("/api/v1/addresses/138/" + kRich), 500, "Database error: ");
  ExpectPlainText(server->Get("/api/v1/search?q=" + kRich), 500, "Database error: ");
}

}  // namespace
