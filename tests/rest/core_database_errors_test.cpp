// What replies say when the database cannot be reached or refuses the credentials: what
// went wrong, never the host, port, user, database name or password of the connection.
#include "tests/rest/core_fixture.h"

namespace {

using namespace coretest;

void expectRepliesName(const CoreServer& server, const std::string& failure) {
  auto health = server.Get("/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find(R"("services":{"api":"ok","database":"error: )" + failure + "\"}"),
            std::string::npos)
      << health.body;

  auto blocks = server.Get("/api/v1/blocks");
  ExpectPlainText(blocks, 500, "");
  EXPECT_EQ(blocks.body, "Database error: " + failure + "\n");

  auto block = server.Get("/api/v1/blocks/138/1");
  ExpectPlainText(block, 404, "");
  EXPECT_EQ(block.body, "Block not found: " + failure + "\n");

  auto nonce = server.PostJson("/api/v1/auth/nonce", R"({"address":"0x)" + std::string(40, 'a') + "\"}");
  EXPECT_EQ(nonce.status, 400);
  EXPECT_EQ(nonce.body,
            R"({"error":{"code":"bad_request","message":"failed to store nonce: )" + failure + "\"}}\n");
}

TEST(CoreDatabaseErrorsTest, DatabaseDown) {
  auto server = CoreServer::WithUnreachableDatabase();
  expectRepliesName(*server, "cannot connect to the database server: connection refused");
}

TEST(CoreDatabaseErrorsTest, WrongPassword) {
  auto server = CoreServer::WithWrongPassword("core_wrong_password");
  expectRepliesName(*server, "cannot connect to the database server: authentication failed");
}

}  // namespace
