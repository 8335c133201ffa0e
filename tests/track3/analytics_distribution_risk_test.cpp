// Token distribution and address risk engines against a real database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/address_risk.h"
#include "analytics/token_distribution.h"
#include "tests/support/track_fixture.h"

namespace {

using trackstest::Database;

// Renders a record through the analytics WriteJson overload for its type, so each test compares
// the whole serialized text, with field order and number formatting included.
template <class Record>
std::string toJson(const Record& r) {
  platform::json::Writer w;
  analytics::WriteJson(w, r);
  return w.str();
}

// The measures block that every distribution result below carries. All three measures come out as
// "0.0", both for the 0xtok holders and for a contract with no holders.
const std::string kMeasures =
    "\"Distribution\":{\"gini_coefficient\":\"0.0\",\"top_10_percent\":\"0.0\",\"top_1_percent\":\"0.0\"}";

TEST(TokenDistributionTest, RefreshesTheViewBeforeReading) {
  Database db("distribution");
  // Balances written after the view was built are seen only through the refresh.
  db.Exec(
      "INSERT INTO token_balances (address, chain_id, token_contract, balance) VALUES "
      "('0xh1', 138, '0xtok', 50), ('0xh2', 138, '0xtok', 300000000000000000000000),"
      "('0xh3', 138, '0xtok', 0), ('0xh4', 138, '0xtok', 7), ('0xh5', 1, '0xtok', 999),"
      "('0xh1', 138, '0xempty', 0)");
  // The engine is bound to chain 138 when it is built, so each query below reads only chain-138
  // rows.
  auto dist = analytics::NewTokenDistribution(db.pool, 138);
  auto ctx = platform::Context::Background();

  // With top_n 2, the two largest balances come back in descending order: 0xh2, then 0xh1 (50
  // beats 7). TotalSupply sums the chain-138 rows of 0xtok: 50 + 300000000000000000000000 + 0 + 7
  // = 300000000000000000000057. The 999 on chain 1 is left out. Holders is 3 because 0xh3's zero
  // balance is not counted. Amounts are compared as decimal text because they exceed 64-bit range.
  auto stats = dist.GetTokenDistribution(ctx, "0xtok", 2);
  ASSERT_TRUE(stats.ok()) << stats.error().Message();
  EXPECT_EQ(toJson(*stats),
            "{\"Contract\":\"0xtok\",\"Symbol\":\"\",\"TotalSupply\":"
            "\"300000000000000000000057\",\"Holders\":3," +
                kMeasures +
                ",\"TopHolders\":[{\"Address\":\"0xh2\",\"Balance\":"
                "\"300000000000000000000000\",\"Percentage\":\"0.0\"},"
                "{\"Address\":\"0xh1\",\"Balance\":\"50\",\"Percentage\":\"0.0\"}]}");

  // A limit above the holder count gives just the three non-zero holders.
  stats = dist.GetTokenDistribution(ctx, "0xtok", 1000);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->TopHolders.size(), 3u);  // the zero balance is never listed

  // A contract whose only row holds zero still succeeds, with zero supply, no holders and an empty
  // list rather than an error.
  stats = dist.GetTokenDistribution(ctx, "0xempty", 100);
  ASSERT_TRUE(stats.ok()) << stats.error().Message();
  EXPECT_EQ(toJson(*stats),
            "{\"Contract\":\"0xempty\",\"Symbol\":\"\",\"TotalSupply\":\"0\","
            "\"Holders\":0," +
                kMeasures + ",\"TopHolders\":[]}");

  // Contracts are matched exactly. The upper-case spelling, the empty string and an unknown
  // contract all fail at the first stage, so each message carries the distribution prefix.
  for (const std::string contract : {"0xTOK", "", "0xnone"}) {
    auto missing = dist.GetTokenDistribution(ctx, contract, 100);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().Message().starts_with("failed to get distribution: "))
        << missing.error().Message();
  }

  // The view still reads while the holder statement cannot run.
  db.Exec("ALTER TABLE token_balances RENAME COLUMN balance TO amount");
  // After the rename, the figures read through the view still succeed, but the holder statement
  // naming balance fails. The error therefore comes from the second stage and shows that the
  // distribution is read before the top holders.
  auto broken = dist.GetTokenDistribution(ctx, "0xtok", 100);
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Message().starts_with("failed to get top holders: "))
      << broken.error().Message();
}

// With no reachable database, the first stage fails, so the error has the distribution prefix and
// not the top-holders one.
TEST(TokenDistributionTest, UnreachableDatabaseFails) {
  auto dist = analytics::NewTokenDistribution(trackstest::UnreachablePool(), 138);
  auto stats = dist.GetTokenDistribution(platform::Context::Background(), "0xtok", 100);
  ASSERT_FALSE(stats.ok());
  EXPECT_TRUE(stats.error().Message().starts_with("failed to get distribution: "));
}

// rateCounters is a pure function of the sent and received counts. The table shows the thresholds:
// a total of 100 (50/50) gives nothing, while 101 from either side alone gives high_volume, which
// leaves the score at 0. Suspicious activity and the high_outbound_only flag appear only above
// 1000 sent with nothing received, and one received transfer removes them. The level stays "low"
// in every case, even at a score near 0.2.
TEST(AddressRiskTest, RulesGiveTheFourOutcomes) {
  struct Case {
    int64_t sent, received;
    std::string json;
  };
  // Prefixes each expected document with the fixed address that is passed as "0xa".
  auto rated = [](const std::string& tail) { return "{\"Address\":\"0xa\"," + tail; };
  const std::string none = rated("\"RiskScore\":0,\"RiskLevel\":\"low\",\"Factors\":{},\"Flags\":[]}");
  const std::string volume =
      rated("\"RiskScore\":0,\"RiskLevel\":\"low\",\"Factors\":{\"high_volume\":true},\"Flags\":[]}");
  const std::string both = rated(
      "\"RiskScore\":0.19999999999999998,\"RiskLevel\":\"low\",\"Factors\":{\"high_volume\":true,"
      "\"suspicious_activity\":true},\"Flags\":[\"high_outbound_only\"]}");
  // The INT64_MAX pair shows that counters whose sum leaves the 64-bit range still rate as high
  // volume and do not fail.
  const std::vector<Case> cases = {
      {50, 50, none},
      {101, 0, volume},
      {1000, 0, volume},
      {1001, 0, both},
      {1001, 1, volume},
      {0, 101, volume},
      {INT64_MAX, INT64_MAX, volume},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sent) + "/" + std::to_string(c.received));
    // SCOPED_TRACE labels a failing case with its sent/received pair.
    EXPECT_EQ(toJson(analytics::rateCounters("0xa", c.sent, c.received)), c.json);
  }
}

TEST(AddressRiskTest, ReadsCountersOfTheChain) {
  Database db("risk");
  // Lets a row hold a NULL total so that the NULL case below can be stored at all.
  db.Exec("ALTER TABLE addresses ALTER COLUMN total_sent_wei DROP NOT NULL");
  // 0xbusy has rows on both chains, and only its chain-138 row (1001 sent, 0 received) is rated.
  // 0xquiet exists only on chain 1, and 0xnull has 5000 sent but a NULL total.
  db.Exec(
      "INSERT INTO addresses (address, chain_id, tx_count_sent, tx_count_received, "
      "total_sent_wei, total_received_wei) VALUES "
      "('0xbusy', 138, 1001, 0, 5, 0), ('0xbusy', 1, 1, 1, 0, 0),"
      "('0xnull', 138, 5000, 0, NULL, 0), ('0xquiet', 1, 2000, 0, 0, 0)");
  auto risk = analytics::NewAddressRiskAnalyzer(db.pool, 138);
  auto ctx = platform::Context::Background();

  // The rating matches the 1001/0 case of rateCounters. The 1/1 row on chain 1 has no effect.
  auto busy = risk.AnalyzeAddress(ctx, "0xbusy");
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->RiskScore, 0.19999999999999998);
  EXPECT_EQ(busy->Flags, std::vector<std::string>{"high_outbound_only"});

  // No row on this chain, or a NULL total: the lowest rating for the text passed.
  for (const std::string address : {"0xquiet", "0xnull", "0xBUSY", ""}) {
    // Each of these succeeds with the lowest rating and echoes the address text unchanged. The
    // upper-case 0xBUSY finds no row because addresses are matched exactly.
    auto a = risk.AnalyzeAddress(ctx, address);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(toJson(*a), "{\"Address\":\"" + address +
                              "\",\"RiskScore\":0,\"RiskLevel\":\"low\",\"Factors\":{},\"Flags\":[]}");
  }
}

TEST(AddressRiskTest, UnreachableDatabaseIsAnError) {
  // Unlike a missing row, a failed connection is an error and not the lowest rating.
  auto risk = analytics::NewAddressRiskAnalyzer(trackstest::UnreachablePool(), 138);
  auto a = risk.AnalyzeAddress(platform::Context::Background(), "0xa");
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().Message().starts_with("failed to analyze address: "));
}

}  // namespace
