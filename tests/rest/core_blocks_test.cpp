// Block list and block detail against a real database, through the real server.
#include <cctype>
#include <string>
#include <vector>

#include "tests/rest/core_fixture.h"

namespace {

using coretest::CoreServer;
using coretest::ExpectPlainText;
using coretest::ExpectValidationError;
using coretest::Hex;

// Blocks 1..25 of chain 138 (block n: hash 0x..n, time 2024-01-02 03:04:05 + n s), one
// block of chain 1, and three blocks with NULLs: 2 (timestamp_iso, logs_bloom), 3
// (parent_hash) and 4 (miner).
constexpr char kFixture[] = R"sql(
INSERT INTO blocks (chain_id, number, hash, parent_hash, timestamp, timestamp_iso, miner,
                    transaction_count, gas_used, gas_limit, size, logs_bloom)
SELECT 138, n, '0x' || lpad(to_hex(n), 64, '0'), '0x' || lpad(to_hex(n - 1), 64, '0'),
       TIMESTAMP '2024-01-02 03:04:05' + n * INTERVAL '1 second',
       'iso-' || n, '0x' || lpad(to_hex(n), 40, 'a'), n % 3, n * 1000, 30000000, 500 + n, '0x00'
FROM generate_series(1, 25) AS n;
UPDATE blocks SET timestamp_iso = NULL, logs_bloom = NULL WHERE number = 2;
UPDATE blocks SET parent_hash = NULL WHERE number = 3;
UPDATE blocks SET miner = NULL WHERE number = 4;
UPDATE blocks SET timestamp = TIMESTAMP '2024-01-02 03:04:30.123456' WHERE number = 25;
INSERT INTO blocks (chain_id, number, hash, parent_hash, timestamp, miner, transaction_count,
                    gas_used, gas_limit, size)
VALUES (1, 99, '0x' || repeat('9', 64), '0x00', TIMESTAMP '2024-01-01 00:00:00', '0xm', 0, 0, 0, 0);
)sql";

// Tests of this class share one server on the database named by kDatabase, seeded with kFixture.
class CoreBlocksTest : public coretest::SharedServerTest<CoreBlocksTest> {
 public:
  static constexpr const char* kDatabase = "core_blocks";
  static std::string Fixture() { return kFixture; }
};

TEST_F(CoreBlocksTest, ListIsNewestFirstPagedAndByteExact) {
  auto res = server_->Get("/api/v1/blocks?page_size=2");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  // For block 25, gas_used is 25*1000. The miner is to_hex(25)="19" left-padded with 'a' to 40
  // characters. transaction_count is 25%3=1, and the fractional timestamp is printed to the
  // microsecond. Block 24 falls on a whole second and is printed without a fraction.
  EXPECT_EQ(
      res.body,
      R"({"data":[{"chain_id":138,"gas_limit":30000000,"gas_used":25000,"hash":")" + Hex(25, 64) +
          R"(","miner":"0x)" + std::string(38, 'a') +
          R"(19","number":25,"timestamp":"2024-01-02T03:04:30.123456Z","timestamp_iso":"iso-25","transaction_count":1},)"
          R"({"chain_id":138,"gas_limit":30000000,"gas_used":24000,"hash":")" +
          Hex(24, 64) + R"(","miner":"0x)" + std::string(38, 'a') +
          R"(18","number":24,"timestamp":"2024-01-02T03:04:29Z","timestamp_iso":"iso-24","transaction_count":0}],)"
          R"("meta":{"pagination":{"page":1,"page_size":2}}})"
          "\n");

  // The default page size is 20, so page 1 holds blocks 25 down to 6.
  res = server_->Get("/api/v1/blocks");
  std::vector<int64_t> expected;
  for (int n = 25; n > 5; --n) expected.push_back(n);
  EXPECT_EQ(coretest::DataNumbers(res.body, "number"), expected);
  EXPECT_NE(res.body.find(R"("meta":{"pagination":{"page":1,"page_size":20}}})"), std::string::npos);

  // Page 2 of size 10 skips offset 10, blocks 25..16, and returns 15 down to 6.
  res = server_->Get("/api/v1/blocks?page=2&page_size=10");
  expected.clear();
  for (int n = 15; n > 5; --n) expected.push_back(n);
  EXPECT_EQ(coretest::DataNumbers(res.body, "number"), expected);
}

TEST_F(CoreBlocksTest, ListSkipsUnreadableRowsAndLeavesNullMembersOut) {
  // page_size above 100 is served as 100; block 4 (NULL miner) cannot be read and is
  // skipped; block 3 (NULL parent_hash) is listed since the list does not read it.
  auto res = server_->Get("/api/v1/blocks?page_size=500");
  EXPECT_EQ(res.status, 200);
  std::vector<int64_t> expected;
  // Expected numbers are 25 down to 1 without 4, which makes 24 entries.
  for (int n = 25; n >= 1; --n) {
    if (n != 4) expected.push_back(n);
  }
  EXPECT_EQ(coretest::DataNumbers(res.body, "number"), expected);
  EXPECT_NE(res.body.find(R"("page_size":100)"), std::string::npos);
  // Index 22 is block 2: once 4 is gone, blocks 25..5 fill indices 0..20 and block 3 sits at 21.
  const auto block2 = coretest::ParseJson(res.body).at("data").as_array()[22].as_object();
  EXPECT_EQ(block2.at("number").as_int64(), 2);
  // Block 2's NULL timestamp_iso is left out rather than written as null.
  EXPECT_FALSE(block2.contains("timestamp_iso"));
}

TEST_F(CoreBlocksTest, PageBeyondTheLastBlockIsAnEmptyList) {
  // The offset 49*20=980 is past all 25 blocks, so data is an empty array while the requested page
  // is still echoed.
  auto res = server_->Get("/api/v1/blocks?page=50");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"data":[],"meta":{"pagination":{"page":50,"page_size":20}}})"
                      "\n");
}

TEST_F(CoreBlocksTest, ListRefusesBadPaging) {
  // Page is checked before page_size, so page=x with page_size=0 reports the page. Page
  // 9223372036854775807 at size 2 overflows, and so does
  // (92233720368547760-1)*100=9223372036854775900, which exceeds the largest int64,
  // 9223372036854775807.
  const struct {
    const char* query;
    const char* message;
  } cases[] = {
      {"page=0", "invalid page number"},
      {"page=-1", "invalid page number"},
      {"page=x&page_size=0", "invalid page number"},
      {"page_size=0", "invalid page size"},
      {"page=1&page_size=-5", "invalid page size"},
      // (page - 1) * page_size does not fit in 64 bits.
      {"page=9223372036854775807&page_size=2", "invalid page number"},
      {"page=92233720368547760&page_size=100", "invalid page number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ExpectValidationError(server_->Get(std::string("/api/v1/blocks?") + c.query), c.message);
  }
  // The largest page whose offset still fits is served (empty).
  auto res = server_->Get("/api/v1/blocks?page=92233720368547759&page_size=100");
  // (92233720368547759-1)*100=9223372036854775800 still fits, so this page passes validation and
  // lies past every block.
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(R"("data":[])"), std::string::npos);
}

TEST_F(CoreBlocksTest, ListAcceptsOnlyGet) {
  // Method matching is case-sensitive, so lowercase get is refused too. HEAD's body is not
  // checked, and no Allow header is sent for any of these methods.
  for (const char* method : {"POST", "HEAD", "get", "PUT"}) {
    SCOPED_TRACE(method);
    auto res = server_->Request(method, "/api/v1/blocks");
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.Header("Content-Type"), coretest::kTextType);
    EXPECT_FALSE(res.HasHeader("Allow"));
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(res.body, "Method not allowed\n");
    }
  }
}

TEST_F(CoreBlocksTest, DetailByNumberAndByHashIsByteExact) {
  // Block 7 from the fixture has a miner of 39 a's then "7" and the parent_hash of block 6. Its
  // size is 500+7=507, its time is 03:04:05 plus 7 s = 03:04:12, and its transaction_count is
  // 7%3=1. Unlike the list, the detail also carries logs_bloom, parent_hash and size.
  const std::string body =
      R"({"data":{"chain_id":138,"gas_limit":30000000,"gas_used":7000,"hash":")" + Hex(7, 64) +
      R"(","logs_bloom":"0x00","miner":"0x)" + std::string(39, 'a') + R"(7","number":7,"parent_hash":")" +
      Hex(6, 64) +
      R"(","size":507,"timestamp":"2024-01-02T03:04:12Z","timestamp_iso":"iso-7","transaction_count":1}})"
      "\n";
  auto res = server_->Get("/api/v1/blocks/138/7");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, body);
  // Looking a block up by hash yields the same bytes as looking it up by number.
  EXPECT_EQ(server_->Get("/api/v1/blocks/138/hash/" + Hex(7, 64)).body, body);
  // Any method is served on a detail path.
  EXPECT_EQ(server_->Request("POST", "/api/v1/blocks/138/7").body, body);
}

TEST_F(CoreBlocksTest, DetailLeavesNullMembersOutAndNeedsEveryRequiredColumn) {
  // Block 2 is served, with its NULL logs_bloom and timestamp_iso left out.
  auto res = server_->Get("/api/v1/blocks/138/2");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.find("logs_bloom"), std::string::npos);
  EXPECT_EQ(res.body.find("timestamp_iso"), std::string::npos);

  // Block 3's NULL parent_hash makes its detail row unreadable, which is reported as not found. A
  // missing number carries the database's no-rows text.
  ExpectPlainText(server_->Get("/api/v1/blocks/138/3"), 404, "Block not found: ");
  ExpectPlainText(server_->Get("/api/v1/blocks/138/1000"), 404, "Block not found: no rows in result set\n");
  // Blocks of another chain are not served.
  ExpectPlainText(server_->Get("/api/v1/blocks/138/99"), 404, "Block not found: ");
}

TEST_F(CoreBlocksTest, DetailPathsAreCheckedChainFirst) {
  const std::string hash7 = Hex(7, 64);
  // The chain ID is checked before the rest of the path. A hash lookup needs the lowercase segment
  // "hash" followed by exactly one segment; any other shape is an invalid number. A hash needs a
  // lowercase 0x prefix, and 0x12 is too short. Numbers must be non-negative and fit in 64 bits.
  // Segments after a number are ignored, and a leading + or leading zeros still parse.
  const struct {
    std::string path;
    const char* message;  // nullptr: block 5 is served
  } cases[] = {
      {"/api/v1/blocks/", "invalid block path"},
      {"/api/v1/blocks/138", "invalid block path"},
      {"/api/v1/blocks/138/", "invalid block number"},
      {"/api/v1/blocks/1/5", "chain ID mismatch: expected 138, got 1"},
      {"/api/v1/blocks/abc/hash/0x12", "invalid chain ID format"},
      {"/api/v1/blocks/138/hash", "invalid block number"},
      {"/api/v1/blocks/138/hash/" + hash7 + "/x", "invalid block number"},
      {"/api/v1/blocks/138/HASH/" + hash7, "invalid block number"},
      {"/api/v1/blocks/138/hash/0x12", "invalid hash format"},
      {"/api/v1/blocks/138/hash/0X" + hash7.substr(2), "invalid hash format"},
      {"/api/v1/blocks/138/-1", "invalid block number"},
      {"/api/v1/blocks/138/12345678901234567890", "invalid block number"},
      {"/api/v1/blocks/138/5/extra", nullptr},
      {"/api/v1/blocks/138/+5", nullptr},
      {"/api/v1/blocks/138/005", nullptr},
      {"/api/v1/blocks/0138/5", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = server_->Get(c.path);
    if (c.message) {
      ExpectValidationError(res, c.message);
    } else {
      EXPECT_EQ(res.status, 200);
      EXPECT_NE(res.body.find(R"("number":5,)"), std::string::npos);
    }
  }
}

TEST_F(CoreBlocksTest, HashIsPassedThroughWithItsCase) {
  // Builds a hash of 0x followed by ABCDEF01 eight times, all hex letters uppercase.
  std::string upper = "0x";
  for (int i = 0; i < 8; ++i) upper += "ABCDEF01";
  server_->Exec(
      "INSERT INTO blocks (chain_id, number, hash, parent_hash, timestamp, miner, "
      "transaction_count, gas_used, gas_limit, size) VALUES (138, 500, '" +
      upper + "', '0x', TIMESTAMP '2024-01-01 00:00:00', '0xm', 0, 0, 0, 0)");
  std::string lower = upper;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  EXPECT_EQ(server_->Get("/api/v1/blocks/138/hash/" + upper).status, 200);
  // The hash is matched as written, so its lowercase spelling finds no row.
  ExpectPlainText(server_->Get("/api/v1/blocks/138/hash/" + lower), 404, "Block not found: ");
  // Block 500 is removed so that later tests on the shared database see only the fixture.
  server_->Exec("DELETE FROM blocks WHERE number = 500");
}

TEST(CoreBlocksFailureTest, ListFailsWhenTheRowStreamEndsInAnError) {
  // blocks becomes a view whose gas_limit fails for block 3: the statement starts and
  // sends rows, then the database ends it with an error.
  CoreServer server("core_blocks_stream");
  // Putting a view in place of the renamed table leaves the handlers' SQL unchanged, while block
  // 3's gas_limit divides by zero.
  server.Exec(std::string(kFixture) + R"sql(
ALTER TABLE blocks RENAME TO blocks_data;
CREATE VIEW blocks AS
SELECT chain_id, number, hash, parent_hash, timestamp, timestamp_iso, miner, transaction_count,
       gas_used, CASE WHEN number = 3 THEN gas_limit / 0 ELSE gas_limit END AS gas_limit, size,
       logs_bloom
FROM blocks_data;
)sql");
  // page_size=100 reaches block 3, so rows 25 down to 5 stream first; the late error still turns
  // the whole reply into a 500 carrying the database's message.
  auto res = server.Get("/api/v1/blocks?page_size=100");
  ExpectPlainText(res, 500, "Database error: ");
  EXPECT_NE(res.body.find("division by zero"), std::string::npos) << res.body;
}

TEST(CoreBlocksFailureTest, UnreachableDatabase) {
  auto server = CoreServer::WithUnreachableDatabase();
  // A failed list query is a 500, but the detail handlers report the same failure as a 404 not
  // found.
  ExpectPlainText(server->Get("/api/v1/blocks"), 500, "Database error: ");
  ExpectPlainText(server->Get("/api/v1/blocks/138/1"), 404, "Block not found: ");
  ExpectPlainText(server->Get("/api/v1/blocks/138/hash/" + Hex(1, 64)), 404, "Block not found: ");
  // Validation still answers first, without the database.
  ExpectValidationError(server->Get("/api/v1/blocks?page=0"), "invalid page number");
}

}  // namespace
