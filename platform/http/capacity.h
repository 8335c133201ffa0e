#pragma once
// What the server may close to keep serving when it runs short. At the connection cap a
// newcomer takes the place of the keep-alive connection idle longest, else of the request
// that has been arriving longest; over the memory budget, the connection that holds the
// most bytes for a request still arriving or for a reply its peer does not take is closed.
// A connection whose handler runs is never chosen, nor one writing its reply for room.
#include <atomic>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/loop/spinning_mutex.h"

namespace platform::http::detail {

using Clock = std::chrono::steady_clock;
class Connection;
class LoopConnections;

// Where a connection stands, as far as the server's room goes.
enum class Standing {
  Serving,   // reading what has arrived, running its handler, closing: never chosen
  Idle,      // waits for its next (or first) request
  Arriving,  // a request head or body waits for more bytes
  Writing,   // a reply waits for the peer to take it
  Queued,    // a complete request waits for one of its loop's handler slots
};

// A connection's entry with its loop's lists, touched under the loop's lock only.
class Tenancy {
 public:
  Tenancy(int fd, LoopConnections& home) : fd_(fd), home_(home) {}
  Tenancy(const Tenancy&) = delete;
  Tenancy& operator=(const Tenancy&) = delete;

 private:
  friend class LoopConnections;
  friend class Capacity;
  using Hook = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
  using HeldHook = boost::intrusive::set_member_hook<>;

  int fd_;
  LoopConnections& home_;
  Standing standing_ = Standing::Serving;
  Clock::time_point since_;  // of its idle time or of the request arriving
  std::size_t held_ = 0;     // bytes charged to the budget
  bool evicted_ = false;     // closed for room
  Hook waitHook_;            // in its loop's idle or arriving list
  HeldHook heldHook_;        // among its loop's holders while held_ > 0
};

// The server's connection cap and memory budget, over all its loops.
class Capacity {
 public:
  explicit Capacity(std::size_t memoryBudget) : budget_(memoryBudget) {}
  // Before any connection starts.
  void AddLoop(LoopConnections& loop) { loops_.push_back(&loop); }

  // At the cap: closes the connection idle longest, else the request arriving longest.
  // False: every connection is being served, none may go.
  bool MakeRoom();

  // Bytes charged to the budget, those of connections closing included; of them, those of
  // the connections closed for room that have not yet gone. Read one after the other, not
  // as one snapshot.
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t Closing() const { return closing_.load(std::memory_order_relaxed); }

 private:
  friend class LoopConnections;
  // Adds to the bytes held by `charging`, then closes the largest holders while the sum is
  // over budget. False: `charging` itself has been closed.
  bool charge(Tenancy& charging, std::ptrdiff_t delta);
  // Every loop's lock, in loop order.
  std::vector<std::unique_lock<loop::SpinningMutex>> lockAll();
  void evict(Tenancy& t);

  // A connection closed for room frees its bytes only once its loop gets to it, which under
  // a flood may come after thousands of other connections have read theirs. Its bytes count
  // until then; while closures under way hold more than this share of the budget, the
  // connection that asks for more is closed itself (on its own loop, so at once).
  static constexpr std::size_t kClosingShare = 4;

  std::atomic<std::size_t> held_{0};     // by every connection, those closing included
  std::atomic<std::size_t> closing_{0};  // by the connections closed for room and not yet gone
  const std::size_t budget_;
  std::vector<LoopConnections*> loops_;
};

// The open connections of one loop, so that a server close reaches each, with the lists
// the server chooses from when it runs short.
class LoopConnections {
 public:
  // `maxHandlers`: handlers run at once on the loop; further complete requests wait their
  // turn without a coroutine, in order.
  LoopConnections(Capacity& capacity, std::size_t maxHandlers)
      : capacity_(capacity), maxHandlers_(maxHandlers) {}

  // Shuts every connection of the loop down (each then ends on its own), and every
  // connection started on it later at once. On the loop's thread.
  void ShutdownAll();

 private:
  friend class Connection;
  friend class Capacity;
  using WaitList =
      boost::intrusive::list<Tenancy,
                             boost::intrusive::member_hook<Tenancy, Tenancy::Hook, &Tenancy::waitHook_>,
                             boost::intrusive::constant_time_size<false>>;
  // Largest holding first; of equal ones the oldest.
  struct MoreHeld {
    bool operator()(const Tenancy& a, const Tenancy& b) const {
      if (a.held_ != b.held_) return a.held_ > b.held_;
      if (a.since_ != b.since_) return a.since_ < b.since_;
      return &a < &b;
    }
  };
  using Holders =
      boost::intrusive::set<Tenancy,
                            boost::intrusive::member_hook<Tenancy, Tenancy::HeldHook, &Tenancy::heldHook_>,
                            boost::intrusive::compare<MoreHeld>>;

  // Moves the connection to `standing` (`since` counts for a newly entered idle or arriving
  // standing), holding `held` bytes. False: it has been closed to make room.
  bool Stand(Tenancy& t, Standing standing, Clock::time_point since, std::size_t held);
  // Takes the connection off every list for good (it is closing its socket).
  void Leave(Tenancy& t);
  // Under mu_: the connection is no longer a candidate for closing.
  void unlist(Tenancy& t);

  Capacity& capacity_;
  loop::SpinningMutex mu_;  // guards the lists and every Tenancy of the loop
  WaitList idle_;           // oldest first
  WaitList arriving_;       // oldest first
  Holders holders_;
  // Touched on the loop's thread only.
  std::unordered_set<Connection*> open_;
  bool closed_ = false;
  const std::size_t maxHandlers_;
  std::size_t handlersRunning_ = 0;
  std::deque<std::shared_ptr<Connection>> waitingForHandler_;
};

}  // namespace platform::http::detail
