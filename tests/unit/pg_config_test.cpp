/*
 * Checks ParseConfig, which reads a blank-separated keyword=value connection string into
 * PoolConfig::settings, together with Pool::New and Param. The parsing tests check the stored
 * values, the validation of sslmode and port, and that refusal messages never quote the password.
 * The pool test checks that creating a pool opens no connection.
 */
#include <gtest/gtest.h>

#include "platform/pg/pg.h"

namespace {

using platform::pg::ParseConfig;

// Returns the value of the first pair whose key matches; "<unset>" differs from any value stored
// here, so the empty dbname is told apart from a missing key.
std::string setting(const platform::pg::PoolConfig& config, std::string_view key) {
  for (const auto& [k, v] : config.settings) {
    if (k == key) return v;
  }
  return "<unset>";
}

TEST(PgConfig, QuotedValuesKeepBlanksQuotesAndBackslashes) {
  auto config = ParseConfig(R"(host='db.local' port='6543' user='ex plorer' password='p\'q\\r s' dbname='' )"
                            R"(sslmode='verify-full')");
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(setting(*config, "host"), "db.local");
  EXPECT_EQ(setting(*config, "port"), "6543");
  EXPECT_EQ(setting(*config, "user"), "ex plorer");
  EXPECT_EQ(setting(*config, "password"), R"(p'q\r s)");
  EXPECT_EQ(setting(*config, "dbname"), "");
  EXPECT_EQ(setting(*config, "sslmode"), "verify-full");
  EXPECT_EQ(setting(*config, "application_name"), "<unset>");  // no defaults filled in
}

TEST(PgConfig, BareValuesAreAccepted) {
  auto config = ParseConfig("host=localhost port=5432 dbname=explorer");
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(setting(*config, "dbname"), "explorer");
}

TEST(PgConfig, EverySupportedSslModeIsAccepted) {
  for (const char* mode : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}) {
    auto config = ParseConfig(std::string("host='h' sslmode='") + mode + "'");
    EXPECT_TRUE(config.ok()) << mode;
  }
}

TEST(PgConfig, RefusalsNameTheProblemAndNeverThePassword) {
  struct Case {
    std::string conn;
    std::string want;
  };
  const std::string pw = "password='s3cret hush' ";
  // In the last case the unquoted value ends at the blank, so "hush" is read as a token without
  // "="; even then the message must quote neither half of the password.
  const Case cases[] = {
      {pw + "sslmode='bogus'", "sslmode is invalid"},
      {pw + "sslmode=''", "sslmode is invalid"},
      {pw + "port='0'", "invalid port"},
      {pw + "port='65536'", "invalid port"},
      {pw + "port='-1'", "invalid port"},
      {pw + "port='54x'", "invalid port"},
      {pw + "port=''", "invalid port"},
      {pw + "colour='red'", "unknown keyword"},
      {"password='s3cret hush", "unterminated quoted string"},
      {"password=s3cret hush", "without \"=\""},
  };
  for (const auto& c : cases) {
    auto config = ParseConfig(c.conn);
    ASSERT_FALSE(config.ok()) << c.conn;
    const std::string& text = config.error().Message();
    EXPECT_NE(text.find(c.want), std::string::npos) << c.conn << " -> " << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("hush"), std::string::npos) << text;
  }
}

TEST(PgConfig, PortBoundsAreInclusive) {
  EXPECT_TRUE(ParseConfig("port='1'").ok());
  EXPECT_TRUE(ParseConfig("port='65535'").ok());
}

TEST(PgPool, NewRefusesAMaximumBelowOneAndOpensNothing) {
  // Both values below one are refused with the same fixed message, before any connection is tried.
  for (int max : {0, -1}) {
    platform::pg::PoolConfig config;
    config.maxConns = max;
    auto pool = platform::pg::Pool::New(config);
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().Message(), "MaxSize must be >= 1");
  }
  // Nothing listens on port 1: creating the pool must not notice.
  auto config = ParseConfig("host='127.0.0.1' port='1' user='u' dbname='d' sslmode='disable'");
  ASSERT_TRUE(config.ok());
  auto pool = platform::pg::Pool::New(*config);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  // A total of 0 confirms that New opened no connection to the closed port.
  EXPECT_EQ((*pool)->Stat().total, 0);
}

TEST(PgParam, DoublesUseTheShortestRoundTripText) {
  EXPECT_EQ(*platform::pg::Param(0.1).text(), "0.1");
  EXPECT_EQ(*platform::pg::Param(1e21).text(), "1e+21");
  EXPECT_EQ(*platform::pg::Param(-2.5).text(), "-2.5");
  // A default-constructed Param carries no text at all, an empty optional.
  EXPECT_FALSE(platform::pg::Param().text().has_value());
}

}  // namespace
