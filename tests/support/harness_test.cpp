// Proves the test services start, answer and stop as the other tests expect.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/services.h"

namespace testsupport {
namespace {

bool canConnect(const std::string& conninfo) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  PQfinish(conn);
  return ok;
}

TEST(HarnessTest, PostgresCreatesLoadedDatabasesAndSurvivesRestart) {
  auto& pg = PostgresServer::Shared();
  // The same name twice still gives two distinct databases, so names need not be unique.
  std::string a = pg.CreateDatabase("harness a");
  std::string b = pg.CreateDatabase("harness a");
  EXPECT_NE(a, b);

  pg.Exec(a,
          "INSERT INTO blocks (chain_id, number, hash, timestamp) VALUES (138, 1, '0x01', '2024-01-02 "
          "03:04:05')");
  // Each new database already has the blocks table, and rows written to one are not seen in the
  // other.
  EXPECT_EQ(pg.QueryValue(a, "SELECT COUNT(*) FROM blocks"), "1");
  EXPECT_EQ(pg.QueryValue(b, "SELECT COUNT(*) FROM blocks"), "0");
  // A failing statement surfaces as a runtime_error rather than being ignored.
  EXPECT_THROW(pg.Exec(a, "SELECT * FROM no_such_table"), std::runtime_error);

  // The role the server uses connects over TCP with its password, and only with it.
  EXPECT_TRUE(canConnect(pg.ConnString(a)));
  // The same host, port and database with a wrong password must be refused, so access rests on the
  // password.
  EXPECT_FALSE(canConnect("host=127.0.0.1 port=" + std::to_string(pg.port()) +
                          " user=explorer password=wrong dbname=" + a + " sslmode=disable"));

  // The server's own reads work for the explorer role, the concurrent refresh included.
  pg.Exec(a, "REFRESH MATERIALIZED VIEW CONCURRENTLY token_distribution");

  // After a stop and start on the same port, the old connection string works again and the
  // inserted row is still there.
  pg.Stop();
  EXPECT_FALSE(canConnect(pg.ConnString(a)));
  pg.Start();
  EXPECT_TRUE(canConnect(pg.ConnString(a)));
  EXPECT_EQ(pg.QueryValue(a, "SELECT hash FROM blocks WHERE number = 1"), "0x01");
}

TEST(HarnessTest, DatabaseClockIsUtc) {
  auto& pg = PostgresServer::Shared();
  std::string db = pg.CreateDatabase("clock");
  // Timestamps compared in other tests assume the server session reports UTC.
  EXPECT_EQ(pg.QueryValue(db, "SHOW timezone"), "UTC");
}

TEST(HarnessTest, RedisAnswersAndRestarts) {
  RedisServer redis;
  EXPECT_EQ(redis.Url(), "redis://127.0.0.1:" + std::to_string(redis.port()) + "/0");
  EXPECT_EQ(redis.Command({"SET", "k", "v 1"}), "OK");
  EXPECT_EQ(redis.Command({"GET", "k"}), "v 1");
  // Command renders a missing value as "(nil)" and a list reply as its items joined by newlines.
  EXPECT_EQ(redis.Command({"GET", "missing"}), "(nil)");
  EXPECT_EQ(redis.Command({"INCR", "n"}), "1");
  EXPECT_EQ(redis.Command({"ZADD", "z", "1", "a", "2", "b"}), "2");
  EXPECT_EQ(redis.Command({"ZRANGE", "z", "0", "-1"}), "a\nb");
  // An unknown command yields text that starts with "(error) " instead of throwing.
  EXPECT_EQ(redis.Command({"NOSUCH"}).rfind("(error) ", 0), 0u);

  redis.Stop();
  EXPECT_THROW(redis.Command({"PING"}), std::runtime_error);
  redis.Start();
  // The restarted server starts empty, so no test can see another run's keys.
  EXPECT_EQ(redis.Command({"GET", "k"}), "(nil)");  // no persistence
}

TEST(HarnessTest, AnvilAnswersJsonRpc) {
  AnvilNode anvil;
  std::string reply = anvil.Call("eth_chainId");
  // The whole reply is printed if the expected chain id is missing.
  EXPECT_NE(reply.find("\"result\":\"0x7a69\""), std::string::npos) << reply;
  EXPECT_EQ(anvil.Url(), "http://127.0.0.1:" + std::to_string(anvil.port()));
}

TEST(HarnessTest, HttpResponsesParse) {
  HttpResponse r = ParseHttpResponse(
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: "
      "5\r\n\r\nhello");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.reason, "Not Found");
  // Lookups ignore case, and repeated headers keep their order.
  EXPECT_EQ(r.Header("content-type"), "text/plain");
  EXPECT_EQ(r.Headers("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.body, "hello");
  // Parsed as a HEAD reply, the announced five bytes are not required and the body stays empty.
  EXPECT_EQ(ParseHttpResponse("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true).body, "");
  // Two chunks of 3 and 2 bytes are joined, and the zero-size chunk ends the body.
  EXPECT_EQ(ParseHttpResponse(
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")
                .body,
            "abcde");
}

TEST(HarnessTest, ServerProcessCapturesStderrAndExitStatus) {
  // /bin/sh stands in for the server: the wrapper itself is what is tested here.
  ServerProcess proc({{"GREETING", "hello"}},
                     {"-c", "echo \"$GREETING $PORT\" >&2; echo no-newline >&2; exit 3"}, "/bin/sh");
  auto line = proc.WaitForLine("hello");
  ASSERT_TRUE(line);
  // The program sees the injected GREETING and PORT, and PORT matches port().
  EXPECT_EQ(*line, "hello " + std::to_string(proc.port()));
  EXPECT_EQ(proc.WaitExit(std::chrono::seconds(10)), 3);
  // WaitExit joins the reader, so the unterminated last line is already recorded and counts as the
  // second line.
  EXPECT_EQ(proc.Lines().size(), 2u);
  // With the pipe closed, this returns nullopt at once rather than waiting.
  EXPECT_FALSE(proc.WaitForLine("never", std::chrono::milliseconds(50)));
}

TEST(HarnessTest, ServerProcessKillEndsIt) {
  ServerProcess proc({}, {"-c", "echo started >&2; exec sleep 60"}, "/bin/sh");
  ASSERT_TRUE(proc.WaitForLine("started"));
  EXPECT_TRUE(proc.Running());
  proc.Kill();
  // exec makes sleep the group's process itself, so the status is 128 plus SIGKILL's 9.
  EXPECT_EQ(proc.WaitExit(std::chrono::seconds(1)), 128 + 9);
}

}  // namespace
}  // namespace testsupport
