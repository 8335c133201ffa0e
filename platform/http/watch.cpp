/*
 * Watches connection sockets from one background thread with epoll: a registered WatchedConn
 * learns when its peer shuts down or resets, and its socket is shut down when its deadline passes.
 * Add and Remove register a connection under `mu_`, keyed by an id that the epoll events carry.
 * The eventfd only interrupts epoll_wait at destruction. A connection's handler state (context,
 * pipelined flag, peerClosed) is shared between that thread and EnterHandler/LeaveHandler under
 * the connection's own mutex, so a FIN seen before a handler starts still cancels it on entry.
 */
#include "platform/http/watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace platform::http::detail {
namespace {

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Unread bytes in the socket's receive buffer (pipelined requests arrived before a FIN).
int unreadBytes(int fd) {
  int n = 0;
  // A failed ioctl counts as no unread bytes.
  if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

// The epoll data value of the wake descriptor; run skips events that carry it.
constexpr uint64_t kWakeId = 0;
constexpr int kTickMs = 250;

}  // namespace

void WatchedConn::SetDeadline(std::chrono::nanoseconds fromNow) {
  // The deadline is an absolute steady-clock time in ns, and 0 means none. It is acted on at the
  // watcher's next scan, about every kTickMs.
  deadlineNs.store(steadyNowNs() + fromNow.count(), std::memory_order_relaxed);
}

void WatchedConn::EnterHandler(const std::shared_ptr<Context>& ctx, bool hasPipelined) {
  std::lock_guard lock(mu);
  // A FIN that arrived before the handler started cancels it now, unless requests are still
  // unread.
  if (peerClosed && !hasPipelined && unreadBytes(fd) == 0) ctx->Cancel();
  handlerCtx = ctx;
  pipelined = hasPipelined;
}

void WatchedConn::LeaveHandler() {
  std::lock_guard lock(mu);
  handlerCtx.reset();
}

ConnWatcher::ConnWatcher() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFd_ < 0 || wakeFd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "http: connection watcher");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  // The thread starts last, once both descriptors and the wake registration exist.
  thread_ = std::thread([this] { run(); });
}

ConnWatcher::~ConnWatcher() {
  stop_.store(true);
  const uint64_t one = 1;
  // Wakes epoll_wait so run sees `stop_` without waiting out the tick.
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
  ::close(epollFd_);
}

void ConnWatcher::Add(WatchedConn* conn) {
  std::lock_guard lock(mu_);
  conn->id = nextId_++;
  conns_.emplace(conn->id, conn);
  // Edge-triggered peer shutdown only: request data arriving never wakes the watcher.
  epoll_event ev{};
  // Being edge-triggered, each peer shutdown is reported once.
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = conn->id;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, conn->fd, &ev);
}

void ConnWatcher::Remove(WatchedConn* conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn->id);
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, conn->fd, nullptr);
}

void ConnWatcher::ShutdownAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, conn] : conns_) ::shutdown(conn->fd, SHUT_RDWR);
}

void ConnWatcher::run() {
  epoll_event events[64];
  int64_t nextScan = steadyNowNs();
  while (!stop_.load()) {
    // The kTickMs timeout lets deadline scans run without events. A failed wait (n < 0) handles no
    // events.
    const int n = ::epoll_wait(epollFd_, events, 64, kTickMs);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 != kWakeId) {
        onPeerGone(events[i].data.u64, (events[i].events & (EPOLLERR | EPOLLHUP)) != 0);
      }
    }
    const int64_t now = steadyNowNs();
    if (now >= nextScan) {
      expireDeadlines();
      // The next scan comes at the first wake at or after now plus 250 ms.
      nextScan = now + int64_t{kTickMs} * 1000000;
    }
  }
}

void ConnWatcher::onPeerGone(uint64_t id, bool reset) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  WatchedConn* conn = it->second;
  std::lock_guard connLock(conn->mu);
  conn->peerClosed = true;
  // A reset connection is gone. A FIN behind pipelined requests is not a client going away: those requests still wait.
  if (conn->handlerCtx && (reset || (!conn->pipelined && unreadBytes(conn->fd) == 0))) {
    conn->handlerCtx->Cancel();
  }
}

void ConnWatcher::expireDeadlines() {
  const int64_t now = steadyNowNs();
  std::lock_guard lock(mu_);
  for (auto& [id, conn] : conns_) {
    const int64_t deadline = conn->deadlineNs.load(std::memory_order_relaxed);
    if (deadline != 0 && now >= deadline) {
      // The deadline is cleared first, so each deadline shuts the socket down only once.
      conn->deadlineNs.store(0, std::memory_order_relaxed);
      ::shutdown(conn->fd, SHUT_RDWR);
    }
  }
}

}  // namespace platform::http::detail
