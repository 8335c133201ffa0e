/*
 * Keeps an immutable snapshot of per-block list items behind a mutex-guarded shared pointer. Read
 * hands out the current snapshot, and Find on it returns items only when the cached bytes match
 * the remembered ones exactly. Remember builds a whole new snapshot from the window's surviving
 * entries plus what a request learned, then swaps it in. A reader still holding an older snapshot
 * keeps it alive through its own shared pointer.
 */
#include "api/track1/list_memo.h"

namespace track1 {
namespace {

// The size charged against maxBytes_ counts only characters, not container overhead: key "0x10",
// 100 cached bytes and items of 30 and 20 give 4+100+50 = 154.
std::size_t footprint(std::string_view blockNumber, std::string_view bytes, const ListMemo::Items& items) {
  std::size_t size = blockNumber.size() + bytes.size();
  for (const std::string& item : items) size += item.size();
  return size;
}

}  // namespace

const ListMemo::Items* ListMemo::Snapshot::Find(std::string_view blockNumber,
                                                const std::optional<std::string>& cached) const {
  if (!cached) return nullptr;
  auto it = entries_.find(blockNumber);
  if (it == entries_.end() || it->second->bytes != *cached) return nullptr;
  return &it->second->items;
}

ListMemo::ListMemo(std::size_t maxBytes)
    : maxBytes_(maxBytes), current_(std::make_shared<const Snapshot>()) {}

std::shared_ptr<const ListMemo::Snapshot> ListMemo::Read() const {
  std::lock_guard lock(mu_);
  return current_;
}

void ListMemo::Remember(std::vector<Learned> learned, std::span<const std::string> window) {
  if (learned.empty()) return;
  // One writer at a time, so that no request's additions are lost to another's.
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Snapshot>();
  for (const std::string& blockNumber : window) {
    auto kept = current_->entries_.find(blockNumber);
    if (kept == current_->entries_.end()) continue;
    // The entry is shared by pointer with the old snapshot, so carrying the window over copies no
    // items.
    next->entries_.emplace(kept->first, kept->second);
    next->heldBytes_ += footprint(kept->first, kept->second->bytes, kept->second->items);
  }
  for (Learned& one : learned) {
    const std::size_t size = footprint(one.blockNumber, one.bytes, one.items);
    if (size > maxBytes_) continue;  // used once, not kept
    auto it = next->entries_.find(one.blockNumber);
    if (it != next->entries_.end()) {
      next->heldBytes_ -= footprint(it->first, it->second->bytes, it->second->items);
      next->entries_.erase(it);
    }
    // An overflowing newcomer empties everything held, including earlier learned entries of this
    // same call: with max 1000, held 900 and size 200, the snapshot is cleared and ends holding
    // 200.
    if (next->heldBytes_ + size > maxBytes_) {
      next->entries_.clear();
      next->heldBytes_ = 0;
    }
    auto entry =
        std::make_shared<const Snapshot::Entry>(Snapshot::Entry{std::move(one.bytes), std::move(one.items)});
    next->entries_.emplace(std::move(one.blockNumber), std::move(entry));
    next->heldBytes_ += size;
  }
  current_ = std::move(next);
}

}  // namespace track1
