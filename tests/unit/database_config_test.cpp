/*
 * Checks how database settings are read from the DB_ environment variables, fall back to defaults,
 * render into a quoted connection string and become pool settings. The fixture unsets every name
 * in kKeys before and after each test, so each test starts from defaults and nothing it sets
 * reaches the next; tests set only the variables they probe before calling LoadDatabaseConfig.
 */
#include "database/config/database.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

const char* kKeys[] = {"DB_HOST",
                       "DB_PORT",
                       "DB_USER",
                       "DB_PASSWORD",
                       "DB_NAME",
                       "DB_SSLMODE",
                       "DB_MAX_CONNECTIONS",
                       "DB_MAX_IDLE_TIME",
                       "DB_CONN_MAX_LIFETIME"};

class DatabaseConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : kKeys) unsetenv(key);
  }
  // Clearing again afterwards keeps the process environment free of these values for tests outside
  // this fixture.
  void TearDown() override { SetUp(); }
};

TEST_F(DatabaseConfigTest, DefaultsWhenNothingIsSet) {
  const auto cfg = config::LoadDatabaseConfig();
  EXPECT_EQ(cfg.Host, "localhost");
  EXPECT_EQ(cfg.Port, 5432);
  EXPECT_EQ(cfg.User, "explorer");
  EXPECT_EQ(cfg.Password, "");
  EXPECT_EQ(cfg.Database, "explorer");
  EXPECT_EQ(cfg.SSLMode, "disable");
  EXPECT_EQ(cfg.MaxConnections, 25);
  EXPECT_EQ(cfg.MaxIdleTime, std::chrono::minutes(5));
  EXPECT_EQ(cfg.ConnMaxLifetime, std::chrono::hours(1));
  EXPECT_EQ(cfg.ConnectionString(),
            "host='localhost' port='5432' user='explorer' password='' dbname='explorer' "
            "sslmode='disable'");
}

// Bad text is handled two ways: an unparseable port keeps its default of 5432, while the
// connection count and both durations become zero rather than their defaults of 25, five minutes
// and one hour.
TEST_F(DatabaseConfigTest, UnparseableValues) {
  setenv("DB_PORT", "five", 1);
  setenv("DB_MAX_CONNECTIONS", "many", 1);
  setenv("DB_MAX_IDLE_TIME", "5 minutes", 1);
  setenv("DB_CONN_MAX_LIFETIME", "forever", 1);
  const auto cfg = config::LoadDatabaseConfig();
  EXPECT_EQ(cfg.Port, 5432);         // falls back to its default
  EXPECT_EQ(cfg.MaxConnections, 0);  // the pool limits count as zero instead
  EXPECT_EQ(cfg.MaxIdleTime.count(), 0);
  EXPECT_EQ(cfg.ConnMaxLifetime.count(), 0);
}

// A variable set to the empty string is treated as absent, so its default applies.
TEST_F(DatabaseConfigTest, EmptyCountsAsUnset) {
  setenv("DB_USER", "", 1);
  setenv("DB_MAX_CONNECTIONS", "", 1);
  const auto cfg = config::LoadDatabaseConfig();
  EXPECT_EQ(cfg.User, "explorer");
  EXPECT_EQ(cfg.MaxConnections, 25);
}

// Every value is single-quoted, even the port and an empty name; a quote inside becomes
// backslash-quote, a backslash is doubled, and blanks stay inside the quotes.
TEST_F(DatabaseConfigTest, ConnectionStringQuotesEveryValue) {
  config::DatabaseConfig cfg;
  cfg.Host = "db host";
  cfg.Port = 6543;
  cfg.User = "o'neil";
  cfg.Password = R"( pa\ss'word )";
  cfg.Database = "";
  cfg.SSLMode = "require";
  EXPECT_EQ(
      cfg.ConnectionString(),
      R"(host='db host' port='6543' user='o\'neil' password=' pa\\ss\'word ' dbname='' sslmode='require')");
}

TEST_F(DatabaseConfigTest, PoolConfigCarriesLimitsAndRefusesBadSettings) {
  // Starts from loaded defaults, so the one-hour lifetime carries through while the two overridden
  // limits are copied as set. An unknown sslmode or a port of 70000 makes PoolConfig fail.
  config::DatabaseConfig cfg = config::LoadDatabaseConfig();
  cfg.MaxConnections = 7;
  cfg.MaxIdleTime = std::chrono::seconds(30);
  auto pool = cfg.PoolConfig();
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  EXPECT_EQ(pool->maxConns, 7);
  EXPECT_EQ(pool->maxConnIdleTime, std::chrono::seconds(30));
  EXPECT_EQ(pool->maxConnLifetime, std::chrono::hours(1));

  cfg.SSLMode = "sometimes";
  EXPECT_FALSE(cfg.PoolConfig().ok());
  cfg.SSLMode = "disable";
  cfg.Port = 70000;
  EXPECT_FALSE(cfg.PoolConfig().ok());
}

// CHAIN_ID is not in kKeys, so this test unsets it itself; the -5 case shows a negative value is
// kept rather than replaced by the default.
TEST_F(DatabaseConfigTest, IntEnv) {
  setenv("CHAIN_ID", "0x8a", 1);
  EXPECT_EQ(config::getIntEnv("CHAIN_ID", 138), 138);
  setenv("CHAIN_ID", "-5", 1);
  EXPECT_EQ(config::getIntEnv("CHAIN_ID", 138), -5);
  setenv("CHAIN_ID", "+0138", 1);
  EXPECT_EQ(config::getIntEnv("CHAIN_ID", 138), 138);
  unsetenv("CHAIN_ID");
}

}  // namespace
