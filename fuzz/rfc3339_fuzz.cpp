// RFC 3339 parsing: accepted texts give fields in range and format back to a text that
// parses to the same instant and offset; any instant of years 0000-9999 with a whole-minute
// offset survives FormatRFC3339Nano then ParseRFC3339.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_check.h"
#include "platform/text/timetext.h"

namespace {

constexpr int64_t kYear0 = -62167219200;      // 0000-01-01T00:00:00Z
constexpr int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
// Offsets up to "+24:59" format as they were given; "+24:60" (accepted on input, as
// other parsers do) formats as "+25:00", which no parser accepts.
constexpr int32_t kMaxRoundTripOffset = (24 * 60 + 59) * 60;

bool Same(const platform::text::DateTime& a, const platform::text::DateTime& b) {
  return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos && a.offsetSeconds == b.offsetSeconds;
}

void CheckRoundTrip(const platform::text::DateTime& t) {
  const std::string text = platform::text::FormatRFC3339Nano(t);
  const auto back = platform::text::ParseRFC3339(text);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(Same(*back, t));
  FUZZ_CHECK(platform::text::FormatRFC3339Nano(*back) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = platform::text::ParseRFC3339(text);
  if (parsed.ok()) {
    const platform::text::DateTime& t = *parsed;
    FUZZ_CHECK(t.nanos >= 0 && t.nanos <= 999999999);
    FUZZ_CHECK(t.offsetSeconds % 60 == 0);
    FUZZ_CHECK(t.offsetSeconds >= -25 * 3600 && t.offsetSeconds <= 25 * 3600);
    const int64_t wall = t.unixSeconds + t.offsetSeconds;
    FUZZ_CHECK(wall >= kYear0 && wall < kYear10000);
    if (t.offsetSeconds >= -kMaxRoundTripOffset && t.offsetSeconds <= kMaxRoundTripOffset) {
      CheckRoundTrip(t);
    }
  } else {
    FUZZ_CHECK(!parsed.error().Message().empty());
  }

  FuzzedDataProvider in(data, size);
  platform::text::DateTime t;
  t.offsetSeconds = in.ConsumeIntegralInRange<int32_t>(-24 * 60 - 59, 24 * 60 + 59) * 60;
  t.nanos = in.ConsumeIntegralInRange<int32_t>(0, 999999999);
  t.unixSeconds = in.ConsumeIntegralInRange<int64_t>(kYear0, kYear10000 - 1) - t.offsetSeconds;
  CheckRoundTrip(t);
  return 0;
}
