#pragma once
// Time and duration texts.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::text {

// An instant together with the offset it is expressed in (seconds east of UTC).
struct DateTime {
  int64_t unixSeconds = 0;
  int32_t nanos = 0;          // 0..999999999
  int32_t offsetSeconds = 0;  // e.g. 0 for UTC, 3600 for +01:00
};

// Proleptic Gregorian calendar arithmetic, for any year (year 0 is 1 BC).
// The number of days of a month (1..12) in a year.
int DaysInMonth(int64_t year, int month);
// Days since 1970-01-01 of a date whose month and day exist.
int64_t DaysFromCivil(int64_t year, int month, int day);

// The instant expressed in the server's local zone (TZ), offset taken from the zone rules.
DateTime InLocalZone(int64_t unixSeconds, int32_t nanos);
DateTime Now();  // in the local zone

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, no fraction when zero,
// "Z" for offset 0 else "+hh:mm"/"-hh:mm": 2024-01-02T03:04:05.5+01:00
std::string FormatRFC3339Nano(const DateTime& t);
// The same text appended to `out`.
void AppendRFC3339Nano(std::string& out, const DateTime& t);
// RFC 3339 with whole seconds in UTC ending in "Z": 2024-01-02T03:04:05Z
std::string FormatRFC3339UTC(int64_t unixSeconds);
// RFC 3339 with whole seconds in the server's local zone ("Z" when the offset is 0).
std::string FormatRFC3339Local(int64_t unixSeconds);
// Parses RFC 3339 (fraction optional, "Z" or numeric offset).
Result<DateTime> ParseRFC3339(std::string_view text);
// "YYYY/MM/DD HH:MM:SS " in the local zone, the log prefix.
std::string LogPrefix(std::chrono::system_clock::time_point now);

// Duration texts: "5m", "1h30m", "1.5s", "-2ms", "850µs", "10us", "3ns", "0".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// 850µs, 1.5ms, 1m4.5s, 2h0m0s, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);
// The same text appended to `out`.
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

}  // namespace platform::text
