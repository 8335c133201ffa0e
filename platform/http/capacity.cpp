#include "platform/http/capacity.h"

#include <sys/socket.h>

#include <cstdint>
#include <utility>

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
      if (t.heldHook_.is_linked()) holders_.erase(holders_.iterator_to(t));
      delta = static_cast<std::ptrdiff_t>(held) - static_cast<std::ptrdiff_t>(t.held_);
      t.held_ = held;
      if (held > 0) holders_.insert(t);
    }
  }
  return delta == 0 || capacity_.charge(t, delta);
}

void LoopConnections::Leave(Tenancy& t) {
  std::size_t held = 0;
  bool evicted = false;
  {
    std::lock_guard lock(mu_);
    unlist(t);
    held = std::exchange(t.held_, 0);
    evicted = t.evicted_;
  }
  capacity_.held_.fetch_sub(held, std::memory_order_relaxed);
  if (evicted) capacity_.closing_.fetch_sub(held, std::memory_order_relaxed);
}

void LoopConnections::unlist(Tenancy& t) {
  t.waitHook_.unlink();
  if (t.heldHook_.is_linked()) holders_.erase(holders_.iterator_to(t));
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

bool Capacity::charge(Tenancy& charging, std::ptrdiff_t delta) {
  held_.fetch_add(static_cast<std::size_t>(delta), std::memory_order_relaxed);
  if (delta <= 0) return true;
  // Held by connections that stay (signed: a leaving connection drops its bytes from the
  // sum before it drops them from those closing).
  const auto overBudget = [this] {
    return static_cast<std::int64_t>(held_.load(std::memory_order_relaxed)) -
               static_cast<std::int64_t>(closing_.load(std::memory_order_relaxed)) >
           static_cast<std::int64_t>(budget_);
  };
  if (!overBudget()) return true;
  auto locks = lockAll();
  while (overBudget()) {
    Tenancy* victim = nullptr;
    if (closing_.load(std::memory_order_relaxed) >= budget_ / kClosingShare) {
      if (!charging.evicted_) victim = &charging;
    } else {
      for (LoopConnections* loop : loops_) {
        if (loop->holders_.empty()) continue;
        Tenancy& top = *loop->holders_.begin();
        if (!victim || LoopConnections::MoreHeld{}(top, *victim)) victim = &top;
      }
    }
    if (!victim) break;
    evict(*victim);
  }
  return !charging.evicted_;
}

// Under every loop's lock: the connection leaves its lists and its socket is shut down, so
// that whatever it waits for wakes and finds it closed. Its socket is still open: a
// connection leaves (under its loop's lock) before it closes its socket.
void Capacity::evict(Tenancy& t) {
  t.home_.unlist(t);
  closing_.fetch_add(t.held_, std::memory_order_relaxed);
  t.evicted_ = true;
  if (t.standing_ == Standing::Writing) {
    // Its unsent reply is dropped at once rather than left to the kernel.
    const linger abort{1, 0};
    ::setsockopt(t.fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::shutdown(t.fd_, SHUT_RDWR);
}

}  // namespace platform::http::detail
