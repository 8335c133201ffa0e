#include "platform/pg/conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <thread>

namespace platform::pg {
namespace {

// Longest single sleep while waiting on the socket, so a cancelled context is noticed soon.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);
// How long a cancelled statement may take to wind down before its connection is dropped
// (the cancel request still reaches the server); on a healthy server it takes about 1 ms.
constexpr auto kCancelGrace = std::chrono::milliseconds(100);
// Statements are constants of the code, so the cache stays small; past this size a
// statement runs unnamed rather than growing the cache further.
constexpr size_t kMaxCachedStatements = 1024;

constexpr std::string_view kStaleStatementState = "26000";  // prepared statement missing
constexpr std::string_view kFeatureNotSupported = "0A000";  // "cached plan must not change result type"

using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

enum class SocketState { Ready, NotYet, Failed };

// Waits at most one slice (and never past `limit`) for `events` on the socket.
SocketState WaitSocket(int sock, short events, std::chrono::nanoseconds limit) {
  if (sock < 0) return SocketState::Failed;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<std::chrono::nanoseconds>(limit, kWaitSlice) + std::chrono::microseconds(999));
  pollfd pfd{sock, events, 0};
  int n = ::poll(&pfd, 1, static_cast<int>(ms.count()));
  if (n > 0) return SocketState::Ready;
  if (n == 0 || errno == EINTR) return SocketState::NotYet;
  return SocketState::Failed;
}

Error TimeoutError(const Error& ctxErr) { return Error::Wrapf("timeout: ", ctxErr); }

std::string_view Field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  return v ? std::string_view(v) : std::string_view();
}

bool IsStaleStatement(const PGresult* res) {
  auto state = Field(res, PG_DIAG_SQLSTATE);
  if (state == kStaleStatementState) return true;
  return state == kFeatureNotSupported &&
         Field(res, PG_DIAG_MESSAGE_PRIMARY).find("cached plan") != std::string_view::npos;
}

// libpq's message on one line: hint lines dropped, the rest joined with "; ".
std::string OneLine(std::string_view message) {
  std::string out;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t end = message.find('\n', pos);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(pos, end - pos);
    pos = end + 1;
    // Indented lines are libpq's hints and continuations ("Is the server running...").
    if (line.empty() || line.front() == '\t' || line.front() == ' ') continue;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (!out.empty()) out += "; ";
    // libpq pads the severity with two blanks ("FATAL:  ...").
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == ' ' && i > 0 && line[i - 1] == ' ') continue;
      out += line[i];
    }
  }
  return out;
}

// "ERROR: <message> (SQLSTATE <code>)" for an error result.
Error ResultError(const pg_result* res, const pg_conn* conn) {
  auto severity = Field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  auto primary = Field(res, PG_DIAG_MESSAGE_PRIMARY);
  auto state = Field(res, PG_DIAG_SQLSTATE);
  if (severity.empty() || state.empty()) {
    // Raised by libpq itself (the connection was lost and the like).
    const char* msg = res ? PQresultErrorMessage(res) : "";
    if (*msg == '\0' && conn) msg = PQerrorMessage(conn);
    std::string text = OneLine(msg);
    return Error::New(text.empty() ? "unknown database error" : text);
  }
  std::string text;
  text.reserve(severity.size() + primary.size() + 24);
  text.append(severity).append(": ").append(primary).append(" (SQLSTATE ").append(state) += ')';
  return Error::New(std::move(text));
}

}  // namespace

void ResultDeleter::operator()(pg_result* r) const { PQclear(r); }

ConnectParams ConnectParams::From(const PoolConfig& config) {
  ConnectParams p;
  std::string host = "localhost", user, dbname, options;
  bool hasEncoding = false;
  for (const auto& [key, value] : config.settings) {
    if (key == "options") {
      options = value;
      continue;
    }
    if (key == "host" || key == "hostaddr") host = value;
    if (key == "user") user = value;
    if (key == "dbname") dbname = value;
    if (key == "client_encoding") hasEncoding = true;
    p.keywords.push_back(key);
    p.values.push_back(value);
  }
  // Date-times come back as ISO texts ("2024-01-02 03:04:05.5+01"), which the row readers
  // parse; the session's time zone stays the server's own.
  if (!options.empty()) options += ' ';
  options += "-c DateStyle=ISO";
  p.keywords.push_back("options");
  p.values.push_back(options);
  if (!hasEncoding) {
    p.keywords.push_back("client_encoding");
    p.values.push_back("UTF8");
  }
  for (size_t i = 0; i < p.keywords.size(); ++i) {
    p.keywordPtrs.push_back(p.keywords[i].c_str());
    p.valuePtrs.push_back(p.values[i].c_str());
  }
  p.keywordPtrs.push_back(nullptr);
  p.valuePtrs.push_back(nullptr);
  if (user.empty()) user = "(default)";
  if (dbname.empty()) dbname = user;
  p.target = "host=" + host + " user=" + user + " database=" + dbname;
  return p;
}

Conn::Conn(pg_conn* conn)
    : conn_(conn), createdAt_(Clock::now()), idleSince_(createdAt_) {}

Conn::~Conn() { PQfinish(conn_); }

Result<std::unique_ptr<Conn>> Conn::Open(const ConnectParams& params, const ContextPtr& ctx) {
  const std::string prefix = "failed to connect to " + params.target + ": ";
  if (auto err = ctx->Err(); !err.ok()) return Error::Wrapf(prefix, TimeoutError(err));
  PGconn* raw = PQconnectStartParams(params.keywordPtrs.data(), params.valuePtrs.data(), 0);
  if (!raw) return Error::New(prefix + "out of memory");
  std::unique_ptr<Conn> conn(new Conn(raw));
  auto failed = [&] { return Error::New(prefix + OneLine(PQerrorMessage(raw))); };
  if (PQstatus(raw) == CONNECTION_BAD) return failed();

  // libpq's connect sequence starts as if the last poll asked for writing.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return failed();
    short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    auto ready = WaitSocket(PQsocket(raw), events, ctx->Remaining(kWaitSlice));
    if (auto err = ctx->Err(); !err.ok()) return Error::Wrapf(prefix, TimeoutError(err));
    if (ready == SocketState::Failed) return failed();
    if (ready == SocketState::Ready) state = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0) return failed();
  conn->createdAt_ = conn->idleSince_ = Clock::now();
  return conn;
}

Error Conn::ConnectionError() {
  reusable_ = false;
  std::string text = OneLine(PQerrorMessage(conn_));
  return Error::New(text.empty() ? "connection to the database lost" : text);
}

int Conn::Socket() const { return PQsocket(conn_); }

bool Conn::HasUnexpectedInput() const {
  pollfd pfd{PQsocket(conn_), POLLIN, 0};
  return pfd.fd < 0 || ::poll(&pfd, 1, 0) != 0;
}

Error Conn::Flush(const ContextPtr& ctx) {
  while (true) {
    int rc = PQflush(conn_);
    if (rc == 0) return {};
    if (rc < 0) return ConnectionError();
    auto ready = WaitSocket(PQsocket(conn_), POLLIN | POLLOUT, ctx->Remaining(kWaitSlice));
    if (auto err = ctx->Err(); !err.ok()) return Cancel(err);
    if (ready == SocketState::Failed) return ConnectionError();
    // The server may be sending while we write; take it in so neither side stalls.
    if (ready == SocketState::Ready && !PQconsumeInput(conn_)) return ConnectionError();
  }
}

template <class Send>
Result<ResultPtr> Conn::Exchange(const ContextPtr& ctx, Send&& send) {
  if (auto err = ctx->Err(); !err.ok()) return TimeoutError(err);
  if (!send()) return ConnectionError();
  if (auto err = Flush(ctx); !err.ok()) return err;
  ResultPtr kept;
  while (true) {
    while (!PQisBusy(conn_)) {
      PGresult* next = PQgetResult(conn_);
      if (!next) {
        if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) {
          reusable_ = false;
        }
        if (!kept) return ConnectionError();
        return kept;
      }
      // The first error is the one to report; otherwise the last result counts.
      if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR) {
        kept.reset(next);
      } else {
        PQclear(next);
      }
    }
    auto ready = WaitSocket(PQsocket(conn_), POLLIN, ctx->Remaining(kWaitSlice));
    if (auto err = ctx->Err(); !err.ok()) return Cancel(err);
    if (ready == SocketState::Failed) return ConnectionError();
    if (ready == SocketState::Ready && !PQconsumeInput(conn_)) {
      // Lost: libpq now hands out what it got (often the server's farewell) and an error.
      reusable_ = false;
      if (PQisBusy(conn_)) return ConnectionError();
    }
  }
}

Error Conn::Cancel(const Error& ctxErr) {
  // PQcancel opens a connection of its own and blocks; a server that does not answer must
  // not hold the caller past its deadline, so it runs beside us.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  if (PGcancel* cancel = PQgetCancel(conn_)) {
    std::thread([cancel, sent] {
      std::array<char, 256> buf{};
      PQcancel(cancel, buf.data(), static_cast<int>(buf.size()));
      PQfreeCancel(cancel);
      sent->store(true);
    }).detach();
  } else {
    reusable_ = false;
    return TimeoutError(ctxErr);
  }
  // Reuse the connection only once the statement has ended and the cancel request was
  // delivered, so that the request cannot hit a later statement.
  const auto until = Clock::now() + kCancelGrace;
  bool drained = false;
  while (Clock::now() < until) {
    if (PQflush(conn_) < 0) break;
    if (!drained) {
      while (!PQisBusy(conn_)) {
        PGresult* next = PQgetResult(conn_);
        if (!next) {
          drained = true;
          break;
        }
        PQclear(next);
      }
    }
    if (drained && sent->load()) break;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
    if (drained) {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1)));
      continue;
    }
    if (WaitSocket(PQsocket(conn_), POLLIN, left) == SocketState::Failed ||
        !PQconsumeInput(conn_)) {
      break;
    }
  }
  if (!drained || !sent->load() || PQstatus(conn_) != CONNECTION_OK ||
      PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    reusable_ = false;
  }
  return TimeoutError(ctxErr);
}

Result<ResultPtr> Conn::RunPrepared(const ContextPtr& ctx, const std::string& name,
                                    const std::vector<Param>& params) {
  constexpr size_t kInline = 16;
  std::array<const char*, kInline> inlineValues{};
  std::vector<const char*> heapValues;
  const char** values = inlineValues.data();
  if (params.size() > kInline) {
    heapValues.resize(params.size());
    values = heapValues.data();
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& text = params[i].text();
    values[i] = text ? text->c_str() : nullptr;
  }
  return Exchange(ctx, [&] {
    return PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), values,
                               nullptr, nullptr, 0);
  });
}

Result<Rows> Conn::Run(const ContextPtr& ctx, std::string_view sql,
                       const std::vector<Param>& params) {
  for (int attempt = 0;; ++attempt) {
    auto it = statements_.find(sql);
    std::string unnamed;
    const std::string* name = &unnamed;
    if (it != statements_.end()) {
      name = &it->second;
    } else {
      std::string text(sql);
      std::string fresh;
      if (statements_.size() < kMaxCachedStatements) {
        fresh = "explorer_" + std::to_string(nextStatement_++);
      }
      auto prepared = Exchange(ctx, [&] {
        return PQsendPrepare(conn_, fresh.c_str(), text.c_str(), 0, nullptr);
      });
      if (!prepared.ok()) return prepared.error();
      if (PQresultStatus(prepared.value().get()) != PGRES_COMMAND_OK) {
        return ResultError(prepared.value().get(), conn_);
      }
      if (!fresh.empty()) {
        it = statements_.emplace(std::move(text), std::move(fresh)).first;
        name = &it->second;
      }
    }
    auto res = RunPrepared(ctx, *name, params);
    if (!res.ok()) return res.error();
    const PGresult* r = res.value().get();
    auto status = PQresultStatus(r);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      return Rows(res.value().release());
    }
    if (attempt == 0 && it != statements_.end() && IsStaleStatement(r)) {
      // The statement went stale (a table it reads changed shape); prepare it afresh once.
      statements_.erase(it);
      continue;
    }
    return ResultError(r, conn_);
  }
}

Error Conn::Ping(const ContextPtr& ctx) {
  auto res = Exchange(ctx, [&] { return PQsendQuery(conn_, ";"); });
  if (!res.ok()) return res.error();
  auto status = PQresultStatus(res.value().get());
  if (status == PGRES_FATAL_ERROR) return ResultError(res.value().get(), conn_);
  return {};
}

}  // namespace platform::pg
