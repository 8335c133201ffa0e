// The process entry: builds everything from the environment, then serves until killed.
#include <cstddef>
#include <cstdint>

#include "api/rest/server.h"
#include "database/config/database.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "platform/memory/trimmer.h"

int main() {
  // Every client connection holds a descriptor: take all the system grants.
  const std::size_t openFiles = platform::http::RaiseOpenFileLimit();
  const config::DatabaseConfig dbConfig = config::LoadDatabaseConfig();

  auto poolConfig = dbConfig.PoolConfig();
  if (!poolConfig.ok()) {
    platform::log::Fatal("Failed to create pool config: " + poolConfig.error().Message());
  }

  auto pool = platform::pg::Pool::New(std::move(poolConfig).value());
  if (!pool.ok()) {
    platform::log::Fatal("Failed to connect to database: " + pool.error().Message());
  }

  const int64_t chainID = config::getIntEnv("CHAIN_ID", 138);
  const int64_t port = config::getIntEnv("PORT", 8080);

  // What a burst of connections freed goes back to the system once they have gone.
  platform::memory::Trimmer trimmer;
  auto server = rest::NewServer(std::move(pool).value(), chainID);
  platform::Error err = server->Start(port, rest::ConnectionCap(openFiles, dbConfig.MaxConnections));
  platform::log::Fatal("Failed to start server: " + err.Message());
}
