#pragma once
// Unicode lower-casing of UTF-8 text.
#include <string>
#include <string_view>

namespace platform::text {

// Maps every code point to its simple lower-case form (ASCII A-Z to a-z and the Unicode
// letters with a lower-case mapping); each byte that is not valid UTF-8 becomes U+FFFD.
std::string ToLower(std::string_view text);

}  // namespace platform::text
