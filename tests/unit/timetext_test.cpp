/*
 * Checks the time-text helpers: RFC 3339 formatting of a DateTime at its own offset and in the
 * local zone, RFC 3339 parsing, and the parsing and formatting of durations as signed nanosecond
 * counts with unit suffixes. A fixture switches TZ around each test and restores the earlier value
 * afterwards, so local-zone results are fixed and later tests see the original zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/text/timetext.h"

using namespace std::chrono_literals;
using platform::text::DateTime;

namespace {

// Runs the tests of this file in a zone with an offset and summer time.
class TimeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // An unset TZ is kept as nullopt rather than an empty string, so TearDown can unset it again
    // instead of setting it empty.
    savedTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "America/New_York", 1);
    tzset();
  }
  void TearDown() override {
    if (savedTZ_) {
      setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> savedTZ_;
};

constexpr int64_t kJan2 = 1704164645;  // 2024-01-02T03:04:05Z
constexpr int64_t kJul4 = 1720062245;  // 2024-07-04T03:04:05Z

// The wall clock is the instant shifted by the offset, so kJan2 at 3600 shows 04:04:05+01:00.
// Fractions lose trailing zeros (500000000 gives .5) and vanish when zero, and offset 0 is written
// Z.
TEST_F(TimeTextTest, FormatsRFC3339WithFractionAndOffset) {
  const struct {
    DateTime t;
    const char* want;
  } cases[] = {
      {{kJan2, 0, 0}, "2024-01-02T03:04:05Z"},
      {{kJan2, 500000000, 3600}, "2024-01-02T04:04:05.5+01:00"},
      {{kJan2, 1, 0}, "2024-01-02T03:04:05.000000001Z"},
      {{kJan2, 123456780, -18000}, "2024-01-01T22:04:05.12345678-05:00"},
      {{kJan2, 0, 19800}, "2024-01-02T08:34:05+05:30"},
      {{kJan2, 0, -12600}, "2024-01-01T23:34:05-03:30"},
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {{951782400, 0, 0}, "2000-02-29T00:00:00Z"},
      // Years keep four digits at least, and their sign.
      {{-61852118400, 0, 0}, "0009-12-26T00:00:00Z"},
      {{253402300800, 0, 0}, "10000-01-01T00:00:00Z"},
      {{-62167305600, 0, 0}, "-0001-12-31T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::text::FormatRFC3339Nano(c.t), c.want);
}

// Each instant gets the offset its zone rule gives it: -05:00 in January and -04:00 in July.
// LogPrefix drops the 999 ms and writes local time with slashes and a trailing blank.
TEST_F(TimeTextTest, UsesTheLocalZoneRules) {
  EXPECT_EQ(platform::text::FormatRFC3339UTC(kJan2), "2024-01-02T03:04:05Z");
  EXPECT_EQ(platform::text::FormatRFC3339Local(kJan2), "2024-01-01T22:04:05-05:00");
  EXPECT_EQ(platform::text::FormatRFC3339Local(kJul4), "2024-07-03T23:04:05-04:00");
  EXPECT_EQ(platform::text::InLocalZone(kJul4, 7).offsetSeconds, -14400);
  EXPECT_EQ(platform::text::FormatRFC3339Nano(platform::text::InLocalZone(kJan2, 250000000)),
            "2024-01-01T22:04:05.25-05:00");
  EXPECT_EQ(
      platform::text::LogPrefix(std::chrono::system_clock::time_point(std::chrono::seconds(kJan2) + 999ms)),
      "2024/01/01 22:04:05 ");

  // After the switch the local offset of UTC is written as Z; TearDown still restores the saved
  // zone.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(platform::text::FormatRFC3339Local(kJan2), "2024-01-02T03:04:05Z");
}

// The parsed offset is kept and subtracted to get unixSeconds, so 04:04:05.5+01:00 is kJan2. A
// comma may mark the fraction, digits past the ninth are cut rather than rounded, and +00:00 reads
// the same as Z.
TEST_F(TimeTextTest, ParsesRFC3339) {
  const struct {
    const char* in;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  } cases[] = {
      {"2024-01-02T03:04:05Z", kJan2, 0, 0},
      {"2024-01-02T04:04:05.5+01:00", kJan2, 500000000, 3600},
      {"2024-01-01T22:04:05.123456789-05:00", kJan2, 123456789, -18000},
      {"2024-01-02T03:04:05.1234567891234Z", kJan2, 123456789, 0},  // extra digits dropped
      {"2024-01-02T03:04:05,25Z", kJan2, 250000000, 0},
      {"2024-01-02T3:04:05Z", kJan2, 0, 0},  // one-digit hour is read
      {"2024-01-02T03:04:05+00:00", kJan2, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = platform::text::ParseRFC3339(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->unixSeconds, c.unix) << c.in;
    EXPECT_EQ(r->nanos, c.nanos) << c.in;
    EXPECT_EQ(r->offsetSeconds, c.offset) << c.in;
  }
}

// Refusals include a lowercase t or z, a blank instead of T, a missing or colonless offset,
// out-of-range or short fields, trailing text and a 25-hour offset, although a one-digit hour is
// accepted. The message quotes the input and names the cause.
TEST_F(TimeTextTest, RefusesMalformedRFC3339) {
  for (const char* in :
       {"", "2024-01-02", "2024-01-02 03:04:05Z", "2024-01-02t03:04:05Z", "2024-01-02T03:04:05z",
        "2024-01-02T03:04:05", "2024-1-02T03:04:05Z", "2024-13-02T03:04:05Z", "2023-02-29T00:00:00Z",
        "2024-01-00T00:00:00Z", "2024-01-02T24:00:00Z", "2024-01-02T03:60:05Z", "2024-01-02T03:04:60Z",
        "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05+0100", "2024-01-02T03:04:05+01",
        "2024-01-02T03:04:05Zjunk", "2024-01-02T03:04:05+25:00", "24-01-02T03:04:05Z"}) {
    EXPECT_FALSE(platform::text::ParseRFC3339(in).ok()) << in;
  }
  EXPECT_EQ(platform::text::ParseRFC3339("2024-13-02T03:04:05Z").error().Message(),
            R"(cannot read "2024-13-02T03:04:05Z" as an RFC 3339 time: month out of range)");
  EXPECT_EQ(platform::text::ParseRFC3339("2024-01-02x").error().Message(),
            R"(cannot read "2024-01-02x" as an RFC 3339 time: expected "T" at "x")");
}

// A duration is a sum of number-and-unit terms after at most one sign; either side of a fraction's
// dot may be empty, and a bare 0 needs no unit. The extremes are reached exactly:
// 2562047h47m16.854775807s is INT64_MAX nanoseconds.
TEST_F(TimeTextTest, ParsesDurations) {
  const struct {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5m", 300'000'000'000},
      {"1h", 3'600'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"-2ms", -2'000'000},
      {"+3ns", 3},
      {"10us", 10'000},
      {"10\xC2\xB5s", 10'000},  // U+00B5 micro sign
      {"10\xCE\xBCs", 10'000},  // U+03BC Greek mu
      {"1m4.5s", 64'500'000'000},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"0.000000001s", 1},
      {"0.1234567891s", 123'456'789},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto r = platform::text::ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->count(), c.ns) << c.in;
  }
}

// Only a lone 0 may omit its unit, so "00" and "5" are refused. The unit is reported whole, blank
// and non-ASCII bytes included, and anything beyond the int64 range, such as 2562048h (about
// 9.2234e18 ns), gets the plain invalid-duration message.
TEST_F(TimeTextTest, RefusesBadDurations) {
  const struct {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", R"(invalid duration "")"},
      {"abc", R"(invalid duration "abc")"},
      {"-", R"(invalid duration "-")"},
      {"5", R"(missing unit in duration "5")"},
      {"00", R"(missing unit in duration "00")"},
      {"1.5", R"(missing unit in duration "1.5")"},
      {".s", R"(invalid duration ".s")"},
      {"5d", R"(unknown unit "d" in duration "5d")"},
      {"5 s", R"(unknown unit " s" in duration "5 s")"},
      {"1S", R"(unknown unit "S" in duration "1S")"},
      {"3\xC3\xA9s", "unknown unit \"\xC3\xA9s\" in duration \"3\xC3\xA9s\""},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(invalid duration "2562048h")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
      {"s5", R"(invalid duration "s5")"},
  };
  for (const auto& c : cases) {
    auto r = platform::text::ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.msg);
  }
}

// Under a microsecond the count is in ns, under a millisecond in µs with the micro sign, and under
// a second in ms; beyond that, h and m appear once reached and then stay, as in 2h0m0s. INT64_MIN
// ends in 808 because its magnitude is one more than INT64_MAX's.
TEST_F(TimeTextTest, FormatsDurations) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {850'000, "850\xC2\xB5s"},
      {1'500, "1.5\xC2\xB5s"},
      {1'500'000, "1.5ms"},
      {1'234'567, "1.234567ms"},
      {1'000'000'000, "1s"},
      {-1'500'000'000, "-1.5s"},
      {64'500'000'000, "1m4.5s"},
      {7'200'000'000'000, "2h0m0s"},
      {3'661'000'000'001, "1h1m1.000000001s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::text::FormatDuration(std::chrono::nanoseconds(c.ns)), c.want) << c.ns;
  }
}

}  // namespace
