#pragma once
// A text quoted for an error message.
#include <string>
#include <string_view>

namespace platform::text {

// s in double quotes, with '"' and '\' escaped by a backslash and control bytes (below
// 0x20, and 0x7f) as \xNN; every other byte, UTF-8 included, as it is.
std::string Quote(std::string_view s);

}  // namespace platform::text
