#pragma once
// A map whose entries stay a while once they fall unused: the last `kKept` entries to fall
// unused keep theirs, the one unused longest goes beyond that. A key that comes and goes
// with every request (a keep-alive client's) finds its entry still there rather than having
// it made and dropped each time, and keys seen once are forgotten in time. Entries do not
// move: their addresses hold until they go. Not locked: its owner guards it.
#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <unordered_map>

namespace platform::loop {

template <class Key, class Value, std::size_t kKept>
class KeptMap {
  struct Node {
    Key key{};
    Value value{};
    boost::intrusive::list_member_hook<> unusedHook;  // among the unused while unused
  };
  using UnusedList =
      boost::intrusive::list<Node, boost::intrusive::member_hook<Node, boost::intrusive::list_member_hook<>,
                                                                 &Node::unusedHook>>;

 public:
  KeptMap() = default;
  KeptMap(const KeptMap&) = delete;
  KeptMap& operator=(const KeptMap&) = delete;

  // The entry of `key`, made if there is none; in use from now on.
  Value& Use(const Key& key) {
    auto [it, inserted] = nodes_.try_emplace(key);
    Node& n = it->second;
    if (inserted) {
      n.key = key;
    } else if (n.unusedHook.is_linked()) {
      unused_.erase(unused_.iterator_to(n));
    }
    return n.value;
  }

  // The entry of `key`, or nullptr; its use is left as it is.
  Value* Find(const Key& key) {
    auto it = nodes_.find(key);
    return it == nodes_.end() ? nullptr : &it->second.value;
  }
  const Value* Find(const Key& key) const {
    auto it = nodes_.find(key);
    return it == nodes_.end() ? nullptr : &it->second.value;
  }

  // `key`'s entry is unused now: kept as the one unused last, and the one unused longest
  // goes once more than kKept are.
  void Unused(const Key& key) {
    auto it = nodes_.find(key);
    if (it == nodes_.end()) return;
    Node& n = it->second;
    if (n.unusedHook.is_linked()) unused_.erase(unused_.iterator_to(n));
    unused_.push_back(n);
    if (unused_.size() <= kKept) return;
    Node& oldest = unused_.front();
    unused_.pop_front();
    nodes_.erase(oldest.key);
  }

 private:
  std::unordered_map<Key, Node> nodes_;
  UnusedList unused_;  // unused longest first
};

}  // namespace platform::loop
