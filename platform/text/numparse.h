#pragma once
// Decimal integer inputs: an optional "+" or "-", then one or more decimal digits,
// nothing else (no blanks, no "0x", no "_").
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::text {

// The value, or nothing when the text is not a decimal integer within the int64 range.
std::optional<int64_t> ParseInt64(std::string_view text);

// Like ParseInt64, but a well-formed value outside the int64 range gives the nearest
// bound (INT64_MAX or INT64_MIN) instead of nothing.
std::optional<int64_t> SaturatingParseInt64(std::string_view text);

}  // namespace platform::text
