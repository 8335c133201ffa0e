// Duration texts: whatever parses formats to a text that parses back to the same value,
// and every int64 count of nanoseconds survives FormatDuration then ParseDuration.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/text/timetext.h"

namespace {

void CheckRoundTrip(std::chrono::nanoseconds d) {
  const std::string text = platform::text::FormatDuration(d);
  const auto back = platform::text::ParseDuration(text);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(*back == d);
  // The formatted text is a fixed point.
  FUZZ_CHECK(platform::text::FormatDuration(*back) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = platform::text::ParseDuration(text);
  if (parsed.ok()) {
    CheckRoundTrip(*parsed);
  } else {
    FUZZ_CHECK(!parsed.error().Message().empty());
  }
  if (size >= sizeof(int64_t)) {
    int64_t n = 0;
    std::memcpy(&n, data, sizeof n);
    CheckRoundTrip(std::chrono::nanoseconds(n));
  }
  return 0;
}
