#pragma once
// Integer texts. Decimal inputs: an optional "+" or "-", then one or more decimal digits,
// nothing else (no blanks, no "0x", no "_"). Hexadecimal ones: the same with hexadecimal
// digits of either case, the caller having removed any "0x" prefix.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::text {

// The value, or nothing when the text is not a decimal integer within the int64 range.
std::optional<int64_t> ParseInt64(std::string_view text);

// Like ParseInt64, but a well-formed value outside the int64 range gives the nearest
// bound (INT64_MAX or INT64_MIN) instead of nothing.
std::optional<int64_t> SaturatingParseInt64(std::string_view text);

// A hexadecimal integer within the int64 range. Otherwise the integer-conversion error,
// which quotes the text: `cannot convert "zz" to int64_t: invalid syntax`, or
// "...: value out of range" for well-formed digits beyond the range.
Result<int64_t> ParseHexInt64(std::string_view text);

// "0x" and lower-case hexadecimal digits without leading zeros ("0x0", "0x1b4"); a
// negative value keeps its sign after the prefix ("0x-1b4"), the way a node's quantities
// are written.
std::string FormatHexInt64(int64_t value);

}  // namespace platform::text
