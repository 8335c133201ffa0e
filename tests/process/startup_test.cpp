// Starts the real server binary against a real PostgreSQL and checks its start-up, its
// health check and the frame every reply goes through.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/services.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpRequest;
using testsupport::PostgresServer;
using testsupport::ServerProcess;

std::map<std::string, std::string> serverEnv(const std::string& db, int port) {
  // Starts from the shared server's settings for this database and adds a listening port and a
  // token secret, so each test changes only the keys it needs.
  auto env = PostgresServer::Shared().ServerEnv(db);
  env["PORT"] = std::to_string(port);
  env["JWT_SECRET"] = "process-test-secret";
  return env;
}

class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new std::string(PostgresServer::Shared().CreateDatabase("startup")); }
  static void TearDownTestSuite() { delete db_; }
  static std::string* db_;
};
std::string* StartupTest::db_ = nullptr;

// Matches the date and time at the start of each server log line, as year/month/day and
// hours:minutes:seconds.
const std::regex kLogPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST_F(StartupTest, FatalPoolSettingsEndTheProcessBeforeAnyOtherLine) {
  struct Case {
    std::string key, value, line;
  };
  const Case cases[] = {
      {"DB_MAX_CONNECTIONS", "0", "Failed to connect to database: MaxSize must be >= 1"},
      {"DB_MAX_CONNECTIONS", "lots", "Failed to connect to database: MaxSize must be >= 1"},
      {"DB_MAX_CONNECTIONS", "-3", "Failed to connect to database: MaxSize must be >= 1"},
      {"DB_SSLMODE", "sometimes", "Failed to create pool config: "},
  };
  for (const auto& c : cases) {
    auto env = serverEnv(*db_, testsupport::FreePort());
    env.erase("JWT_SECRET");  // the warning line must not come before a fatal line
    env[c.key] = c.value;
    // Every case starts a fresh process on its own free port, so one case's exit cannot affect the
    // next.
    ServerProcess server(env);
    EXPECT_EQ(server.WaitExit(10s), 1) << c.key << "=" << c.value;
    const auto lines = server.Lines();
    // Exactly one line, and it must carry the log prefix, shows that the fatal message comes
    // before any start-up line.
    ASSERT_EQ(lines.size(), 1u) << c.key << "=" << c.value;
    EXPECT_TRUE(std::regex_search(lines[0], kLogPrefix)) << lines[0];
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
}

TEST_F(StartupTest, StartsWithWarningWhenNoSecretAndServesWhileDatabaseIsDown) {
  auto env = serverEnv(*db_, testsupport::FreePort());
  env.erase("JWT_SECRET");
  // Takes a second free port for the database, so the pool's connections are refused while the
  // server itself starts.
  env["DB_PORT"] = std::to_string(testsupport::FreePort());  // nothing listens there
  env["DB_MAX_IDLE_TIME"] = "five minutes";                  // counts as zero, not fatal
  ServerProcess server(env);
  ASSERT_TRUE(server.WaitForLine("Tiered architecture enabled", 10s));
  ASSERT_TRUE(testsupport::WaitForTcpPort(server.port(), 10s));
  const auto lines = server.Lines();
  // The lines must come in this order: the secret warning, the start line with the port, then the
  // tiered line.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(
      lines[0].find("WARNING: Using default JWT secret. Set JWT_SECRET environment variable in production!"),
      std::string::npos);
  EXPECT_NE(lines[1].find("Starting Tarnwick REST API server on :" + env["PORT"]), std::string::npos);
  EXPECT_NE(lines[2].find("Tiered architecture enabled: Track 1 (public), Track 2-4 (authenticated)"),
            std::string::npos);

  auto res = HttpRequest(server.port(), "GET", "/health");
  // With the database unreachable the health check still answers, with 503 and the error under the
  // database key.
  EXPECT_EQ(res.status, 503);
  EXPECT_NE(res.body.find(R"("database":"error: )"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("status":"degraded")"), std::string::npos);
}

TEST_F(StartupTest, PortInUseIsFatalAfterTheStartLines) {
  const int port = testsupport::FreePort();
  ServerProcess first(serverEnv(*db_, port));
  ASSERT_TRUE(first.WaitForLine("Tiered architecture enabled", 10s));
  ServerProcess second(serverEnv(*db_, port));
  // The second process exits with 1 after writing the same start lines, and its third line reports
  // the busy port.
  EXPECT_EQ(second.WaitExit(10s), 1);
  const auto lines = second.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("Failed to start server: cannot listen on :" + std::to_string(port) +
                          ": address already in use"),
            std::string::npos)
      << lines[2];
}

class RunningServerTest : public StartupTest {
 protected:
  // Waits for the last start-up line and for the port to accept connections before any test sends
  // a request.
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(serverEnv(*db_, testsupport::FreePort()));
    ASSERT_TRUE(server_->WaitForLine("Tiered architecture enabled", 10s));
    ASSERT_TRUE(testsupport::WaitForTcpPort(server_->port(), 10s));
  }
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(RunningServerTest, HealthReportsTheDatabaseAndFollowsItsOutage) {
  auto res = HttpRequest(server_->port(), "GET", "/health");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  // The body must match exactly: keys in this order, a UTC timestamp to the second and a trailing
  // newline.
  const std::regex healthy(
      R"(^\{"chain_id":138,"explorer":\{"name":"Tarnwick","version":"1\.0\.0"\},"services":\{"api":"ok","database":"ok"\},"status":"healthy","timestamp":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z"\}\n$)");
  EXPECT_TRUE(std::regex_match(res.body, healthy)) << res.body;

  auto head = HttpRequest(server_->port(), "HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto post = HttpRequest(server_->port(), "POST", "/health");
  EXPECT_EQ(post.status, 200);

  // The database is stopped and started around one request only, so the tests after this one find
  // it running again.
  PostgresServer::Shared().Stop();
  const auto start = std::chrono::steady_clock::now();
  auto down = HttpRequest(server_->port(), "GET", "/health");
  const auto took = std::chrono::steady_clock::now() - start;
  PostgresServer::Shared().Start();
  EXPECT_EQ(down.status, 503);
  // The 3s bound shows that the health check gives up quickly instead of hanging on the dead
  // connection.
  EXPECT_LT(took, 3s);
  EXPECT_NE(down.body.find(R"("status":"degraded")"), std::string::npos) << down.body;
  EXPECT_TRUE(server_->WaitForLine("GET /health 503 ", 2s));

  // The pool replaces the dead connection once the database is back.
  int status = 0;
  // Polls up to 50 times 100ms, about 5s, for the pool to open a new connection after the restart.
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = HttpRequest(server_->port(), "GET", "/health").status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(RunningServerTest, FrameHeadersOnEveryReply) {
  // Gzip is accepted by the request, yet the 404 body comes back without any Content-Encoding.
  auto res = HttpRequest(server_->port(), "GET", "/api/v1/nothing-here", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.Header("Content-Encoding"), "");
  const std::pair<const char*, const char*> expected[] = {
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-XSS-Protection", "1; mode=block"},
      {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
      {"Permissions-Policy", "geolocation=(), microphone=(), camera=()"},
      {"X-Explorer-Name", "Tarnwick"},
      {"X-Explorer-Version", "1.0.0"},
      {"X-Powered-By", "Tarnwick"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type, X-API-Key"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(res.Header(name), value) << name;
  const std::string csp = res.Header("Content-Security-Policy");
  // Only the start and end of the policy are checked, so the host between them may differ between
  // setups.
  EXPECT_TRUE(
      csp.starts_with("default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' https://"));
  EXPECT_TRUE(csp.ends_with(":8546;")) << csp;
  EXPECT_FALSE(res.Header("Date").empty());
  EXPECT_TRUE(server_->WaitForLine("GET /api/v1/nothing-here 404 ", 2s));

  // Outside /api/ there are no cross-origin headers.
  auto health = HttpRequest(server_->port(), "GET", "/health");
  // /health still gets the other frame headers, such as X-Powered-By, but no cross-origin ones.
  EXPECT_EQ(health.Header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(health.Header("X-Powered-By"), "Tarnwick");
}

TEST_F(RunningServerTest, PreflightUnderApiIsAnsweredWithoutALogLine) {
  auto res = HttpRequest(server_->port(), "OPTIONS", "/api/v1/blocks");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  // A logged request afterwards proves the preflight left no line of its own.
  HttpRequest(server_->port(), "GET", "/api/nothing");
  // Once the later request's log line is seen, any line for the earlier preflight would already be
  // there.
  ASSERT_TRUE(server_->WaitForLine("GET /api/nothing 404", 2s));
  for (const auto& line : server_->Lines()) EXPECT_EQ(line.find("OPTIONS"), std::string::npos) << line;

  // Outside /api/ an OPTIONS request reaches the health handler itself and is logged.
  auto health = HttpRequest(server_->port(), "OPTIONS", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("\"status\":\"healthy\""), std::string::npos);
  EXPECT_TRUE(server_->WaitForLine("OPTIONS /health 200 ", 2s));
}

TEST_F(RunningServerTest, RedirectsAndNotFound) {
  auto sub = HttpRequest(server_->port(), "GET", "/api/v1/addresses?page=2&x=y");
  EXPECT_EQ(sub.status, 301);
  // A missing trailing slash is redirected with the query string kept, while the log line has the
  // path only.
  EXPECT_EQ(sub.Header("Location"), "/api/v1/addresses/?page=2&x=y");
  EXPECT_TRUE(server_->WaitForLine("GET /api/v1/addresses 301 ", 2s));

  auto doubled = HttpRequest(server_->port(), "GET", "/api/v1//blocks");
  EXPECT_EQ(doubled.status, 301);
  // A doubled slash in the path is redirected to the path with the slash removed.
  EXPECT_EQ(doubled.Header("Location"), "/api/v1/blocks");

  EXPECT_EQ(HttpRequest(server_->port(), "GET", "/health/").status, 404);
  EXPECT_EQ(HttpRequest(server_->port(), "GET", "/api/").status, 404);

  // The log line carries the path without its query and a duration.
  HttpRequest(server_->port(), "GET", "/api/unknown?page=2");
  ASSERT_TRUE(server_->WaitForLine("GET /api/unknown 404 ", 2s));
  // Duration units run from ns to s, so the regex accepts any of them after a decimal number.
  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} GET /api/unknown 404 [0-9.]+(ns|µs|ms|s)$)");
  bool matched = false;
  for (const auto& l : server_->Lines()) matched = matched || std::regex_match(l, line);
  EXPECT_TRUE(matched);
}

}  // namespace
