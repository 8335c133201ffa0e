#include "platform/pg/conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/loop/descriptor.h"
#include "platform/loop/loops.h"
#include "platform/loop/wait.h"

namespace platform::pg {
namespace {

// How long a cancelled statement may take to wind down before its connection is dropped
// (the cancel request still reaches the server); on a healthy server it takes about 1 ms.
// Nobody waits for it but the connection's place in the pool.
constexpr auto kCancelGrace = std::chrono::seconds(1);
// Statements are constants of the code, so the cache stays small; past this size a
// statement runs unnamed rather than growing the cache further.
constexpr size_t kMaxCachedStatements = 1024;

constexpr std::string_view kStaleStatementState = "26000";  // prepared statement missing
constexpr std::string_view kFeatureNotSupported = "0A000";  // "cached plan must not change result type"

using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;
using loop::Direction;
using loop::Wake;

// Waits on the socket of a connection being opened (which libpq may replace as it goes).
Wake waitSocket(PGconn* conn, Direction direction, const ContextPtr& ctx,
                std::optional<loop::Clock::time_point> until = std::nullopt) {
  const int sock = PQsocket(conn);
  if (sock < 0) return Wake::Failed;
  return loop::WaitFd(sock, direction, ctx, until);
}

// The error of a context whose wait ended without the socket becoming ready.
Error endedError(const ContextPtr& ctx) {
  Error err = ctx->Err();
  return err.ok() ? Context::ErrDeadlineExceeded() : err;
}

Error timeoutError(const Error& ctxErr) {
  return Error::Wrapf("timeout: ", ctxErr);
}

std::string_view field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  return v ? std::string_view(v) : std::string_view();
}

bool isStaleStatement(const PGresult* res) {
  auto state = field(res, PG_DIAG_SQLSTATE);
  if (state == kStaleStatementState) return true;
  return state == kFeatureNotSupported &&
         field(res, PG_DIAG_MESSAGE_PRIMARY).find("cached plan") != std::string_view::npos;
}

// The lines of libpq's message, without their line feeds, in order.
std::vector<std::string_view> messageLines(std::string_view message) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t end = message.find('\n', pos);
    if (end == std::string_view::npos) end = message.size();
    lines.push_back(message.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// libpq's message on one line: hint lines dropped, the rest joined with "; ".
std::string oneLine(std::string_view message) {
  std::string out;
  for (std::string_view line : messageLines(message)) {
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
Error resultError(const pg_result* res, const pg_conn* conn) {
  auto severity = field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  auto primary = field(res, PG_DIAG_MESSAGE_PRIMARY);
  auto state = field(res, PG_DIAG_SQLSTATE);
  if (severity.empty() || state.empty()) {
    // Raised by libpq itself (the connection was lost and the like).
    const char* msg = res ? PQresultErrorMessage(res) : "";
    if (*msg == '\0' && conn) msg = PQerrorMessage(conn);
    std::string text = oneLine(msg);
    return Error::New(text.empty() ? "unknown database error" : text);
  }
  std::string text;
  text.reserve(severity.size() + primary.size() + 24);
  text.append(severity).append(": ").append(primary).append(" (SQLSTATE ").append(state) += ')';
  return Error::New(std::move(text));
}

// The SQLSTATE of a server's refusal in libpq's connect message, which the connection
// asks for alone ("... failed: FATAL:  28P01"); empty when the server sent none.
std::string_view refusalState(std::string_view message) {
  for (std::string_view line : messageLines(message)) {
    const size_t mark = line.rfind(":  ");
    if (mark == std::string_view::npos) continue;
    std::string_view state = line.substr(mark + 3);
    auto isCodeChar = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); };
    if (state.size() == 5 && std::all_of(state.begin(), state.end(), isCodeChar)) return state;
  }
  return {};
}

std::string refusalReason(std::string_view state) {
  if (state.starts_with("28")) return "authentication failed";
  if (state == "3D000") return "the database does not exist";
  if (state == "53300") return "too many connections";
  if (state == "57P03") return "the database server is not accepting connections now";
  return "refused by the database server (SQLSTATE " + std::string(state) + ")";
}

// Why a connect failed, in our own words: libpq's text names the host, the port, the user
// and the database, and replies must carry none of them.
std::string connectFailure(PGconn* conn) {
  if (PQconnectionNeedsPassword(conn)) return "authentication failed";
  std::string_view message = PQerrorMessage(conn);
  if (auto state = refusalState(message); !state.empty()) return refusalReason(state);
  struct Known {
    std::string_view text;  // in libpq's message
    std::string_view reason;
  };
  static constexpr Known kKnown[] = {
      {"Connection refused", "connection refused"},
      {"No such file or directory", "connection refused"},  // no server at the socket path
      {"could not translate host name", "host name not resolved"},
      {"timeout expired", "timed out"},
      {"timed out", "timed out"},
      {"server closed the connection unexpectedly", "connection cut off"},
      {"Network is unreachable", "network unreachable"},
      {"No route to host", "network unreachable"},
      {"SSL", "TLS failure"},
      {"certificate", "TLS failure"},
      {"password", "authentication failed"},
  };
  for (const auto& known : kKnown) {
    if (message.find(known.text) != std::string_view::npos) return std::string(known.reason);
  }
  return "connection failed";
}

}  // namespace

void ResultDeleter::operator()(pg_result* r) const {
  PQclear(r);
}

ConnectParams ConnectParams::From(const PoolConfig& config) {
  ConnectParams p;
  std::string options;
  bool hasEncoding = false;
  for (const auto& [key, value] : config.settings) {
    if (key == "options") {
      options = value;
      continue;
    }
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
  return p;
}

Conn::Conn(pg_conn* conn) : conn_(conn), createdAt_(Clock::now()), idleSince_(createdAt_) {}

Conn::~Conn() {
  socket_.reset();  // before libpq closes the socket
  PQfinish(conn_);
}

Result<std::unique_ptr<Conn>> Conn::Open(const ConnectParams& params, const ContextPtr& ctx) {
  constexpr std::string_view kPrefix = "cannot connect to the database server: ";
  if (auto err = ctx->Err(); !err.ok()) return Error::Wrapf(kPrefix, timeoutError(err));
  // libpq resolves a host name inside this call (and when it moves on to the next host of
  // a list) and blocks for that look-up; every later step waits on the loop. A host given
  // as an address needs no look-up.
  PGconn* raw = PQconnectStartParams(params.keywordPtrs.data(), params.valuePtrs.data(), 0);
  if (!raw) return Error::New(std::string(kPrefix) + "out of memory");
  std::unique_ptr<Conn> conn(new Conn(raw));
  // A server's refusal then reads as its SQLSTATE alone, which connectFailure words.
  PQsetErrorVerbosity(raw, PQERRORS_SQLSTATE);
  auto failed = [&] { return Error::New(std::string(kPrefix) + connectFailure(raw)); };
  if (PQstatus(raw) == CONNECTION_BAD) return failed();

  // libpq's connect sequence starts as if the last poll asked for writing.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return failed();
    const Wake wake =
        waitSocket(raw, state == PGRES_POLLING_READING ? Direction::Read : Direction::Write, ctx);
    if (wake == Wake::Ended || wake == Wake::TimedOut) {
      return Error::Wrapf(kPrefix, timeoutError(endedError(ctx)));
    }
    if (wake == Wake::Failed) return failed();
    state = PQconnectPoll(raw);
  }
  PQsetErrorVerbosity(raw, PQERRORS_DEFAULT);
  if (PQsetnonblocking(raw, 1) != 0) return failed();
  // Connected, the socket stays the same for the connection's life.
  conn->socket_ = std::make_unique<loop::Descriptor>(PQsocket(raw));
  conn->createdAt_ = conn->idleSince_ = Clock::now();
  return conn;
}

Error Conn::connectionError() {
  reusable_ = false;
  std::string text = oneLine(PQerrorMessage(conn_));
  return Error::New(text.empty() ? "connection to the database lost" : text);
}

int Conn::Socket() const {
  return PQsocket(conn_);
}

bool Conn::HasUnexpectedInput() const {
  pollfd pfd{PQsocket(conn_), POLLIN, 0};
  return pfd.fd < 0 || ::poll(&pfd, 1, 0) != 0;
}

Error Conn::flush(const ContextPtr& ctx) {
  while (true) {
    int rc = PQflush(conn_);
    if (rc == 0) return {};
    if (rc < 0) return connectionError();
    const Wake wake = socket_->Wait(Direction::ReadOrWrite, ctx);
    if (wake == Wake::Ended || wake == Wake::TimedOut) return cancel(endedError(ctx));
    if (wake == Wake::Failed) return connectionError();
    // The server may be sending while we write; take it in so neither side stalls.
    if (!PQconsumeInput(conn_)) return connectionError();
  }
}

template <class Send>
Result<ResultPtr> Conn::exchange(const ContextPtr& ctx, Send&& send) {
  if (auto err = ctx->Err(); !err.ok()) return timeoutError(err);
  if (!send()) return connectionError();
  if (auto err = flush(ctx); !err.ok()) return err;
  ResultPtr kept;
  while (true) {
    while (!PQisBusy(conn_)) {
      PGresult* next = PQgetResult(conn_);
      if (!next) {
        if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) {
          reusable_ = false;
        }
        if (!kept) return connectionError();
        return kept;
      }
      // The first error is the one to report; otherwise the last result counts.
      if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR) {
        kept.reset(next);
      } else {
        PQclear(next);
      }
    }
    const Wake wake = socket_->Wait(Direction::Read, ctx);
    if (wake == Wake::Ended || wake == Wake::TimedOut) return cancel(endedError(ctx));
    if (wake == Wake::Failed) return connectionError();
    if (!PQconsumeInput(conn_)) {
      // Lost: libpq now hands out what it got (often the server's farewell) and an error.
      reusable_ = false;
      if (PQisBusy(conn_)) return connectionError();
    }
  }
}

Error Conn::cancel(const Error& ctxErr) {
  PGcancel* cancel = PQgetCancel(conn_);
  if (!cancel) {
    reusable_ = false;
    return timeoutError(ctxErr);
  }
  // PQcancel opens a connection of its own and blocks: it runs on the helper thread for
  // blocking calls. The caller goes on at once; FinishCancel winds the connection down.
  auto delivered = std::make_shared<loop::Signal>();
  loop::RunBlocking([cancel, delivered] {
    std::array<char, 256> buf{};
    PQcancel(cancel, buf.data(), static_cast<int>(buf.size()));
    PQfreeCancel(cancel);
    delivered->Notify();
  });
  cancelDelivered_ = std::move(delivered);
  cancelUntil_ = Clock::now() + kCancelGrace;
  return timeoutError(ctxErr);
}

void Conn::FinishCancel() {
  if (!cancelDelivered_) return;
  // Reuse the connection only once the statement has ended and the cancel request was
  // delivered, so that the request cannot hit a later statement. A server that does not
  // answer costs the grace, no more.
  const ContextPtr bg = Context::Background();
  bool drained = false;
  while (!drained) {
    const int pending = PQflush(conn_);
    if (pending < 0) break;
    while (!PQisBusy(conn_)) {
      PGresult* next = PQgetResult(conn_);
      if (!next) {
        drained = true;
        break;
      }
      PQclear(next);
    }
    if (drained) break;
    const Direction direction = pending ? Direction::ReadOrWrite : Direction::Read;
    if (socket_->Wait(direction, bg, cancelUntil_) != Wake::Ready || !PQconsumeInput(conn_)) break;
  }
  const bool sent = drained && cancelDelivered_->Wait(bg, cancelUntil_) == Wake::Ready;
  if (!sent || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    reusable_ = false;
  }
  cancelDelivered_.reset();
}

Result<ResultPtr> Conn::runPrepared(const ContextPtr& ctx, const std::string& name,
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
  return exchange(ctx, [&] {
    return PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), values, nullptr, nullptr,
                               0);
  });
}

Result<Rows> Conn::Run(const ContextPtr& ctx, std::string_view sql, const std::vector<Param>& params) {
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
      auto prepared =
          exchange(ctx, [&] { return PQsendPrepare(conn_, fresh.c_str(), text.c_str(), 0, nullptr); });
      if (!prepared.ok()) return prepared.error();
      if (PQresultStatus(prepared.value().get()) != PGRES_COMMAND_OK) {
        return resultError(prepared.value().get(), conn_);
      }
      if (!fresh.empty()) {
        it = statements_.emplace(std::move(text), std::move(fresh)).first;
        name = &it->second;
      }
    }
    auto res = runPrepared(ctx, *name, params);
    if (!res.ok()) return res.error();
    const PGresult* r = res.value().get();
    auto status = PQresultStatus(r);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      return Rows(res.value().release());
    }
    if (attempt == 0 && it != statements_.end() && isStaleStatement(r)) {
      // The statement went stale (a table it reads changed shape); prepare it afresh once.
      statements_.erase(it);
      continue;
    }
    return resultError(r, conn_);
  }
}

Error Conn::Ping(const ContextPtr& ctx) {
  auto res = exchange(ctx, [&] { return PQsendQuery(conn_, ";"); });
  if (!res.ok()) return res.error();
  auto status = PQresultStatus(res.value().get());
  if (status == PGRES_FATAL_ERROR) return resultError(res.value().get(), conn_);
  return {};
}

}  // namespace platform::pg
