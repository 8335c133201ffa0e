/*
 * Reads the DB_* environment variables into a DatabaseConfig, using defaults for unset or empty
 * values. It then renders a space-separated key='value' connection string and parses that string
 * into a pool configuration. The three pool limits (maximum connections, idle time and lifetime)
 * are applied to the parsed result afterwards, so they come from the struct and not from the
 * string.
 */
#include "database/config/database.h"

#include <cstdlib>
#include <limits>

#include "platform/text/numparse.h"
#include "platform/text/timetext.h"

namespace config {
namespace {

// Quotes the value and puts a backslash before each backslash or single quote; for example, it's
// becomes 'it\'s'. A space separates it from the previous setting.
void appendSetting(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += "='";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
}

// A text that does not parse as a duration, such as "5x", yields zero rather than an error.
std::chrono::nanoseconds durationOrZero(const std::string& text) {
  auto parsed = platform::text::ParseDuration(text);
  return parsed.ok() ? *parsed : std::chrono::nanoseconds(0);
}

}  // namespace

// An empty value counts the same as an unset one.
std::string getEnv(std::string_view key, std::string_view defaultValue) {
  const char* value = std::getenv(std::string(key).c_str());
  if (value == nullptr || *value == '\0') return std::string(defaultValue);
  return value;
}

// An unset variable becomes "", which fails to parse, so the default is returned; so does any
// non-number such as "abc".
int64_t getIntEnv(std::string_view key, int64_t defaultValue) {
  auto parsed = platform::text::ParseInt64(getEnv(key, ""));
  return parsed ? *parsed : defaultValue;
}

DatabaseConfig LoadDatabaseConfig() {
  DatabaseConfig cfg;
  // The pool limits differ from the other keys: present but unparseable counts as zero.
  cfg.MaxConnections = platform::text::ParseInt64(getEnv("DB_MAX_CONNECTIONS", "25")).value_or(0);
  cfg.MaxIdleTime = durationOrZero(getEnv("DB_MAX_IDLE_TIME", "5m"));
  cfg.ConnMaxLifetime = durationOrZero(getEnv("DB_CONN_MAX_LIFETIME", "1h"));
  cfg.Host = getEnv("DB_HOST", "localhost");
  cfg.Port = getIntEnv("DB_PORT", 5432);
  cfg.User = getEnv("DB_USER", "explorer");
  cfg.Password = getEnv("DB_PASSWORD", "");
  cfg.Database = getEnv("DB_NAME", "explorer");
  cfg.SSLMode = getEnv("DB_SSLMODE", "disable");
  return cfg;
}

std::string DatabaseConfig::ConnectionString() const {
  std::string out;
  appendSetting(out, "host", Host);
  appendSetting(out, "port", std::to_string(Port));
  appendSetting(out, "user", User);
  appendSetting(out, "password", Password);
  appendSetting(out, "dbname", Database);
  appendSetting(out, "sslmode", SSLMode);
  return out;
}

// A parse error from the connection string is returned as it is.
platform::Result<platform::pg::PoolConfig> DatabaseConfig::PoolConfig() const {
  auto parsed = platform::pg::ParseConfig(ConnectionString());
  if (!parsed.ok()) return parsed.error();
  platform::pg::PoolConfig pool = std::move(parsed).value();
  // The pool counts connections in 32 bits; larger settings mean "as many as allowed".
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  // For example, 5000000000 becomes 2147483647; values below the 32-bit minimum become that
  // minimum.
  pool.maxConns = static_cast<int32_t>(MaxConnections > kMax   ? kMax
                                       : MaxConnections < kMin ? kMin
                                                               : MaxConnections);
  pool.maxConnIdleTime = MaxIdleTime;
  pool.maxConnLifetime = ConnMaxLifetime;
  return pool;
}

}  // namespace config
