#include "platform/http/capacity.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace platform::http::detail {

bool LoopConnections::Stand(Tenancy& t, Standing standing, Clock::time_point since, std::size_t held) {
  std::ptrdiff_t delta = 0;
  {
    std::lock_guard lock(mu_);
    if (t.evicted_) return false;
    const bool moves = standing != t.standing_;
    if (!moves && held == t.held_) return true;
    // The holders are ordered by what changes here: out first, back in after.
    unhold(t);
    if (moves) {
      unlist(t);
      t.standing_ = standing;
      t.since_ = since;
      list(t);
    }
    delta = static_cast<std::ptrdiff_t>(held) - static_cast<std::ptrdiff_t>(t.held_);
    t.held_ = held;
    if (held > 0) holders_.insert(t);
  }
  return delta == 0 || capacity_.charge(t, delta);
}

void LoopConnections::Leave(Tenancy& t) {
  std::size_t held = 0;
  bool evicted = false;
  {
    std::lock_guard lock(mu_);
    unlist(t);
    unhold(t);
    held = std::exchange(t.held_, 0);
    evicted = t.evicted_;
  }
  // From the sum first: the budget's check, reading the two apart, then sees too little
  // held rather than too much, and closes nobody for it.
  capacity_.held_.fetch_sub(held, std::memory_order_relaxed);
  if (evicted) capacity_.closing_.fetch_sub(held, std::memory_order_relaxed);
}

void LoopConnections::unhold(Tenancy& t) {
  if (t.heldHook_.is_linked()) holders_.erase(holders_.iterator_to(t));
}

void LoopConnections::list(Tenancy& t) {
  switch (t.standing_) {
    case Standing::Idle:
      idle_.push_back(t);
      return;
    case Standing::Arriving:
      arriving_.push_back(t);
      return;
    case Standing::Queued:
    case Standing::HeldBack:
      deferred_[t.client_].push_back(t);
      return;
    case Standing::Serving:
    case Standing::Writing:
      return;
  }
}

void LoopConnections::unlist(Tenancy& t) {
  if (!t.waitHook_.is_linked()) return;
  switch (t.standing_) {
    case Standing::Idle:
      idle_.erase(idle_.iterator_to(t));
      return;
    case Standing::Arriving:
      arriving_.erase(arriving_.iterator_to(t));
      return;
    case Standing::Queued:
    case Standing::HeldBack: {
      auto it = deferred_.find(t.client_);
      it->second.erase(it->second.iterator_to(t));
      if (it->second.empty()) deferred_.erase(it);
      return;
    }
    case Standing::Serving:
    case Standing::Writing:
      return;
  }
}

std::vector<std::unique_lock<loop::SpinningMutex>> Capacity::lockAll() {
  std::vector<std::unique_lock<loop::SpinningMutex>> locks;
  locks.reserve(loops_.size());
  for (LoopConnections* loop : loops_) locks.emplace_back(loop->mu_);
  return locks;
}

bool Capacity::MakeRoom() {
  Evictions evicted;
  {
    auto locks = lockAll();
    Tenancy* chosen = nullptr;
    for (auto list : {&LoopConnections::idle_, &LoopConnections::arriving_}) {
      for (LoopConnections* loop : loops_) {
        auto& waiting = loop->*list;
        if (!waiting.empty() && (!chosen || waiting.front().since_ < chosen->since_)) chosen = &waiting.front();
      }
      if (chosen) break;
    }
    if (!chosen) {
      // The client with the most connections deferred, over all loops; of its connections
      // the one deferred last, so that those waiting longest keep their turn.
      std::unordered_map<loop::ShareKey, std::size_t> byClient;
      loop::ShareKey most = 0;
      std::size_t mostCount = 0;
      for (LoopConnections* loop : loops_) {
        for (auto& [client, list] : loop->deferred_) {
          const std::size_t count = byClient[client] += list.size();
          if (count > mostCount) {
            most = client;
            mostCount = count;
          }
        }
      }
      for (LoopConnections* loop : loops_) {
        auto it = loop->deferred_.find(most);
        if (mostCount > 0 && it != loop->deferred_.end() && (!chosen || chosen->since_ < it->second.back().since_)) {
          chosen = &it->second.back();
        }
      }
    }
    if (!chosen) return false;
    evict(*chosen, evicted);
  }
  closeEvicted(evicted);
  return true;
}

// Held by connections that stay. A connection leaving drops its bytes from held_ before it
// drops them from closing_, so the sum read meanwhile may be below closing_ for a moment.
bool Capacity::overBudget() const {
  const std::size_t closing = closing_.load(std::memory_order_relaxed);
  const std::size_t held = held_.load(std::memory_order_relaxed);
  return held > closing && held - closing > budget_;
}

bool Capacity::charge(Tenancy& charging, std::ptrdiff_t delta) {
  held_.fetch_add(static_cast<std::size_t>(delta), std::memory_order_relaxed);
  if (delta <= 0 || !overBudget()) return true;
  Evictions evicted;
  bool stays = true;
  {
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
      evict(*victim, evicted);
    }
    stays = !charging.evicted_;
  }
  // The charging connection, on its own loop, ends by itself once told.
  std::erase_if(evicted, [&](const Eviction& e) { return e.serial == charging.serial_ && e.home == &charging.home_; });
  closeEvicted(evicted);
  return stays;
}

void Capacity::evict(Tenancy& t, Evictions& evicted) {
  t.home_.unlist(t);
  t.home_.unhold(t);
  closing_.fetch_add(t.held_, std::memory_order_relaxed);
  t.evicted_ = true;
  evicted.push_back({&t.home_, t.serial_});
}

// The close finds the connection by its serial on its loop: one gone meanwhile is simply
// not found.
void Capacity::closeEvicted(const Evictions& evicted) {
  for (const Eviction& e : evicted) {
    boost::asio::post(e.home->io_, [home = e.home, serial = e.serial] { home->closeForRoom(serial); });
  }
}

}  // namespace platform::http::detail
