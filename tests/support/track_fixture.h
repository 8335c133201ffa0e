#pragma once
// Shared pieces of the track tests: a response recorder, request building, and a pool on
// a fresh database of the shared test cluster.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/http/http.h"
#include "platform/pg/pg.h"
#include "tests/support/recording_writer.h"
#include "tests/support/services.h"

namespace trackstest {

using Recorder = testsupport::RecordingWriter;

// A request as the router hands it over: path decoded, query kept raw.
inline platform::http::Request MakeRequest(std::string_view method, std::string_view target) {
  platform::http::Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  const size_t q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  r.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  platform::http::Unescape(r.rawPath, false, r.path);
  r.remoteAddr = "127.0.0.1:40000";
  r.remoteIP = "127.0.0.1";
  r.ctx = platform::Context::Background();
  return r;
}

inline std::shared_ptr<platform::pg::Pool> PoolFor(const std::string& connString) {
  auto config = platform::pg::ParseConfig(connString);
  EXPECT_TRUE(config.ok()) << config.error().Message();
  auto pool = platform::pg::Pool::New(std::move(*config));
  EXPECT_TRUE(pool.ok()) << pool.error().Message();
  return *pool;
}

// A pool whose database does not answer: nothing listens on its port.
inline std::shared_ptr<platform::pg::Pool> UnreachablePool() {
  return PoolFor("host=127.0.0.1 port=" + std::to_string(testsupport::FreePort()) +
                 " user=explorer password=x dbname=none sslmode=disable connect_timeout=2");
}

// A fresh database with the schema, and a pool on it.
struct Database {
  explicit Database(std::string_view hint)
      : name(testsupport::PostgresServer::Shared().CreateDatabase(hint)),
        pool(PoolFor(testsupport::PostgresServer::Shared().ConnString(name))) {}
  void Exec(const std::string& sql) const { testsupport::PostgresServer::Shared().Exec(name, sql); }
  std::string Value(const std::string& sql) const {
    return testsupport::PostgresServer::Shared().QueryValue(name, sql);
  }

  std::string name;
  std::shared_ptr<platform::pg::Pool> pool;
};

}  // namespace trackstest
