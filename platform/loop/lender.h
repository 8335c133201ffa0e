#pragma once
// A bounded set of reusable connections, lent out one at a time. Callers that find none
// free wait their party's turn (see share.h): a connection coming back, or the place of one
// that was closed, goes straight to a waiter of the party with the fewest connections lent
// (places being opened count), the longest waiter first within a party. So no later caller
// can take it first, none sits unused while someone waits, and a party that keeps many
// waiting does not make another party wait behind all of them. What is lent counts for its
// party until it comes back, whoever gives it back: Give and Free name the party the Lease
// was for. A waiter that leaves after being served (its context ended at that moment)
// passes what it got on to the next one in turn. Connections prefer the loop they were last
// used on (their sockets are registered there): an idle one last used on the caller's loop
// is lent first, and one coming back goes to a waiter on its own loop before longer waiters
// elsewhere of the party whose turn it is, for a bounded time (homeFirstFor, 2 ms by
// default).
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/context.h"
#include "platform/loop/fair_queue.h"
#include "platform/loop/share.h"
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
    std::unique_ptr<T> item;    // set for Idle
    ShareKey party = kNoShare;  // Idle and Place count for it until given back or freed
  };
  // A connection in use, with the party it counts for until it is given back or freed.
  struct Loan {
    std::unique_ptr<T> item;
    ShareKey party = kNoShare;
  };

  // How long the longest waiter may be passed over for a waiter on a connection's own loop.
  static constexpr auto kHomeFirstFor = std::chrono::milliseconds(2);

  explicit Lender(std::size_t capacity, Clock::duration homeFirstFor = kHomeFirstFor)
      : capacity_(capacity), homeFirstFor_(homeFirstFor) {}
  Lender(const Lender&) = delete;
  Lender& operator=(const Lender&) = delete;

  // An idle connection (the one returned last from `home`, else the one returned last), else
  // a free place, else waits for either, for `party`.
  Lease Take(const ContextPtr& ctx, std::optional<Clock::time_point> until = std::nullopt,
             const void* home = nullptr, ShareKey party = CurrentShare()) {
    std::unique_lock lock(mu_);
    if (closed_) return {Outcome::Closed, nullptr};
    if (!ctx->Err().ok()) return {Outcome::Ended, nullptr};
    if (waiters_.Empty()) {
      if (!idle_.empty()) {
        auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.home == home; });
        auto chosen = it == idle_.rend() ? std::prev(idle_.end()) : std::prev(it.base());
        std::unique_ptr<T> item = std::move(chosen->item);
        idle_.erase(chosen);
        waiters_.Start(party);
        return {Outcome::Idle, std::move(item), party};
      }
      if (total_ < capacity_) {
        ++total_;
        waiters_.Start(party);
        return {Outcome::Place, nullptr, party};
      }
    }
    Waiter self;
    self.home = home;
    self.since = Clock::now();
    const auto at = waiters_.Push(party, &self);
    lock.unlock();
    const Wake wake = self.signal.Wait(ctx, until);
    lock.lock();
    if (!self.served) {
      waiters_.Erase(at);
      return {wake == Wake::TimedOut ? Outcome::TimedOut : Outcome::Ended, nullptr};
    }
    if (self.outcome != Outcome::Closed && !ctx->Err().ok()) {
      // Taken back before it is passed on: the next one is chosen as if this waiter had
      // left unserved.
      waiters_.End(party);
      passOn(self.outcome, self.item);
      return {Outcome::Ended, nullptr};
    }
    return {self.outcome, std::move(self.item), party};
  }

  // A lent connection comes back ready for reuse (closed here when the lender is closed);
  // `party` is its Lease's, `home` the loop it was used on.
  void Give(std::unique_ptr<T> item, ShareKey party, const void* home = nullptr) {
    std::unique_lock lock(mu_);
    if (closed_) {
      --total_;
      waiters_.End(party);
      lock.unlock();
      return;  // `item` is closed outside the lock
    }
    passOn(Outcome::Idle, item, home);
    waiters_.End(party);
  }

  // A lent connection was closed, or a Place was not used: the place is free again.
  // `party` is its Lease's.
  void Free(ShareKey party) {
    std::lock_guard lock(mu_);
    std::unique_ptr<T> none;
    passOn(Outcome::Place, none);
    waiters_.End(party);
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
    while (!waiters_.Empty()) {
      auto [party, w] = waiters_.Pop();
      waiters_.End(party);  // a Closed waiter holds nothing
      serve(*w, Outcome::Closed, nullptr);
    }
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

  // Connections and places lent for `party` and not yet back.
  std::size_t Lent(ShareKey party) const {
    std::lock_guard lock(mu_);
    return waiters_.InUse(party);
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

  // Under the lock: hands a connection (Idle) or a place (Place) to the waiter whose turn it
  // is, or to one of the same party on the connection's loop (see homeFirstFor_); with
  // nobody waiting the connection goes idle and the place is given up. Give and Free count
  // what comes back for its party until after this: with one connection, a party would
  // otherwise be down to none as each of its waiters is chosen, and its older waiters would
  // win every turn.
  void passOn(Outcome outcome, std::unique_ptr<T>& item, const void* home = nullptr) {
    if (!waiters_.Empty()) {
      // A connection goes to a waiter on its own loop ahead of the longest waiter as long as
      // that one has waited less than homeFirstFor_: its socket stays registered where it
      // is, and no other loop has to be woken.
      auto homeFirst = [&](auto longest, auto end) {
        if (outcome != Outcome::Idle || !home || longest->item->home == home ||
            Clock::now() - longest->item->since >= homeFirstFor_) {
          return longest;
        }
        auto local = std::find_if(longest, end, [&](const auto& e) { return e.item->home == home; });
        return local != end ? local : longest;
      };
      Waiter* w = waiters_.Pop(homeFirst).second;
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
  FairQueue<Waiter*> waiters_;  // by party, with what each party has lent
  std::size_t total_ = 0;       // lent, idle, or being opened
  bool closed_ = false;
};

}  // namespace platform::loop
