#pragma once
// Hash for tables keyed by std::string that are looked up with a std::string_view, without
// building a std::string for each lookup: use with std::equal_to<> as the key equality.
#include <cstddef>
#include <functional>
#include <string_view>

namespace platform::text {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace platform::text
