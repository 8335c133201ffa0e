#pragma once
// Database settings read from the environment and the pool settings made from them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/pg/pg.h"
#include "platform/result.h"

namespace config {

struct DatabaseConfig {
  std::string Host;
  int64_t Port = 5432;
  std::string User;
  std::string Password;
  std::string Database;
  std::string SSLMode;
  int64_t MaxConnections = 25;
  std::chrono::nanoseconds MaxIdleTime{0};
  std::chrono::nanoseconds ConnMaxLifetime{0};

  // host='..' port='..' user='..' password='..' dbname='..' sslmode='..', each value quoted
  // with backslashes before every backslash and single quote.
  std::string ConnectionString() const;
  // The parsed connection string with the three pool limits applied.
  platform::Result<platform::pg::PoolConfig> PoolConfig() const;
};

// Reads the nine DB_* keys; never fails.
DatabaseConfig LoadDatabaseConfig();

// The variable's value, or defaultValue when it is unset or empty.
std::string getEnv(std::string_view key, std::string_view defaultValue);
// The variable as a decimal integer, or defaultValue when unset, empty or not a number.
int64_t getIntEnv(std::string_view key, int64_t defaultValue);

}  // namespace config
