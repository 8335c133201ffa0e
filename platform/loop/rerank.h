#pragma once
// Keeps an intrusive ordered set in order while an element changes what orders it.
#include <iterator>

namespace platform::loop {

// Changes `item` by `change`. `wasIn`: whether it is in `set` now; `belongs()`: whether it
// belongs there after the change. An element that stays in the set stays where it is while
// it still falls between its neighbours (the common case when a count moves by one among
// few), and is taken out and put back only when it passes one.
template <class Set, class Change, class Belongs>
void Rerank(Set& set, typename Set::value_type& item, bool wasIn, Change change, Belongs belongs) {
  typename Set::iterator at;
  if (wasIn) at = set.iterator_to(item);
  change();
  const bool in = belongs();
  if (wasIn && in) {
    const auto before = set.value_comp();
    const auto next = std::next(at);
    const bool afterPrev = at == set.begin() || before(*std::prev(at), item);
    if (afterPrev && (next == set.end() || before(item, *next))) return;
  }
  if (wasIn) set.erase(at);
  if (in) set.insert(item);
}

}  // namespace platform::loop
