#pragma once
// One libpq connection of the pool: connects and runs statements without ever blocking
// past the caller's context, and keeps the statements it has prepared.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/context.h"
#include "platform/pg/pg.h"
#include "platform/text/string_hash.h"

struct pg_conn;

namespace platform::loop {
class Descriptor;
class Signal;
}  // namespace platform::loop

namespace platform::pg {

struct ResultDeleter {
  void operator()(pg_result* r) const;
};

// The settings handed to libpq at connect, as the parallel arrays it wants.
struct ConnectParams {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  std::vector<const char*> keywordPtrs;  // NULL-terminated
  std::vector<const char*> valuePtrs;

  static ConnectParams From(const PoolConfig& config);
};

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens a connection; gives up when ctx ends.
  static Result<std::unique_ptr<Conn>> Open(const ConnectParams& params, const ContextPtr& ctx);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement (prepared once per connection) and returns its result.
  Result<Rows> Run(const ContextPtr& ctx, std::string_view sql, const std::vector<Param>& params);
  // Exchanges one empty statement with the server.
  Error Ping(const ContextPtr& ctx);

  // False once the connection was lost, or was left in a state it cannot be reused from.
  bool Reusable() const { return reusable_; }
  // True after a statement was cancelled, until FinishCancel has wound the connection down.
  bool Cancelling() const { return cancelDelivered_ != nullptr; }
  // Waits, for a bounded grace, until the cancelled statement has ended and the cancel
  // request was delivered; Reusable() says whether both happened in time.
  void FinishCancel();
  // True when the server sent something while the connection was idle: that is only ever
  // a farewell (the backend was terminated) or noise, so the connection is dropped.
  bool HasUnexpectedInput() const;
  // The socket, for watching it for the server hanging up.
  int Socket() const;
  // Set (from another thread) once the server has closed its end: the connection is dead.
  const std::shared_ptr<std::atomic<bool>>& HungUp() const { return hungUp_; }

  Clock::time_point createdAt() const { return createdAt_; }
  Clock::time_point idleSince() const { return idleSince_; }
  void MarkIdle() { idleSince_ = Clock::now(); }

 private:
  explicit Conn(pg_conn* conn);

  // Sends with the given callback, then waits for every result; the last one is kept
  // (an error result wins). Cancels the statement when ctx ends.
  template <class Send>
  Result<std::unique_ptr<pg_result, ResultDeleter>> exchange(const ContextPtr& ctx, Send&& send);
  Error flush(const ContextPtr& ctx);
  Error cancel(const Error& ctxErr);
  Error connectionError();
  Result<std::unique_ptr<pg_result, ResultDeleter>> runPrepared(const ContextPtr& ctx,
                                                                const std::string& name,
                                                                const std::vector<Param>& params);

  pg_conn* conn_;
  std::unique_ptr<loop::Descriptor> socket_;  // set once connected
  bool reusable_ = true;
  std::shared_ptr<loop::Signal> cancelDelivered_;  // set while a cancel winds down
  Clock::time_point cancelUntil_;
  std::shared_ptr<std::atomic<bool>> hungUp_ = std::make_shared<std::atomic<bool>>(false);
  Clock::time_point createdAt_;
  Clock::time_point idleSince_;
  // SQL text -> name of the statement prepared for it.
  std::unordered_map<std::string, std::string, text::StringHash, std::equal_to<>> statements_;
  unsigned nextStatement_ = 0;
};

}  // namespace platform::pg
