#pragma once
// What the latest lists made of each cached block entry, kept with the entry's exact bytes.
// A later request that reads the very same bytes reuses the list items instead of decoding,
// converting and encoding the block again; any other bytes (a renewed, changed or damaged
// entry) are not known, so a reply never differs from one built afresh.
//
// Readers take a snapshot, one step per request, and look up in it without locks or
// reference counts: requests on every thread read the same entries at once. What they
// learn goes in as a new snapshot.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/text/string_hash.h"

namespace track1 {

class ListMemo {
 public:
  // The JSON values one block adds to a list, encoded, in list order.
  using Items = std::vector<std::string>;
  // Items made of a block's cache entry, `bytes`, to be remembered.
  struct Learned {
    std::string blockNumber;
    std::string bytes;
    Items items;
  };

  // The memo at one moment; it does not change while held.
  class Snapshot {
   public:
    // The items made of exactly the bytes cached for the block, or null (nothing cached,
    // or other bytes than the ones remembered).
    const Items* Find(std::string_view blockNumber, const std::optional<std::string>& cached) const;

   private:
    friend class ListMemo;
    struct Entry {
      std::string bytes;
      Items items;
    };
    std::unordered_map<std::string, std::shared_ptr<const Entry>, platform::text::StringHash, std::equal_to<>>
        entries_;
    std::size_t heldBytes_ = 0;
  };

  // Holds at most about `maxBytes` of entries and items; when full it starts over empty.
  explicit ListMemo(std::size_t maxBytes = std::size_t{16} << 20);

  std::shared_ptr<const Snapshot> Read() const;
  // Adds what a request that read the blocks `window` learned, in place of what was known
  // for the same blocks, and forgets the blocks outside the window: as the head moves on,
  // older blocks drop out.
  void Remember(std::vector<Learned> learned, std::span<const std::string> window);

 private:
  const std::size_t maxBytes_;
  mutable std::mutex mu_;  // guards the pointer; snapshots themselves never change
  std::shared_ptr<const Snapshot> current_;
};

}  // namespace track1
