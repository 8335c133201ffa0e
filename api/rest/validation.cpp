/*
 * Checks request inputs (hashes, addresses, block numbers, chain IDs, paging and search text) and
 * builds the JSON body and reply for a failed check. The file-local helpers are a fixed-length
 * "0x" hex test, a digits-only test and two UTF-8 white-space measurers. trimSpace relies on the
 * white-space measurers, and validateSearchQuery trims first and then classifies the text. Each
 * check either returns a parsed value or a platform::Error, and writeValidationError turns that
 * error's text into a 400 reply.
 */
#include "api/rest/validation.h"

#include <string>

#include "platform/json/writer.h"
#include "platform/text/ascii.h"
#include "platform/text/numparse.h"

namespace rest {
namespace {

// The length must be exactly 2 + digits, for example 42 characters for 40 digits, and only a
// lowercase "0x" prefix passes, so "0X..." fails.
bool isHexPrefixed(std::string_view s, size_t digits) {
  if (s.size() != 2 + digits || s.substr(0, 2) != "0x") return false;
  for (char c : s.substr(2)) {
    if (platform::text::HexDigitValue(c) < 0) return false;
  }
  return true;
}

// No sign is allowed, so "+1" and "-1" fail.
bool isAllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Length of the white-space character at the start of s, or 0.
size_t leadingSpaceLength(std::string_view s) {
  // Past the end, b yields 0, which matches none of the tested bytes, so a truncated multibyte
  // sequence counts as no white space and nothing is read out of range.
  const auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  const unsigned char c = b(0);
  // This covers the ASCII space and tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned char t = b(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character at the end of s, or 0.
size_t trailingSpaceLength(std::string_view s) {
  // It tries tails of 1, 2 and 3 bytes and accepts n only when the whole tail is one white-space
  // character. For "a\xC2\xA0", n=1 gives "\xA0", which is not one; n=2 gives "\xC2\xA0", so the
  // result is 2.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    if (leadingSpaceLength(tail) == n) return n;
  }
  return 0;
}

}  // namespace

bool isValidHash(std::string_view hash) {
  return isHexPrefixed(hash, 64);
}

bool isValidAddress(std::string_view address) {
  return isHexPrefixed(address, 40);
}

platform::Result<int64_t> validateBlockNumber(std::string_view blockStr) {
  const auto n = platform::text::ParseInt64(blockStr);
  // A parse failure or a negative value returns the shared error value, so callers can compare
  // against ErrInvalidBlockNumber.
  if (!n || *n < 0) return ErrInvalidBlockNumber;
  return *n;
}

platform::Error validateChainID(std::string_view chainIDStr, int64_t expectedChainID) {
  const auto n = platform::text::ParseInt64(chainIDStr);
  if (!n) return platform::Error::New("invalid chain ID format");
  if (*n != expectedChainID) {
    return platform::Error::New("chain ID mismatch: expected " + std::to_string(expectedChainID) + ", got " +
                                std::to_string(*n));
  }
  // An empty Error means the check passed.
  return {};
}

platform::Result<Pagination> validatePagination(std::string_view pageStr, std::string_view pageSizeStr) {
  // The defaults apply only to empty strings. A given but unparseable, zero or negative value is
  // an error, and a page size above 100 is clamped, so "250" gives 100.
  Pagination p{1, 20};
  if (!pageStr.empty()) {
    const auto n = platform::text::ParseInt64(pageStr);
    if (!n || *n <= 0) return platform::Error::New("invalid page number");
    p.page = *n;
  }
  if (!pageSizeStr.empty()) {
    const auto n = platform::text::ParseInt64(pageSizeStr);
    if (!n || *n <= 0) return platform::Error::New("invalid page size");
    p.pageSize = *n > 100 ? 100 : *n;
  }
  return p;
}

// Leading characters are stripped repeatedly before trailing ones. All-space input is already
// empty after the first loop.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpaceLength(s)) s.remove_prefix(n);
  while (size_t n = trailingSpaceLength(s)) s.remove_suffix(n);
  return s;
}

platform::Result<SearchQuery> validateSearchQuery(std::string_view query) {
  const std::string_view q = trimSpace(query);
  if (q.empty()) return platform::Error::New("search query cannot be empty");
  // Digits are tested first. The two hex forms differ in length (42 and 66 characters), so at most
  // one of them can match, and neither is all digits because of the 'x'.
  if (isAllDigits(q)) return SearchQuery{"block", std::string(q)};
  if (isHexPrefixed(q, 40)) return SearchQuery{"address", std::string(q)};
  if (isHexPrefixed(q, 64)) return SearchQuery{"transaction", std::string(q)};
  return platform::Error::New("invalid search query format");
}

std::string validationErrorBody(std::string_view message) {
  namespace json = platform::json;
  return json::Encode(
      json::Object{{"error", json::Object{{"code", "VALIDATION_ERROR"}, {"message", message}}}});
}

void writeValidationError(platform::http::ResponseWriter& w, const platform::Error& err) {
  const std::string body = validationErrorBody(err.Message());
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(400);
  w.Write(body);
}

}  // namespace rest
