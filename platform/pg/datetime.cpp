/*
 * Parses the ISO date-time texts PostgreSQL writes into text::DateTime, using a Cursor that only
 * moves forward over the text. ParseDateTime reads the date first. For the two timestamp kinds it
 * then reads the time, an optional fraction and, for TimestampTz only, a required signed offset.
 * After that it applies " BC", checks every field's range and turns the fields into seconds and
 * nanoseconds with the text helpers.
 */
#include "platform/pg/datetime.h"

namespace platform::pg {
namespace {

// The widest year a value may carry, on either side of year 0; a value beyond it is
// unreadable, like any other value out of range.
constexpr int64_t kMaxYear = 32767;

// Each reader advances only over what it consumes, and Char leaves the position unchanged on a
// mismatch.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Reads between minDigits and maxDigits decimal digits.
  bool Number(size_t minDigits, size_t maxDigits, int64_t& value, size_t* count = nullptr) {
    size_t n = 0;
    value = 0;
    // Stops after maxDigits, so with maxDigits 2 the text "123" reads 12 and leaves "3", which
    // then fails the separator check that follows.
    while (pos_ < text_.size() && n < maxDigits && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_++] - '0');
      ++n;
    }
    if (count) *count = n;
    return n >= minDigits;
  }
  bool Char(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool Suffix(std::string_view s) {
    // Matches only when `s` is exactly the rest of the text, so any trailing character makes it
    // fail.
    if (text_.substr(pos_) != s) return false;
    pos_ = text_.size();
    return true;
  }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

bool ParseDateTime(std::string_view text, DateTimeKind kind, text::DateTime& out) {
  Cursor c(text);
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  int64_t offset = 0;
  // Up to nine digits are accepted here so that a long year parses, and the kMaxYear check below
  // is what rejects it.
  if (!c.Number(4, 9, year) || !c.Char('-') || !c.Number(2, 2, month) || !c.Char('-') ||
      !c.Number(2, 2, day)) {
    return false;
  }
  if (kind != DateTimeKind::Date) {
    if (!c.Char(' ') || !c.Number(2, 2, hour) || !c.Char(':') || !c.Number(2, 2, minute) || !c.Char(':') ||
        !c.Number(2, 2, second)) {
      return false;
    }
    if (c.Char('.')) {
      size_t digits = 0;
      if (!c.Number(1, 9, nanos, &digits)) return false;
      // Scales the fraction to nanoseconds: ".5" reads 5 with one digit and becomes 500000000.
      for (; digits < 9; ++digits) nanos *= 10;
    }
    if (kind == DateTimeKind::TimestampTz) {
      // An offset needs an explicit sign; "+05:30" gives 5*3600+30*60 = 19800 seconds.
      int sign = c.Char('+') ? 1 : (c.Char('-') ? -1 : 0);
      int64_t oh = 0, om = 0, os = 0;
      if (sign == 0 || !c.Number(2, 2, oh)) return false;
      if (c.Char(':') && !c.Number(2, 2, om)) return false;
      if (c.Char(':') && !c.Number(2, 2, os)) return false;
      offset = sign * (oh * 3600 + om * 60 + os);
    }
  }
  // Years before 1 are written "0044-03-15 BC": year 1 BC is year 0.
  if (c.Suffix(" BC")) year = 1 - year;
  // AtEnd rejects leftover text, and hour 24 or second 60 are refused here.
  if (!c.AtEnd() || hour > 23 || minute > 59 || second > 59) return false;

  if (year < -kMaxYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > text::DaysInMonth(year, static_cast<int>(month))) {
    return false;
  }
  const int64_t days = text::DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day));
  // Subtracting the offset gives the UTC instant: 12:00+02 becomes 10:00 UTC.
  int64_t unix = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  if (kind == DateTimeKind::TimestampTz) {
    out = text::InLocalZone(unix, static_cast<int32_t>(nanos));
  } else {
    // Date and Timestamp carry offset 0, since their wall-clock fields are taken as UTC.
    out = text::DateTime{unix, static_cast<int32_t>(nanos), 0};
  }
  return true;
}

}  // namespace platform::pg
