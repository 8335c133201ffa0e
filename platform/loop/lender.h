#pragma once
// A bounded set of reusable connections, lent out one at a time to callers on several event
// loops. Each loop lends to its own waiters, in their parties' turns (see fair_queue.h; a
// party is ranked by what it has lent on all loops, so what it holds on one loop counts
// where it waits on another). A connection that comes back on a loop goes to that loop's
// next waiter, so it is used again at once by a caller already running there, with no
// other loop to wake. It crosses to another loop only where it would otherwise sit idle
// while that loop has waiters, or where the loops' shares are uneven: to a waiting loop that
// holds two fewer (counting the one coming back where it is), or to one that holds none, so
// that with fewer connections than busy loops the loops take turns (of loops that hold as
// many, the one served least lately first). With nobody waiting anywhere it goes idle, and a
// caller that finds one idle (or a free place) takes it at once: nobody waits while one is
// idle. The place of a connection that was closed is passed on alike. Callers off the loops
// (home nullptr: start-up, background helpers) wait in a lane of their own.
//
// What is lent counts for its party, on the loop it was lent to, until it comes back,
// whoever gives it back and wherever: Give and Free take the Lease's Account. A waiter that
// leaves after being served (its context ended at that moment) passes what it got on as if
// it had left unserved. An idle connection last used on the caller's loop is lent first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/context.h"
#include "platform/loop/fair_queue.h"
#include "platform/loop/kept_map.h"
#include "platform/loop/share.h"
#include "platform/loop/spinning_mutex.h"
#include "platform/loop/wait.h"

namespace platform::loop {

template <class T>
class Lender {
  struct Lane;

 public:
  enum class Outcome {
    Idle,      // an idle connection is lent: check it is still good before use
    Place,     // room for one more connection: open it, or call Free() if that fails
    Ended,     // the context ended first
    TimedOut,  // `until` passed first
    Closed,    // the lender was closed
  };
  // What a lent connection or place counts against until it is given back or freed: its
  // party, on the loop it was lent to.
  class Account {
   public:
    Account() = default;
    ShareKey party() const { return party_; }

   private:
    friend class Lender;
    Account(ShareKey party, Lane* lane) : party_(party), lane_(lane) {}
    ShareKey party_ = kNoShare;
    Lane* lane_ = nullptr;
  };
  struct Lease {
    Outcome outcome;
    std::unique_ptr<T> item;  // set for Idle
    Account account{};        // Idle and Place count against it until given back or freed
  };
  // A connection in use, with what it counts against until it is given back or freed.
  struct Loan {
    std::unique_ptr<T> item;
    Account account{};
  };

  explicit Lender(std::size_t capacity) : capacity_(capacity) {}
  Lender(const Lender&) = delete;
  Lender& operator=(const Lender&) = delete;

  // An idle connection (the one returned last on `home`, else the one returned last), else a
  // free place, else waits for either among `home`'s waiters, for `party`.
  Lease Take(const ContextPtr& ctx, std::optional<Clock::time_point> until = std::nullopt,
             const void* home = nullptr, ShareKey party = CurrentShare()) {
    std::unique_lock lock(mu_);
    if (closed_) return {Outcome::Closed, nullptr};
    if (!ctx->Err().ok()) return {Outcome::Ended, nullptr};
    Lane& lane = laneOf(home);
    if (!idle_.empty()) {
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.home == home; });
      auto chosen = it == idle_.rend() ? std::prev(idle_.end()) : std::prev(it.base());
      std::unique_ptr<T> item = std::move(chosen->item);
      idle_.erase(chosen);
      return {Outcome::Idle, std::move(item), lend(lane, party)};
    }
    if (total_ < capacity_) {
      ++total_;
      return {Outcome::Place, nullptr, lend(lane, party)};
    }
    Waiter self;
    rank(lane, party);
    const auto at = lane.waiters.Push(party, &self);
    lock.unlock();
    const Wake wake = self.signal.Wait(ctx, until);
    lock.lock();
    if (!self.served) {
      lane.waiters.Erase(at);
      unrank(lane, party);
      forgetIfDone(lane);
      return {wake == Wake::TimedOut ? Outcome::TimedOut : Outcome::Ended, nullptr};
    }
    const Account account(party, &lane);
    if (self.outcome != Outcome::Closed && !ctx->Err().ok()) {
      // Taken back before it is passed on: the next one is chosen as if this waiter had
      // left unserved.
      settle(account);
      passOn(self.outcome, self.item, &lane, nullptr);
      forgetIfDone(lane);
      return {Outcome::Ended, nullptr};
    }
    return {self.outcome, std::move(self.item), account};
  }

  // A lent connection comes back ready for reuse (closed here when the lender is closed);
  // `home` is the loop it comes back on.
  void Give(std::unique_ptr<T> item, Account account, const void* home = nullptr) {
    std::unique_lock lock(mu_);
    if (closed_) {
      --total_;
      settle(account);
      forgetIfDone(*account.lane_);
      lock.unlock();
      return;  // `item` is closed outside the lock
    }
    Lane& from = laneOf(home);
    passOn(Outcome::Idle, item, &from, account.lane_);
    settle(account);
    if (&from != account.lane_) forgetIfDone(from);
    forgetIfDone(*account.lane_);
  }

  // A lent connection was closed, or a Place was not used: the place is free again, passed
  // on as a connection coming back on the loop it was lent to would be.
  void Free(Account account) {
    std::lock_guard lock(mu_);
    std::unique_ptr<T> none;
    passOn(Outcome::Place, none, account.lane_, account.lane_);
    settle(account);
    forgetIfDone(*account.lane_);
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
      passOn(Outcome::Place, none, nullptr, nullptr);
    }
    return out;
  }

  // Ends lending: waiters and later callers get Closed. Returns the idle connections to close.
  std::vector<std::unique_ptr<T>> Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& lane : lanes_) {
      while (!lane->waiters.Empty()) {
        auto [party, w] = lane->waiters.Pop();
        lane->waiters.End(party);  // a Closed waiter holds nothing
        serve(*w, Outcome::Closed, nullptr);
      }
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

  // Connections and places lent for `party` and not yet back, on all loops.
  std::size_t Lent(ShareKey party) const {
    std::lock_guard lock(mu_);
    return lentBy(party);
  }

 private:
  struct Waiter {
    Signal signal;
    bool served = false;
    Outcome outcome = Outcome::Closed;
    std::unique_ptr<T> item;
  };

  // The waiters of one loop, by party. Each party with waiters here counts in use what it
  // has lent on all loops (see rank and recount).
  struct Lane {
    explicit Lane(const void* h) : home(h) {}
    const void* home;
    FairQueue<Waiter*> waiters;
    std::size_t held = 0;         // lent to this loop and not yet back
    std::uint64_t lastServed = 0;  // the lender's turn when a waiter here was last served
  };

  // Under the lock. The waiter reads what it was given only under the lock, so it cannot
  // be gone before Notify returns.
  static void serve(Waiter& w, Outcome outcome, std::unique_ptr<T> item) {
    w.served = true;
    w.outcome = outcome;
    w.item = std::move(item);
    w.signal.Notify();
  }

  // Under the lock: the lane of the loop `home` (made on first use).
  Lane& laneOf(const void* home) {
    for (auto& lane : lanes_) {
      if (lane->home == home) return *lane;
    }
    return *lanes_.emplace_back(std::make_unique<Lane>(home));
  }

  // Under the lock: one more lent on `lane` for `party`, served without waiting.
  Account lend(Lane& lane, ShareKey party) {
    ++lane.held;
    recount(party, true);
    return {party, &lane};
  }

  // Under the lock: what `account` counts against is back.
  void settle(const Account& account) {
    --account.lane_->held;
    recount(account.party_, false);
  }

  // Under the lock: `party` has one more lent (`up`) or one fewer, and each lane where it
  // waits ranks it so (`served`'s queue has counted it already, as it served the party).
  void recount(ShareKey party, bool up, const Lane* served = nullptr) {
    std::size_t& n = lent_.Use(party);
    n = up ? n + 1 : n - 1;
    for (auto& lane : lanes_) {
      if (lane.get() != served && !lane->waiters.Empty()) lane->waiters.CountIfWaiting(party, up);
    }
    if (n == 0) lent_.Unused(party);
  }

  // Under the lock: before `party` waits on `lane`, the lane's queue counts in use what the
  // party has lent on all loops (it may have lent or given back elsewhere since it last
  // waited here).
  void rank(Lane& lane, ShareKey party) { lane.waiters.Reckon(party, lentBy(party)); }

  // Under the lock: `party` has no waiter left on `lane`. The lane counts a party only while
  // it waits there (rank counts it afresh when it waits again): a count left behind would
  // keep the party's entry in the lane for good, one for every client that ever waited.
  static void unrank(Lane& lane, ShareKey party) {
    if (lane.waiters.Waiting(party) == 0) lane.waiters.Reckon(party, 0);
  }

  // Under the lock: what `party` has lent on all loops.
  std::size_t lentBy(ShareKey party) const {
    const std::size_t* n = lent_.Find(party);
    return n ? *n : 0;
  }

  // Under the lock: hands a connection (Idle) or a place (Place) coming back on `from` (may
  // be nullptr: no loop) to the next waiter of the lane `pick` chooses; with nobody waiting
  // the connection goes idle and the place is given up. Give and Free count what comes back
  // (on `counted`, its lane) until after this: with one connection, a party would otherwise
  // be down to none as each of its waiters is chosen, and its older waiters would win every
  // turn.
  void passOn(Outcome outcome, std::unique_ptr<T>& item, Lane* from, const Lane* counted) {
    if (Lane* to = pick(from, counted)) {
      auto [party, w] = to->waiters.Pop();
      ++to->held;
      recount(party, true, to);
      unrank(*to, party);
      to->lastServed = ++turns_;
      serve(*w, outcome, std::move(item));
      return;
    }
    if (outcome == Outcome::Idle) {
      idle_.push_back({std::move(item), from ? from->home : nullptr});
    } else {
      --total_;
    }
  }

  // Under the lock: the lane to serve with what comes back on `from` (nullptr: nobody waits).
  // `from`'s own waiters, unless another lane with waiters holds two fewer (the split is
  // then more even after crossing; with one fewer it only moves the surplus) or neither
  // holds any but this one (they take turns); with none waiting on `from`, the waiting lane
  // that holds fewest, of those the one served least lately.
  Lane* pick(Lane* from, const Lane* counted) const {
    Lane* poorest = nullptr;
    for (const auto& lane : lanes_) {
      if (lane.get() == from || lane->waiters.Empty()) continue;
      if (!poorest || lane->held < poorest->held ||
          (lane->held == poorest->held && lane->lastServed < poorest->lastServed)) {
        poorest = lane.get();
      }
    }
    if (!from || from->waiters.Empty()) return poorest;
    if (!poorest) return from;
    // Each lane's share without what comes back.
    const auto without = [&](const Lane* l) { return l->held - (l == counted ? 1 : 0); };
    const std::size_t here = without(from), there = without(poorest);
    return there < here || (there == 0 && here == 0) ? poorest : from;
  }

  // Under the lock: a lane with nothing lent and nobody waiting is forgotten once there are
  // many (loops made and destroyed over the lender's life); the loops' own keep their lanes.
  void forgetIfDone(Lane& lane) {
    if (lanes_.size() <= kLanesKept || lane.held != 0 || !lane.waiters.Empty()) return;
    std::erase_if(lanes_, [&](const auto& l) { return l.get() == &lane; });
  }

  static constexpr std::size_t kLanesKept = 64;
  // Parties with nothing lent keep their count while they are among the last this many to
  // give everything back (the few that come and go with every request keep theirs).
  static constexpr std::size_t kPartiesKept = 64;

  struct Idle {
    std::unique_ptr<T> item;
    const void* home;  // the loop it was last used on
  };

  const std::size_t capacity_;
  mutable SpinningMutex mu_;
  std::vector<Idle> idle_;                    // returned last at the back
  std::vector<std::unique_ptr<Lane>> lanes_;  // one per loop that took or gave back
  KeptMap<ShareKey, std::size_t, kPartiesKept> lent_;  // by party, on all loops
  std::size_t total_ = 0;                     // lent, idle, or being opened
  std::uint64_t turns_ = 0;                   // waiters served so far
  bool closed_ = false;
};

}  // namespace platform::loop
