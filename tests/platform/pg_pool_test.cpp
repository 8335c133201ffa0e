// The pool against a real PostgreSQL.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "platform/loop/coroutine.h"
#include "platform/loop/loops.h"
#include "platform/pg/pg.h"
#include "tests/support/services.h"

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::ContextPtr;
using platform::Error;
using platform::pg::Param;
using platform::pg::Pool;
using platform::pg::PoolConfig;
using platform::text::DateTime;
using testsupport::PostgresServer;

class PgPoolTest : public ::testing::Test {
 protected:
  // The database name is created once for the whole suite and kept on the heap so that every test
  // below connects to the same database.
  static void SetUpTestSuite() { db_ = new std::string(PostgresServer::Shared().CreateDatabase("pgpool")); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // Starts from the shared server's connection string and overrides only the connection limit, so
  // tests differ in maxConns but share every other setting.
  static PoolConfig poolConfig(int maxConns) {
    auto config = platform::pg::ParseConfig(PostgresServer::Shared().ConnString(*db_));
    EXPECT_TRUE(config.ok()) << config.error().Message();
    config->maxConns = maxConns;
    return *config;
  }
  static std::shared_ptr<Pool> newPool(int maxConns) { return newPool(poolConfig(maxConns)); }
  static std::shared_ptr<Pool> newPool(PoolConfig config) {
    auto pool = Pool::New(std::move(config));
    EXPECT_TRUE(pool.ok()) << pool.error().Message();
    return *pool;
  }
  static ContextPtr bg() { return Context::Background(); }
  static ContextPtr withDeadline(std::chrono::nanoseconds d) { return Context::WithTimeout(bg(), d); }

  // Failures come back as text starting with "error: " instead of ending the test, so an EXPECT_EQ
  // on the result prints the server's message in its diff; the answer is taken from column 0 of
  // row 0 only.
  static std::string firstText(Pool& pool, std::string_view sql, const std::vector<Param>& params = {}) {
    auto rows = pool.QueryRow(bg(), sql, params);
    if (!rows.ok()) return "error: " + rows.error().Message();
    std::string out;
    if (auto err = rows->At(0).Column(0, out); !err.ok()) return "error: " + err.Message();
    return out;
  }

  static std::string* db_;
};
std::string* PgPoolTest::db_ = nullptr;

// Restarts the shared cluster even when an assertion ends the test early.
struct StartAgain {
  // Declared before the server is stopped in a test, so leaving by any path, including a failed
  // ASSERT, brings the cluster back for the tests after it.
  ~StartAgain() { PostgresServer::Shared().Start(); }
};

TEST_F(PgPoolTest, OpensLazilyAndRecoversWhenTheDatabaseComesBack) {
  auto& server = PostgresServer::Shared();
  StartAgain guard;
  server.Stop();
  // The pool is created while the server is down, and a total of zero shows that creating it opens
  // no connection.
  auto pool = newPool(2);  // the database is down: creating the pool must still work
  EXPECT_EQ(pool->Stat().total, 0);

  // A failed connect leaves the total at zero, so a refused attempt is not kept as a connection.
  Error err = pool->Ping(withDeadline(2s));
  EXPECT_EQ(err.Message(), "cannot connect to the database server: connection refused");
  EXPECT_EQ(pool->Stat().total, 0);

  server.Start();
  ASSERT_TRUE(pool->Ping(withDeadline(5s)).ok()) << "ping after start";
  EXPECT_EQ(pool->Stat().total, 1);

  // A restart cuts the idle connection; the pool notices and opens a new one.
  server.Stop();
  server.Start();
  // After the restart the idle connection is dead; a total of 1 afterwards shows it was replaced,
  // not joined by a second one.
  EXPECT_EQ(firstText(*pool, "SELECT 'back'"), "back");
  EXPECT_EQ(pool->Stat().total, 1);
}

// A listener that never accepts: the TCP handshake completes, the startup reply never comes.
struct SilentServer {
  // The socket is opened when the member is initialised; if that or any step below fails, port
  // stays 0 and the test is marked failed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 in the bind lets the kernel choose a free port, which getsockname then reports back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd); }
  PoolConfig Config() const {
    // The user and database names are never checked, because this listener never sends a reply.
    auto config = platform::pg::ParseConfig("host='127.0.0.1' port='" + std::to_string(port) +
                                            "' user='explorer' dbname='explorer' sslmode='disable'");
    EXPECT_TRUE(config.ok());
    return *config;
  }
};

TEST_F(PgPoolTest, ConnectingToAServerThatNeverAnswersEndsAtTheDeadline) {
  SilentServer silent;
  auto pool = newPool(silent.Config());
  auto begin = std::chrono::steady_clock::now();
  Error err = pool->Ping(withDeadline(300ms));
  // The 2s bound is far above the 300ms deadline, so it only catches a connect that ignores the
  // deadline and waits on the silent socket.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(err.Message(), "cannot connect to the database server: timeout: context deadline exceeded");
  EXPECT_EQ(err.kind(), platform::ErrorKind::DeadlineExceeded);
  EXPECT_EQ(pool->Stat().total, 0);
}

TEST_F(PgPoolTest, OverlappingPingsShareOneStatementAndOutliveTheCallerThatStartedThem) {
  {
    // A burst of pings from coroutines on several loops: one connection answers them all.
    auto pool = newPool(8);
    // The loops are declared after the pool, so they are destroyed first, while the coroutines
    // that hold a reference to the pool can still use it.
    platform::loop::EventLoops loops(4);
    constexpr int kPings = 64;
    std::atomic<int> ok{0}, done{0};
    std::promise<void> all;
    // One deadline for all: a ping in flight then always ends in time for the others.
    const ContextPtr ctx = withDeadline(5s);
    for (int i = 0; i < kPings; ++i) {
      platform::loop::Spawn(loops.Next(), [&] {
        if (pool->Ping(ctx).ok()) ++ok;
        if (++done == kPings) all.set_value();
      });
    }
    all.get_future().wait();
    EXPECT_EQ(ok.load(), kPings);
    // Sixty-four overlapping pings leave a total of one, so they were answered by one connection
    // rather than one each.
    EXPECT_EQ(pool->Stat().total, 1);
  }
  {
    // The caller that started a ping leaves; one who joined still gets the ping's own answer
    // at the ping's deadline, and one with an earlier deadline pings alone.
    SilentServer silent;
    auto pool = newPool(silent.Config());
    platform::loop::EventLoops loops(2);
    // The promise sits in a shared_ptr captured by value, because the coroutine may run after this
    // lambda has returned and its locals are gone.
    auto pingOn = [&](std::size_t loop, ContextPtr ctx) {
      auto done = std::make_shared<std::promise<Error>>();
      platform::loop::Spawn(loops.At(loop), [&pool, ctx, done] { done->set_value(pool->Ping(ctx)); });
      return done->get_future();
    };
    // Timeline: the starter begins at 0 with a 600ms deadline, the joiner (5s) and the hasty
    // caller (100ms) join at about 50ms, and the starter is cancelled at about 100ms.
    auto starter = Context::WithCancel(withDeadline(600ms));
    auto starterResult = pingOn(0, starter);
    std::this_thread::sleep_for(50ms);
    auto joiner = pingOn(1, withDeadline(5s));
    auto hasty = pingOn(1, withDeadline(100ms));
    std::this_thread::sleep_for(50ms);
    starter->Cancel();
    // The starter gets its own cancellation, while the joiner still gets the connect timeout that
    // comes at the ping's 600ms deadline, well before its own 5s one.
    EXPECT_EQ(starterResult.get().Message(), "context canceled");
    EXPECT_EQ(hasty.get().Message(),
              "cannot connect to the database server: timeout: context deadline exceeded");
    EXPECT_EQ(joiner.get().Message(),
              "cannot connect to the database server: timeout: context deadline exceeded");
  }
}

TEST_F(PgPoolTest, RefusedCredentialsAndAMissingDatabaseAreNamedWithoutConnectionDetails) {
  // The server's own refusals name the user and the database: replies carry our words only.
  struct Case {
    std::string setting, value, text;
  } cases[] = {
      {"password", "wrong-password", "cannot connect to the database server: authentication failed"},
      {"user", "no_such_role", "cannot connect to the database server: authentication failed"},
      {"dbname", "no_such_database", "cannot connect to the database server: the database does not exist"},
  };
  for (const auto& c : cases) {
    auto config = poolConfig(1);
    // Only the setting whose key matches the case is replaced; every other setting keeps the
    // shared server's value.
    for (auto& [key, value] : config.settings) {
      if (key == c.setting) value = c.value;
    }
    auto pool = newPool(config);
    EXPECT_EQ(pool->Ping(withDeadline(5s)).Message(), c.text) << c.setting;
    // A refused login leaves the total at zero, so the failed connection is not kept.
    EXPECT_EQ(pool->Stat().total, 0);
  }
}

TEST_F(PgPoolTest, KeepsToItsMaximumAndAWaiterGivesUpAtItsDeadline) {
  auto pool = newPool(2);
  std::vector<std::thread> sleepers;
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) {
    // Each sleeper holds one of the two connections for 1.5s, so the pool is full while the waiter
    // below asks for a third.
    sleepers.emplace_back([&] {
      started++;
      auto rows = pool->Query(bg(), "SELECT pg_sleep(1.5)");
      EXPECT_TRUE(rows.ok()) << rows.error().Message();
    });
  }
  while (pool->Stat().inUse < 2) std::this_thread::sleep_for(5ms);
  auto begin = std::chrono::steady_clock::now();
  auto rows = pool->Query(withDeadline(200ms), "SELECT 1");
  auto waited = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind(), platform::ErrorKind::DeadlineExceeded) << rows.error().Message();
  // The 1200ms bound is below the sleepers' 1.5s, so passing it shows the waiter left at its 200ms
  // deadline and did not wait for a connection to come back.
  EXPECT_LT(waited, 1200ms);  // gave up at its own deadline, not when a connection came back
  // The total stays at the maximum of 2: the waiter did not open a third connection.
  EXPECT_EQ(pool->Stat().total, 2);
  for (auto& t : sleepers) t.join();
  // A waiter without deadline gets a connection once one is free.
  EXPECT_EQ(firstText(*pool, "SELECT 'free'"), "free");
  EXPECT_EQ(pool->Stat().total, 2);
}

TEST_F(PgPoolTest, DeadlineOrCancelStopsARunningStatementAndTheConnectionStaysUsable) {
  auto pool = newPool(1);
  // The backend pid names the server process behind the only connection, so seeing it again later
  // proves the same connection was reused.
  std::string pid = firstText(*pool, "SELECT pg_backend_pid()::text");

  auto begin = std::chrono::steady_clock::now();
  auto rows = pool->Query(withDeadline(300ms), "SELECT pg_sleep(10)");
  // 3s is far below the 10s sleep, so the call ended because the statement was stopped, not
  // because it ran to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().Message(), "timeout: context deadline exceeded");
  EXPECT_EQ(rows.error().kind(), platform::ErrorKind::DeadlineExceeded);

  // The statement was cancelled on the server, so the same connection serves the next one.
  EXPECT_EQ(firstText(*pool, "SELECT pg_backend_pid()::text"), pid);

  // A client that goes away cancels the same way.
  auto ctx = Context::WithCancel(bg());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  // Here the error reads "context canceled" after the timeout prefix, not "deadline exceeded",
  // because the context was cancelled by hand.
  rows = pool->Query(ctx, "SELECT pg_sleep(10)");
  canceller.join();
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().Message(), "timeout: context canceled");
  EXPECT_EQ(firstText(*pool, "SELECT 'after'"), "after");
  EXPECT_EQ(pool->Stat().total, 1);
}

TEST_F(PgPoolTest, ErrorsAndTheNoRowsSentinel) {
  auto pool = newPool(2);
  // QueryRow on an empty result fails with NotFound, while Query on the same SQL below succeeds
  // with zero rows.
  auto none = pool->QueryRow(bg(), "SELECT 1 WHERE false");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), platform::ErrorKind::NotFound);
  EXPECT_EQ(none.error().Message(), "no rows in result set");

  // An empty Query result is no error.
  auto empty = pool->Query(bg(), "SELECT 1 WHERE false");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Size(), 0);

  auto missing = pool->Query(bg(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");

  // An error after some rows were produced fails the whole statement.
  auto partway = pool->Query(bg(), "SELECT 10 / (3 - g) FROM generate_series(1, 5) g");
  ASSERT_FALSE(partway.ok());
  EXPECT_EQ(partway.error().Message(), "ERROR: division by zero (SQLSTATE 22012)");

  // A statement that failed to prepare is not cached as if it had succeeded.
  missing = pool->Query(bg(), "SELECT * FROM no_such_table");
  EXPECT_FALSE(missing.ok());

  // The connections survive all of this.
  EXPECT_EQ(firstText(*pool, "SELECT 'ok'"), "ok");
}

TEST_F(PgPoolTest, ExecReportsAffectedRowsAndParametersTravelAsText) {
  auto pool = newPool(2);
  ASSERT_TRUE(pool->Exec(bg(), "CREATE TABLE exec_items (id bigint, name text, price numeric)").ok());
  for (int i = 1; i <= 3; ++i) {
    auto n = pool->Exec(bg(), "INSERT INTO exec_items VALUES ($1, $2, $3)",
                        {Param(int64_t{i}), Param("it's \\ #" + std::to_string(i)), Param(i * 0.1)});
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(*n, 1);
  }
  auto updated =
      pool->Exec(bg(), "UPDATE exec_items SET name = $1 WHERE id >= $2", {Param(nullptr), Param(2)});
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_EQ(*updated, 2);
  EXPECT_EQ(firstText(*pool, "SELECT name FROM exec_items WHERE id = $1", {Param(1)}), "it's \\ #1");
  // 3 * 0.1 as a double is 0.30000000000000004; the numeric column keeps every digit of the text
  // it was sent, which shows the value was not rounded on its way.
  EXPECT_EQ(firstText(*pool, "SELECT price::text FROM exec_items WHERE id = $1", {Param(3)}),
            "0.30000000000000004");
  EXPECT_EQ(firstText(*pool, "SELECT count(*)::text FROM exec_items WHERE name IS NULL"), "2");
  EXPECT_EQ(firstText(*pool, "SELECT $1::boolean::text", {Param(true)}), "true");
  ASSERT_TRUE(pool->Exec(bg(), "DROP TABLE exec_items").ok());
}

TEST_F(PgPoolTest, RequiredReadersRefuseNullAndValuesThatDoNotConvert) {
  auto pool = newPool(1);
  // Columns 0 to 3 are NULLs of each required type, and columns 4 to 11 hold values that convert
  // or not, paired with reader types below.
  auto rows = pool->QueryRow(bg(),
                             "SELECT NULL::text, NULL::bigint, NULL::boolean, NULL::timestamp, "
                             "'abc'::text, 1.5::numeric, 7::numeric, 7.000::numeric, "
                             "(2^63)::numeric, 'x'::text, 1::int, 'yes'::text");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  auto row = rows->At(0);
  std::string s;
  int64_t i = 0;
  bool b = false;
  DateTime t;
  EXPECT_EQ(row.Column(0, s).Message(), "column 0: cannot read NULL as std::string");
  EXPECT_EQ(row.Column(1, i).Message(), "column 1: cannot read NULL as int64_t");
  EXPECT_EQ(row.Column(2, b).Message(), "column 2: cannot read NULL as bool");
  EXPECT_EQ(row.Column(3, t).Message(), "column 3: cannot read NULL as platform::text::DateTime");
  EXPECT_EQ(row.Column(4, i).Message(), "column 4: cannot read a value of type OID 25 as int64_t");
  EXPECT_EQ(row.Column(5, i).Message(), R"(column 5: cannot read "1.5" as int64_t)");
  EXPECT_TRUE(row.Column(6, i).ok());  // a whole numeric does
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(row.Column(7, i).ok());
  EXPECT_EQ(i, 7);
  // 2^63 is one more than the largest int64_t, so even a whole numeric fails here.
  EXPECT_FALSE(row.Column(8, i).ok());   // out of range
  EXPECT_FALSE(row.Column(9, t).ok());   // not a date-time column
  EXPECT_FALSE(row.Column(10, b).ok());  // not a boolean column
  EXPECT_FALSE(row.Column(11, b).ok());

  // The optional readers start with stale values, so the checks below show that a NULL clears them
  // instead of leaving them as they were.
  std::optional<std::string> ns = "stale";
  std::optional<int64_t> ni = 5;
  EXPECT_TRUE(row.Column(0, ns).ok());
  EXPECT_FALSE(ns.has_value());
  EXPECT_TRUE(row.Column(1, ni).ok());
  EXPECT_FALSE(ni.has_value());
  EXPECT_TRUE(row.Column(4, ns).ok());
  EXPECT_EQ(ns, "abc");
  EXPECT_FALSE(row.Column(4, ni).ok());  // present but not an integer

  rows = pool->QueryRow(bg(),
                        "SELECT 'hello'::varchar, (-32768)::int2, 2147483647::int4, "
                        "'-9223372036854775808'::int8, true, false, 42::bigint");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  row = rows->At(0);
  EXPECT_TRUE(row.Column(0, s).ok());
  EXPECT_EQ(s, "hello");
  EXPECT_TRUE(row.Column(1, i).ok());
  EXPECT_EQ(i, -32768);
  EXPECT_TRUE(row.Column(2, i).ok());
  EXPECT_EQ(i, 2147483647);
  EXPECT_TRUE(row.Column(3, i).ok());
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_TRUE(row.Column(4, b).ok());
  EXPECT_TRUE(b);
  EXPECT_TRUE(row.Column(5, b).ok());
  EXPECT_FALSE(b);
  EXPECT_TRUE(row.Column(6, ni).ok());
  EXPECT_EQ(ni, 42);
}

TEST_F(PgPoolTest, ReadFillsColumnsInOrderAndStopsAtTheFirstThatFails) {
  auto pool = newPool(1);
  auto rows = pool->QueryRow(bg(),
                             "SELECT 7::int4, 'a'::text, 'b'::text, true, "
                             "'2024-01-02 03:04:05.5'::timestamp, NULL::bigint, "
                             "NULL::timestamptz, 'c'::text, 12::numeric");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // The row is kept for the whole first read because string_view results point into it.
  const auto row = rows->At(0);
  int64_t n = 0;
  std::string text;
  std::string_view view;
  bool flag = false;
  DateTime at;
  std::optional<int64_t> missing = 5;
  std::optional<DateTime> noTime = DateTime{};
  std::optional<std::string_view> present;
  platform::json::Value any;
  // One Read fills the arguments in column order; each argument's type picks the reader for its
  // column, and the optional ones accept the NULLs in columns 5 and 6.
  ASSERT_TRUE(row.Read(n, text, view, flag, at, missing, noTime, present, any).ok());
  EXPECT_EQ(n, 7);
  EXPECT_EQ(text, "a");
  EXPECT_EQ(view, "b");
  EXPECT_TRUE(flag);
  EXPECT_EQ(platform::text::FormatRFC3339Nano(at), "2024-01-02T03:04:05.5Z");
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(noTime.has_value());
  EXPECT_EQ(present, "c");
  // A numeric read into a json value stays a string, "12", and is not turned into a number.
  EXPECT_EQ(std::get<std::string>(any.storage()), "12");  // numeric keeps its text

  // A NULL into a column that must hold a value ends the read there, with that column's
  // error; the columns after it are left as they were.
  rows = pool->QueryRow(bg(), "SELECT 1::bigint, NULL::text, 'x'::text");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  std::string second = "unread", third = "unread";
  EXPECT_EQ(rows->At(0).Read(n, second, third).Message(), "column 1: cannot read NULL as std::string");
  // Column 0 was filled before the failure at column 1 stopped the read, so n is 1 while third
  // keeps its old value.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(third, "unread");
  // A present value that does not convert fails even where NULL would be allowed.
  rows = pool->QueryRow(bg(), "SELECT 'x'::text");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(rows->At(0).Read(missing).Message(), "column 0: cannot read a value of type OID 25 as int64_t");
}

// Sets the process's local zone for one test.
class LocalZone {
 public:
  // The old TZ is saved so the destructor can put it back; tzset makes the C library read the new
  // value at once.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    // If TZ was not set before, it is removed again rather than left with the test's zone.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(PgPoolTest, DateTimesWithoutZoneAreUtcAndWithZoneAreInTheLocalZone) {
  // Declared first, so the zone is restored only after the pool and its rows are gone.
  LocalZone zone("Europe/Berlin");
  auto pool = newPool(1);
  // The session's own zone must not matter: the instant is what counts.
  ASSERT_TRUE(pool->Exec(bg(), "SET TimeZone = 'Asia/Kolkata'").ok());
  auto rows =
      pool->QueryRow(bg(),
                     "SELECT '2024-07-01 12:00:00.123456'::timestamp, '2024-07-01 12:00:00+00'::timestamptz, "
                     "'2024-01-15 12:00:00.5+00'::timestamptz, '2024-07-01'::date, "
                     "'1890-06-01 12:00:00+00'::timestamptz, '0044-03-15 12:00:00'::timestamp");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  auto row = rows->At(0);
  constexpr int64_t kJuly1Noon = 1719835200;  // 2024-07-01T12:00:00Z
  DateTime t;
  ASSERT_TRUE(row.Column(0, t).ok());
  EXPECT_EQ(t.unixSeconds, kJuly1Noon);
  EXPECT_EQ(t.nanos, 123456000);
  EXPECT_EQ(t.offsetSeconds, 0);
  ASSERT_TRUE(row.Column(1, t).ok());
  EXPECT_EQ(t.unixSeconds, kJuly1Noon);
  EXPECT_EQ(t.offsetSeconds, 7200);  // summer time in Berlin
  ASSERT_TRUE(row.Column(2, t).ok());
  // 2024-01-15T12:00:00Z, 5.5 months before kJuly1Noon; in January Berlin is at +01:00, hence
  // 3600.
  EXPECT_EQ(t.unixSeconds, 1705320000);
  EXPECT_EQ(t.nanos, 500000000);
  EXPECT_EQ(t.offsetSeconds, 3600);
  ASSERT_TRUE(row.Column(3, t).ok());
  // A date is read as midnight UTC: 12:00 on July 1 minus 12 hours.
  EXPECT_EQ(t.unixSeconds, kJuly1Noon - 12 * 3600);
  EXPECT_EQ(t.offsetSeconds, 0);
  ASSERT_TRUE(row.Column(4, t).ok());  // Kolkata wrote a local mean time offset with seconds
  // The instant of 1890-06-01T12:00:00Z, whatever offset the session's zone wrote in the text.
  EXPECT_EQ(t.unixSeconds, -2511432000);

  platform::json::Value v;
  ASSERT_TRUE(row.Column(0, v).ok());
  // A json value gets the RFC 3339 text: UTC with Z for types without zone, the local Berlin
  // offset for timestamptz.
  EXPECT_EQ(std::get<std::string>(v.storage()), "2024-07-01T12:00:00.123456Z");
  ASSERT_TRUE(row.Column(1, v).ok());
  EXPECT_EQ(std::get<std::string>(v.storage()), "2024-07-01T14:00:00+02:00");
  ASSERT_TRUE(row.Column(2, v).ok());
  EXPECT_EQ(std::get<std::string>(v.storage()), "2024-01-15T13:00:00.5+01:00");
  ASSERT_TRUE(row.Column(3, v).ok());
  EXPECT_EQ(std::get<std::string>(v.storage()), "2024-07-01T00:00:00Z");
  ASSERT_TRUE(row.Column(5, v).ok());
  EXPECT_EQ(std::get<std::string>(v.storage()), "0044-03-15T12:00:00Z");

  rows = pool->QueryRow(bg(), "SELECT 'infinity'::timestamp");
  ASSERT_TRUE(rows.ok());
  // An infinite timestamp has no instant, so the date-time reader refuses it.
  EXPECT_FALSE(rows->At(0).Column(0, t).ok());
}

TEST_F(PgPoolTest, AnyFollowsTheColumnType) {
  auto pool = newPool(1);
  auto rows = pool->QueryRow(bg(),
                             "SELECT 1::int2, 2::int4, -3::int8, 1.5::float4, 0.1::float8, "
                             "123456789012345678901234567890::numeric, true, 'text'::text, "
                             "'vc'::varchar, NULL::int8, '{\"a\":1}'::jsonb");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  auto row = rows->At(0);
  std::vector<platform::json::Value> values(row.Columns());
  for (int c = 0; c < row.Columns(); ++c) ASSERT_TRUE(row.Column(c, values[c]).ok()) << c;
  EXPECT_EQ(std::get<int64_t>(values[0].storage()), 1);
  EXPECT_EQ(std::get<int64_t>(values[1].storage()), 2);
  EXPECT_EQ(std::get<int64_t>(values[2].storage()), -3);
  EXPECT_EQ(std::get<double>(values[3].storage()), 1.5);
  // 0.1 as float8 arrives as the double 0.1 exactly, so an exact equality check holds.
  EXPECT_EQ(std::get<double>(values[4].storage()), 0.1);
  // A numeric too large for int64_t stays text, the same as the numeric read into a json value
  // above.
  EXPECT_EQ(std::get<std::string>(values[5].storage()), "123456789012345678901234567890");
  EXPECT_EQ(std::get<bool>(values[6].storage()), true);
  EXPECT_EQ(std::get<std::string>(values[7].storage()), "text");
  EXPECT_EQ(std::get<std::string>(values[8].storage()), "vc");
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(values[9].storage()));
  // jsonb comes back in the server's own spelling, with a space after the colon, not in the text
  // that was sent.
  EXPECT_EQ(std::get<std::string>(values[10].storage()), "{\"a\": 1}");
}

TEST_F(PgPoolTest, PreparedStatementsAreReusedAndReplacedWhenTheyGoStale) {
  auto pool = newPool(1);
  // Many statement shapes, each run several times on the one connection.
  for (int round = 0; round < 3; ++round) {
    for (int n = 0; n <= 20; ++n) {
      std::string sql = "SELECT 0";
      std::vector<Param> params;
      int64_t want = 0;
      // Shape n adds n bigint parameters; in round r each term is k*(r+1), so round 2 with n = 20
      // expects 3 * 210 = 630.
      for (int k = 1; k <= n; ++k) {
        sql += " + $" + std::to_string(k) + "::bigint";
        params.emplace_back(int64_t{k * (round + 1)});
        want += k * (round + 1);
      }
      // The shapes repeat over the rounds, so a statement prepared again for the same SQL would
      // push the count below past 22.
      EXPECT_EQ(firstText(*pool, "SELECT (" + sql + ")::text", params), std::to_string(want)) << n;
    }
  }
  // 21 shapes plus the count itself: each prepared once.
  EXPECT_EQ(firstText(*pool, "SELECT count(*)::text FROM pg_prepared_statements"), "22");

  ASSERT_TRUE(pool->Exec(bg(), "CREATE TABLE stale_items (id int)").ok());
  ASSERT_TRUE(pool->Exec(bg(), "INSERT INTO stale_items VALUES (1)").ok());
  auto rows = pool->Query(bg(), "SELECT * FROM stale_items");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->At(0).Columns(), 1);
  // Adding a column makes the statement prepared for the earlier SELECT * describe one column; the
  // next query must still report both.
  ASSERT_TRUE(pool->Exec(bg(), "ALTER TABLE stale_items ADD COLUMN name text").ok());
  rows = pool->Query(bg(), "SELECT * FROM stale_items");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(rows->At(0).Columns(), 2);
  // DEALLOCATE ALL drops every prepared statement on the server, so the next query must prepare
  // again and not use its cached one.
  ASSERT_TRUE(pool->Exec(bg(), "DEALLOCATE ALL").ok());
  rows = pool->Query(bg(), "SELECT * FROM stale_items");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_TRUE(pool->Exec(bg(), "DROP TABLE stale_items").ok());
}

TEST_F(PgPoolTest, ManyThreadsShareTheConnections) {
  auto pool = newPool(4);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Each value is unique to its thread and iteration, so a reply given to the wrong caller
        // shows up as a wrong doubled value.
        int64_t v = t * 1000 + i;
        auto rows = pool->QueryRow(bg(), "SELECT $1::bigint * 2", {Param(v)});
        int64_t got = 0;
        if (!rows.ok() || !rows->At(0).Column(0, got).ok() || got != v * 2) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto stat = pool->Stat();
  // Sixteen threads share at most four connections, and none is left held when all have joined.
  EXPECT_LE(stat.total, 4);
  EXPECT_EQ(stat.inUse, 0);
}

TEST_F(PgPoolTest, IdleAndOldConnectionsAreClosed) {
  auto config = poolConfig(2);
  // The idle limit is 100ms and the check runs every 50ms; the loop below waits up to 200 × 10ms =
  // 2s for the connection to be closed.
  config.maxConnIdleTime = 100ms;
  config.healthCheckPeriod = 50ms;
  auto pool = newPool(config);
  ASSERT_TRUE(pool->Ping(bg()).ok());
  EXPECT_EQ(pool->Stat().total, 1);
  for (int i = 0; i < 200 && pool->Stat().total > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool->Stat().total, 0);
  // After the idle connection is closed, the next statement opens a new one.
  EXPECT_EQ(firstText(*pool, "SELECT 'reopened'"), "reopened");

  // A zero lifetime leaves no connection open once a statement is done.
  config = poolConfig(2);
  config.maxConnLifetime = std::chrono::nanoseconds::zero();
  pool = newPool(config);
  EXPECT_EQ(firstText(*pool, "SELECT 'once'"), "once");
  EXPECT_EQ(pool->Stat().total, 0);
}

TEST_F(PgPoolTest, AKilledBackendIsReplaced) {
  auto pool = newPool(1);
  std::string pid = firstText(*pool, "SELECT pg_backend_pid()::text");
  // The backend is ended through the shared server's own session, not through the pool.
  PostgresServer::Shared().Exec(*db_, "SELECT pg_terminate_backend(" + pid + ")");
  // Time for the background loop to see the hang-up, with room for a loaded machine.
  std::this_thread::sleep_for(500ms);
  // The idle connection is found dead before use, so even the first call succeeds.
  auto first = pool->Query(bg(), "SELECT pg_backend_pid()::text");
  EXPECT_TRUE(first.ok()) << first.error().Message();
  std::string next = firstText(*pool, "SELECT pg_backend_pid()::text");
  // firstText marks failures with an "error" prefix, and rfind at position 0 checks for that
  // prefix only.
  EXPECT_EQ(next.rfind("error", 0), std::string::npos) << next;
  EXPECT_NE(next, pid);
  EXPECT_EQ(pool->Stat().total, 1);
}

// --- The pool on coroutines: each wait suspends its coroutine and the loop serves others.

TEST_F(PgPoolTest, CoroutinesOnTwoLoopsShareFourConnections) {
  auto pool = newPool(4);
  platform::loop::EventLoops loops(2);
  // 200 coroutines over two loops, each holding a connection for at least 5ms, ask for more than
  // four at once, so the total must reach exactly four.
  constexpr int kCoroutines = 200;
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  std::promise<void> all;
  for (int i = 0; i < kCoroutines; ++i) {
    platform::loop::Spawn(loops.At(i % 2), [&, i] {
      auto rows = pool->QueryRow(bg(), "SELECT $1::bigint * 2, pg_sleep(0.005)", {Param(int64_t{i})});
      int64_t got = 0;
      if (!rows.ok() || !rows->At(0).Read(got).ok() || got != 2 * i) ++failures;
      if (++done == kCoroutines) all.set_value();
    });
  }
  // The 60s bound ends the test instead of hanging if some coroutine never finishes.
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(failures.load(), 0);
  auto stat = pool->Stat();
  EXPECT_EQ(stat.total, 4);
  EXPECT_EQ(stat.inUse, 0);
}

TEST_F(PgPoolTest, WaitersAreServedInTheOrderTheyCameAndOneThatLeavesLosesNoTurn) {
  auto pool = newPool(1);
  platform::loop::EventLoops loops(2);
  std::promise<void> held;
  platform::loop::Spawn(loops.At(0), [&] {
    // The only connection is held for 0.4s, so every waiter below must queue.
    EXPECT_TRUE(pool->Query(bg(), "SELECT pg_sleep(0.4)").ok());
    held.set_value();
  });
  while (pool->Stat().inUse < 1) std::this_thread::sleep_for(1ms);

  // Coroutines of one loop run in the order they were started, each up to its wait, so
  // they queue in that order. Waiter 2 gives up before the connection comes back.
  constexpr int kWaiters = 6;
  std::mutex mu;
  std::vector<int> served;
  std::promise<void> allServed;
  Error leftWith;
  for (int i = 0; i < kWaiters; ++i) {
    platform::loop::Spawn(loops.At(1), [&, i] {
      // Waiter 2's 100ms deadline ends well before the 0.4s hold does, so it leaves the queue
      // while the others still wait.
      auto rows = pool->Query(i == 2 ? withDeadline(100ms) : bg(), "SELECT 1");
      std::lock_guard lock(mu);
      if (!rows.ok()) {
        leftWith = rows.error();
        return;
      }
      served.push_back(i);
      // Five of the six waiters are served; waiter 2 left, so the count stops at kWaiters - 1.
      if (served.size() == kWaiters - 1) allServed.set_value();
    });
  }
  ASSERT_EQ(allServed.get_future().wait_for(10s), std::future_status::ready);
  // Waits for the holder too, so every statement is done before the pool's totals are read.
  held.get_future().wait();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 3, 4, 5}));
  EXPECT_EQ(leftWith.kind(), platform::ErrorKind::DeadlineExceeded) << leftWith.Message();
  EXPECT_EQ(pool->Stat().total, 1);
}

TEST_F(PgPoolTest, APartyKeepingManyWaitingDoesNotMakeAnotherWaitBehindThem) {
  // The share key passed to Spawn marks whose coroutine it is: the holder and the first four
  // waiters share kBusy, and the last waiter is alone under kNewcomer.
  constexpr platform::loop::ShareKey kBusy = 1, kNewcomer = 2;
  auto pool = newPool(1);
  platform::loop::EventLoops loops(2);
  // The busy party's statement is cancelled at its deadline: its connection comes back
  // from the background loop, where it is wound down, and still counts for that party.
  std::promise<Error> held;
  platform::loop::Spawn(
      loops.At(0),
      [&] {
        auto rows = pool->Query(withDeadline(500ms), "SELECT pg_sleep(10)");
        held.set_value(rows.ok() ? Error() : rows.error());
      },
      kBusy);
  while (pool->Stat().inUse < 1) std::this_thread::sleep_for(1ms);

  constexpr int kWaiters = 5;  // the last one is the newcomer's
  std::mutex mu;
  std::vector<int> served;
  std::promise<void> allServed;
  for (int i = 0; i < kWaiters; ++i) {
    platform::loop::Spawn(
        loops.At(1),
        [&, i] {
          auto rows = pool->Query(bg(), "SELECT 1");
          std::lock_guard lock(mu);
          EXPECT_TRUE(rows.ok()) << rows.error().Message();
          served.push_back(i);
          if (served.size() == kWaiters) allServed.set_value();
        },
        i == kWaiters - 1 ? kNewcomer : kBusy);
  }
  ASSERT_EQ(allServed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.get_future().get().kind(), platform::ErrorKind::DeadlineExceeded);
  // The newcomer, started last, is served first, ahead of four busy-party waiters queued before
  // it; the others follow in their own order.
  EXPECT_EQ(served, (std::vector<int>{4, 0, 1, 2, 3}));
  EXPECT_EQ(pool->Stat().inUse, 0);
}

TEST_F(PgPoolTest, DeadlineCancelsAStatementOnACoroutineWhileTheLoopGoesOn) {
  auto pool = newPool(2);
  // Both connections open beforehand, so that the quick statement does not wait for a
  // connect (slow under the sanitizers).
  std::thread warm([&] { EXPECT_EQ(firstText(*pool, "SELECT 'warm' FROM pg_sleep(0.1)"), "warm"); });
  EXPECT_EQ(firstText(*pool, "SELECT 'warm' FROM pg_sleep(0.1)"), "warm");
  warm.join();
  ASSERT_EQ(pool->Stat().total, 2);
  platform::loop::EventLoops loops(1);
  std::promise<std::chrono::steady_clock::duration> quickDone;
  std::promise<std::pair<Error, std::chrono::steady_clock::duration>> sleeperDone;
  const auto begin = std::chrono::steady_clock::now();
  platform::loop::Spawn(loops.At(0), [&] {
    auto rows = pool->Query(withDeadline(300ms), "SELECT pg_sleep(10)");
    sleeperDone.set_value({rows.ok() ? Error() : rows.error(), std::chrono::steady_clock::now() - begin});
  });
  // Both coroutines run on the one loop, so the quick one can finish only if the sleeper's wait
  // suspends it instead of blocking the loop.
  platform::loop::Spawn(loops.At(0), [&] {
    EXPECT_EQ(firstText(*pool, "SELECT 'quick'"), "quick");
    quickDone.set_value(std::chrono::steady_clock::now() - begin);
  });
  auto [err, sleeperTook] = sleeperDone.get_future().get();
  EXPECT_EQ(err.Message(), "timeout: context deadline exceeded");
  EXPECT_LT(sleeperTook, 3s);
  // The quick statement finishes before the sleeper's 300ms deadline, while the sleeper is still
  // waiting on the server.
  EXPECT_LT(quickDone.get_future().get(), 300ms) << "the loop served the other coroutine meanwhile";
  // The cancelled connection stays in use when its cancel lands within the grace (a loaded
  // machine may miss it, and then it is replaced); either way the pool goes on serving.
  EXPECT_GE(pool->Stat().total, 1);
  EXPECT_EQ(firstText(*pool, "SELECT 'after'"), "after");
}

}  // namespace
