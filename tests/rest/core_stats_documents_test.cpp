// Chain statistics and the two built-in documents, through the real server.
#include <string>

#include "api/rest/config_documents.h"
#include "tests/rest/core_fixture.h"

namespace {

using coretest::CoreServer;
using coretest::ExpectPlainText;

// The stats reply always comes back with status 200, even when its counts fail. Each total covers
// only the server's chain, 138. The address total is the number of distinct senders plus the
// number of distinct recipients.
TEST(CoreStatsTest, CountsTheChainsBlocksTransactionsAndAddresses) {
  CoreServer server("core_stats");
  // S only sends, R only receives, B does both (counted twice); a contract creation has
  // no recipient; chain 1 is not counted.
  server.Exec(R"sql(
INSERT INTO blocks (chain_id, number, hash) VALUES (138, 1, '0x1'), (138, 2, '0x2'), (1, 3, '0x3');
INSERT INTO transactions (chain_id, hash, block_number, from_address, to_address, value)
VALUES (138, '0xa', 1, '0xS', '0xB', 0), (138, '0xb', 1, '0xB', '0xR', 0),
       (138, '0xc', 2, '0xS', NULL, 0), (1, '0xd', 3, '0xX', '0xY', 0);
)sql");
  auto res = server.Get("/api/v2/stats");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  // Worked through: senders S and B, plus recipients B and R (the NULL one is skipped), make 4.
  // Chain 138 has blocks 1 and 2, which make 2, and three transactions.
  EXPECT_EQ(res.body, R"({"total_addresses":4,"total_blocks":2,"total_transactions":3})"
                      "\n");

  // A wrong method on the stats route gets a capitalised plain-text message and no Allow header.
  // The config documents below answer differently.
  res = server.Request("POST", "/api/v2/stats");
  ExpectPlainText(res, 405, "Method not allowed\n");
  EXPECT_FALSE(res.HasHeader("Allow"));
}

TEST(CoreStatsTest, FailedCountsAreZeroAndTheNextStillRuns) {
  CoreServer server("core_stats_failing");
  // Renaming blocks makes only the block count fail. That count reads as 0, and the transaction
  // and address counts still run: one transaction, one sender and no recipient give 1 and 1.
  server.Exec(
      "INSERT INTO transactions (chain_id, hash, block_number, from_address, value) "
      "VALUES (138, '0xa', 1, '0xS', 0); ALTER TABLE blocks RENAME TO blocks_gone;");
  EXPECT_EQ(server.Get("/api/v2/stats").body,
            R"({"total_addresses":1,"total_blocks":0,"total_transactions":1})"
            "\n");

  // With no database listening at all, every count fails, yet the reply is still 200 with three
  // zeros.
  auto down = CoreServer::WithUnreachableDatabase();
  auto res = down->Get("/api/v2/stats");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"total_addresses":0,"total_blocks":0,"total_transactions":0})"
                      "\n");
}

TEST(CoreDocumentsTest, ServedByteForByteWhateverTheChainOrQuery) {
  // The documents touch no database: a server whose database is down serves them too.
  auto server = CoreServer::WithUnreachableDatabase();
  // This server runs on chain 1 with a real database. It still serves the same bytes, so the
  // documents depend on neither the chain nor the database.
  CoreServer otherChain("core_documents", 1);
  const struct {
    const char* path;
    std::string_view document;
  } docs[] = {{"/api/config/networks", rest::dualChainNetworksJSON},
              {"/api/config/token-list", rest::dualChainTokenListJSON}};
  for (const auto& d : docs) {
    SCOPED_TRACE(d.path);
    // Each path is fetched twice: bare, and with a query whose chainId differs from the server's.
    // The query changes nothing.
    for (const std::string& target : {std::string(d.path), std::string(d.path) + "?chainId=1&x=y"}) {
      auto res = server->Get(target);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.Header("Content-Type"), "application/json");
      EXPECT_EQ(res.Header("Cache-Control"), "public, max-age=3600");
      // The length equals the document's own size, and the body must match exactly, so no newline
      // or other byte is added.
      EXPECT_EQ(res.Header("Content-Length"), std::to_string(d.document.size()));
      EXPECT_EQ(res.body, d.document);
    }
    EXPECT_EQ(otherChain.Get(d.path).body, d.document);
  }
}

TEST(CoreDocumentsTest, OtherMethodsGetAllowGet) {
  auto server = CoreServer::WithUnreachableDatabase();
  for (const char* path : {"/api/config/networks", "/api/config/token-list"}) {
    // Lower-case "get" is refused, so method matching is case-sensitive. HEAD passes an empty
    // prefix because its reply has no body. This route's message is lower-case, unlike the stats
    // and transaction routes.
    for (const char* method : {"POST", "HEAD", "get"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      auto res = server->Request(method, path);
      ExpectPlainText(res, 405, std::string(method) == "HEAD" ? "" : "method not allowed\n");
      EXPECT_EQ(res.Header("Allow"), "GET");
      EXPECT_FALSE(res.HasHeader("Cache-Control"));
    }
  }
}

}  // namespace
