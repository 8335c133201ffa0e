#pragma once
// Watches the server's open connections from one thread: closes those whose read deadline
// has passed (header, body and idle time limits) and cancels the request context of a
// handler whose client went away (the peer closed or reset the connection).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/context.h"

namespace platform::http::detail {

// What the watcher knows of one connection; owned by the connection's thread.
struct WatchedConn {
  int fd = -1;
  uint64_t id = 0;  // assigned by ConnWatcher::Add
  // Steady-clock nanoseconds after which the connection is shut down; 0: no limit.
  std::atomic<int64_t> deadlineNs{0};

  std::mutex mu;  // guards the fields below
  std::shared_ptr<Context> handlerCtx;  // set while a handler runs
  bool pipelined = false;   // more requests were already read when the handler started
  bool peerClosed = false;  // the peer sent FIN or RST

  void SetDeadline(std::chrono::nanoseconds fromNow);
  void ClearDeadline() { deadlineNs.store(0, std::memory_order_relaxed); }
  // Starts a handler on ctx; cancels ctx at once when the client is already gone.
  void EnterHandler(const std::shared_ptr<Context>& ctx, bool hasPipelined);
  void LeaveHandler();
};

class ConnWatcher {
 public:
  ConnWatcher();
  ~ConnWatcher();
  ConnWatcher(const ConnWatcher&) = delete;
  ConnWatcher& operator=(const ConnWatcher&) = delete;

  void Add(WatchedConn* conn);
  // After Remove returns the watcher no longer touches conn; the fd may be closed.
  void Remove(WatchedConn* conn);
  // Shuts down every watched connection (server close).
  void ShutdownAll();

 private:
  void run();
  void onPeerGone(uint64_t id, bool reset);
  void expireDeadlines();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::unordered_map<uint64_t, WatchedConn*> conns_;
  uint64_t nextId_ = 1;
  std::thread thread_;
};

}  // namespace platform::http::detail
