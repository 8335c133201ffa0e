#pragma once
// The handler slots of one loop, shared between clients in turn. A complete request starts
// its handler at once while a slot of its lane is free; otherwise it waits without a
// coroutine, and a freed slot goes to the client with the fewest handlers running (see
// loop::FairQueue), so a client with thousands of requests waiting never makes another
// wait behind all of them. Requests that answer at once (documents, fixed replies) have a
// lane of their own and never wait for a slot held by a handler that waits on a database
// or another service.
//
// A client with its share of requests waiting is not read further: its connections are
// held back, their bytes left in the kernel, until one of its waiting requests gets its
// slot. Touched on the loop's thread only.
#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/loop/fair_queue.h"
#include "platform/loop/share.h"

namespace platform::http::detail {

class Connection;

enum class Lane {
  Waits,    // a handler that may wait on a database or another service
  AtOnce,   // a handler that answers from what the server holds
};

class HandlerSlots {
  using Queue = loop::FairQueue<std::shared_ptr<Connection>>;
  using HeldBack = std::list<std::shared_ptr<Connection>>;

 public:
  // Complete requests a client may have waiting on the loop before its connections are
  // held back.
  static constexpr std::size_t kWaitingShare = 8;

  using Place = Queue::Place;
  using HoldPlace = HeldBack::iterator;

  // `perLane`: handlers running at once in each lane.
  explicit HandlerSlots(std::size_t perLane) : perLane_(perLane) {}

  // Takes a slot for `client`'s request if one of `lane` is free.
  bool TryTake(loop::ShareKey client, Lane lane);
  // The request waits for a slot of its lane.
  Place Wait(loop::ShareKey client, Lane lane, std::shared_ptr<Connection> conn);
  // Drops a waiting request (its connection is closing); returns its connection.
  std::shared_ptr<Connection> Drop(Lane lane, Place place);
  // A handler of `client` ended: its slot goes to the request next in turn, returned with its
  // slot taken (nullptr: none waits). `client` still counts the slot while the next is
  // chosen: with one slot it would otherwise have none running as each of its waiting
  // requests is chosen, and its older requests would win every turn.
  std::shared_ptr<Connection> Free(loop::ShareKey client, Lane lane);

  // Whether `client` may have another request read.
  bool MayRead(loop::ShareKey client) const;
  // The connection is held back until its client's turn.
  HoldPlace HoldBack(loop::ShareKey client, std::shared_ptr<Connection> conn);
  // Takes a held-back connection off its client's list (it is closing); returns it (nullptr:
  // the client has none held back, the lists were cleared).
  std::shared_ptr<Connection> Release(loop::ShareKey client, HoldPlace place);
  // The connection of `client` held back longest, once the client may have another request
  // read (nullptr: none).
  std::shared_ptr<Connection> NextToRead(loop::ShareKey client);

  // Drops every waiting request and held-back connection (the server closes) and returns
  // their connections, whose places are gone with the lists.
  std::vector<std::shared_ptr<Connection>> Clear();

 private:
  struct LaneSlots {
    std::size_t running = 0;
    Queue waiting;
  };
  LaneSlots& of(Lane lane) { return lanes_[static_cast<std::size_t>(lane)]; }
  const LaneSlots& of(Lane lane) const { return lanes_[static_cast<std::size_t>(lane)]; }

  const std::size_t perLane_;
  std::array<LaneSlots, 2> lanes_;
  std::unordered_map<loop::ShareKey, HeldBack> heldBack_;  // oldest first
};

}  // namespace platform::http::detail
