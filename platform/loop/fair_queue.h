#pragma once
// Hands out something scarce (handler slots, pooled connections) to parties in turn rather
// than in arrival order: the next one goes to the party with the fewest in use, so a party
// with nothing in use is served before one with many; between parties with as many in use,
// to the one whose oldest waiter came first, and within a party, oldest first. A party that
// keeps many waiting therefore never makes another wait behind all of them. A party with
// nothing in use and nobody waiting keeps its entry while it is one of the last 64 to fall
// idle (see KeptMap). Not locked: its owner guards it.
#include <cstddef>
#include <cstdint>
#include <boost/intrusive/set.hpp>
#include <list>
#include <utility>

#include "platform/loop/kept_map.h"
#include "platform/loop/rerank.h"
#include "platform/loop/share.h"

namespace platform::loop {

template <class Item>
class FairQueue {
  struct Entry {
    Item item;
    std::uint64_t turn;  // of its arrival, over all parties
  };
  using Entries = std::list<Entry>;

  struct Party {
    ShareKey key;
    std::size_t inUse = 0;
    Entries waiting;  // oldest first
    // The turn of its oldest waiter while someone waits: the order reads it from here rather
    // than from the list, so that ranking touches the ranked parties alone.
    std::uint64_t oldest = 0;
    boost::intrusive::set_member_hook<> rankHook;  // among the ranked while someone waits
  };

  // Parties with waiters, the one to serve next first.
  struct ServedBefore {
    bool operator()(const Party& a, const Party& b) const {
      if (a.inUse != b.inUse) return a.inUse < b.inUse;
      return a.oldest < b.oldest;  // turns are unique
    }
  };
  using Ranked = boost::intrusive::set<Party,
                                       boost::intrusive::member_hook<Party, boost::intrusive::set_member_hook<>,
                                                                     &Party::rankHook>,
                                       boost::intrusive::compare<ServedBefore>>;

 public:
  // A waiter's place, valid until it is served or erased.
  class Place {
   public:
    Place() = default;

   private:
    friend class FairQueue;
    Place(Party* party, typename Entries::iterator at) : party_(party), at_(at) {}
    Party* party_ = nullptr;
    typename Entries::iterator at_;
  };

  FairQueue() = default;
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  bool Empty() const { return ranked_.empty(); }

  std::size_t InUse(ShareKey key) const {
    const Party* p = parties_.Find(key);
    return p ? p->inUse : 0;
  }

  std::size_t Waiting(ShareKey key) const {
    const Party* p = parties_.Find(key);
    return p ? p->waiting.size() : 0;
  }

  // Whether `key` has an entry: something in use or waiting, or one of the last to fall idle.
  bool Knows(ShareKey key) const { return parties_.Find(key) != nullptr; }

  // One more in use by `key`, served without waiting.
  void Start(ShareKey key) {
    Party& p = party(key);
    rerank(p, [&] { ++p.inUse; });
  }

  // `key` counts `n` in use, whatever it counted before: for an owner that ranks a party by
  // what it holds beyond this queue.
  void Reckon(ShareKey key, std::size_t n) {
    Party& p = party(key);
    if (p.inUse != n) rerank(p, [&] { p.inUse = n; });
    forgetIfDone(p);
  }

  // One more in use by `key` (`up`) or one fewer, if it waits here (else nothing changes):
  // for an owner that ranks a party by what it holds beyond this queue, and tells every
  // queue where the party waits of each change.
  void CountIfWaiting(ShareKey key, bool up) {
    Party* found = parties_.Find(key);
    if (!found || found->waiting.empty() || (!up && found->inUse == 0)) return;
    Party& p = *found;
    rerank(p, [&] { up ? ++p.inUse : --p.inUse; });
  }

  // One of `key`'s is no longer in use.
  void End(ShareKey key) {
    Party* found = parties_.Find(key);
    if (!found || found->inUse == 0) return;
    Party& p = *found;
    rerank(p, [&] { --p.inUse; });
    forgetIfDone(p);
  }

  // `item` waits for `key`'s turn.
  Place Push(ShareKey key, Item item) {
    Party& p = party(key);
    const auto push = [&] { return p.waiting.insert(p.waiting.end(), Entry{std::move(item), nextTurn_++}); };
    if (!p.waiting.empty()) return {&p, push()};  // behind its own: its rank stays
    typename Entries::iterator at;
    rerank(p, [&] { at = push(); });
    return {&p, at};
  }

  // Takes a waiter out of the queue unserved.
  Item Erase(Place place) {
    Party& p = *place.party_;
    Item item;
    rerank(p, [&] {
      item = std::move(place.at_->item);
      p.waiting.erase(place.at_);
    });
    forgetIfDone(p);
    return item;
  }

  // Serves the next waiter (the queue must not be empty) and counts it in use by its
  // party. `choose(begin, end)` picks among that party's waiters, oldest first.
  template <class Choose>
  std::pair<ShareKey, Item> Pop(Choose choose) {
    Party& p = *ranked_.begin();
    Item item;
    rerank(p, [&] {
      auto chosen = choose(p.waiting.begin(), p.waiting.end());
      item = std::move(chosen->item);
      p.waiting.erase(chosen);
      ++p.inUse;
    });
    return {p.key, std::move(item)};
  }

  std::pair<ShareKey, Item> Pop() {
    return Pop([](auto begin, auto) { return begin; });
  }

 private:
  Party& party(ShareKey key) {
    Party& p = parties_.Use(key);
    p.key = key;
    return p;
  }

  // Changes a party by `change`, keeping the order: a party is ranked while someone waits.
  template <class Change>
  void rerank(Party& p, Change change) {
    const auto waits = [&] { return !p.waiting.empty(); };
    Rerank(
        ranked_, p, waits(),
        [&] {
          change();
          if (waits()) p.oldest = p.waiting.front().turn;
        },
        waits);
  }

  // A party with nothing in use and nobody waiting falls idle: its entry is kept among the
  // recent, so that one that comes and goes with every request (a keep-alive client's) is
  // not made anew each time.
  void forgetIfDone(Party& p) {
    if (p.inUse == 0 && p.waiting.empty()) parties_.Unused(p.key);
  }

  static constexpr std::size_t kPartiesKept = 64;

  KeptMap<ShareKey, Party, kPartiesKept> parties_;  // with something in use or waiting, or recent
  Ranked ranked_;
  std::uint64_t nextTurn_ = 0;
};

}  // namespace platform::loop
