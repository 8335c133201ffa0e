#pragma once
// What the server may close to keep serving when it runs short. At the connection cap a
// newcomer takes the place of the keep-alive connection idle longest, else of the request
// that has been arriving longest, else of a connection deferred for its client's turn (held
// back unread, or with a complete request waiting for a handler slot) of the client with
// the most of them. Over the memory budget, the connection that holds the most bytes goes:
// for a request still arriving or waiting for its turn, or for a reply its peer does not
// take. A connection whose handler runs is never chosen.
//
// The choice is made under every loop's lock; the close itself runs on the chosen
// connection's own loop, after the locks are let go.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/http/handler_slots.h"
#include "platform/loop/share.h"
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
  HeldBack,  // its client has its share of requests waiting: not read until their turn
};

// A connection's entry with its loop's lists. Its standing changes on the connection's own
// loop only, under the loop's lock; that loop reads it without the lock, others with it.
class Tenancy {
 public:
  Tenancy(loop::ShareKey client, std::uint64_t serial, LoopConnections& home)
      : client_(client), serial_(serial), home_(home) {}
  Tenancy(const Tenancy&) = delete;
  Tenancy& operator=(const Tenancy&) = delete;

  Standing standing() const { return standing_; }
  std::uint64_t serial() const { return serial_; }
  loop::ShareKey client() const { return client_; }

 private:
  friend class LoopConnections;
  friend class Capacity;
  using Hook = boost::intrusive::list_member_hook<>;
  using HeldHook = boost::intrusive::set_member_hook<>;

  const loop::ShareKey client_;
  const std::uint64_t serial_;  // names the connection on its loop
  LoopConnections& home_;
  Standing standing_ = Standing::Serving;
  Clock::time_point since_;  // of its idle time, of the request arriving, or of its deferral
  std::size_t held_ = 0;     // bytes charged to the budget
  bool evicted_ = false;     // closed for room
  Hook waitHook_;            // in its loop's idle, arriving or deferred list
  HeldHook heldHook_;        // among its loop's holders while held_ > 0
};

// The server's connection cap and memory budget, over all its loops.
class Capacity {
 public:
  explicit Capacity(std::size_t memoryBudget) : budget_(memoryBudget) {}
  // Before any connection starts.
  void AddLoop(LoopConnections& loop) { loops_.push_back(&loop); }

  // At the cap: closes the connection idle longest, else the request arriving longest, else
  // a deferred connection of the client with the most. False: every connection is being
  // served, none may go.
  bool MakeRoom();

  // Bytes now charged to the budget, those of connections closing for room included, and
  // the part of them that is closing.
  std::size_t HeldBytes() const { return held_.load(std::memory_order_relaxed); }
  std::size_t ClosingBytes() const { return closing_.load(std::memory_order_relaxed); }

 private:
  friend class LoopConnections;
  // A connection closed for room, named so that it can be found after the locks, when it
  // may be gone.
  struct Eviction {
    LoopConnections* home;
    std::uint64_t serial;
  };
  using Evictions = std::vector<Eviction>;
  // Adds to the bytes held by `charging`, then closes the largest holders while the sum is
  // over budget. False: `charging` itself has been closed.
  bool charge(Tenancy& charging, std::ptrdiff_t delta);
  bool overBudget() const;
  // Every loop's lock, in loop order.
  std::vector<std::unique_lock<loop::SpinningMutex>> lockAll();
  // Under every loop's lock: takes the connection off its lists, marks it closed for room.
  void evict(Tenancy& t, Evictions& evicted);
  // After the locks: each evicted connection is closed on its own loop.
  static void closeEvicted(const Evictions& evicted);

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
// the server chooses from when it runs short, and the loop's handler slots.
class LoopConnections {
 public:
  // `maxHandlers`: handlers run at once on the loop in each lane (see HandlerSlots).
  LoopConnections(boost::asio::io_context& io, Capacity& capacity, std::size_t maxHandlers)
      : io_(io), capacity_(capacity), slots_(maxHandlers) {}

  // Shuts every connection of the loop down (each then ends on its own), and every
  // connection started on it later at once. On the loop's thread.
  void ShutdownAll();

 private:
  friend class Connection;
  friend class Capacity;
  using WaitList =
      boost::intrusive::list<Tenancy, boost::intrusive::member_hook<Tenancy, Tenancy::Hook, &Tenancy::waitHook_>>;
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

  // Moves the connection to `standing` (`since` counts for a newly entered standing other
  // than Serving), holding `held` bytes. False: it has been closed to make room.
  bool Stand(Tenancy& t, Standing standing, Clock::time_point since, std::size_t held);
  // Takes the connection off every list for good (it is closing its socket).
  void Leave(Tenancy& t);
  // Under mu_: the connection leaves the list of its standing.
  void unlist(Tenancy& t);
  // Under mu_: the connection leaves the holders.
  void unhold(Tenancy& t);
  // Under mu_: puts the connection on the list of its standing.
  void list(Tenancy& t);
  // On the loop: the connection `serial`, closed for room, goes now.
  void closeForRoom(std::uint64_t serial);
  // On the loop: `client`'s connections held back read on while it may have more read.
  void readOnHeldBack(loop::ShareKey client);

  boost::asio::io_context& io_;
  Capacity& capacity_;
  loop::SpinningMutex mu_;  // guards the lists and every Tenancy of the loop
  WaitList idle_;           // oldest first
  WaitList arriving_;       // oldest first
  // Held back or queued, by client, deferred last at the back.
  std::unordered_map<loop::ShareKey, WaitList> deferred_;
  Holders holders_;
  // Touched on the loop's thread only.
  std::unordered_map<std::uint64_t, Connection*> open_;  // by serial
  std::uint64_t nextSerial_ = 0;
  bool closed_ = false;
  HandlerSlots slots_;
};

}  // namespace platform::http::detail
