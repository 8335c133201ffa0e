#pragma once
// What the server may close to keep serving when it runs short. At the connection cap a
// newcomer takes the place of a connection of the client that holds the most connections
// that wait (idle keep-alives, requests still arriving, connections held back unread or with
// a complete request waiting for a handler slot), so that a client with one or a few loses
// one only when no client holds more. Of that client's, one deferred for its turn goes
// first (the one deferred last, so that those waiting longest keep their turn), else the
// keep-alive idle longest, else the request arriving longest. Over the memory budget, the
// connection that holds the most bytes goes: for a request still arriving or waiting for
// its turn, or for a reply its peer does not take. A connection whose handler runs is never
// chosen.
//
// The choice is made under every loop's lock; the close itself runs on the chosen
// connection's own loop, after the locks are let go. Each loop keeps its clients ranked by
// the connections they hold there, so that choosing costs the same however many clients
// wait: the client chosen is the one holding the most on one loop (connections go to the
// loops in turn, so that is the client holding the most, give or take a loop's share).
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
#include "platform/loop/kept_map.h"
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
  Hook waitHook_;            // in its client's idle, arriving or deferred list on its loop
  HeldHook heldHook_;        // among its loop's holders while held_ > 0
};

// The server's connection cap and memory budget, over all its loops.
class Capacity {
 public:
  explicit Capacity(std::size_t memoryBudget) : budget_(memoryBudget) {}
  // Before any connection starts.
  void AddLoop(LoopConnections& loop) { loops_.push_back(&loop); }

  // At the cap: closes a waiting connection of the client with the most. False: every
  // connection is being served, none may go.
  bool MakeRoom();

  // Bytes now charged to the budget, those of connections closing for room included, and
  // the part of them that is closing.
  std::size_t HeldBytes() const { return held_.load(std::memory_order_relaxed); }
  std::size_t ClosingBytes() const { return closing_.load(std::memory_order_relaxed); }
  // Connections held back for their client's turn.
  std::size_t HeldBack() const { return heldBack_.load(std::memory_order_relaxed); }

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
  std::atomic<std::size_t> heldBack_{0};  // connections held back, on every loop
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

  // A client's connections on the loop that may be closed for room.
  struct Waiting {
    WaitList deferred;  // held back or queued, deferred last at the back
    WaitList idle;      // oldest first
    WaitList arriving;  // oldest first
    boost::intrusive::set_member_hook<> rankHook;  // among the ranked while it holds any

    std::size_t Count() const { return deferred.size() + idle.size() + arriving.size(); }
    // The list a connection of `standing` goes on (nullptr: none).
    WaitList* ListOf(Standing standing);

   private:
    template <class Self>
    static auto& first(Self& w) {
      if (!w.deferred.empty()) return w.deferred.back();
      return w.idle.empty() ? w.arriving.front() : w.idle.front();
    }

   public:
    // The one of them to close first (Count() > 0).
    Tenancy& First() { return first(*this); }
    const Tenancy& First() const { return first(*this); }
  };
  // Clients whose connection is closed first, first: the one holding the most; between
  // clients holding as many, the one whose first to close is deferred, else idle, else
  // arriving, and of those the one deferred last, idle longest or arriving longest.
  struct ClosedBefore {
    bool operator()(const Waiting& a, const Waiting& b) const;
  };
  using Ranked = boost::intrusive::set<
      Waiting,
      boost::intrusive::member_hook<Waiting, boost::intrusive::set_member_hook<>, &Waiting::rankHook>,
      boost::intrusive::compare<ClosedBefore>>;
  static constexpr std::size_t kClientsKept = 64;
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
  // Under mu_: changes a client's lists by `change`, keeping its rank.
  template <class Change>
  void rerank(Waiting& w, Change change);

  // By client, those holding none kept a while (a keep-alive client's comes and goes).
  loop::KeptMap<loop::ShareKey, Waiting, kClientsKept> waiting_;
  Ranked ranked_;  // the clients holding any, the one to close from first
  Holders holders_;
  // Touched on the loop's thread only.
  std::unordered_map<std::uint64_t, Connection*> open_;  // by serial
  std::uint64_t nextSerial_ = 0;
  bool closed_ = false;
  HandlerSlots slots_;
};

}  // namespace platform::http::detail
