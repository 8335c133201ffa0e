#include "platform/pg/pg.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/pg/conn.h"

namespace platform::pg {
namespace {

constexpr auto kWaitSlice = std::chrono::milliseconds(20);
constexpr uint64_t kWakeId = 0;

// Learns without a system call on the request path that the server closed a connection
// (its backend was terminated or the server went down): every open connection's socket
// stays registered for the peer's hang-up only, edge-triggered, so replies arriving never
// wake the watching thread.
class HangupWatch {
 public:
  HangupWatch() {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd_ < 0 || wakeFd_ < 0) {
      if (epollFd_ >= 0) ::close(epollFd_);
      throw std::system_error(errno, std::generic_category(), "pg: connection watcher");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  }
  ~HangupWatch() {
    ::close(wakeFd_);
    ::close(epollFd_);
  }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // The registration ends by itself when the connection closes its socket.
  void Add(const Conn& conn) {
    std::lock_guard lock(mu_);
    const uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, conn.Socket(), &ev) == 0) flags_.emplace(id, conn.HungUp());
  }

  // Waits up to `timeout` for hang-ups and flags their connections; false once woken by Wake.
  bool Wait(std::chrono::nanoseconds timeout) {
    epoll_event events[16];
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    const int n = ::epoll_wait(epollFd_, events, 16, static_cast<int>(std::clamp<int64_t>(ms, 1, 60000)));
    bool woken = false;
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeId) {
        woken = true;
        continue;
      }
      auto it = flags_.find(events[i].data.u64);
      if (it == flags_.end()) continue;
      if (auto flag = it->second.lock()) flag->store(true, std::memory_order_release);
      flags_.erase(it);
    }
    return !woken;
  }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }

  // Forgets connections that closed without a hang-up.
  void Sweep() {
    std::lock_guard lock(mu_);
    std::erase_if(flags_, [](const auto& entry) { return entry.second.expired(); });
  }

 private:
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::mutex mu_;
  std::unordered_map<uint64_t, std::weak_ptr<std::atomic<bool>>> flags_;
  uint64_t nextId_ = 1;
};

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

  HangupWatch hangups;
  std::thread upkeep;

  explicit Impl(PoolConfig c) : config(std::move(c)), params(ConnectParams::From(config)) {}

  bool Expired(const Conn& conn, Conn::Clock::time_point now) const {
    return now - conn.createdAt() > config.maxConnLifetime;
  }

  Result<std::unique_ptr<Conn>> Acquire(const ContextPtr& ctx) {
    std::unique_lock lock(mu);
    while (true) {
      if (auto err = ctx->Err(); !err.ok()) return err;
      if (!idle.empty()) {
        std::unique_ptr<Conn> conn = std::move(idle.back());
        idle.pop_back();
        lock.unlock();
        if (!conn->HungUp()->load(std::memory_order_acquire)) return conn;
        conn.reset();  // closed outside the lock
        lock.lock();
        --total;
        continue;
      }
      if (total < config.maxConns) {
        ++total;
        lock.unlock();
        auto opened = Conn::Open(params, ctx);
        if (!opened.ok()) {
          Forget();
        } else {
          hangups.Add(*opened.value());
        }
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

  // Watches for hang-ups and, once a period, closes expired and idle-too-long connections.
  void Upkeep() {
    const auto period = config.healthCheckPeriod > std::chrono::nanoseconds::zero()
                            ? config.healthCheckPeriod
                            : std::chrono::nanoseconds(std::chrono::minutes(1));
    auto nextCheck = Conn::Clock::now() + period;
    while (hangups.Wait(nextCheck - Conn::Clock::now())) {
      if (Conn::Clock::now() < nextCheck) continue;
      CloseStale();
      hangups.Sweep();
      nextCheck = Conn::Clock::now() + period;
    }
  }

  void CloseStale() {
    const auto now = Conn::Clock::now();
    std::vector<std::unique_ptr<Conn>> doomed;
    {
      std::lock_guard lock(mu);
      for (auto it = idle.begin(); it != idle.end();) {
        Conn& conn = **it;
        if (Expired(conn, now) || now - conn.idleSince() > config.maxConnIdleTime ||
            conn.HungUp()->load(std::memory_order_acquire) || conn.HasUnexpectedInput()) {
          doomed.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      total -= static_cast<int>(doomed.size());
    }
    if (doomed.empty()) return;
    doomed.clear();
    freed.notify_all();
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
  impl_->hangups.Wake();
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
