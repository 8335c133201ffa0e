#pragma once
// A bounded set of reusable connections, lent out one at a time. Callers that find none
// free wait in the order they came: a connection coming back, or the place of one that
// was closed, goes straight to the longest waiter, so no later caller can take it first
// and none sits unused while someone waits. A waiter that leaves after being served (its
// context ended at that moment) passes what it got on to the next one. Connections prefer
// the loop they were last used on (their sockets are registered there): an idle one last
// used on the caller's loop is lent first, and one coming back goes to a waiter on its own
// loop before longer waiters elsewhere, for a bounded time (homeFirstFor, 2 ms by default).
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/context.h"
#include "platform/loop/spinning_mutex.h"
#include "platform/loop/wait.h"

namespace platform::loop {

template <class T>
class Lender {
 public:
  enum class Outcome {
    Idle,      // an idle connection is lent: check it is still good before use
    Place,     // room for one more connection: open it, or call Free() if that fails
    Ended,     // the context ended first
    TimedOut,  // `until` passed first
    Closed,    // the lender was closed
  };
  struct Lease {
    Outcome outcome;
    std::unique_ptr<T> item;  // set for Idle
  };

  // How long the longest waiter may be passed over for a waiter on a connection's own loop.
  static constexpr auto kHomeFirstFor = std::chrono::milliseconds(2);

  explicit Lender(std::size_t capacity, Clock::duration homeFirstFor = kHomeFirstFor)
      : capacity_(capacity), homeFirstFor_(homeFirstFor) {}
  Lender(const Lender&) = delete;
  Lender& operator=(const Lender&) = delete;

  // An idle connection (the one returned last from `home`, else the one returned last), else
  // a free place, else waits for either.
  Lease Take(const ContextPtr& ctx, std::optional<Clock::time_point> until = std::nullopt,
             const void* home = nullptr) {
    std::unique_lock lock(mu_);
    if (closed_) return {Outcome::Closed, nullptr};
    if (!ctx->Err().ok()) return {Outcome::Ended, nullptr};
    if (waiters_.empty()) {
      if (!idle_.empty()) {
        auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.home == home; });
        auto chosen = it == idle_.rend() ? std::prev(idle_.end()) : std::prev(it.base());
        std::unique_ptr<T> item = std::move(chosen->item);
        idle_.erase(chosen);
        return {Outcome::Idle, std::move(item)};
      }
      if (total_ < capacity_) {
        ++total_;
        return {Outcome::Place, nullptr};
      }
    }
    Waiter self;
    self.home = home;
    self.since = Clock::now();
    auto at = waiters_.insert(waiters_.end(), &self);
    lock.unlock();
    const Wake wake = self.signal.Wait(ctx, until);
    lock.lock();
    if (!self.served) {
      waiters_.erase(at);
      return {wake == Wake::TimedOut ? Outcome::TimedOut : Outcome::Ended, nullptr};
    }
    if (self.outcome != Outcome::Closed && !ctx->Err().ok()) {
      passOn(self.outcome, self.item);
      return {Outcome::Ended, nullptr};
    }
    return {self.outcome, std::move(self.item)};
  }

  // A lent connection comes back ready for reuse (closed here when the lender is closed);
  // `home` is the loop it was used on.
  void Give(std::unique_ptr<T> item, const void* home = nullptr) {
    std::unique_lock lock(mu_);
    if (closed_) {
      --total_;
      lock.unlock();
      return;  // `item` is closed outside the lock
    }
    passOn(Outcome::Idle, item, home);
  }

  // A lent connection was closed, or a Place was not used: the place is free again.
  void Free() {
    std::lock_guard lock(mu_);
    std::unique_ptr<T> none;
    passOn(Outcome::Place, none);
  }

  // Takes out the idle connections `doomed(const T&)` picks (it runs under the lock: keep it
  // quick); the caller closes them.
  template <class Pred>
  std::vector<std::unique_ptr<T>> RemoveIdle(Pred doomed) {
    std::vector<std::unique_ptr<T>> out;
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (doomed(static_cast<const T&>(*it->item))) {
        out.push_back(std::move(it->item));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::unique_ptr<T> none;
      passOn(Outcome::Place, none);
    }
    return out;
  }

  // Ends lending: waiters and later callers get Closed. Returns the idle connections to close.
  std::vector<std::unique_ptr<T>> Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Waiter* w : waiters_) serve(*w, Outcome::Closed, nullptr);
    waiters_.clear();
    total_ -= idle_.size();
    std::vector<std::unique_ptr<T>> out;
    for (Idle& i : idle_) out.push_back(std::move(i.item));
    idle_.clear();
    return out;
  }

  struct Counts {
    std::size_t total = 0;  // lent, idle or being opened
    std::size_t idle = 0;
  };
  Counts Count() const {
    std::lock_guard lock(mu_);
    return {total_, idle_.size()};
  }

 private:
  struct Waiter {
    Signal signal;
    bool served = false;
    Outcome outcome = Outcome::Closed;
    std::unique_ptr<T> item;
    const void* home = nullptr;
    Clock::time_point since;
  };

  // Under the lock. The waiter reads what it was given only under the lock, so it cannot
  // be gone before Notify returns.
  static void serve(Waiter& w, Outcome outcome, std::unique_ptr<T> item) {
    w.served = true;
    w.outcome = outcome;
    w.item = std::move(item);
    w.signal.Notify();
  }

  // Under the lock: hands a connection (Idle) or a place (Place) to the longest waiter, or to
  // one on the connection's loop (see homeFirstFor_); with nobody waiting the connection
  // goes idle and the place is given up.
  void passOn(Outcome outcome, std::unique_ptr<T>& item, const void* home = nullptr) {
    if (!waiters_.empty()) {
      auto chosen = waiters_.begin();
      // A connection goes to a waiter on its own loop ahead of the longest waiter as long as
      // that one has waited less than homeFirstFor_: its socket stays registered where it
      // is, and no other loop has to be woken.
      if (outcome == Outcome::Idle && home && (*chosen)->home != home &&
          Clock::now() - (*chosen)->since < homeFirstFor_) {
        auto local =
            std::find_if(waiters_.begin(), waiters_.end(), [&](Waiter* w) { return w->home == home; });
        if (local != waiters_.end()) chosen = local;
      }
      Waiter* w = *chosen;
      waiters_.erase(chosen);
      serve(*w, outcome, std::move(item));
      return;
    }
    if (outcome == Outcome::Idle) {
      idle_.push_back({std::move(item), home});
    } else {
      --total_;
    }
  }

  struct Idle {
    std::unique_ptr<T> item;
    const void* home;  // the loop it was last used on
  };

  const std::size_t capacity_;
  const Clock::duration homeFirstFor_;
  mutable SpinningMutex mu_;
  std::vector<Idle> idle_;      // returned last at the back
  std::list<Waiter*> waiters_;  // longest waiting first
  std::size_t total_ = 0;       // lent, idle, or being opened
  bool closed_ = false;
};

}  // namespace platform::loop
