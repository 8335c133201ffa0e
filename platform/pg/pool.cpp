#include "platform/pg/pg.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <boost/asio/io_context.hpp>

#include "platform/loop/coroutine.h"
#include "platform/loop/lender.h"
#include "platform/loop/loops.h"
#include "platform/loop/wait.h"
#include "platform/pg/conn.h"

namespace platform::pg {
namespace {

// Learns without a system call on the request path that the server closed a connection
// (its backend was terminated or the server went down): every open connection's socket
// stays registered for the peer's hang-up only, edge-triggered, so replies arriving never
// wake the watch. Its own descriptor becomes readable when a hang-up is pending.
class HangupWatch {
 public:
  HangupWatch() {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) throw std::system_error(errno, std::generic_category(), "pg: connection watcher");
  }
  ~HangupWatch() { ::close(epollFd_); }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  int Fd() const { return epollFd_; }

  // The registration ends by itself when the connection closes its socket.
  void Add(const Conn& conn) {
    std::lock_guard lock(mu_);
    const uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, conn.Socket(), &ev) == 0) flags_.emplace(id, conn.HungUp());
  }

  // Flags the connections whose hang-ups are pending; never waits.
  void Collect() {
    constexpr int kBatch = 16;
    epoll_event events[kBatch];
    for (;;) {
      const int n = ::epoll_wait(epollFd_, events, kBatch, 0);
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        auto it = flags_.find(events[i].data.u64);
        if (it == flags_.end()) continue;
        if (auto flag = it->second.lock()) flag->store(true, std::memory_order_release);
        flags_.erase(it);
      }
      if (n < kBatch) return;
    }
  }

  // Forgets connections that closed without a hang-up.
  void Sweep() {
    std::lock_guard lock(mu_);
    std::erase_if(flags_, [](const auto& entry) { return entry.second.expired(); });
  }

 private:
  int epollFd_ = -1;
  std::mutex mu_;
  std::unordered_map<uint64_t, std::weak_ptr<std::atomic<bool>>> flags_;
  uint64_t nextId_ = 1;
};

using Lent = loop::Lender<Conn>::Loan;

}  // namespace

// Expiry keeps connections fresh and the server's backends few when the load drops: a
// connection is closed once it is older than maxConnLifetime (checked when it comes back
// and periodically) or has been idle longer than maxConnIdleTime (checked periodically).
// A zero limit is no exemption: zero lifetime closes every connection when it comes back,
// zero idle time closes every idle connection at the next periodic check.
struct Pool::Impl {
  // One ping in flight, which pings that come while it runs join (see Pool::Ping).
  struct PingFlight {
    std::shared_ptr<Context> ctx;  // the ping's own: the first caller's deadline, not its cancellation
    bool done = false;
    Error result;
    std::vector<std::shared_ptr<loop::Signal>> waiters;
  };

  PoolConfig config;
  ConnectParams params;
  loop::Lender<Conn> conns;
  HangupWatch hangups;
  // Ends the upkeep; the upkeep notifies `upkeepEnded` as its last act.
  std::shared_ptr<Context> upkeepStop = Context::WithCancel(Context::Background());
  loop::Signal upkeepEnded;
  std::mutex windDownMu;
  int windingDown = 0;
  loop::Signal windDownsEnded;
  std::mutex pingMu;
  std::shared_ptr<PingFlight> ping;  // the ping in flight, if any

  explicit Impl(PoolConfig c)
      : config(std::move(c)),
        params(ConnectParams::From(config)),
        conns(static_cast<std::size_t>(config.maxConns)) {}

  bool Expired(const Conn& conn, Conn::Clock::time_point now) const {
    return now - conn.createdAt() > config.maxConnLifetime;
  }

  // The idle connection returned last on this loop (else anywhere), else a new one once
  // there is room; callers that find neither wait their party's turn among this loop's
  // waiters.
  Result<Lent> Acquire(const ContextPtr& ctx) {
    auto lease = conns.Take(ctx, std::nullopt, loop::CurrentLoop());
    switch (lease.outcome) {
      case loop::Lender<Conn>::Outcome::Idle:
        if (!lease.item->HungUp()->load(std::memory_order_acquire)) {
          return Lent{std::move(lease.item), lease.account};
        }
        lease.item.reset();  // dead: a new connection takes its place
        break;
      case loop::Lender<Conn>::Outcome::Place:
        break;
      default: {
        Error err = ctx->Err();
        return err.ok() ? Context::ErrDeadlineExceeded() : err;
      }
    }
    auto opened = Conn::Open(params, ctx);
    if (!opened.ok()) {
      conns.Free(lease.account);
      return opened.error();
    }
    hangups.Add(*opened.value());
    return Lent{std::move(opened.value()), lease.account};
  }

  void Release(Lent lent) {
    if (lent.item->Cancelling()) {
      WindDown(std::move(lent));
      return;
    }
    if (!lent.item->Reusable() || Expired(*lent.item, Conn::Clock::now())) {
      lent.item.reset();
      conns.Free(lent.account);
      return;
    }
    lent.item->MarkIdle();
    conns.Give(std::move(lent.item), lent.account, loop::CurrentLoop());
  }

  // A connection whose statement was cancelled is wound down on the background loop, so that
  // its caller does not wait for that; its place in the pool stays taken meanwhile, counted
  // for the caller's party on the caller's loop.
  void WindDown(Lent lent) {
    {
      std::lock_guard lock(windDownMu);
      ++windingDown;
    }
    loop::Spawn(loop::Background(), [this, raw = lent.item.release(), account = lent.account] {
      Lent winding{std::unique_ptr<Conn>(raw), account};
      winding.item->FinishCancel();
      Release(std::move(winding));
      std::lock_guard lock(windDownMu);
      if (--windingDown == 0) windDownsEnded.Notify();
    });
  }

  // Waits until no connection is winding down.
  void AwaitWindDowns() {
    for (;;) {
      {
        std::lock_guard lock(windDownMu);
        if (windingDown == 0) return;
      }
      windDownsEnded.Wait(Context::Background());
    }
  }

  // Runs on the background loop: flags hang-ups as they come and, once a period, closes
  // expired and idle-too-long connections.
  void Upkeep() {
    const auto period = config.healthCheckPeriod > std::chrono::nanoseconds::zero()
                            ? config.healthCheckPeriod
                            : std::chrono::nanoseconds(std::chrono::minutes(1));
    auto nextCheck = Conn::Clock::now() + period;
    for (;;) {
      const loop::Wake wake = loop::WaitFd(hangups.Fd(), loop::Direction::Read, upkeepStop, nextCheck);
      if (wake == loop::Wake::Ended || wake == loop::Wake::Failed) break;
      if (wake == loop::Wake::Ready) hangups.Collect();
      if (Conn::Clock::now() < nextCheck) continue;
      CloseStale();
      hangups.Sweep();
      nextCheck = Conn::Clock::now() + period;
    }
    upkeepEnded.Notify();
  }

  // Borrows a connection and exchanges one empty statement with the server.
  Error PingOnce(const ContextPtr& ctx) {
    auto conn = Acquire(ctx);
    if (!conn.ok()) return conn.error();
    Error err = conn->item->Ping(ctx);
    Release(std::move(conn.value()));
    return err;
  }

  // Joins the ping in flight, or starts one on the caller's loop (on a coroutine of its own,
  // so that a caller that leaves does not end it for those who joined). A ping in flight
  // answers only callers that would not have stopped waiting before it ends; a caller in
  // more of a hurry, or off the loops, pings alone.
  Error SharedPing(const ContextPtr& ctx) {
    if (auto err = ctx->Err(); !err.ok()) return err;
    const auto deadline = ctx->Deadline();
    auto woken = std::make_shared<loop::Signal>();
    std::shared_ptr<PingFlight> flight;
    {
      std::unique_lock lock(pingMu);
      boost::asio::io_context* here = loop::CurrentLoop();
      if (ping ? !endsBy(ping->ctx->Deadline(), deadline) : here == nullptr) {
        lock.unlock();
        return PingOnce(ctx);
      }
      if (!ping) {
        ping = std::make_shared<PingFlight>();
        ping->ctx = Context::WithCancel(deadline ? Context::WithDeadline(Context::Background(), *deadline)
                                                 : Context::Background());
        loop::Spawn(*here, [this, flight = ping] { RunPing(flight); });
      }
      flight = ping;
      flight->waiters.push_back(woken);
    }
    // Only a cancellation ends the wait early: the ping itself ends by the caller's deadline.
    auto watch = ctx->OnCancel([woken] { woken->Notify(); });
    if (!ctx->Err().ok()) woken->Notify();
    (void)woken->Wait(Context::Background());  // Ready is the only outcome without a deadline
    std::lock_guard lock(pingMu);
    return flight->done ? flight->result : ctx->Err();
  }

  // Whether something that ends at `first` ends no later than `second` (none: never ends).
  static bool endsBy(std::optional<Context::Clock::time_point> first,
                     std::optional<Context::Clock::time_point> second) {
    if (!second) return true;
    return first && *first <= *second;
  }

  void RunPing(const std::shared_ptr<PingFlight>& flight) {
    // Lands the flight also when its loop is destroyed with the ping still waiting (the
    // coroutine's stack is unwound then), so nobody waits for it in vain.
    struct Landing {
      Impl& impl;
      const std::shared_ptr<PingFlight>& flight;
      Error result = Context::ErrCanceled();
      ~Landing() { impl.Land(flight, std::move(result)); }
    } landing{*this, flight};
    landing.result = PingOnce(flight->ctx);
  }

  void Land(const std::shared_ptr<PingFlight>& flight, Error result) {
    std::vector<std::shared_ptr<loop::Signal>> waiters;
    {
      std::lock_guard lock(pingMu);
      flight->done = true;
      flight->result = std::move(result);
      waiters.swap(flight->waiters);
      if (ping == flight) ping.reset();
    }
    for (const auto& w : waiters) w->Notify();
  }

  // Ends the ping in flight, if any, and waits until it has stopped using the pool.
  void EndPing() {
    std::shared_ptr<PingFlight> flight;
    auto ended = std::make_shared<loop::Signal>();
    {
      std::lock_guard lock(pingMu);
      if (!ping) return;
      flight = ping;
      flight->waiters.push_back(ended);
    }
    flight->ctx->Cancel();
    ended->Wait(Context::Background());
  }

  void CloseStale() {
    const auto now = Conn::Clock::now();
    auto doomed = conns.RemoveIdle([&](const Conn& conn) {
      return Expired(conn, now) || now - conn.idleSince() > config.maxConnIdleTime ||
             conn.HungUp()->load(std::memory_order_acquire) || conn.HasUnexpectedInput();
    });
    // Closed here, outside the lender's lock.
  }
};

Result<std::shared_ptr<Pool>> Pool::New(PoolConfig config) {
  if (config.maxConns < 1) return Error::New("MaxSize must be >= 1");
  auto impl = std::make_unique<Impl>(std::move(config));
  Impl* raw = impl.get();
  loop::Spawn(loop::Background(), [raw] { raw->Upkeep(); });
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() {
  // The upkeep uses the pool to the end: wait until it has stopped. (So a pool must not be
  // destroyed by a plain handler of the background loop, which the upkeep needs to end.)
  impl_->EndPing();
  impl_->AwaitWindDowns();
  impl_->upkeepStop->Cancel();
  impl_->upkeepEnded.Wait(Context::Background());
}

Result<Rows> Pool::Query(const ContextPtr& ctx, std::string_view sql, const std::vector<Param>& params) {
  auto conn = impl_->Acquire(ctx);
  if (!conn.ok()) return conn.error();
  auto rows = conn->item->Run(ctx, sql, params);
  impl_->Release(std::move(conn.value()));
  return rows;
}

Result<Rows> Pool::QueryRow(const ContextPtr& ctx, std::string_view sql, const std::vector<Param>& params) {
  auto rows = Query(ctx, sql, params);
  if (rows.ok() && rows->Size() == 0) return ErrNoRows();
  return rows;
}

Result<int64_t> Pool::Exec(const ContextPtr& ctx, std::string_view sql, const std::vector<Param>& params) {
  auto rows = Query(ctx, sql, params);
  if (!rows.ok()) return rows.error();
  return rows->Affected();
}

Error Pool::Ping(const ContextPtr& ctx) {
  return impl_->SharedPing(ctx);
}

Pool::Stats Pool::Stat() const {
  const auto counts = impl_->conns.Count();
  Stats s;
  s.total = static_cast<int>(counts.total);
  s.idle = static_cast<int>(counts.idle);
  s.inUse = s.total - s.idle;
  return s;
}

}  // namespace platform::pg
