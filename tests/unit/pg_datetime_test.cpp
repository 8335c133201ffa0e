// Date-time texts as PostgreSQL writes them, read into instants.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/pg/datetime.h"

namespace {
using platform::pg::DateTimeKind;

TEST(PgDateTime, ReadsTheServersTextsAndRefusesDatesThatDoNotExist) {
  // TZ is set to UTC, so the zoneless Timestamp 2024-02-29 23:59:59.5 comes out at 1709251199, its
  // fraction not counted in unixSeconds.
  setenv("TZ", "UTC", 1);
  tzset();
  const struct {
    const char* text;
    DateTimeKind kind;
    bool ok;
    int64_t unixSeconds;
  } cases[] = {
      {"1970-01-01", DateTimeKind::Date, true, 0},
      {"2024-02-29 23:59:59.5", DateTimeKind::Timestamp, true, 1709251199},
      {"2024-01-02 03:04:05+01:30", DateTimeKind::TimestampTz, true, 1704159245},
      {"0001-01-01 BC", DateTimeKind::Date, true, -62167219200},
      {"32767-12-31", DateTimeKind::Date, true, 971890876800},
      {"32768-01-01", DateTimeKind::Date, false, 0},
      {"32769-01-01 BC", DateTimeKind::Date, false, 0},
      {"2023-02-29", DateTimeKind::Date, false, 0},
      {"2024-13-01", DateTimeKind::Date, false, 0},
      {"2024-04-31", DateTimeKind::Date, false, 0},
      {"infinity", DateTimeKind::Date, false, 0},
  };
  for (const auto& c : cases) {
    platform::text::DateTime got;
    // An explicit offset is subtracted: 03:04:05+01:30 is 01:34:05 UTC, 1704159245. "0001-01-01
    // BC" maps to year 0, and years beyond 32767 are refused in both eras.
    ASSERT_EQ(platform::pg::ParseDateTime(c.text, c.kind, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got.unixSeconds, c.unixSeconds) << c.text;
    }
  }
}

}  // namespace
