/*
 * Parses signed decimal and hexadecimal text into int64_t, and formats int64_t as hexadecimal.
 * parseDecimal does the decimal work once and reports overflow in a separate flag. ParseInt64 uses
 * that flag to reject out-of-range text, while SaturatingParseInt64 clamps such text to the
 * int64_t limits. ParseHexInt64 reports failures as Errors that quote the input.
 */
#include "platform/text/numparse.h"

#include <limits>

#include "platform/text/ascii.h"
#include "platform/text/quote.h"

namespace platform::text {
namespace {

struct Parsed {
  int64_t value = 0;
  bool outOfRange = false;
};

// Takes an optional sign followed by ASCII digits only; empty text, a lone sign, spaces or any
// other character give nullopt.
std::optional<Parsed> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Up to 18 digits cannot leave the range: no check per digit.
  if (s.size() <= 18) {
    uint64_t magnitude = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
    const auto value = static_cast<int64_t>(magnitude);
    return Parsed{negative ? -value : value, false};
  }
  // Accumulate the magnitude as unsigned; the negative range has one value more.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool outOfRange = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // After overflow the remaining characters are still checked, so a later non-digit gives
    // nullopt rather than a clamped value.
    if (!outOfRange && magnitude > (limit - digit) / 10) outOfRange = true;
    if (!outOfRange) magnitude = magnitude * 10 + digit;
  }
  if (outOfRange) {
    return Parsed{negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(), true};
  }
  // Negating in unsigned arithmetic handles a magnitude of 2^63, which has no positive int64_t.
  const int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return Parsed{value, false};
}

Error conversionError(std::string_view text, std::string_view reason) {
  return Error::New("cannot convert " + Quote(text) + " to int64_t: " + std::string(reason));
}

}  // namespace

std::optional<int64_t> ParseInt64(std::string_view text) {
  const auto p = parseDecimal(text);
  if (!p || p->outOfRange) return std::nullopt;
  return p->value;
}

std::optional<int64_t> SaturatingParseInt64(std::string_view text) {
  const auto p = parseDecimal(text);
  // Overflow is not refused here: the clamped INT64_MIN or INT64_MAX is returned.
  if (!p) return std::nullopt;
  return p->value;
}

Result<int64_t> ParseHexInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return conversionError(text, "invalid syntax");
  uint64_t magnitude = 0;
  for (char c : digits) {
    const int d = HexDigitValue(c);
    if (d < 0) return conversionError(text, "invalid syntax");
    // The first digit that overflows 64 bits decides: the digits after it are not read.
    if (magnitude > (std::numeric_limits<uint64_t>::max() >> 4)) {
      return conversionError(text, "value out of range");
    }
    magnitude = magnitude << 4 | static_cast<uint64_t>(d);
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // Negative text may reach exactly 2^63, as in "-8000000000000000"; positive text stops at 2^63 -
  // 1.
  if (negative ? magnitude > kLimit : magnitude >= kLimit) {
    return conversionError(text, "value out of range");
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::string FormatHexInt64(int64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The magnitude is taken as unsigned, so INT64_MIN converts without overflow, and 16 hex digits
  // always fit in buf.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char buf[16];
  int n = 0;
  do {
    buf[n++] = kDigits[magnitude & 0xf];
    magnitude >>= 4;
  } while (magnitude != 0);
  std::string out = value < 0 ? "0x-" : "0x";
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

}  // namespace platform::text
