#include "platform/http/capacity.h"

#include <sys/socket.h>

namespace platform::http::detail {

bool LoopConnections::Stand(Tenancy& t, Standing standing, Clock::time_point since, std::size_t held) {
  std::ptrdiff_t delta = 0;
  {
    std::lock_guard lock(mu_);
    if (t.evicted_) return false;
    if (standing != t.standing_) {
      t.waitHook_.unlink();
      if (standing == Standing::Idle) idle_.push_back(t);
      if (standing == Standing::Arriving) arriving_.push_back(t);
      t.standing_ = standing;
      t.since_ = since;
    }
    if (held != t.held_) {
      delta = static_cast<std::ptrdiff_t>(held) - static_cast<std::ptrdiff_t>(release(t));
      t.held_ = held;
      if (held > 0) holders_.insert(t);
    }
  }
  if (delta != 0) capacity_.charge(delta);
  return true;
}

void LoopConnections::Leave(Tenancy& t) {
  std::size_t held = 0;
  {
    std::lock_guard lock(mu_);
    t.waitHook_.unlink();
    held = release(t);
    t.evicted_ = true;
  }
  if (held > 0) capacity_.charge(-static_cast<std::ptrdiff_t>(held));
}

std::size_t LoopConnections::release(Tenancy& t) {
  const std::size_t held = t.held_;
  if (held > 0) holders_.erase(holders_.iterator_to(t));
  t.held_ = 0;
  return held;
}

std::vector<std::unique_lock<loop::SpinningMutex>> Capacity::lockAll() {
  std::vector<std::unique_lock<loop::SpinningMutex>> locks;
  locks.reserve(loops_.size());
  for (LoopConnections* loop : loops_) locks.emplace_back(loop->mu_);
  return locks;
}

bool Capacity::MakeRoom() {
  auto locks = lockAll();
  Tenancy* oldest = nullptr;
  for (auto list : {&LoopConnections::idle_, &LoopConnections::arriving_}) {
    for (LoopConnections* loop : loops_) {
      auto& waiting = loop->*list;
      if (!waiting.empty() && (!oldest || waiting.front().since_ < oldest->since_)) oldest = &waiting.front();
    }
    if (oldest) break;
  }
  if (!oldest) return false;
  evict(*oldest);
  return true;
}

void Capacity::charge(std::ptrdiff_t delta) {
  const std::size_t held = held_.fetch_add(static_cast<std::size_t>(delta), std::memory_order_relaxed) +
                           static_cast<std::size_t>(delta);
  if (delta <= 0 || held <= budget_) return;
  auto locks = lockAll();
  while (held_.load(std::memory_order_relaxed) > budget_) {
    Tenancy* largest = nullptr;
    for (LoopConnections* loop : loops_) {
      if (loop->holders_.empty()) continue;
      Tenancy& top = *loop->holders_.begin();
      if (!largest || LoopConnections::MoreHeld{}(top, *largest)) largest = &top;
    }
    if (!largest) return;
    evict(*largest);
  }
}

// Under every loop's lock: the connection leaves its lists and its socket is shut down, so
// that whatever it waits for wakes and finds it closed. Its socket is still open: a
// connection leaves (under its loop's lock) before it closes its socket.
void Capacity::evict(Tenancy& t) {
  t.waitHook_.unlink();
  held_.fetch_sub(t.home_.release(t), std::memory_order_relaxed);
  t.evicted_ = true;
  if (t.standing_ == Standing::Writing) {
    // Its unsent reply is dropped at once rather than left to the kernel.
    const linger abort{1, 0};
    ::setsockopt(t.fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::shutdown(t.fd_, SHUT_RDWR);
}

}  // namespace platform::http::detail
