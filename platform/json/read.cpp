/*
 * Reads JSON text into Boost.JSON values and copies members into typed fields under one set of
 * matching rules. parseValue runs a stream parser over the text; ParseFirst and ParseWhole differ
 * only in whether bytes may follow the value. Field decoding goes from MatchingMembers through
 * decodeEach to a Read* function for each match, so later matches overwrite earlier ones while the
 * first error is kept. ToValue converts a parsed tree into the untyped Value, repairing strings
 * and keys along the way.
 */
#include "platform/json/read.h"

#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include <cmath>

#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

namespace platform::json {
namespace {

namespace bj = boost::json;

bj::parse_options options() {
  bj::parse_options o;
  // Nesting deeper than kMaxDepth fails during parsing, so deep input becomes a syntax error
  // instead of deep recursion later.
  o.max_depth = kMaxDepth;
  o.allow_invalid_utf8 = true;  // strings are repaired when read (U+FFFD)
  return o;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string syntaxError(std::string_view text, size_t offset) {
  std::string msg = "invalid JSON at offset " + std::to_string(offset);
  if (offset < text.size()) {
    const auto c = static_cast<unsigned char>(text[offset]);
    // Only printable ASCII is quoted, so control bytes and pieces of multibyte characters stay out
    // of messages. Example: syntaxError("[1,]", 3) gives "invalid JSON at offset 3: unexpected
    // character ']'".
    if (c >= 0x20 && c < 0x7f) {
      msg += ": unexpected character '";
      msg += static_cast<char>(c);
      msg += "'";
    }
  }
  return msg;
}

// Parses the first value of text; consumed receives the bytes it spans.
Result<bj::value> parseValue(std::string_view text, size_t& consumed) {
  // A fresh parser runs for each call; write_some stops after the first complete value, so
  // consumed marks where it ends and trailing bytes stay unread.
  bj::stream_parser p({}, options());
  bj::error_code ec;
  consumed = p.write_some(text.data(), text.size(), ec);
  // On a syntax error, consumed is where the parser stopped, which places the offset in the
  // message.
  if (ec) return Error::New(syntaxError(text, consumed));
  if (!p.done()) {
    // A number at the very end of the text is complete only once the input ends.
    p.finish(ec);
    if (ec || !p.done()) {
      // Example: the text "12" leaves the parser waiting for more digits until finish. If
      // finishing still fails, all-blank text gets the empty message and anything else is reported
      // as truncated.
      size_t firstNonBlank = 0;
      while (firstNonBlank < text.size() && isBlank(text[firstNonBlank])) ++firstNonBlank;
      return Error::New(firstNonBlank == text.size() ? "empty JSON text" : "JSON text ends inside a value");
    }
  }
  return p.release();
}

const char* kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    // The three numeric kinds all report "number", so messages do not depend on how Boost stored
    // the value.
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

bool isNull(const bj::value* v) {
  // Both an absent member (nullptr) and JSON null mean the field is left unchanged.
  return v == nullptr || v->is_null();
}

template <class T, class ReadFn>
Error decodeEach(const bj::object& obj, std::string_view name, T& out, std::string_view field, ReadFn read) {
  Error first;
  for (const bj::value* v : MatchingMembers(obj, name)) {
    // Every match reads into the same out, so the last successful one stays; later matches still
    // apply after a failure. Example: {"Name":1,"name":"y"} decoded as a string under "name"
    // leaves out "y" and returns the error for 1.
    Error err = read(v, out, field);
    if (!err.ok() && first.ok()) first = std::move(err);
  }
  return first;
}

}  // namespace

Result<boost::json::value> ParseFirst(std::string_view text) {
  size_t consumed = 0;
  return parseValue(text, consumed);
}

Result<boost::json::value> ParseWhole(std::string_view text) {
  size_t consumed = 0;
  auto v = parseValue(text, consumed);
  if (!v.ok()) return v;
  // Only the four JSON white-space bytes may follow; the offset of the first other byte goes into
  // the message.
  for (size_t i = consumed; i < text.size(); ++i) {
    if (!isBlank(text[i])) {
      return Error::New(syntaxError(text, i) + " after top-level value");
    }
  }
  return v;
}

Result<const boost::json::object*> ObjectOrNull(const boost::json::value& v, std::string_view typeName) {
  // An ok Result holding nullptr means JSON null, which is distinct from an error.
  if (v.is_null()) return static_cast<const bj::object*>(nullptr);
  if (const bj::object* o = v.if_object()) return o;
  return Error::New("a JSON " + std::string(kindName(v)) + " cannot be read as " + std::string(typeName));
}

Error TypeError(const boost::json::value& v, std::string_view field, std::string_view type) {
  std::string what = kindName(v);
  // Numbers are re-serialized so the message shows the value: a 7 read as bool gives "a JSON
  // number 7 cannot be read into X (bool)".
  if (v.is_number()) what += " " + bj::serialize(v);
  return Error::New("a JSON " + what + " cannot be read into " + std::string(field) + " (" + std::string(type) + ")");
}

bool NameMatchesFolded(std::string_view key, std::string_view asciiName) {
  size_t k = 0;
  // k moves through key by one byte for a matching letter, or by the two or three bytes of the
  // folded forms; the key must be used up exactly when the name ends, so "names" does not match
  // "name".
  for (char want : asciiName) {
    if (k >= key.size()) return false;
    const char lw = text::ToLowerASCII(want);
    if (text::ToLowerASCII(key[k]) == lw) {
      ++k;
    } else if (lw == 's' && key.substr(k, 2) == "\xC5\xBF") {  // U+017F long s
      k += 2;
    } else if (lw == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {  // U+212A Kelvin sign
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

std::vector<const boost::json::value*> MatchingMembers(const boost::json::object& obj,
                                                       std::string_view name) {
  std::vector<const bj::value*> out;
  for (const auto& member : obj) {
    const std::string_view key = member.key();
    // Exact equality is the cheap path; the folded comparison would also accept an exact match, so
    // the order only saves work.
    if (key == name || NameMatchesFolded(key, name)) out.push_back(&member.value());
  }
  return out;
}

const boost::json::value* FindMember(const boost::json::object& obj, std::string_view name) {
  auto all = MatchingMembers(obj, name);
  // back() is the last match in document order, in line with the rule that the later member
  // counts.
  return all.empty() ? nullptr : all.back();
}

Error ReadString(const boost::json::value* v, std::string& out, std::string_view field) {
  if (isNull(v)) return {};
  const bj::string* s = v->if_string();
  if (s == nullptr) return TypeError(*v, field, "std::string");
  // out is cleared only after the type check, so a member of the wrong type leaves the old value
  // in place.
  out.clear();
  platform::text::AppendValidUTF8(out, std::string_view(s->data(), s->size()));
  return {};
}

Error ReadInt64(const boost::json::value* v, int64_t& out, std::string_view field) {
  if (isNull(v)) return {};
  // Boost keeps integer literals within range as int64; fractions, exponents and larger
  // values arrive as uint64 or double and are refused.
  if (!v->is_int64()) return TypeError(*v, field, "int64_t");
  out = v->get_int64();
  return {};
}

Error ReadDouble(const boost::json::value* v, double& out, std::string_view field) {
  if (isNull(v)) return {};
  if (!v->is_number()) return TypeError(*v, field, "double");
  const double d = v->to_number<double>();
  // The isfinite check refuses any infinity or NaN the conversion yields, and out stays unchanged.
  if (!std::isfinite(d)) return TypeError(*v, field, "double");
  out = d;
  return {};
}

Error ReadBool(const boost::json::value* v, bool& out, std::string_view field) {
  if (isNull(v)) return {};
  if (!v->is_bool()) return TypeError(*v, field, "bool");
  out = v->get_bool();
  return {};
}

Error DecodeString(const boost::json::object& obj, std::string_view name, std::string& out,
                   std::string_view field) {
  return decodeEach(obj, name, out, field, ReadString);
}

Error DecodeInt64(const boost::json::object& obj, std::string_view name, int64_t& out,
                  std::string_view field) {
  return decodeEach(obj, name, out, field, ReadInt64);
}

Error DecodeDouble(const boost::json::object& obj, std::string_view name, double& out,
                   std::string_view field) {
  return decodeEach(obj, name, out, field, ReadDouble);
}

Error DecodeBool(const boost::json::object& obj, std::string_view name, bool& out, std::string_view field) {
  return decodeEach(obj, name, out, field, ReadBool);
}

Result<Value> ToValue(const boost::json::value& v, std::string_view field) {
  switch (v.kind()) {
    case bj::kind::null:
      return Value(nullptr);
    case bj::kind::bool_:
      return Value(v.get_bool());
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: {
      // All numeric kinds become doubles, so integers beyond 2^53 lose precision.
      double d = 0;
      if (Error err = ReadDouble(&v, d, field); !err.ok()) return err;
      return Value(d);
    }
    case bj::kind::string: {
      std::string s;
      (void)ReadString(&v, s, field);  // a string value always reads
      return Value(std::move(s));
    }
    case bj::kind::array: {
      Array out;
      out.reserve(v.get_array().size());
      for (const bj::value& e : v.get_array()) {
        auto item = ToValue(e, field);
        // The first failing element aborts the whole conversion; the same field name is used at
        // every nesting level.
        if (!item.ok()) return item.error();
        out.push_back(std::move(item).value());
      }
      return Value(std::move(out));
    }
    case bj::kind::object: {
      Object out;
      for (const auto& member : v.get_object()) {
        auto item = ToValue(member.value(), field);
        if (!item.ok()) return item.error();
        std::string key;
        // Keys are repaired like strings; raw keys that repair to the same text collapse into one,
        // and insert_or_assign keeps the later value.
        platform::text::AppendValidUTF8(key, member.key());
        out.insert_or_assign(std::move(key), std::move(item).value());
      }
      return Value(std::move(out));
    }
  }
  return Value(nullptr);
}

}  // namespace platform::json
