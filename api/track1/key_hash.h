#pragma once
// Hash for tables keyed by std::string that are probed with std::string_view (no copy).
#include <functional>
#include <string_view>

namespace track1 {

struct keyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace track1
