// Operator whitelist check and audit writer against a real PostgreSQL.
#include <gtest/gtest.h>

#include "auth/roles.h"
#include "tests/support/services.h"

namespace {

using testsupport::PostgresServer;

// Parses a connection string and opens a pool on it; a parse error fails the test softly with the
// parser's message. RolesDown uses it for a port with no listener, and its failure only shows at
// the first query.
std::shared_ptr<platform::pg::Pool> poolFor(const std::string& connString) {
  auto config = platform::pg::ParseConfig(connString);
  EXPECT_TRUE(config.ok()) << config.error().Message();
  return *platform::pg::Pool::New(*config);
}

// Each test gets its own database from CreateDatabase and a RoleManager over a pool to it. query
// reads one value back through the shared server, not the manager's pool, so assertions see the
// stored rows directly.
class RolesDB : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = PostgresServer::Shared().CreateDatabase("roles");
    roles_ = auth::NewRoleManager(poolFor(PostgresServer::Shared().ConnString(db_)));
  }
  std::string query(const std::string& sql) { return PostgresServer::Shared().QueryValue(db_, sql); }

  std::string db_;
  std::shared_ptr<auth::RoleManager> roles_;
};

constexpr const char* kOperator = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

TEST_F(RolesDB, WhitelistMatchesBothTextsExactly) {
  PostgresServer::Shared().Exec(
      db_, std::string("INSERT INTO operator_ip_whitelist (operator_address, ip_address) VALUES ") + "('" +
               kOperator + "', '10.0.0.1'), ('" + kOperator + "', '10.0.0.2'), " +
               "('0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed', '10.0.0.3'), ('', '10.0.0.4')");
  struct Case {
    std::string address, ip;
    bool allowed;
  } cases[] = {
      {kOperator, "10.0.0.1", true},  {kOperator, "10.0.0.2", true},   {kOperator, "10.0.0.3", false},
      {kOperator, "10.0.0.9", false}, {kOperator, " 10.0.0.1", false}, {"", "10.0.0.4", true},
      {"", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    auto r = roles_->IsIPWhitelisted(platform::Context::Background(), c.address, c.ip);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.allowed) << c.address << " " << c.ip;
  }
}

TEST_F(RolesDB, EventsAreAppendedWithDetailsAsAnObject) {
  auto ctx = platform::Context::Background();
  platform::json::Object details{{"zeta", 1}, {"alpha", "a<b"}};
  EXPECT_TRUE(roles_
                  ->LogOperatorEvent(ctx, "contracts_read", 138, kOperator, "contracts", "read", details,
                                     "10.0.0.1", "curl/8")
                  .ok());
  EXPECT_TRUE(roles_
                  ->LogOperatorEvent(ctx, "validators_read", std::nullopt, kOperator, "validators", "read",
                                     {}, "", "")
                  .ok());
  // concat_ws skips NULL arguments, so chain_id is coalesced to 'NULL' to keep its column. The
  // expected tail '{}||' shows the second event stored empty strings, not NULL, for ip_address and
  // user_agent; details kept zeta before alpha, with a<b unescaped.
  EXPECT_EQ(query("SELECT string_agg(concat_ws('|', event_type, coalesce(chain_id::text, 'NULL'),"
                  " operator_address, target_resource, action, details::text, ip_address,"
                  " user_agent), E'\\n' ORDER BY id) FROM operator_events"),
            std::string("contracts_read|138|") + kOperator +
                "|contracts|read|{\"zeta\": 1, \"alpha\": \"a<b\"}|10.0.0.1|curl/8\n"
                "validators_read|NULL|" +
                kOperator + "|validators|read|{}||");
}

TEST(RolesDown, DatabaseFailuresAreWrapped) {
  // Nothing listens on this port.
  auto roles = auth::NewRoleManager(poolFor("host=127.0.0.1 port=" + std::to_string(testsupport::FreePort()) +
                                            " user=x password=x dbname=x sslmode=disable connect_timeout=2"));
  auto ctx = platform::Context::Background();
  auto r = roles->IsIPWhitelisted(ctx, kOperator, "10.0.0.1");
  ASSERT_FALSE(r.ok());
  // rfind from position 0 can only match at the start, so == 0 tests that the message begins with
  // the prefix; both methods wrap the connection error this way.
  EXPECT_EQ(r.error().Message().rfind("failed to check IP whitelist: ", 0), 0u);
  platform::Error err = roles->LogOperatorEvent(ctx, "e", 1, kOperator, "t", "a", {}, "", "");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message().rfind("failed to log operator event: ", 0), 0u);
}

}  // namespace
