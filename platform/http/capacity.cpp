#include "platform/http/capacity.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "platform/loop/rerank.h"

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

LoopConnections::WaitList* LoopConnections::Waiting::ListOf(Standing standing) {
  switch (standing) {
    case Standing::Idle:
      return &idle;
    case Standing::Arriving:
      return &arriving;
    case Standing::Queued:
    case Standing::HeldBack:
      return &deferred;
    case Standing::Serving:
    case Standing::Writing:
      return nullptr;
  }
  return nullptr;
}

bool LoopConnections::ClosedBefore::operator()(const Waiting& a, const Waiting& b) const {
  if (a.Count() != b.Count()) return a.Count() > b.Count();
  const auto kind = [](const Waiting& w) { return !w.deferred.empty() ? 0 : !w.idle.empty() ? 1 : 2; };
  if (kind(a) != kind(b)) return kind(a) < kind(b);
  const Tenancy& x = a.First();
  const Tenancy& y = b.First();
  if (x.since_ != y.since_) return kind(a) == 0 ? x.since_ > y.since_ : x.since_ < y.since_;
  return &a < &b;
}

template <class Change>
void LoopConnections::rerank(Waiting& w, Change change) {
  loop::Rerank(ranked_, w, w.rankHook.is_linked(), change, [&] { return w.Count() > 0; });
}

void LoopConnections::list(Tenancy& t) {
  if (t.standing_ == Standing::Serving || t.standing_ == Standing::Writing) return;
  Waiting& w = waiting_.Use(t.client_);
  rerank(w, [&] { w.ListOf(t.standing_)->push_back(t); });
  if (t.standing_ == Standing::HeldBack) capacity_.heldBack_.fetch_add(1, std::memory_order_relaxed);
}

void LoopConnections::unlist(Tenancy& t) {
  if (!t.waitHook_.is_linked()) return;
  Waiting& w = *waiting_.Find(t.client_);
  rerank(w, [&] {
    WaitList& list = *w.ListOf(t.standing_);
    list.erase(list.iterator_to(t));
  });
  if (w.Count() == 0) waiting_.Unused(t.client_);
  if (t.standing_ == Standing::HeldBack) capacity_.heldBack_.fetch_sub(1, std::memory_order_relaxed);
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
    // Each loop's first, then the first of those.
    LoopConnections::Waiting* most = nullptr;
    for (LoopConnections* loop : loops_) {
      if (loop->ranked_.empty()) continue;
      LoopConnections::Waiting& first = *loop->ranked_.begin();
      if (!most || LoopConnections::ClosedBefore{}(first, *most)) most = &first;
    }
    if (!most) return false;
    evict(most->First(), evicted);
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
