// The detail handlers that search also calls check their argument before any database
// work: called directly, on a server whose database cannot be reached, they still answer
// with the validation error rather than a database failure.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/rest/server.h"
#include "platform/pg/pg.h"
#include "tests/support/recording_writer.h"
#include "tests/support/services.h"

namespace {

using testsupport::RecordingWriter;

std::shared_ptr<rest::Server> serverWithoutDatabase() {
  auto config =
      platform::pg::ParseConfig("host='127.0.0.1' port='" + std::to_string(testsupport::FreePort()) +
                                "' user='explorer' dbname='explorer'");
  EXPECT_TRUE(config.ok());
  auto pool = platform::pg::Pool::New(*config);
  EXPECT_TRUE(pool.ok());
  return std::make_shared<rest::Server>(*pool, 138, nullptr, "secret");
}

TEST(CoreDirectCallsTest, ArgumentsAreCheckedBeforeTheDatabase) {
  auto server = serverWithoutDatabase();
  platform::http::Request r;
  r.method = "GET";
  const std::string invalidNumber =
      R"({"error":{"code":"VALIDATION_ERROR","message":"invalid block number"}})"
      "\n";
  const std::string invalidHash = R"({"error":{"code":"VALIDATION_ERROR","message":"invalid hash format"}})"
                                  "\n";

  RecordingWriter w1;
  server->handleGetBlockByNumber(w1, r, -1);
  EXPECT_EQ(w1.status, 400);
  EXPECT_EQ(w1.body, invalidNumber);

  RecordingWriter w2;
  server->handleGetBlockByHash(w2, r, "0x12");
  EXPECT_EQ(w2.status, 400);
  EXPECT_EQ(w2.body, invalidHash);

  RecordingWriter w3;
  server->handleGetTransactionByHash(w3, r, "0X" + std::string(64, 'a'));
  EXPECT_EQ(w3.status, 400);
  EXPECT_EQ(w3.body, invalidHash);

  // A well-formed argument does reach the (unreachable) database.
  RecordingWriter w4;
  server->handleGetBlockByNumber(w4, r, 1);
  EXPECT_EQ(w4.status, 404);
  EXPECT_EQ(w4.body.rfind("Block not found: ", 0), 0u) << w4.body;
}

}  // namespace
