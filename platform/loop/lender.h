#pragma once
// A bounded set of reusable connections, lent out one at a time. Callers that find none
// free wait in the order they came: a connection coming back, or the place of one that
// was closed, goes straight to the longest waiter, so no later caller can take it first
// and none sits unused while someone waits. A waiter that leaves after being served (its
// context ended at that moment) passes what it got on to the next one.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/context.h"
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

  explicit Lender(std::size_t capacity) : capacity_(capacity) {}
  Lender(const Lender&) = delete;
  Lender& operator=(const Lender&) = delete;

  // An idle connection (the one returned last), else a free place, else waits for either.
  Lease Take(const ContextPtr& ctx, std::optional<Clock::time_point> until = std::nullopt) {
    std::unique_lock lock(mu_);
    if (closed_) return {Outcome::Closed, nullptr};
    if (!ctx->Err().ok()) return {Outcome::Ended, nullptr};
    if (waiters_.empty()) {
      if (!idle_.empty()) {
        std::unique_ptr<T> item = std::move(idle_.back());
        idle_.pop_back();
        return {Outcome::Idle, std::move(item)};
      }
      if (total_ < capacity_) {
        ++total_;
        return {Outcome::Place, nullptr};
      }
    }
    Waiter self;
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

  // A lent connection comes back ready for reuse (closed here when the lender is closed).
  void Give(std::unique_ptr<T> item) {
    std::unique_lock lock(mu_);
    if (closed_) {
      --total_;
      lock.unlock();
      return;  // `item` is closed outside the lock
    }
    passOn(Outcome::Idle, item);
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
      if (doomed(static_cast<const T&>(**it))) {
        out.push_back(std::move(*it));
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
    return std::move(idle_);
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
  };

  // Under the lock. The waiter reads what it was given only under the lock, so it cannot
  // be gone before Notify returns.
  static void serve(Waiter& w, Outcome outcome, std::unique_ptr<T> item) {
    w.served = true;
    w.outcome = outcome;
    w.item = std::move(item);
    w.signal.Notify();
  }

  // Under the lock: hands a connection (Idle) or a place (Place) to the longest waiter;
  // with nobody waiting the connection goes idle and the place is given up.
  void passOn(Outcome outcome, std::unique_ptr<T>& item) {
    if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      serve(*w, outcome, std::move(item));
      return;
    }
    if (outcome == Outcome::Idle) {
      idle_.push_back(std::move(item));
    } else {
      --total_;
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;  // returned last at the back
  std::list<Waiter*> waiters_;            // longest waiting first
  std::size_t total_ = 0;                 // lent, idle, or being opened
  bool closed_ = false;
};

}  // namespace platform::loop
