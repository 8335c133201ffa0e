/*
 * Counts running handlers per lane against one limit, queues complete requests fairly by client
 * when a lane is full, and parks connections whose client has too many queued. Free hands a
 * finished slot straight to the next queued request, so running falls only when none waits.
 * NextToRead lets a parked connection resume once its client's queued count in both lanes drops
 * below kWaitingShare.
 */
#include "platform/http/handler_slots.h"

namespace platform::http::detail {

bool HandlerSlots::TryTake(loop::ShareKey client, Lane lane) {
  LaneSlots& l = of(lane);
  if (l.running >= perLane_) return false;
  ++l.running;
  // Paired with the End that Free calls for the same client.
  l.waiting.Start(client);
  return true;
}

HandlerSlots::Place HandlerSlots::Wait(loop::ShareKey client, Lane lane, std::shared_ptr<Connection> conn) {
  return of(lane).waiting.Push(client, std::move(conn));
}

std::shared_ptr<Connection> HandlerSlots::Drop(Lane lane, Place place) {
  return of(lane).waiting.Erase(place);
}

std::shared_ptr<Connection> HandlerSlots::Free(loop::ShareKey client, Lane lane) {
  LaneSlots& l = of(lane);
  std::shared_ptr<Connection> next;
  if (!l.waiting.Empty()) next = l.waiting.Pop().second;  // the slot passes on
  // The slot passes on without the count changing: with perLane 1 and a request waiting, running
  // stays 1.
  if (!next) --l.running;
  l.waiting.End(client);
  return next;
}

bool HandlerSlots::MayRead(loop::ShareKey client) const {
  // Both lanes count together: five waiting in one and three in the other already reach the share
  // of 8.
  return of(Lane::Waits).waiting.Waiting(client) + of(Lane::AtOnce).waiting.Waiting(client) < kWaitingShare;
}

HandlerSlots::HoldPlace HandlerSlots::HoldBack(loop::ShareKey client, std::shared_ptr<Connection> conn) {
  HeldBack& held = heldBack_[client];
  return held.insert(held.end(), std::move(conn));
}

std::shared_ptr<Connection> HandlerSlots::Release(loop::ShareKey client, HoldPlace place) {
  auto it = heldBack_.find(client);
  // After Clear the client has no list, and place is not touched.
  if (it == heldBack_.end()) return nullptr;
  std::shared_ptr<Connection> conn = std::move(*place);
  it->second.erase(place);
  // The map keeps only clients that still have connections held back.
  if (it->second.empty()) heldBack_.erase(it);
  return conn;
}

std::shared_ptr<Connection> HandlerSlots::NextToRead(loop::ShareKey client) {
  if (!MayRead(client)) return nullptr;
  auto it = heldBack_.find(client);
  if (it == heldBack_.end()) return nullptr;
  return Release(client, it->second.begin());
}

std::vector<std::shared_ptr<Connection>> HandlerSlots::Clear() {
  std::vector<std::shared_ptr<Connection>> dropped;
  for (LaneSlots& l : lanes_) {
    while (!l.waiting.Empty()) {
      auto [client, conn] = l.waiting.Pop();
      // Each popped request is ended as Free would end it, so the queue's per-client counts return
      // to zero.
      l.waiting.End(client);
      dropped.push_back(std::move(conn));
    }
  }
  for (auto& [client, held] : heldBack_) {
    for (std::shared_ptr<Connection>& conn : held) dropped.push_back(std::move(conn));
  }
  heldBack_.clear();
  return dropped;
}

}  // namespace platform::http::detail
