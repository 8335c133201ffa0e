#include "platform/pg.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/pg_conn.h"

namespace platform::pg {
namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(20);

}  // namespace

// Expiry follows the pool library this server was first built on: a connection is closed
// once it is older than maxConnLifetime (checked when it comes back and periodically) or
// has been idle longer than maxConnIdleTime (checked periodically). A zero limit is no
// exemption: zero lifetime closes every connection when it comes back, zero idle time
// closes every idle connection at the next periodic check.
struct Pool::Impl {
  PoolConfig config;
  ConnectParams params;

  mutable std::mutex mu;
  std::condition_variable freed;  // a connection came back or a slot opened
  std::vector<std::unique_ptr<Conn>> idle;  // most recently returned last
  int total = 0;  // open or being opened

  std::condition_variable wake;  // ends the upkeep thread
  bool stopping = false;
  std::thread upkeep;

  explicit Impl(PoolConfig c) : config(std::move(c)), params(ConnectParams::From(config)) {}

  bool Expired(const Conn& conn, Conn::Clock::time_point now) const {
    return now - conn.createdAt() > config.maxConnLifetime;
  }

  Result<std::unique_ptr<Conn>> Acquire(const ContextPtr& ctx) {
    std::unique_lock lock(mu);
    while (true) {
      if (auto err = ctx->Err()) return err;
      if (!idle.empty()) {
        std::unique_ptr<Conn> conn = std::move(idle.back());
        idle.pop_back();
        lock.unlock();
        if (!conn->HasUnexpectedInput()) return conn;
        conn.reset();  // closed outside the lock
        lock.lock();
        --total;
        continue;
      }
      if (total < config.maxConns) {
        ++total;
        lock.unlock();
        auto opened = Conn::Open(params, ctx);
        if (!opened.ok()) Forget();
        return opened;
      }
      freed.wait_for(lock, ctx->Remaining(kWaitSlice));
    }
  }

  void Release(std::unique_ptr<Conn> conn) {
    if (!conn->Reusable() || Expired(*conn, Conn::Clock::now())) {
      conn.reset();
      Forget();
      return;
    }
    conn->MarkIdle();
    {
      std::lock_guard lock(mu);
      idle.push_back(std::move(conn));
    }
    freed.notify_one();
  }

  // A connection slot became free (closed or never opened).
  void Forget() {
    {
      std::lock_guard lock(mu);
      --total;
    }
    freed.notify_one();
  }

  void Upkeep() {
    auto period = config.healthCheckPeriod > std::chrono::nanoseconds::zero()
                      ? config.healthCheckPeriod
                      : std::chrono::nanoseconds(std::chrono::minutes(1));
    std::unique_lock lock(mu);
    while (!wake.wait_for(lock, period, [&] { return stopping; })) {
      const auto now = Conn::Clock::now();
      std::vector<std::unique_ptr<Conn>> doomed;
      for (auto it = idle.begin(); it != idle.end();) {
        Conn& conn = **it;
        if (Expired(conn, now) || now - conn.idleSince() > config.maxConnIdleTime ||
            conn.HasUnexpectedInput()) {
          doomed.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      if (doomed.empty()) continue;
      total -= static_cast<int>(doomed.size());
      lock.unlock();
      doomed.clear();
      freed.notify_all();
      lock.lock();
    }
  }
};

Result<std::shared_ptr<Pool>> Pool::New(PoolConfig config) {
  if (config.maxConns < 1) return Error::New("MaxSize must be >= 1");
  auto impl = std::make_unique<Impl>(std::move(config));
  Impl* raw = impl.get();
  impl->upkeep = std::thread([raw] { raw->Upkeep(); });
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->upkeep.join();
}

Result<Rows> Pool::Query(const ContextPtr& ctx, std::string_view sql,
                         const std::vector<Param>& params) {
  auto conn = impl_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = conn.value()->Run(ctx, sql, params);
  impl_->Release(std::move(conn.value()));
  return rows;
}

Result<Rows> Pool::QueryRow(const ContextPtr& ctx, std::string_view sql,
                            const std::vector<Param>& params) {
  auto rows = Query(ctx, sql, params);
  if (rows.ok() && rows->Size() == 0) return ErrNoRows();
  return rows;
}

Result<int64_t> Pool::Exec(const ContextPtr& ctx, std::string_view sql,
                           const std::vector<Param>& params) {
  auto rows = Query(ctx, sql, params);
  if (!rows.ok()) return rows.error();
  return rows->Affected();
}

Error Pool::Ping(const ContextPtr& ctx) {
  auto conn = impl_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  Error err = conn.value()->Ping(ctx);
  impl_->Release(std::move(conn.value()));
  return err;
}

Pool::Stats Pool::Stat() const {
  std::lock_guard lock(impl_->mu);
  Stats s;
  s.total = impl_->total;
  s.idle = static_cast<int>(impl_->idle.size());
  s.inUse = s.total - s.idle;
  return s;
}

}  // namespace platform::pg
