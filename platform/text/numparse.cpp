#include "platform/text/numparse.h"

#include <limits>

namespace platform::text {
namespace {

struct Parsed {
  int64_t value = 0;
  bool outOfRange = false;
};

std::optional<Parsed> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate the magnitude as unsigned; the negative range has one value more.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool outOfRange = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (!outOfRange && magnitude > (limit - digit) / 10) outOfRange = true;
    if (!outOfRange) magnitude = magnitude * 10 + digit;
  }
  if (outOfRange) {
    return Parsed{negative ? std::numeric_limits<int64_t>::min()
                           : std::numeric_limits<int64_t>::max(),
                  true};
  }
  const int64_t value = negative ? static_cast<int64_t>(0 - magnitude)
                                 : static_cast<int64_t>(magnitude);
  return Parsed{value, false};
}

}  // namespace

std::optional<int64_t> ParseInt64(std::string_view text) {
  const auto p = ParseDecimal(text);
  if (!p || p->outOfRange) return std::nullopt;
  return p->value;
}

std::optional<int64_t> SaturatingParseInt64(std::string_view text) {
  const auto p = ParseDecimal(text);
  if (!p) return std::nullopt;
  return p->value;
}

}  // namespace platform::text
