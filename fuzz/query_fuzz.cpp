// Query-string decoding: Request::QueryPairs and Request::Query against a reference split
// and decode of the raw query; Unescape refuses exactly the malformed escapes and inverts
// percent-encoding of any bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/hex_reference.h"
#include "platform/http/http.h"

namespace http = platform::http;

namespace {

using fuzzref::HexValue;

std::optional<std::string> ReferenceDecode(std::string_view s, bool plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (s.size() - i < 3 || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += plus && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Pairs split on "&", name and value on the first "=", pairs that do not decode dropped.
std::vector<std::pair<std::string, std::string>> ReferencePairs(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= q.size()) {
    size_t end = q.find('&', start);
    if (end == std::string_view::npos) end = q.size();
    const std::string_view pair = q.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const auto name = ReferenceDecode(pair.substr(0, eq), true);
    const auto value = ReferenceDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (name && value) out.emplace_back(*name, *value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  http::Request r;
  r.rawQuery = std::string(text);
  const auto pairs = r.QueryPairs();
  FUZZ_CHECK(pairs == ReferencePairs(text));
  for (const auto& [name, value] : pairs) {
    // The first value of a repeated name counts.
    for (const auto& [n, v] : pairs) {
      if (n == name) {
        FUZZ_CHECK(r.Query(name) == v);
        break;
      }
    }
  }
  const std::string absent =
      "\x01"
      "absent";
  bool present = false;
  for (const auto& pair : pairs) present |= pair.first == absent;
  if (!present) FUZZ_CHECK(r.Query(absent).empty());

  for (bool plus : {false, true}) {
    std::string out = "stale";
    const bool ok = http::Unescape(text, plus, out);
    const auto want = ReferenceDecode(text, plus);
    FUZZ_CHECK(ok == want.has_value());
    if (ok) FUZZ_CHECK(out == *want);
  }

  // Every byte written %XX decodes back to the input.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : text) {
    escaped += '%';
    escaped += kHex[c >> 4];
    escaped += kHex[c & 15];
  }
  std::string back;
  FUZZ_CHECK(http::Unescape(escaped, true, back));
  FUZZ_CHECK(back == text);
  return 0;
}
