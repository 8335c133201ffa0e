// ParseInt64 and SaturatingParseInt64 against a reference reading of the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/text/numparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = platform::text::ParseInt64(text);
  const auto saturated = platform::text::SaturatingParseInt64(text);

  // Well-formed: optional sign, then at least one digit, nothing else.
  size_t i = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  bool wellFormed = i < text.size();
  for (size_t k = i; k < text.size(); ++k) wellFormed &= text[k] >= '0' && text[k] <= '9';

  FUZZ_CHECK(saturated.has_value() == wellFormed);
  if (!wellFormed) {
    FUZZ_CHECK(!parsed.has_value());
    return 0;
  }
  // Within range, both agree and print back to the same number (leading zeros and "+"
  // aside); outside, the saturated value is the bound on the sign's side.
  const bool negative = text[0] == '-';
  if (parsed) {
    FUZZ_CHECK(*parsed == *saturated);
    std::string digits(text.substr(i));
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.empty()) digits = "0";
    std::string expect = (negative && digits != "0" ? "-" : "") + digits;
    FUZZ_CHECK(std::to_string(*parsed) == expect);
  } else {
    FUZZ_CHECK(*saturated == (negative ? INT64_MIN : INT64_MAX));
    // Only values with at least 19 significant digits can fall outside the range.
    std::string digits(text.substr(i));
    digits.erase(0, digits.find_first_not_of('0'));
    FUZZ_CHECK(digits.size() >= 19);
  }
  return 0;
}
