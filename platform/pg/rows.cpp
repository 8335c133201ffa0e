// Reading result rows: each column arrives as text and is converted by its column type.
#include <libpq-fe.h>

#include <charconv>

#include "platform/pg/datetime.h"
#include "platform/pg/pg.h"
#include "platform/text/numparse.h"
#include "platform/text/quote.h"

namespace platform::pg {
namespace {

// Type OIDs of the built-in types the readers convert.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701, kDate = 1082,
              kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700;

// Row-read errors name the column and the C++ type the value was to be read as:
// `column 2: cannot read NULL as int64_t`.
Error readError(int col, std::string_view what, std::string_view target) {
  // All reader errors share this form, so a caller sees the column index and the intended C++
  // type.
  return Error::New("column " + std::to_string(col) + ": cannot read " + std::string(what) + " as " +
                    std::string(target));
}

Error nullError(int col, std::string_view target) {
  return readError(col, "NULL", target);
}

Error typeError(int col, Oid oid, std::string_view target) {
  return readError(col, "a value of type OID " + std::to_string(oid), target);
}

Error valueError(int col, std::string_view text, std::string_view target) {
  // The offending text is quoted, so a value such as "12.5" shows up verbatim in the message.
  return readError(col, text::Quote(text), target);
}

bool parseInt64(std::string_view text, int64_t& out) {
  const auto v = text::ParseInt64(text);
  if (v) out = *v;
  return v.has_value();
}

// A numeric without a fraction, or with an all-zero one ("12.000").
bool parseWholeNumeric(std::string_view text, int64_t& out) {
  // "12.000" drops its zero fraction and parses 12. "12." has an empty fraction and is refused,
  // and "12.5" is refused too.
  auto dot = text.find('.');
  if (dot != std::string_view::npos) {
    auto fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.find_first_not_of('0') != std::string_view::npos) return false;
    text = text.substr(0, dot);
  }
  return parseInt64(text, out);
}

std::optional<DateTimeKind> dateTimeKindOf(Oid oid) {
  switch (oid) {
    case kDate:
      return DateTimeKind::Date;
    case kTimestamp:
      return DateTimeKind::Timestamp;
    case kTimestampTz:
      return DateTimeKind::TimestampTz;
    default:
      return std::nullopt;
  }
}

}  // namespace

Param::Param(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // std::to_chars without a precision writes the shortest text that reads back as the same double.
  text_ = std::string(buf, ec == std::errc() ? end : buf);
}

const Error& ErrNoRows() {
  // Built once on first use, so every call returns the same instance.
  static const Error err = Error::New("no rows in result set", ErrorKind::NotFound);
  return err;
}

int Row::Columns() const {
  return PQnfields(res_);
}
bool Row::IsNull(int col) const {
  return PQgetisnull(res_, index_, col) != 0;
}
unsigned int Row::TypeOid(int col) const {
  return PQftype(res_, col);
}

std::string_view Row::RawText(int col) const {
  // The view points into the result's own memory and stays valid only while the owning Rows lives.
  return std::string_view(PQgetvalue(res_, index_, col), static_cast<size_t>(PQgetlength(res_, index_, col)));
}

Error Row::Column(int col, std::string& out) const {
  if (IsNull(col)) return nullError(col, "std::string");
  out.assign(RawText(col));
  return {};
}

Error Row::Column(int col, std::string_view& out) const {
  if (IsNull(col)) return nullError(col, "std::string");
  out = RawText(col);
  return {};
}

Error Row::Column(int col, int64_t& out) const {
  if (IsNull(col)) return nullError(col, "int64_t");
  auto text = RawText(col);
  // Only integer and numeric columns convert. Any other type, such as float8, fails with a type
  // error before its text is looked at.
  switch (TypeOid(col)) {
    case kInt2:
    case kInt4:
    case kInt8:
      if (parseInt64(text, out)) return {};
      break;
    case kNumeric:
      if (parseWholeNumeric(text, out)) return {};
      break;
    default:
      return typeError(col, TypeOid(col), "int64_t");
  }
  // Reached when an accepted type's text does not fit, such as a fractional numeric or a numeric
  // beyond int64 range.
  return valueError(col, text, "int64_t");
}

Error Row::Column(int col, bool& out) const {
  if (IsNull(col)) return nullError(col, "bool");
  if (TypeOid(col) != kBool) return typeError(col, TypeOid(col), "bool");
  auto text = RawText(col);
  // Boolean columns arrive as the text "t" or "f".
  if (text == "t" || text == "f") {
    out = text == "t";
    return {};
  }
  return valueError(col, text, "bool");
}

Error Row::Column(int col, text::DateTime& out) const {
  constexpr std::string_view kTarget = "platform::text::DateTime";
  if (IsNull(col)) return nullError(col, kTarget);
  auto kind = dateTimeKindOf(TypeOid(col));
  if (!kind) return typeError(col, TypeOid(col), kTarget);
  // Text ParseDateTime refuses, such as "infinity" or a year beyond kMaxYear, becomes a value
  // error quoting it.
  if (!ParseDateTime(RawText(col), *kind, out)) return valueError(col, RawText(col), kTarget);
  return {};
}

Error Row::Column(int col, json::Value& out) const {
  // Unlike the typed readers, a JSON value treats NULL as null rather than as an error.
  if (IsNull(col)) {
    out = nullptr;
    return {};
  }
  auto text = RawText(col);
  const Oid oid = TypeOid(col);
  switch (oid) {
    case kInt2:
    case kInt4:
    case kInt8: {
      int64_t v = 0;
      if (!parseInt64(text, v)) return valueError(col, text, "int64_t");
      out = v;
      return {};
    }
    case kFloat4:
    case kFloat8: {
      double v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must parse, so trailing characters count as a failure.
      if (ec != std::errc() || end != text.data() + text.size()) {
        return valueError(col, text, "double");
      }
      out = v;
      return {};
    }
    case kBool: {
      bool v = false;
      // Reuses the bool reader, so its "t"/"f" check applies here too.
      if (auto err = Column(col, v); !err.ok()) return err;
      out = v;
      return {};
    }
    case kDate:
    case kTimestamp:
    case kTimestampTz: {
      text::DateTime t;
      if (auto err = Column(col, t); !err.ok()) return err;
      // Date-times become RFC 3339 text, because JSON has no date type.
      out = text::FormatRFC3339Nano(t);
      return {};
    }
    default:  // numeric keeps its exact text; text-like and other types as text
      out = text;
      return {};
  }
}

Rows::Rows(pg_result* res) : res_(res) {}
Rows::~Rows() {
  // Default-constructed and moved-from Rows hold a null result, which PQclear accepts.
  PQclear(res_);
}
Rows::Rows(Rows&& other) noexcept : res_(std::exchange(other.res_, nullptr)) {}
Rows& Rows::operator=(Rows&& other) noexcept {
  // The guard keeps a self-move from clearing the result it is about to keep.
  if (this != &other) {
    PQclear(res_);
    res_ = std::exchange(other.res_, nullptr);
  }
  return *this;
}

int Rows::Size() const {
  return res_ ? PQntuples(res_) : 0;
}

int64_t Rows::Affected() const {
  if (!res_) return 0;
  int64_t n = 0;
  // A command that reports no count leaves text that does not parse as a number, and that reads as
  // 0.
  return parseInt64(PQcmdTuples(res_), n) ? n : 0;
}

}  // namespace platform::pg
