// Track-2 address history: paged transactions and internal transactions, token holdings,
// and the address dispatcher, against a real database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/rest/track2_address.h"
#include "api/track2/server.h"
#include "tests/support/track_fixture.h"

namespace {

using trackstest::Database;
using trackstest::MakeRequest;
using trackstest::Recorder;

const std::string kAddr = "0x" + std::string(40, 'a');
const std::string kOther = "0x" + std::string(40, 'b');

// Inserts `n` transactions from kAddr to kOther in blocks 1..n.
void insertSent(const Database& db, int n) {
  db.Exec(
      "INSERT INTO transactions (chain_id, hash, block_number, from_address, to_address, "
      "value, status, timestamp) SELECT 138, '0xh' || g, g, '" +
      kAddr + "', '" + kOther +
      "', g, 1, TIMESTAMP '2024-01-01 00:00:00' + g * INTERVAL '1 second' "
      "FROM generate_series(1, " +
      std::to_string(n) + ") g");
}

Recorder serve(track2::Server& s, const std::string& target, const std::string& method = "GET") {
  auto r = MakeRequest(method, target);
  Recorder w;
  rest::handleTrack2Address(s, w, r);
  return w;
}

std::string pagination(int limit, int page, int total, int totalPages) {
  return "\"pagination\":{\"limit\":" + std::to_string(limit) + ",\"page\":" + std::to_string(page) +
         ",\"total\":" + std::to_string(total) + ",\"total_pages\":" + std::to_string(totalPages) + "}}\n";
}

TEST(Track2HistoryTest, TransactionRowIsWrittenInFull) {
  Database db("t2 row");
  db.Exec(
      "INSERT INTO transactions (chain_id, hash, block_number, from_address, to_address, value, "
      "status, timestamp) VALUES (138, '0xAbC', 7, '" +
      kOther + "', '" + kAddr +
      "', 123456789012345678901234567890, 1, '2024-01-02 03:04:05'),"
      // Another chain's transaction is not listed.
      " (1, '0xdef', 8, '" +
      kOther + "', '" + kAddr + "', 1, 1, '2024-01-02 03:04:05')");
  auto server = track2::NewServer(db.pool, 138);
  auto w = serve(*server, "/api/v1/track2/address/" + kAddr + "/txs");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"data\":[{\"block_number\":7,\"direction\":\"received\",\"from\":\"" + kOther +
                        "\",\"hash\":\"0xAbC\",\"status\":\"1\",\"timestamp\":\"2024-01-02T03:04:05Z\","
                        "\"to\":\"" +
                        kAddr + "\",\"value\":\"123456789012345678901234567890\"}]," +
                        pagination(20, 1, 1, 1));
}

TEST(Track2HistoryTest, PagingFallsBackAndCountsPages) {
  Database db("t2 paging");
  insertSent(db, 41);
  auto server = track2::NewServer(db.pool, 138);
  struct Case {
    std::string query;
    int limit, page, rows, firstBlock;
  };
  const std::vector<Case> cases = {
      {"", 20, 1, 20, 41},
      {"?page=0&limit=0", 20, 1, 20, 41},
      {"?page=-3&limit=101", 20, 1, 20, 41},
      {"?page=abc&limit=x", 20, 1, 20, 41},
      {"?page=-99999999999999999999", 20, 1, 20, 41},  // below the range: the lowest page
      {"?limit=1", 1, 1, 1, 41},
      {"?limit=100", 100, 1, 41, 41},
      {"?page=3&limit=10", 10, 3, 10, 21},  // offset 20
      {"?page=3", 20, 3, 1, 1},
      {"?page=4", 20, 4, 0, 0},  // beyond the last page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = serve(*server, "/api/v1/track2/address/" + kAddr + "/txs" + c.query);
    ASSERT_EQ(w.status, 200);
    const int totalPages = (41 + c.limit - 1) / c.limit;
    EXPECT_TRUE(w.body.ends_with(pagination(c.limit, c.page, 41, totalPages))) << w.body;
    size_t rows = 0;
    for (size_t p = 0; (p = w.body.find("\"hash\"", p)) != std::string::npos; ++p) ++rows;
    EXPECT_EQ(rows, static_cast<size_t>(c.rows));
    if (c.rows > 0) {
      EXPECT_TRUE(w.body.starts_with("{\"data\":[{\"block_number\":" + std::to_string(c.firstBlock) + ","));
    } else {
      EXPECT_TRUE(w.body.starts_with("{\"data\":[],"));
    }
  }

  db.Exec("DELETE FROM transactions WHERE block_number = 41");
  auto w = serve(*server, "/api/v1/track2/address/" + kAddr + "/txs");
  EXPECT_TRUE(w.body.ends_with(pagination(20, 1, 40, 2))) << w.body;

  auto none = serve(*server, "/api/v1/track2/address/xyz/txs");
  EXPECT_EQ(none.body, "{\"data\":[]," + pagination(20, 1, 0, 0));
}

TEST(Track2HistoryTest, OffsetBeyondIntegerRangeIsRefused) {
  Database db("t2 overflow");
  auto server = track2::NewServer(db.pool, 138);
  for (const std::string page : {"9223372036854775807", "99999999999999999999"}) {
    auto w = serve(*server, "/api/v1/track2/address/" + kAddr + "/txs?limit=2&page=" + page);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "{\"error\":{\"code\":\"bad_request\",\"message\":\"Invalid page\"}}\n");
  }
}

TEST(Track2HistoryTest, DirectionFollowsTheLowerCasedSender) {
  Database db("t2 direction");
  const std::string mixed = "0x" + std::string(20, 'A') + std::string(20, 'a');
  const std::string lower = "0x" + std::string(40, 'a');
  db.Exec(
      "INSERT INTO transactions (chain_id, hash, block_number, from_address, to_address, value, "
      "status) VALUES "
      "(138, '0x1', 3, '" +
      lower + "', '" + lower +
      "', 0, 1),"  // to itself
      "(138, '0x2', 2, '" +
      kOther + "', '" + lower +
      "', 0, 1),"  // received
      "(138, '0x3', 1, '" +
      mixed + "', '" + lower +
      "', 0, 1),"  // matched by to only
      "(138, '0x4', 0, '" +
      mixed + "', '" + kOther + "', 0, 1)");  // stored in another case
  auto server = track2::NewServer(db.pool, 138);
  auto w = serve(*server, "/api/v1/track2/address/" + mixed + "/txs");
  ASSERT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("\"block_number\":3,\"direction\":\"sent\""), std::string::npos);
  EXPECT_NE(w.body.find("\"block_number\":2,\"direction\":\"received\""), std::string::npos);
  EXPECT_NE(w.body.find("\"block_number\":1,\"direction\":\"sent\",\"from\":\"" + mixed + "\""),
            std::string::npos);
  EXPECT_EQ(w.body.find("\"block_number\":0"), std::string::npos);
  EXPECT_TRUE(w.body.ends_with(pagination(20, 1, 3, 1)));
}

TEST(Track2HistoryTest, ContractCreationIsListedAndUnreadableRowsAreLeftOut) {
  Database db("t2 nulls");
  db.Exec(
      "INSERT INTO transactions (chain_id, hash, block_number, from_address, to_address, value, "
      "status, timestamp) VALUES "
      "(138, '0xc', 2, '" +
      kAddr +
      "', NULL, 5, 1, NULL),"
      "(138, '0xd', 1, '" +
      kAddr + "', '" + kOther + "', 5, NULL, NULL)");  // no status
  auto server = track2::NewServer(db.pool, 138);
  auto w = serve(*server, "/api/v1/track2/address/" + kAddr + "/txs");
  EXPECT_EQ(w.body, "{\"data\":[{\"block_number\":2,\"direction\":\"sent\",\"from\":\"" + kAddr +
                        "\",\"hash\":\"0xc\",\"status\":\"1\",\"timestamp\":null,\"to\":null,"
                        "\"value\":\"5\"}]," +
                        pagination(20, 1, 2, 1));
}

TEST(Track2HistoryTest, InternalTransactionsArePaged) {
  Database db("t2 internal");
  db.Exec(
      "INSERT INTO internal_transactions (chain_id, transaction_hash, block_number, "
      "from_address, to_address, value, timestamp) VALUES "
      "(138, '0xt1', 9, '" +
      kAddr + "', '" + kOther +
      "', 1000000000000000000000, "
      "'2024-05-06 07:08:09.5'),"
      "(138, '0xt2', 8, '" +
      kAddr +
      "', NULL, 1, NULL),"  // unreadable, still counted
      "(138, '0xt3', 7, '" +
      kOther + "', '" + kAddr +
      "', 2, NULL),"
      "(138, '0xt4', 6, '" +
      kOther + "', '" + kOther + "', 2, NULL)");
  auto server = track2::NewServer(db.pool, 138);
  auto w = serve(*server, "/api/v1/track2/address/" + kAddr + "/internal-txs?limit=1");
  EXPECT_EQ(w.body, "{\"data\":[{\"block_number\":9,\"from\":\"" + kAddr +
                        "\",\"timestamp\":\"2024-05-06T07:08:09.5Z\",\"to\":\"" + kOther +
                        "\",\"transaction_hash\":\"0xt1\",\"value\":\"1000000000000000000000\"}]," +
                        pagination(1, 1, 3, 3));
  auto page2 = serve(*server, "/api/v1/track2/address/" + kAddr + "/internal-txs?limit=1&page=2");
  EXPECT_EQ(page2.body, "{\"data\":[]," + pagination(1, 2, 3, 3));
  auto page3 = serve(*server, "/api/v1/track2/address/" + kAddr + "/internal-txs?limit=1&page=3");
  EXPECT_TRUE(page3.body.starts_with("{\"data\":[{\"block_number\":7,")) << page3.body;
}

TEST(Track2HistoryTest, TokenHoldingsLargestFirst) {
  Database db("t2 tokens");
  db.Exec(
      "INSERT INTO token_balances (address, chain_id, token_contract, balance, "
      "last_updated_timestamp) VALUES "
      "('" +
      kAddr +
      "', 138, '0xt1', 5, '2024-01-02 03:04:05'),"
      "('" +
      kAddr +
      "', 138, '0xt2', 99999999999999999999999, NULL),"
      "('" +
      kAddr +
      "', 138, '0xt3', 0, NULL),"
      "('" +
      kAddr + "', 1, '0xt4', 7, NULL)");
  auto server = track2::NewServer(db.pool, 138);
  auto w = serve(*server, "/api/v1/track2/address/0x" + std::string(40, 'A') + "/tokens/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"data\":{\"address\":\"" + kAddr +
                        "\",\"tokens\":["
                        "{\"balance\":\"99999999999999999999999\",\"balance_formatted\":"
                        "\"99999999999999999999999\",\"contract\":\"0xt2\",\"last_updated\":null},"
                        "{\"balance\":\"5\",\"balance_formatted\":\"5\",\"contract\":\"0xt1\","
                        "\"last_updated\":\"2024-01-02T03:04:05Z\"}],\"total_tokens\":2}}\n");

  auto none = serve(*server, "/api/v1/track2/address/nobody/tokens");
  EXPECT_EQ(none.body, "{\"data\":{\"address\":\"nobody\",\"tokens\":[],\"total_tokens\":0}}\n");
}

TEST(Track2HistoryTest, MethodAndPathAreChecked) {
  Database db("t2 method");
  auto server = track2::NewServer(db.pool, 138);
  const std::string methodBody =
      "{\"error\":{\"code\":\"method_not_allowed\",\"message\":\"Method not allowed\"}}\n";
  for (const std::string sub : {"txs", "internal-txs", "tokens"}) {
    for (const std::string method : {"POST", "HEAD", "get"}) {
      auto w = serve(*server, "/api/v1/track2/address/" + kAddr + "/" + sub, method);
      EXPECT_EQ(w.status, 405);
      EXPECT_EQ(w.body, methodBody);
      EXPECT_FALSE(w.headers.Has("Allow"));
    }
  }

  // Reached without the dispatcher, a handler checks its own sub-path.
  struct Case {
    std::string path;
    void (track2::Server::*handler)(platform::http::ResponseWriter&, platform::http::Request&);
    int status;
  };
  const std::vector<Case> cases = {
      {"/api/v1/track2/address/" + kAddr, &track2::Server::HandleAddressTransactions, 400},
      {"/api/v1/track2/address/" + kAddr + "/tokens", &track2::Server::HandleAddressTransactions, 400},
      {"/api/v1/track2/address/" + kAddr + "/txs/extra", &track2::Server::HandleAddressTransactions, 200},
      {"/txs", &track2::Server::HandleAddressTransactions, 200},  // used whole: address ""
      {"/elsewhere/txs", &track2::Server::HandleAddressTransactions, 400},
      {"/api/v1/track2/address/" + kAddr + "/txs", &track2::Server::HandleInternalTransactions, 400},
      {"/api/v1/track2/address/" + kAddr + "/txs", &track2::Server::HandleAddressTokens, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = MakeRequest("GET", c.path);
    Recorder w;
    ((*server).*c.handler)(w, r);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(w.body, "{\"error\":{\"code\":\"bad_request\",\"message\":\"Invalid path\"}}\n");
    }
  }
}

TEST(Track2HistoryTest, DispatcherChoosesBySecondSegment) {
  Database db("t2 dispatch");
  insertSent(db, 1);
  auto server = track2::NewServer(db.pool, 138);
  const std::string base = "/api/v1/track2/address/" + kAddr;
  EXPECT_TRUE(serve(*server, base + "/txs/more").body.find("\"direction\"") != std::string::npos);
  EXPECT_TRUE(serve(*server, base + "/tokens").body.find("\"total_tokens\"") != std::string::npos);
  EXPECT_TRUE(serve(*server, base + "/internal-txs").body.find("\"pagination\"") != std::string::npos);
  const std::string notFound = "{\"error\":{\"code\":\"not_found\",\"message\":\"Not found\"}}\n";
  for (const std::string& path :
       {base + "/TXS", base, base + "/", std::string("/api/v1/track2/address/"), base + "/balance"}) {
    SCOPED_TRACE(path);
    auto w = serve(*server, path);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, notFound);
  }
}

TEST(Track2HistoryTest, DatabaseFailuresAreReported) {
  auto server = track2::NewServer(trackstest::UnreachablePool(), 138);
  for (const std::string sub : {"txs", "internal-txs", "tokens"}) {
    auto w = serve(*server, "/api/v1/track2/address/" + kAddr + "/" + sub);
    EXPECT_EQ(w.status, 500);
    EXPECT_TRUE(w.body.starts_with("{\"error\":{\"code\":\"database_error\",\"message\":\"")) << w.body;
  }

  // The statements run on the request's own context: a client that went away ends them.
  Database db("t2 cancel");
  auto live = track2::NewServer(db.pool, 138);
  auto r = MakeRequest("GET", "/api/v1/track2/address/" + kAddr + "/txs");
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  ctx->Cancel();
  r.ctx = ctx;
  Recorder w;
  rest::handleTrack2Address(*live, w, r);
  EXPECT_EQ(w.status, 500);
  EXPECT_NE(w.body.find("database_error"), std::string::npos);
}

}  // namespace
