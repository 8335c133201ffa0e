// Track-2 token activity and search, against a real database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/track2/server.h"
#include "tests/support/track_fixture.h"

namespace {

using trackstest::Database;
using trackstest::MakeRequest;
using trackstest::Recorder;

const std::string kA = "0x" + std::string(40, 'a');
const std::string kB = "0x" + std::string(40, 'b');

Recorder tokenInfo(track2::Server& s, const std::string& target, const std::string& method = "GET") {
  auto r = MakeRequest(method, target);
  Recorder w;
  s.HandleTokenInfo(w, r);
  return w;
}

Recorder search(track2::Server& s, const std::string& query, const std::string& method = "GET") {
  auto r = MakeRequest(method, "/api/v1/track2/search" + query);
  Recorder w;
  s.HandleSearch(w, r);
  return w;
}

const std::string kTokenNotFound = "{\"error\":{\"code\":\"not_found\",\"message\":\"Token not found\"}}\n";
const std::string kNoResults = "{\"error\":{\"code\":\"not_found\",\"message\":\"No results found\"}}\n";

TEST(Track2TokenInfoTest, CountsTheLast24Hours) {
  Database db("t2 token");
  db.Exec(
      "INSERT INTO token_transfers (chain_id, token_contract, from_address, to_address, value, "
      "timestamp) VALUES "
      "(138, '0xtok', '" +
      kA + "', '" + kB +
      "', 500000000000000000000, NOW() - INTERVAL '1 hour'),"
      "(138, '0xtok', '" +
      kB + "', '" + kB +
      "', 1, NOW() - INTERVAL '23 hours'),"
      "(138, '0xtok', '" +
      kA + "', '" + kB +
      "', 7, NOW() - INTERVAL '25 hours'),"
      "(1, '0xtok', '" +
      kA + "', '" + kB +
      "', 7, NOW()),"
      "(138, '0xself', '" +
      kA + "', '" + kA +
      "', 3, NOW()),"
      "(138, '0xold', '" +
      kA + "', '" + kB + "', 3, NOW() - INTERVAL '2 days')");
  auto server = track2::NewServer(db.pool, 138);

  auto w = tokenInfo(*server, "/api/v1/track2/token/0xTOK");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  // Senders {a, b} plus receivers {b}: an address on both sides counts twice.
  EXPECT_EQ(w.body,
            "{\"data\":{\"contract\":\"0xtok\",\"holders\":3,\"transfers_24h\":2,"
            "\"volume_24h\":\"500000000000000000001\"}}\n");

  EXPECT_EQ(tokenInfo(*server, "/api/v1/track2/token/0xself").body,
            "{\"data\":{\"contract\":\"0xself\",\"holders\":2,\"transfers_24h\":1,\"volume_24h\":\"3\"}}\n");

  for (const std::string path : {"/api/v1/track2/token/0xold", "/api/v1/track2/token/",
                                 "/api/v1/track2/token/never", "/api/v1/track2/token/0xtok/extra"}) {
    SCOPED_TRACE(path);
    auto miss = tokenInfo(*server, path);
    EXPECT_EQ(miss.status, 404);
    EXPECT_EQ(miss.body, kTokenNotFound);
  }

  auto post = tokenInfo(*server, "/api/v1/track2/token/0xtok", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "{\"error\":{\"code\":\"method_not_allowed\",\"message\":\"Method not allowed\"}}\n");

  auto down = track2::NewServer(trackstest::UnreachablePool(), 138);
  auto failed = tokenInfo(*down, "/api/v1/track2/token/0xtok");
  EXPECT_EQ(failed.status, 404);
  EXPECT_EQ(failed.body, kTokenNotFound);
}

TEST(Track2SearchTest, ClassifiesTheQuery) {
  Database db("t2 search");
  const std::string txHash = "0x" + std::string(32, 'c') + std::string(32, 'd');
  const std::string mixedAddr = "0x" + std::string(20, 'E') + std::string(20, 'f');
  const std::string lowerAddr = "0x" + std::string(20, 'e') + std::string(20, 'f');
  db.Exec(
      "INSERT INTO blocks (chain_id, number, hash) VALUES (138, 0, '0xb0'), (138, 7, '0xb7'), "
      "(138, 10, '0xb10'), (138, 16, '0xb16'), (1, 8, '0xother')");
  db.Exec(
      "INSERT INTO transactions (chain_id, hash, block_number, from_address) VALUES "
      "(138, '" +
      txHash + "', 1, '" + kA + "')");
  db.Exec(
      "INSERT INTO token_balances (address, chain_id, token_contract, balance) VALUES "
      "('" +
      lowerAddr + "', 138, '0xt1', 100000000000000000000), ('" + lowerAddr + "', 138, '0xt2', 5), ('" +
      lowerAddr + "', 1, '0xt3', 1000)");
  auto server = track2::NewServer(db.pool, 138);

  auto block = [](int64_t n, const std::string& hash) {
    return "{\"data\":{\"result\":{\"hash\":\"" + hash + "\",\"number\":" + std::to_string(n) +
           "},\"type\":\"block\"}}\n";
  };
  auto address = [](const std::string& a, const std::string& balance) {
    return "{\"data\":{\"result\":{\"address\":\"" + a + "\",\"balance\":\"" + balance +
           "\"},\"type\":\"address\"}}\n";
  };
  const std::string txReply =
      "{\"data\":{\"result\":{\"hash\":\"" + txHash + "\"},\"type\":\"transaction\"}}\n";
  const std::string unknown64 = std::string(64, '9') + "x";  // 65 characters
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"?q=0x10", 200, block(10, "0xb10")},  // decimal, not hexadecimal
      {"?q=007", 200, block(7, "0xb7")},
      {"?q=%2B7", 200, block(7, "0xb7")},
      {"?q=-1", 404, kNoResults},
      {"?q=8", 404, kNoResults},  // another chain's block
      {"?q=0x" + std::string(40, '0'), 200, block(0, "0xb0")},
      {"?q=" + mixedAddr, 200, address(lowerAddr, "100000000000000000005")},
      {"?q=" + mixedAddr.substr(2), 200, address(lowerAddr, "100000000000000000005")},
      {"?q=0x" + std::string(40, 'f'), 200, address("0x" + std::string(40, 'f'), "0")},
      {"?q=" + txHash, 200, txReply},
      {"?q=" + txHash.substr(2), 200, txReply},
      {"?q=0x" + std::string(64, 'e'), 200, address("0x" + std::string(64, 'e'), "0")},
      {"?q=0X" + std::string(40, 'f'), 404, kNoResults},
      {"?q=" + std::string(39, 'f'), 404, kNoResults},
      {"?q=" + std::string(41, 'f'), 404, kNoResults},
      {"?q=" + std::string(63, 'f'), 404, kNoResults},
      {"?q=" + unknown64, 404, kNoResults},
      {"?q=0x", 404, kNoResults},
      {"?q=", 400,
       "{\"error\":{\"code\":\"bad_request\",\"message\":\"Query parameter 'q' is required\"}}\n"},
      {"", 400, "{\"error\":{\"code\":\"bad_request\",\"message\":\"Query parameter 'q' is required\"}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = search(*server, c.query);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }

  auto post = search(*server, "?q=7", "POST");
  EXPECT_EQ(post.status, 405);
}

TEST(Track2SearchTest, UnreachableDatabaseFindsNothing) {
  auto server = track2::NewServer(trackstest::UnreachablePool(), 138);
  for (const std::string& q : {std::string("7"), "0x" + std::string(40, 'f'), std::string(64, 'e')}) {
    auto w = search(*server, "?q=" + q);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, kNoResults);
  }
}

}  // namespace
