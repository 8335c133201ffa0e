#pragma once
// JSON input: request bodies and the node's replies, read by one set of rules (Boost.JSON
// underneath):
//
//   auto doc = json::ParseFirst(body);           // first value only, rest ignored
//   if (!doc.ok()) return fail(doc.error());
//   auto obj = json::ObjectOrNull(*doc, "NonceRequest");  // null: nothing set
//   if (!obj.ok()) return fail(obj.error());
//   if (*obj) {
//     auto err = json::DecodeString(**obj, "address", req.address, "NonceRequest.address");
//     if (!err.ok()) return fail(err);
//   }
//
// Field rules: a member matches its field's name exactly or without regard to letter
// case; every matching member is applied in document order, so the later one counts; a
// JSON null leaves the field as it is; a member of another JSON type is an error.
// Integers refuse fractions, exponents and values outside their range.
//
// Two limits that come from Boost.JSON: when one member name occurs twice with exactly the
// same spelling, only its last value is seen (Boost keeps the last), and a lone UTF-16
// surrogate escape ("\ud800") is a syntax error.
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json/writer.h"
#include "platform/result.h"

namespace platform::json {

// The deepest nesting a document may have. Reading, converting and freeing a document
// recurse once per level, so the bound keeps hostile input from exhausting a thread's stack.
inline constexpr std::size_t kMaxDepth = 1000;

// Both readers fail on empty (or blank) text with "empty JSON text" and on text that stops
// before its value is complete with "JSON text ends inside a value".

// Reads the first JSON value of text; whatever follows it is ignored.
Result<boost::json::value> ParseFirst(std::string_view text);

// Reads text as exactly one JSON value; anything but white space after it is an error.
Result<boost::json::value> ParseWhole(std::string_view text);

// The object of a top-level value: the object itself, nullptr for JSON null (nothing
// set), or an error naming typeName for any other JSON type.
Result<const boost::json::object*> ObjectOrNull(const boost::json::value& v, std::string_view typeName);

// True when key equals the ASCII name without regard to case, as Unicode simple case
// folding sees it (so U+017F matches 's' and U+212A matches 'k').
bool NameMatchesFolded(std::string_view key, std::string_view asciiName);

// Every member whose key matches name (exactly or folded), in document order.
std::vector<const boost::json::value*> MatchingMembers(const boost::json::object& obj, std::string_view name);
// The last matching member, or nullptr. For fields of any JSON type, where null counts.
const boost::json::value* FindMember(const boost::json::object& obj, std::string_view name);

// The error for a member of the wrong JSON type; `field` names the field, `type` its type.
Error TypeError(const boost::json::value& v, std::string_view field, std::string_view type);

// One member value into a field. A nullptr or JSON null leaves out unchanged. `field`
// names the field in the error text ("NonceRequest.address").
Error ReadString(const boost::json::value* v, std::string& out, std::string_view field);
Error ReadInt64(const boost::json::value* v, int64_t& out, std::string_view field);
Error ReadDouble(const boost::json::value* v, double& out, std::string_view field);
Error ReadBool(const boost::json::value* v, bool& out, std::string_view field);

// The field rules above over all members of obj matching name; the first error counts.
Error DecodeString(const boost::json::object& obj, std::string_view name, std::string& out,
                   std::string_view field);
Error DecodeInt64(const boost::json::object& obj, std::string_view name, int64_t& out,
                  std::string_view field);
Error DecodeDouble(const boost::json::object& obj, std::string_view name, double& out,
                   std::string_view field);
Error DecodeBool(const boost::json::object& obj, std::string_view name, bool& out, std::string_view field);

// A value of no fixed type: objects become map-built objects, numbers doubles, strings
// text (invalid UTF-8 replaced by U+FFFD). A number too large for a double is an error.
Result<Value> ToValue(const boost::json::value& v, std::string_view field);

}  // namespace platform::json
