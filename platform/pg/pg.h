#pragma once
// PostgreSQL connection pool on libpq. Connections open lazily; statements run with
// positional parameters through the extended protocol, prepared once per connection;
// a statement is cancelled when its context ends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/json/writer.h"
#include "platform/result.h"
#include "platform/text/timetext.h"

struct pg_result;

namespace platform::pg {

// Pool settings parsed from a key/value connection string, plus three limits. A connection
// older than maxConnLifetime is closed when it comes back; one idle longer than
// maxConnIdleTime is closed by the periodic check. Zero is no exemption: a zero lifetime
// closes each connection after use, a zero idle time closes idle ones at each check.
struct PoolConfig {
  std::vector<std::pair<std::string, std::string>> settings;  // keyword, value (libpq names)
  int32_t maxConns = 4;
  std::chrono::nanoseconds maxConnIdleTime = std::chrono::minutes(30);
  std::chrono::nanoseconds maxConnLifetime = std::chrono::hours(1);
  std::chrono::nanoseconds healthCheckPeriod = std::chrono::minutes(1);
};

// Parses "host='x' port='5432' ..." (libpq key/value form). Refuses unknown keywords, an
// unknown sslmode and a port outside 1..65535. Never puts the password in the error text.
Result<PoolConfig> ParseConfig(std::string_view connString);

// A statement parameter, sent as text (NULL when absent); the server infers its type.
class Param {
 public:
  Param() = default;                                    // NULL
  Param(std::nullptr_t) {}                              // NOLINT
  Param(std::string_view s) : text_(std::string(s)) {}  // NOLINT
  Param(const std::string& s) : text_(s) {}             // NOLINT
  Param(const char* s) : text_(std::string(s)) {}       // NOLINT
  Param(int64_t v) : text_(std::to_string(v)) {}        // NOLINT
  Param(int v) : text_(std::to_string(v)) {}            // NOLINT
  Param(bool b) : text_(b ? "true" : "false") {}        // NOLINT
  Param(double v);                                      // NOLINT
  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

// One row of a result set. A column converts by the C++ type it is read into; a NULL (other
// than into std::optional or json::Value) or a value that does not convert gives an error
// ("column N: cannot read NULL as int64_t").
class Row {
 public:
  Row(const pg_result* res, int index) : res_(res), index_(index) {}
  int Columns() const;
  bool IsNull(int col) const;
  std::string_view RawText(int col) const;
  unsigned int TypeOid(int col) const;

  // Reads columns 0, 1, 2, ... into `out...` in that order, stopping at the first column
  // that does not read and returning its error: row.Read(chainID, number, hash, timestampISO).
  template <class... T>
  Error Read(T&... out) const {
    Error err;
    int col = 0;
    (void)((err = Column(col++, out)).ok() && ...);
    return err;
  }

  // One column, converted by the type of `out`. int64_t: integer columns and whole numerics
  // ("12.000"); bool: boolean columns.
  Error Column(int col, int64_t& out) const;
  Error Column(int col, bool& out) const;
  // Any column's text.
  Error Column(int col, std::string& out) const;
  // Any column's text where it lies in the result set: valid while the Rows live, for
  // entries encoded straight away.
  Error Column(int col, std::string_view& out) const;
  // date: midnight UTC; timestamp: that wall-clock time in UTC (offset 0); timestamptz: the
  // instant in the server's local zone.
  Error Column(int col, text::DateTime& out) const;
  // A value of no fixed type: integers as numbers, date-times as RFC 3339 texts (as the
  // encoder writes them), booleans, numeric/text as text, NULL as null.
  Error Column(int col, json::Value& out) const;
  // A column that may be NULL: nothing for NULL, else read as T.
  template <class T>
  Error Column(int col, std::optional<T>& out) const {
    if (IsNull(col)) {
      out.reset();
      return {};
    }
    T value{};
    if (Error err = Column(col, value); !err.ok()) return err;
    out = std::move(value);
    return {};
  }

 private:
  const pg_result* res_;
  int index_;
};

// A whole result set; rows are read by index.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* res);
  ~Rows();
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  int Size() const;
  Row At(int index) const { return Row(res_, index); }
  // Rows affected by a command ("DELETE 1" gives 1).
  int64_t Affected() const;

 private:
  pg_result* res_ = nullptr;
};

// "no rows in result set", of kind NotFound
const Error& ErrNoRows();

// Errors: a failed connect reads "cannot connect to the database server: " and what went
// wrong in our words ("connection refused", "authentication failed", "timeout: context
// deadline exceeded", ...), never a host, port, user, database name or password, since these
// texts reach replies; a context that ends while waiting for a connection gives its own
// error ("context deadline exceeded"), one that ends a running statement "timeout: " and that
// error (the statement is cancelled on the server); a server error reads "ERROR: <message>
// (SQLSTATE <code>)". An error caused by the context keeps its kind (Canceled,
// DeadlineExceeded). Callers wait their turn for a connection in the order they came; every
// wait suspends a coroutine rather than its thread.
class Pool {
 public:
  // Refuses maxConns below 1 with "MaxSize must be >= 1". Opens no connection.
  static Result<std::shared_ptr<Pool>> New(PoolConfig config);
  ~Pool();

  // Runs a statement and returns all its rows. A statement that ends with an error (also
  // part way through its rows) is an error.
  Result<Rows> Query(const ContextPtr& ctx, std::string_view sql, const std::vector<Param>& params = {});
  // Like Query, but no row at all is ErrNoRows(); read the first row with At(0).
  Result<Rows> QueryRow(const ContextPtr& ctx, std::string_view sql, const std::vector<Param>& params = {});
  // Runs a statement and returns the number of rows it affected.
  Result<int64_t> Exec(const ContextPtr& ctx, std::string_view sql, const std::vector<Param>& params = {});
  // Borrows a connection and exchanges one empty statement with the server. On the loops, a
  // ping that comes while one is in flight shares its answer when that one ends no later
  // than its own deadline, so a burst of health checks costs the server one statement at a
  // time. The shared ping keeps the deadline of the caller that started it, not its
  // cancellation.
  Error Ping(const ContextPtr& ctx);

  struct Stats {
    int total = 0;
    int idle = 0;
    int inUse = 0;
  };
  Stats Stat() const;

 private:
  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::pg
