#pragma once
// JSON output. Every reply is built with Writer; Value is a tree for map-built objects
// (members written in lexicographic byte order) and for values of no fixed type.
//
// Escaping: '"' and '\\' backslashed, \n \r \t as such, every other control character
// \u00XX (so \b is \u0008; DEL is left as is),
// '<' '>' '&' written \u003c \u003e \u0026, U+2028/U+2029 written \u2028 \u2029,
// each byte of invalid UTF-8 replaced by U+FFFD (EF BF BD). Doubles in the shortest form that reads back the
// same value; exponent form (1e+21, 1e-7) only outside [1e-6, 1e21).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/text/timetext.h"

namespace platform::json {

class Value;
using Object = std::map<std::string, Value, std::less<>>;  // map-built: sorted members
using Array = std::vector<Value>;

// A JSON text already encoded, copied through unchanged.
struct Raw {
  std::string text;
};

class Value {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object, Raw>;
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}             // NOLINT
  Value(bool b) : v_(b) {}                           // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}      // NOLINT
  Value(int64_t v) : v_(v) {}                        // NOLINT
  Value(uint64_t v) : v_(v) {}                       // NOLINT
  Value(double v) : v_(v) {}                         // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}               // NOLINT
  Value(Object o) : v_(std::move(o)) {}              // NOLINT
  Value(Raw r) : v_(std::move(r)) {}                 // NOLINT

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

 private:
  Storage v_;
};

// Streaming writer into one string. Members of objects are written in the order the
// caller gives them (typed records: declaration order). A writer starts from room a finished
// writer of the same thread left behind, so replies do not grow their text from nothing.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = default;
  Writer(Writer&&) = default;
  Writer& operator=(const Writer&) = default;
  Writer& operator=(Writer&&) = default;
  // Room for at least `bytes` of output, for callers that know the size ahead.
  Writer& Reserve(std::size_t bytes) {
    out_.reserve(bytes);
    return *this;
  }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool b);
  Writer& Null();
  // An instant as an RFC 3339 string with up to nine fraction digits (FormatRFC3339Nano).
  Writer& Time(const text::DateTime& t);
  Writer& RawJson(std::string_view encoded);
  Writer& Write(const Value& v);
  // Ends the document with the newline that every reply carries.
  Writer& Newline();

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void separate();
  void open(char bracket);
  void close(char bracket);
  std::string out_;
  // One flag per open container, true once it holds a member/element: the innermost 64 as
  // bits of nonEmpty_ (bit d for depth d), deeper ones in deepNonEmpty_.
  static constexpr std::size_t kInlineDepth = 64;
  std::size_t depth_ = 0;
  uint64_t nonEmpty_ = 0;
  std::vector<bool> deepNonEmpty_;
  bool afterKey_ = false;
};

// Appends s as a JSON string (with quotes) using the escaping above.
void AppendQuoted(std::string& out, std::string_view s);
// Appends the shortest round-trip form of d (NaN/Inf are written as null).
void AppendDouble(std::string& out, double d);
// One whole document followed by "\n".
std::string Encode(const Value& v);

}  // namespace platform::json
