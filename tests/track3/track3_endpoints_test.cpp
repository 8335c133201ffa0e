// Track-3 analytics endpoints: parameters, replies and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/track3/server.h"
#include "tests/support/track_fixture.h"

namespace {

using trackstest::Database;
using trackstest::MakeRequest;
using trackstest::Recorder;

using Handler = void (track3::Server::*)(platform::http::ResponseWriter&, platform::http::Request&);

// Runs one handler directly, with no router, and returns what it wrote. The method defaults to
// GET, and other methods are passed to show that the handlers answer regardless.
Recorder call(track3::Server& s, Handler h, const std::string& target, const std::string& method = "GET") {
  auto r = MakeRequest(method, target);
  Recorder w;
  (s.*h)(w, r);
  return w;
}

// Counts non-overlapping occurrences. The tests use it to count rows by a key that appears once
// per row.
size_t count(const std::string& body, const std::string& needle) {
  size_t n = 0;
  for (size_t p = 0; (p = body.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

TEST(Track3EndpointsTest, FlowsReadTheirParameters) {
  Database db("t3 flows");
  // Flow g comes from 0xf followed by g, has amount g, and has a last_seen g hours after its
  // first_seen, for g from 1 to 250.
  db.Exec(
      "INSERT INTO analytics_flows SELECT 138, '0xf' || g, '0xt', '0xk', g, 1, "
      "'2024-01-01', TIMESTAMP '2024-01-01' + g * INTERVAL '1 hour' FROM generate_series(1, 250) g");
  auto server = track3::NewServer(db.pool, 138);
  const Handler flows = &track3::Server::HandleFlows;
  struct Case {
    std::string query;
    size_t rows;
  };
  // Limits from 1 to 200 are used as given. Zero, 201, negatives, empty and non-numeric values
  // fall back to 50. 0xf7 matches only itself, not 0xf70, and 0xF7 matches nothing. A start at
  // midnight is 216 hours in, which keeps g from 216 to 250: 35 rows. The second window, from 216
  // to 218 hours with %2B decoding to "+", keeps 3 rows.
  const std::vector<Case> cases = {
      {"?limit=1", 1},
      {"?limit=200", 200},
      {"?limit=0", 50},
      {"?limit=201", 50},
      {"?limit=-5", 50},
      {"?limit=", 50},
      {"?limit=x", 50},
      {"", 50},
      {"?from=0xf7", 1},
      {"?from=0xF7", 0},
      {"?to=0xt&token=0xk&limit=200", 200},
      // A valid lower bound with an unusable upper bound: the lower bound alone.
      {"?start_date=2024-01-10T00:00:00Z&end_date=yesterday&limit=200", 35},
      {"?start_date=2024-01-10T01:00:00%2B01:00&end_date=2024-01-10T02:00:00Z&limit=200", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = call(*server, flows, "/api/v1/track3/analytics/flows" + c.query);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(count(w.body, "\"From\""), c.rows);
  }

  // A POST is answered as well. The result sits under data.flows and ends with a newline. The
  // LastSeen of 0xf250 is 250 hours after its FirstSeen.
  auto one = call(*server, flows, "/api/v1/track3/analytics/flows?from=0xf250", "POST");
  EXPECT_EQ(one.body,
            "{\"data\":{\"flows\":[{\"From\":\"0xf250\",\"To\":\"0xt\",\"Token\":\"0xk\","
            "\"Amount\":\"250\",\"Count\":1,\"FirstSeen\":\"2024-01-01T00:00:00Z\","
            "\"LastSeen\":\"2024-01-11T10:00:00Z\"}]}}\n");
  // No match gives an empty flows array.
  EXPECT_EQ(call(*server, flows, "/api/v1/track3/analytics/flows?token=none").body,
            "{\"data\":{\"flows\":[]}}\n");
}

TEST(Track3EndpointsTest, BridgeReadsOptionalChains) {
  Database db("t3 bridge");
  db.Exec(
      "INSERT INTO analytics_bridge_history (chain_from, chain_to, amount, timestamp) VALUES "
      "(0, 5, 3, NOW()), (138, 5, 4, NOW())");
  auto server = track3::NewServer(db.pool, 138);
  const Handler bridge = &track3::Server::HandleBridge;
  // The chain entry is the same in every case, since the filters narrow only the totals. Only the
  // 138→5 row touches 138.
  const std::string chains =
      ",\"Chains\":{\"138\":{\"Outbound\":1,\"Inbound\":0,\"VolumeOut\":\"4\",\"VolumeIn\":\"0\"}},"
      "\"TopTokens\":[]}}\n";
  struct Case {
    std::string query;
    std::string totals;
  };
  // A non-numeric chain_from is ignored, while 0 is a real filter. "%2B138" decodes to +138 and is
  // read as 138. An end date in the past excludes both rows, and an end date with month 13 is
  // ignored.
  const std::vector<Case> cases = {
      {"", "\"Transfers24h\":2,\"Volume24h\":\"7\""},
      {"?chain_from=abc", "\"Transfers24h\":2,\"Volume24h\":\"7\""},
      {"?chain_from=0", "\"Transfers24h\":1,\"Volume24h\":\"3\""},
      {"?chain_from=%2B138&chain_to=5", "\"Transfers24h\":1,\"Volume24h\":\"4\""},
      {"?chain_to=6", "\"Transfers24h\":0,\"Volume24h\":\"0\""},
      {"?end_date=2000-01-01T00:00:00Z", "\"Transfers24h\":0,\"Volume24h\":\"0\""},
      {"?end_date=2000-13-01T00:00:00Z", "\"Transfers24h\":2,\"Volume24h\":\"7\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // DELETE is answered like any other method.
    auto w = call(*server, bridge, "/api/v1/track3/analytics/bridge" + c.query, "DELETE");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"data\":{" + c.totals + chains);
  }
}

TEST(Track3EndpointsTest, TokenDistributionTakesTheWholeRest) {
  Database db("t3 distribution");
  // 1001 holders with balances 1 to 1001, so every top_n up to 1000 can be filled.
  db.Exec(
      "INSERT INTO token_balances (address, chain_id, token_contract, balance) "
      "SELECT '0xh' || g, 138, '0xabc', g FROM generate_series(1, 1001) g");
  db.Exec(
      "INSERT INTO token_balances (address, chain_id, token_contract, balance) VALUES "
      "('0xh1', 138, '0xabc/extra', 1)");
  auto server = track3::NewServer(db.pool, 138);
  const Handler dist = &track3::Server::HandleTokenDistribution;
  const std::string base = "/api/v1/track3/analytics/token-distribution/";
  struct Case {
    std::string query;
    size_t holders;
  };
  // top_n from 1 to 1000 is used as given. Zero, 1001, non-numeric and absent values fall back to
  // 100.
  const std::vector<Case> cases = {{"?top_n=1", 1},      {"?top_n=1000", 1000}, {"?top_n=0", 100},
                                   {"?top_n=1001", 100}, {"?top_n=x", 100},     {"", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The contract in the path is lower-cased, so 0xAbC reads 0xabc.
    auto w = call(*server, dist, base + "0xAbC" + c.query);
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(w.body.starts_with("{\"data\":{\"Contract\":\"0xabc\",")) << w.body.substr(0, 80);
    EXPECT_EQ(count(w.body, "\"Address\""), c.holders);
  }

  // Everything after the prefix, including the slash, is the contract, and it is lower-cased to
  // 0xabc/extra, with its single balance of 1.
  auto extra = call(*server, dist, base + "0xAbC/Extra");
  EXPECT_EQ(extra.status, 200);
  EXPECT_TRUE(
      extra.body.starts_with("{\"data\":{\"Contract\":\"0xabc/extra\",\"Symbol\":\"\","
                             "\"TotalSupply\":\"1\",\"Holders\":1,"));

  // An empty contract reaches the engine, and its failure is answered as 404 not_found.
  auto empty = call(*server, dist, base, "POST");
  EXPECT_EQ(empty.status, 404);
  EXPECT_TRUE(
      empty.body.starts_with("{\"error\":{\"code\":\"not_found\",\"message\":\"failed to get distribution: "))
      << empty.body;
}

TEST(Track3EndpointsTest, AddressRiskAnswersForUnknownAddresses) {
  Database db("t3 risk");
  auto server = track3::NewServer(db.pool, 138);
  // With no address rows, the reply is 200 with the lowest rating for the lower-cased address.
  auto w = call(*server, &track3::Server::HandleAddressRisk, "/api/v1/track3/analytics/address-risk/0xAbC");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"data\":{\"Address\":\"0xabc\",\"RiskScore\":0,\"RiskLevel\":\"low\","
            "\"Factors\":{},\"Flags\":[]}}\n");
}

TEST(Track3EndpointsTest, EngineFailuresAreReported) {
  auto server = track3::NewServer(trackstest::UnreachablePool(), 138);
  struct Case {
    Handler handler;
    std::string path;
    int status;
    std::string prefix;
  };
  // Each engine failure maps to a status and code. The distribution maps to 404 not_found even
  // when the database is unreachable, and the other three map to 500 database_error.
  const std::vector<Case> cases = {
      {&track3::Server::HandleFlows, "/api/v1/track3/analytics/flows", 500,
       "{\"error\":{\"code\":\"database_error\",\"message\":\"failed to query flows: "},
      {&track3::Server::HandleBridge, "/api/v1/track3/analytics/bridge", 500,
       "{\"error\":{\"code\":\"database_error\",\"message\":\"failed to get bridge stats: "},
      {&track3::Server::HandleTokenDistribution, "/api/v1/track3/analytics/token-distribution/0xa", 404,
       "{\"error\":{\"code\":\"not_found\",\"message\":\"failed to get distribution: "},
      {&track3::Server::HandleAddressRisk, "/api/v1/track3/analytics/address-risk/0xa", 500,
       "{\"error\":{\"code\":\"database_error\",\"message\":\"failed to analyze address: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = call(*server, c.handler, c.path);
    EXPECT_EQ(w.status, c.status);
    EXPECT_TRUE(w.body.starts_with(c.prefix)) << w.body;
    // The engine's message is closed inside the JSON string, so each body ends with the quote, two
    // braces and a newline.
    EXPECT_TRUE(w.body.ends_with("\"}}\n"));
  }
}

}  // namespace
