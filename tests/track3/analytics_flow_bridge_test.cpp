// Flow and bridge analytics engines: statement building and results from a real database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/bridge_analytics.h"
#include "analytics/flow_tracker.h"
#include "platform/text/timetext.h"
#include "tests/support/track_fixture.h"

namespace {

using platform::text::DateTime;
using trackstest::Database;

// The fixed head of the flows statement, tabs and newlines included, compared character for
// character. The chain id is always $1.
const std::string kFlowsBase =
    "\n\t\tSELECT from_address, to_address, token_contract, total_amount, transfer_count, first_seen, "
    "last_seen\n\t\tFROM analytics_flows\n\t\tWHERE chain_id = $1\n\t";
// The bridge totals head has no placeholder, because its 24-hour window comes from NOW(). The
// first filter therefore takes $1.
const std::string kBridgeBase =
    "\n\t\tSELECT \n\t\t\tCOUNT(*) as transfers_24h,\n\t\t\tCOALESCE(SUM(amount), 0) as volume_24h"
    "\n\t\tFROM analytics_bridge_history\n\t\tWHERE timestamp >= NOW() - INTERVAL '24 hours'\n\t";

// Parses RFC 3339 text and dereferences the result without a check, so only valid text may be
// passed.
DateTime at(const std::string& text) {
  return *platform::text::ParseRFC3339(text);
}

// Turns each bound parameter into its text, or "NULL" where it has none, so parameter lists
// compare as plain strings.
std::vector<std::string> texts(const std::vector<platform::pg::Param>& params) {
  std::vector<std::string> out;
  for (const auto& p : params) out.push_back(p.text().value_or("NULL"));
  return out;
}

// Writes the flows as one JSON array, each element through its WriteJson overload.
std::string flowsJson(const std::vector<analytics::Flow>& flows) {
  platform::json::Writer w;
  w.BeginArray();
  for (const auto& f : flows) analytics::WriteJson(w, f);
  w.EndArray();
  return w.str();
}

std::string statsJson(const analytics::BridgeStats& s) {
  platform::json::Writer w;
  analytics::WriteJson(w, s);
  return w.str();
}

// Each filter that is present appends one condition with the next placeholder number. Empty
// strings and nullopt add nothing, and the limit always takes the last number. With no filters,
// the limit is $2.
TEST(FlowTrackerTest, NumbersPlaceholdersInFilterOrder) {
  auto none = analytics::flowStatement(138, "", "", "", std::nullopt, std::nullopt, 50);
  EXPECT_EQ(none.sql, kFlowsBase + " ORDER BY last_seen DESC LIMIT $2");
  EXPECT_EQ(texts(none.params), (std::vector<std::string>{"138", "50"}));

  // Only the token and the start bound are present, so they take $2 and $3, and the limit takes
  // $4. 02:00 at +02:00 is bound as 00:00 UTC.
  auto some =
      analytics::flowStatement(138, "", "", "0xtok", at("2024-01-01T02:00:00+02:00"), std::nullopt, 10);
  EXPECT_EQ(some.sql, kFlowsBase +
                          " AND token_contract = $2 AND last_seen >= $3"
                          " ORDER BY last_seen DESC LIMIT $4");
  // The bound is passed as the instant in UTC.
  EXPECT_EQ(texts(some.params), (std::vector<std::string>{"138", "0xtok", "2024-01-01T00:00:00Z", "10"}));

  // With every filter present, the order is from, to, token, start, end and then limit, as $2 to
  // $7. The half second in the upper bound is kept in its text.
  auto all = analytics::flowStatement(1, "f", "t", "k", at("2024-01-01T00:00:00Z"),
                                      at("2024-01-02T00:00:00.5Z"), 200);
  EXPECT_EQ(all.sql, kFlowsBase +
                         " AND from_address = $2 AND to_address = $3 AND token_contract = $4"
                         " AND last_seen >= $5 AND last_seen <= $6"
                         " ORDER BY last_seen DESC LIMIT $7");
  EXPECT_EQ(texts(all.params), (std::vector<std::string>{"1", "f", "t", "k", "2024-01-01T00:00:00Z",
                                                         "2024-01-02T00:00:00.5Z", "200"}));
}

TEST(FlowTrackerTest, FiltersAndOrdersFlows) {
  Database db("flows");
  // Allows the row with a NULL amount, which the engine cannot read into a flow.
  db.Exec("ALTER TABLE analytics_flows ALTER COLUMN total_amount DROP NOT NULL");
  // The NULL-amount row from 0xn has the newest last_seen on chain 138. The chain-1 row is newer
  // still but never read by a tracker built for 138.
  db.Exec(
      "INSERT INTO analytics_flows VALUES "
      "(138, '0xa', '0xb', '0xt', 1000000000000000000000, 3, '2024-01-01 00:00:00', '2024-01-03 00:00:00'),"
      "(138, '0xa', '0xc', '0xt', 5, 1, '2023-01-01 00:00:00', '2024-01-02 00:00:00'),"
      "(138, '0xA', '0xb', '0xt', 6, 1, '2024-01-01 00:00:00', '2024-01-04 00:00:00'),"
      "(138, '0xb', '0xa', '0xu', 7, 2, '2024-01-01 00:00:00', '2024-01-01 00:00:00.25'),"
      "(138, '0xn', '0xa', '0xu', NULL, 2, '2024-01-01 00:00:00', '2024-01-05 00:00:00'),"
      "(1, '0xa', '0xb', '0xt', 9, 9, '2024-01-01 00:00:00', '2024-01-06 00:00:00')");
  auto tracker = analytics::NewFlowTracker(db.pool, 138);
  auto ctx = platform::Context::Background();
  // Runs one query and reduces each flow to a From>To:Token key, kept in result order so ordering
  // is checked too.
  auto get = [&](const std::string& from, const std::string& to, const std::string& token,
                 std::optional<DateTime> start, std::optional<DateTime> end, int64_t limit) {
    auto flows = tracker.GetFlows(ctx, from, to, token, start, end, limit);
    EXPECT_TRUE(flows.ok()) << flows.error().Message();
    std::vector<std::string> keys;
    for (const auto& f : *flows) keys.push_back(f.From + ">" + f.To + ":" + f.Token);
    return keys;
  };
  using Keys = std::vector<std::string>;
  // Newest activity first; the unreadable row is left out.
  EXPECT_EQ(get("", "", "", std::nullopt, std::nullopt, 50),
            (Keys{"0xA>0xb:0xt", "0xa>0xb:0xt", "0xa>0xc:0xt", "0xb>0xa:0xu"}));
  // The limit counts the unreadable row, which is the newest.
  EXPECT_EQ(get("", "", "", std::nullopt, std::nullopt, 3), (Keys{"0xA>0xb:0xt", "0xa>0xb:0xt"}));
  // The from filter is exact: 0xA is a different sender, and 0xb>0xa only has 0xa as its receiver.
  EXPECT_EQ(get("0xa", "", "", std::nullopt, std::nullopt, 50), (Keys{"0xa>0xb:0xt", "0xa>0xc:0xt"}));
  // The to and token filters combine with AND.
  EXPECT_EQ(get("", "0xb", "0xt", std::nullopt, std::nullopt, 50), (Keys{"0xA>0xb:0xt", "0xa>0xb:0xt"}));
  // The token match is case-sensitive, and no match is an empty list, not an error.
  EXPECT_EQ(get("", "", "0xT", std::nullopt, std::nullopt, 50), Keys{});
  // Both bounds are inclusive and apply to the last activity only.
  EXPECT_EQ(get("", "", "", at("2024-01-02T00:00:00Z"), at("2024-01-03T00:00:00Z"), 50),
            (Keys{"0xa>0xb:0xt", "0xa>0xc:0xt"}));
  // 01:00 at +01:00 is midnight UTC. The bound is inclusive, so the flow whose last_seen is
  // exactly midnight is kept. The newer NULL-amount row is dropped as unreadable.
  EXPECT_EQ(get("", "", "", at("2024-01-03T01:00:00+01:00"), std::nullopt, 50),
            (Keys{"0xA>0xb:0xt", "0xa>0xb:0xt"}));

  // Shows the flow document: the amount as decimal text, the count as a number, and times in UTC,
  // where the quarter-second fraction survives.
  auto one = tracker.GetFlows(ctx, "0xb", "", "", std::nullopt, std::nullopt, 50);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(flowsJson(*one),
            "[{\"From\":\"0xb\",\"To\":\"0xa\",\"Token\":\"0xu\",\"Amount\":\"7\","
            "\"Count\":2,\"FirstSeen\":\"2024-01-01T00:00:00Z\","
            "\"LastSeen\":\"2024-01-01T00:00:00.25Z\"}]");
}

// The error from an unreachable pool carries the flows prefix.
TEST(FlowTrackerTest, ReportsStatementFailure) {
  auto tracker = analytics::NewFlowTracker(trackstest::UnreachablePool(), 138);
  auto flows = tracker.GetFlows(platform::Context::Background(), "", "", "", std::nullopt, std::nullopt, 50);
  ASSERT_FALSE(flows.ok());
  EXPECT_TRUE(flows.error().Message().starts_with("failed to query flows: ")) << flows.error().Message();
}

TEST(BridgeAnalyticsTest, NumbersPlaceholdersInFilterOrder) {
  // With no filters, the statement is the bare head with no parameters.
  auto none = analytics::bridgeTotalsStatement(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(none.sql, kBridgeBase);
  EXPECT_TRUE(none.params.empty());

  auto to = analytics::bridgeTotalsStatement(std::nullopt, 5, std::nullopt, std::nullopt);
  EXPECT_EQ(to.sql, kBridgeBase + " AND chain_to = $1");
  EXPECT_EQ(texts(to.params), (std::vector<std::string>{"5"}));

  // Zero and negative chain ids are still bound as filters. Only nullopt leaves a filter out.
  auto all = analytics::bridgeTotalsStatement(0, -1, at("2024-01-01T00:00:00Z"), at("2024-01-02T00:00:00Z"));
  EXPECT_EQ(all.sql, kBridgeBase +
                         " AND chain_from = $1 AND chain_to = $2 AND timestamp >= $3"
                         " AND timestamp <= $4");
  EXPECT_EQ(texts(all.params),
            (std::vector<std::string>{"0", "-1", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"}));
}

TEST(BridgeAnalyticsTest, TotalsTheWindowAndChain138) {
  Database db("bridge");
  auto bridge = analytics::NewBridgeAnalytics(db.pool);
  auto ctx = platform::Context::Background();
  // Returns the stats document, or an empty string on failure so the comparison fails as well.
  auto stats = [&](std::optional<int64_t> from, std::optional<int64_t> to,
                   std::optional<DateTime> start = std::nullopt) {
    auto s = bridge.GetBridgeStats(ctx, from, to, start, std::nullopt);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? statsJson(*s) : "";
  };

  // An empty window is zero transfers, not a failure.
  db.Exec(
      "INSERT INTO analytics_bridge_history (chain_from, chain_to, amount, timestamp) VALUES "
      "(138, 1, 1000, NOW() - INTERVAL '25 hours')");
  // The 25-hour-old row is outside the window, so the result is zero transfers with volume "0" and
  // no chain entry.
  EXPECT_EQ(stats(std::nullopt, std::nullopt),
            "{\"Transfers24h\":0,\"Volume24h\":\"0\",\"Chains\":{},\"TopTokens\":[]}");

  // Transfers that do not touch 138 give no per-chain entry.
  db.Exec(
      "INSERT INTO analytics_bridge_history (chain_from, chain_to, amount, timestamp) VALUES "
      "(1, 2, 4, NOW() - INTERVAL '1 hour')");
  // A 1→2 transfer counts in the totals but touches neither side of 138, so Chains stays empty.
  EXPECT_EQ(stats(std::nullopt, std::nullopt),
            "{\"Transfers24h\":1,\"Volume24h\":\"4\",\"Chains\":{},\"TopTokens\":[]}");

  db.Exec(
      "INSERT INTO analytics_bridge_history (chain_from, chain_to, amount, timestamp) VALUES "
      "(138, 1, 10, NOW() - INTERVAL '2 hours'),"
      "(138, 1, 20000000000000000000000, NOW() - INTERVAL '3 hours'),"
      "(1, 138, 5, NOW() - INTERVAL '23 hours'),"
      "(138, 138, 7, NOW() - INTERVAL '4 hours')");
  // The chain-138 figures use the in-window rows. Outbound counts the rows sent from 138: 10,
  // 20000000000000000000000 and 7, which is 3 rows summing to 20000000000000000000017. Inbound
  // counts the rows sent to 138: 5 and 7, which is 2 rows summing to 12. The 138→138 row counts on
  // both sides.
  const std::string chain138 =
      "\"Chains\":{\"138\":{\"Outbound\":3,\"Inbound\":2,\"VolumeOut\":\"20000000000000000000017\","
      "\"VolumeIn\":\"12\"}},\"TopTokens\":[]}";
  // The five in-window rows total 4 + 10 + 20000000000000000000000 + 5 + 7 =
  // 20000000000000000000026.
  EXPECT_EQ(stats(std::nullopt, std::nullopt),
            "{\"Transfers24h\":5,\"Volume24h\":\"20000000000000000000026\"," + chain138);
  // The filters narrow the totals only; the per-chain figures cover the whole window.
  EXPECT_EQ(stats(1, std::nullopt), "{\"Transfers24h\":2,\"Volume24h\":\"9\"," + chain138);
  // Adding chain_to 138 leaves only the 5.
  EXPECT_EQ(stats(1, 138), "{\"Transfers24h\":1,\"Volume24h\":\"5\"," + chain138);
  // Chain 0 matches no row, yet the chain-138 entry is unchanged.
  EXPECT_EQ(stats(0, std::nullopt), "{\"Transfers24h\":0,\"Volume24h\":\"0\"," + chain138);

  // Only transfers into 138: the entry shows inbound figures alone.
  db.Exec("DELETE FROM analytics_bridge_history WHERE chain_from = 138");
  // Only 1→2 and 1→138 remain. The entry for 138 still appears, with zero outbound count and
  // volume "0".
  EXPECT_EQ(stats(std::nullopt, std::nullopt),
            "{\"Transfers24h\":2,\"Volume24h\":\"9\",\"Chains\":{\"138\":{\"Outbound\":0,\"Inbound\":1,"
            "\"VolumeOut\":\"0\",\"VolumeIn\":\"5\"}},\"TopTokens\":[]}");
}

TEST(BridgeAnalyticsTest, DateBoundsNarrowTheWindow) {
  Database db("bridge dates");
  // The far-future row passes the window's lower bound of NOW() minus 24 hours, so only an upper
  // bound can exclude it.
  db.Exec(
      "INSERT INTO analytics_bridge_history (chain_from, chain_to, amount, timestamp) VALUES "
      "(1, 2, 1, '2030-01-01 00:00:00'), (1, 2, 2, NOW() - INTERVAL '1 hour')");
  auto bridge = analytics::NewBridgeAnalytics(db.pool);
  // The upper bound drops the future row and keeps the recent one, so the result is 1 transfer
  // with volume 2. The bounds narrow the window; they do not replace it.
  auto s = bridge.GetBridgeStats(platform::Context::Background(), std::nullopt, std::nullopt, std::nullopt,
                                 at("2029-12-31T23:59:59Z"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Transfers24h, 1);
  EXPECT_EQ(s->Volume24h, "2");
  // 01:00 at +01:00 is midnight UTC. The inclusive lower bound keeps only the future row, so the
  // volume is 1.
  s = bridge.GetBridgeStats(platform::Context::Background(), std::nullopt, std::nullopt,
                            at("2030-01-01T01:00:00+01:00"), std::nullopt);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Volume24h, "1");
}

TEST(BridgeAnalyticsTest, ReportsFailureAndWritesChainsInTextOrder) {
  auto bridge = analytics::NewBridgeAnalytics(trackstest::UnreachablePool());
  auto s = bridge.GetBridgeStats(platform::Context::Background(), std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Message().starts_with("failed to get bridge stats: ")) << s.error().Message();

  // A default BridgeStats is filled by hand and serialized with no database. Integer chain keys
  // come out in text order, which puts "1000" before "138" before "2".
  analytics::BridgeStats stats;
  stats.Chains[2] = {1, 0, "1", "0"};
  stats.Chains[1000] = {0, 1, "0", "1"};
  stats.Chains[138] = {2, 2, "2", "2"};
  const std::string json = statsJson(stats);
  EXPECT_LT(json.find("\"1000\""), json.find("\"138\""));
  EXPECT_LT(json.find("\"138\""), json.find("\"2\""));
}

}  // namespace
