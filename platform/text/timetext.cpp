/*
 * Converts between instants and RFC 3339 texts, and between nanosecond counts and duration texts
 * such as "1h30m". Formatting shifts the Unix seconds by the offset, splits them into civil fields
 * with day-count arithmetic over 400-year eras, and appends date-time, fraction and offset to a
 * caller's string; the Format functions wrap the Append ones. Parsing reads left to right with
 * RFC3339Parser, which consumes a remaining view and turns the fields back into Unix seconds with
 * DaysFromCivil. Local offsets come from localtime_r, so they follow the process's TZ rules.
 */
#include "platform/text/timetext.h"

#include <time.h>

#include <charconv>
#include <cstdio>

#include "platform/text/quote.h"

namespace platform::text {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Broken-down wall-clock fields; the year is int64 so that instants far from the epoch still fit,
// and it may be negative or above 9999.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// Counts years as starting on 1 March, so the leap day is the last day of a year and the month
// lengths repeat in a fixed pattern; 719468 moves day 0 to 0000-03-01, and 146097 is the number of
// days in 400 years. For seconds 0: z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10,
// giving day 1, month 1 and year 369 + 1600 + 1 = 1970.
Civil civilFromUnix(int64_t seconds) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t rem = seconds % kSecondsPerDay;
  // C++ division truncates toward zero, so a negative remainder is moved into the previous day: -1
  // gives days -1 and rem 86399, that is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const int64_t z = days + 719468;
  // Floor division for negative day counts, so dates before 0000-03-01 fall in a negative era
  // while doe stays in 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March (0); mp 10 and 11 are January and February, which belong to the
  // following civil year, hence the (m <= 2) added to the year.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{
      yoe + era * 400 + (m <= 2), m, d, static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
      static_cast<int>(rem % 60)};
}

bool isLeap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// Writes v (0..99) as two digits at p.
void putTwoDigits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Appends v (v >= 0) with at least two digits.
void appendTwoDigits(std::string& out, int v) {
  // Values of 100 or more, such as the hours of a large offset, keep all their digits.
  if (v >= 100) {
    char buf[16];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return;
  }
  char digits[2];
  putTwoDigits(digits, v);
  out.append(digits, 2);
}

// Appends a year outside 0..9999 with at least four digits and its sign when negative.
void appendWideYear(std::string& out, int64_t year) {
  char buf[32];
  // The sign goes before the zero padding: year -1 gives "-0001" and 12345 gives "12345".
  if (year < 0) {
    std::snprintf(buf, sizeof buf, "-%04lld", static_cast<long long>(-year));
  } else {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  }
  out += buf;
}

// Appends "2024-01-02T03:04:05": the date and time of the wall clock at the given offset.
// Years of four digits, the common case, are written in one piece.
void appendDateTime(std::string& out, int64_t unixSeconds, int32_t offsetSeconds) {
  const Civil c = civilFromUnix(unixSeconds + offsetSeconds);
  if (c.year >= 0 && c.year <= 9999) {
    // A fixed 19-byte template with its separators already in place; it has no terminating zero
    // and is appended by its length.
    char buf[19] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
    // The year is written in two halves: 2024 gives "20" and "24".
    putTwoDigits(buf, static_cast<int>(c.year / 100));
    putTwoDigits(buf + 2, static_cast<int>(c.year % 100));
    putTwoDigits(buf + 5, c.month);
    putTwoDigits(buf + 8, c.day);
    putTwoDigits(buf + 11, c.hour);
    putTwoDigits(buf + 14, c.minute);
    putTwoDigits(buf + 17, c.second);
    out.append(buf, sizeof buf);
    return;
  }
  // Years outside 0..9999 take the slower path so that their full width and sign are kept.
  appendWideYear(out, c.year);
  out.push_back('-');
  appendTwoDigits(out, c.month);
  out.push_back('-');
  appendTwoDigits(out, c.day);
  out.push_back('T');
  appendTwoDigits(out, c.hour);
  out.push_back(':');
  appendTwoDigits(out, c.minute);
  out.push_back(':');
  appendTwoDigits(out, c.second);
}

// Appends ".5" for nanos 500000000: up to nine digits, trailing zeros dropped, nothing for 0.
void appendFraction(std::string& out, int32_t nanos) {
  if (nanos == 0) return;
  if (nanos < 0 || nanos > 999999999) {
    // Not a valid fraction: written as it comes, never the case for parsed instants.
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09d", nanos);
    std::string_view frac(buf);
    while (frac.back() == '0') frac.remove_suffix(1);
    out += frac;
    return;
  }
  char buf[10];
  buf[0] = '.';
  // Digits are written from buf[9] back to buf[1], which zero-pads the nine places: 500000000
  // gives ".500000000" before the trailing zeros are cut to ".5".
  auto v = static_cast<uint32_t>(nanos);
  for (int i = 9; i >= 1; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  std::size_t n = sizeof buf;
  while (buf[n - 1] == '0') --n;
  out.append(buf, n);
}

void appendOffset(std::string& out, int32_t offsetSeconds) {
  if (offsetSeconds == 0) {
    out += 'Z';
    return;
  }
  const char sign = offsetSeconds < 0 ? '-' : '+';
  // Seconds below a whole minute are dropped: 5400 gives 90 minutes, written "+01:30", and -19800
  // gives "-05:30".
  const int32_t minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  out.push_back(sign);
  appendTwoDigits(out, minutes / 60);
  out.push_back(':');
  appendTwoDigits(out, minutes % 60);
}

// ---- RFC 3339 parsing ----

bool isDigit(std::string_view s, size_t i) {
  // Bounds-checked, so callers can probe past the end of the text.
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Consumes rest_ from the front as each field is matched, while text_ keeps the whole input for
// error messages; Parse leaves rest_ consumed, so each instance parses once.
class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<DateTime> Parse() {
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, offset = 0;
    int64_t nanos = 0;
    // Exactly four digits are read, so parsed years lie in 0..9999 and carry no sign.
    if (!isDigit(rest_, 0) || !isDigit(rest_, 1) || !isDigit(rest_, 2) || !isDigit(rest_, 3)) {
      return bad("a four-digit year");
    }
    year = digits(4);
    if (!literal("-")) return bad("\"-\"");
    if (!fixed2(month)) return bad("a two-digit month");
    if (month < 1 || month > 12) return range("month");
    if (!literal("-")) return bad("\"-\"");
    if (!fixed2(day)) return bad("a two-digit day");
    if (!literal("T")) return bad("\"T\"");
    // The hour may be given with one digit; the other fields need two.
    if (!isDigit(rest_, 0)) return bad("an hour");
    // "T3:04:05" gives hour 3 and "T13:04:05" gives hour 13.
    hour = static_cast<int>(digits(isDigit(rest_, 1) ? 2 : 1));
    if (hour > 23) return range("hour");
    if (!literal(":")) return bad("\":\"");
    if (!fixed2(minute)) return bad("two-digit minutes");
    if (minute > 59) return range("minute");
    if (!literal(":")) return bad("\":\"");
    if (!fixed2(second)) return bad("two-digit seconds");
    // A second of 60 is out of range, so leap seconds are rejected.
    if (second > 59) return range("second");
    // An optional fraction after "." or ","; digits past the ninth are ignored.
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && isDigit(rest_, 1)) {
      size_t n = 1;
      while (isDigit(rest_, n)) ++n;
      int64_t scale = 100000000;
      for (size_t i = 1; i < n && i <= 9; ++i) {
        // Index 0 holds the separator, so digit i is worth 10^(9-i) ns: ".25" gives 2*100000000 +
        // 5*10000000 = 250000000.
        nanos += (rest_[i] - '0') * scale;
        scale /= 10;
      }
      rest_.remove_prefix(n);
    }
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      // Only the exact form of sign, two digits, ':' and two digits is accepted; an unpadded
      // offset such as "+1:00" fails.
      if (rest_.size() < 6 || rest_[3] != ':' || (rest_[0] != '+' && rest_[0] != '-') || !isDigit(rest_, 1) ||
          !isDigit(rest_, 2) || !isDigit(rest_, 4) || !isDigit(rest_, 5)) {
        return bad("\"Z\" or an offset such as \"+01:00\"");
      }
      const int oh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
      const int om = (rest_[4] - '0') * 10 + (rest_[5] - '0');
      // Offsets of 24 hours or 60 minutes occur in the wild and are accepted.
      if (oh > 24) return range("time zone offset hour");
      if (om > 60) return range("time zone offset minute");
      // Offsets are kept in seconds east of UTC: "-05:30" gives (5*60 + 30)*60*-1 = -19800.
      offset = (oh * 60 + om) * 60 * (rest_[0] == '-' ? -1 : 1);
      rest_.remove_prefix(6);
    }
    // Anything left after the offset, trailing blanks included, is an error that quotes the rest.
    if (!rest_.empty()) {
      return failure("extra text " + Quote(rest_));
    }
    // The day's upper bound depends on the year and month, so it is checked only after the whole
    // text has been read; syntax errors are reported first, and "2023-02-29" fails here.
    if (day < 1 || day > DaysInMonth(year, month)) return range("day");
    DateTime t;
    // The fields are read as if in UTC and the offset is then subtracted: 03:00 at +01:00 is 02:00
    // UTC.
    t.unixSeconds =
        DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
    t.nanos = static_cast<int32_t>(nanos);
    t.offsetSeconds = offset;
    return t;
  }

 private:
  // Callers have already checked that the first n bytes are digits; this only accumulates and
  // consumes them.
  int64_t digits(size_t n) {
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (rest_[i] - '0');
    rest_.remove_prefix(n);
    return v;
  }
  bool fixed2(int& out) {
    if (!isDigit(rest_, 0) || !isDigit(rest_, 1)) return false;
    out = static_cast<int>(digits(2));
    return true;
  }
  bool literal(std::string_view lit) {
    if (rest_.substr(0, lit.size()) != lit) return false;
    rest_.remove_prefix(lit.size());
    return true;
  }
  // `cannot read "2024-01-02x" as an RFC 3339 time: expected "T" at "x"`.
  Error failure(const std::string& why) const {
    return Error::New("cannot read " + Quote(text_) + " as an RFC 3339 time: " + why);
  }
  Error bad(std::string_view expected) const {
    // Quotes the unread rest, so the message shows where matching stopped.
    return failure("expected " + std::string(expected) + " at " + Quote(rest_));
  }
  Error range(std::string_view what) const { return failure(std::string(what) + " out of range"); }

  std::string_view text_;
  std::string_view rest_;
};

// ---- durations ----

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

Error invalidDuration(std::string_view orig) {
  return Error::New("invalid duration " + Quote(orig));
}

// Nanoseconds per unit, or 0 for an unknown unit.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // Microseconds have an ASCII spelling and two UTF-8 spellings.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

// Writes the fraction of v / 10^prec (".125", trailing zeros and an empty fraction
// dropped) in front of buf[w], returning the new start and v / 10^prec.
size_t formatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come least significant first, so print stays false through trailing zeros and they are
  // skipped; once a nonzero digit appears, every later digit is written. For v 1500000 and prec 6,
  // five zeros are skipped, then "5" and "." are written, leaving v at 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t formatInt(char* buf, size_t w, uint64_t v) {
  // Zero still needs one digit, as in the seconds of "2h0m0s".
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be in 1..12, since it indexes kDays directly.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts from March like civilFromUnix, so January and February belong to the year before. For
  // 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 - 719468
  // = 0.
  y -= m <= 2;
  // Floor division for negative years, so yoe stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

DateTime InLocalZone(int64_t unixSeconds, int32_t nanos) {
  const auto tt = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  DateTime t{unixSeconds, nanos, 0};
  // tm_gmtoff is the zone's offset at that instant, daylight saving included; when localtime_r
  // fails, the offset stays 0 and the instant is shown in UTC.
  if (localtime_r(&tt, &tm) != nullptr) t.offsetSeconds = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

DateTime Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The real-time clock's tv_nsec lies in 0..999999999, the nanos range of DateTime.
  return InLocalZone(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

void AppendRFC3339Nano(std::string& out, const DateTime& t) {
  appendDateTime(out, t.unixSeconds, t.offsetSeconds);
  appendFraction(out, t.nanos);
  appendOffset(out, t.offsetSeconds);
}

std::string FormatRFC3339Nano(const DateTime& t) {
  std::string out;
  AppendRFC3339Nano(out, t);
  return out;
}

std::string FormatRFC3339UTC(int64_t unixSeconds) {
  std::string out;
  // The offset is 0 for both the fields and the suffix, so "Z" is written directly.
  appendDateTime(out, unixSeconds, 0);
  out += 'Z';
  return out;
}

std::string FormatRFC3339Local(int64_t unixSeconds) {
  // Only the offset comes from the local zone; seconds are whole, so no fraction is written.
  const DateTime t = InLocalZone(unixSeconds, 0);
  std::string out;
  appendDateTime(out, unixSeconds, t.offsetSeconds);
  appendOffset(out, t.offsetSeconds);
  return out;
}

Result<DateTime> ParseRFC3339(std::string_view text) {
  return RFC3339Parser(text).Parse();
}

std::string LogPrefix(std::chrono::system_clock::time_point now) {
  // Floor rather than truncation, so an instant before the epoch rounds down to the earlier
  // second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const DateTime t = InLocalZone(secs, 0);
  const Civil c = civilFromUnix(t.unixSeconds + t.offsetSeconds);
  char buf[48];
  // %04lld pads the year but does not cut it, so a year above 9999 widens the prefix.
  std::snprintf(buf, sizeof buf, "%04lld/%02d/%02d %02d:%02d:%02d ", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second);
  return buf;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool negative = false;
  // One leading sign applies to the whole text: "-1h30m" is minus 90 minutes.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A "0" with or without a sign is the only number accepted without a unit; "" and "-" fail.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalidDuration(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    // Each component must start with a digit or '.', so "1h-2m" and "h" fail here.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalidDuration(orig);
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying so that whole*10 cannot wrap; the limit is 2^63, so the
      // magnitude of INT64_MIN stays reachable.
      if (whole > kMaxMagnitude / 10) return invalidDuration(orig);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return invalidDuration(orig);
    }
    const bool hadWhole = i > 0;
    s.remove_prefix(i);
    // Fraction: precision stops growing once it would overflow.
    uint64_t frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        // Fraction digits beyond what fits are skipped rather than rejected; they only lose
        // precision.
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        // scale is 10 raised to the number of digits kept: ".125" gives frac 125 and scale 1000.
        scale *= 10;
      }
      hadFrac = j > 0;
      s.remove_prefix(j);
    }
    // A '.' with no digits on either side, as in ".s", is not a number.
    if (!hadWhole && !hadFrac) return invalidDuration(orig);
    // Unit: everything up to the next number.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // A number at the very end of the text, as in "1h30", has no unit.
    if (u == 0) return Error::New("missing unit in duration " + Quote(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      return Error::New("unknown unit " + Quote(unitText) + " in duration " + Quote(orig));
    }
    // The whole part times the unit must stay within 2^63: "2562048h" fails here, since 2562048 is
    // above 2^63 / 3600000000000, which truncates to 2562047.
    if (whole > kMaxMagnitude / unit) return invalidDuration(orig);
    whole *= unit;
    if (frac > 0) {
      // The fraction in nanoseconds is frac * unit / scale, computed in double and truncated:
      // "1.5s" adds 5 * (1000000000 / 10) = 500000000 to 1000000000.
      whole += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kMaxMagnitude) return invalidDuration(orig);
    }
    total += whole;
    // Components add up: "1h30m" gives 3600000000000 + 1800000000000.
    if (total > kMaxMagnitude) return invalidDuration(orig);
  }
  // A negative total may reach 2^63, which unsigned negation and the cast turn into INT64_MIN; a
  // positive total must stay at 2^63 - 1 or below.
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalidDuration(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  // Filled backwards from the end; 32 bytes hold the longest text, "-2562047h47m16.854775808s" (25
  // bytes).
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  const bool negative = n < 0;
  // Negated as unsigned so that INT64_MIN, whose magnitude does not fit int64, still gives 2^63.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000) {
    // Below one second: the largest unit among ns, µs and ms, with a fraction.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out += "0s";
      return;
    }
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two bytes of the µ sign are written in reverse order because the buffer fills from the
      // end.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // prec splits u into a whole count and a fraction of the unit: 1500000 ns with prec 6 gives
    // "1.5ms", and 850000 with prec 3 gives "850µs".
    w = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // The nine fraction digits leave whole seconds, and dividing by 60 gives the larger units:
    // 64500000000 ns gives ".5", then 4 seconds, then 1 minute, so "1m4.5s".
    w = formatFraction(buf, w, u, 9);
    w = formatInt(buf, w, u % 60);
    u /= 60;
    // Larger units are added only while something remains, but the inner zeros stay, so two hours
    // give "2h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

}  // namespace platform::text
