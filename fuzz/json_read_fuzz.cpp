// The JSON reader as request bodies and node replies use it: ParseFirst/ParseWhole agree
// and read back what they serialize, and the field rules (exact or case-folded names, the
// later member wins, null leaves a field alone, another type is an error) hold for every
// object, checked against a reference written here.
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/json_compare.h"
#include "platform/json/read.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"

namespace bj = boost::json;
namespace pj = platform::json;

namespace {

// Integers keep their kind and value; doubles get the parser's slack; NaN (0e309) matches NaN.
constexpr fuzzjson::NumberRule kRule{.exactIntegers = true, .nanEqualsNaN = true};

// Reference name rule: equal after lower-casing ASCII and folding U+017F to 's' and
// U+212A to 'k'.
bool Matches(std::string_view key, std::string_view name) {
  if (key == name) return true;
  std::string folded;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 2) == "\xC5\xBF") {
      folded += 's';
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded += 'k';
      i += 2;
    } else {
      const char c = key[i];
      folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  std::string lowerName(name);
  for (char& c : lowerName) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return folded == lowerName;
}

// What decoding one field must give: the error flag and the value from the later
// non-null member of the right type (before the first wrong one sets the error).
template <class T, class Accept, class Take>
void CheckField(const bj::object& obj, std::string_view name, T start, Accept accept, Take take,
                platform::Error (*decode)(const bj::object&, std::string_view, T&, std::string_view)) {
  T want = start;
  bool wantError = false;
  for (const auto& m : obj) {
    if (!Matches(m.key(), name) || m.value().is_null()) continue;
    if (accept(m.value())) {
      want = take(m.value());
    } else {
      wantError = true;
    }
  }
  FUZZ_CHECK(pj::MatchingMembers(obj, name).size() ==
             static_cast<size_t>(std::count_if(obj.begin(), obj.end(),
                                               [&](const auto& m) { return Matches(m.key(), name); })));
  T got = start;
  const platform::Error err = decode(obj, name, got, "Fuzz.field");
  FUZZ_CHECK(!err.ok() == wantError);
  if (!err.ok()) {
    FUZZ_CHECK(!err.Message().empty());
  } else {
    FUZZ_CHECK(got == want);
  }
}

std::string Repaired(std::string_view s) {
  return platform::text::ToValidUTF8(s);
}

void CheckFields(const bj::object& obj) {
  // Sign-in bodies: address, signature, nonce as strings (repaired to valid UTF-8).
  for (std::string_view name : {"address", "signature", "nonce", "message"}) {
    CheckField<std::string>(
        obj, name, "unset", [](const bj::value& v) { return v.is_string(); },
        [](const bj::value& v) { return Repaired(std::string_view(v.get_string())); }, pj::DecodeString);
  }
  // Node replies: "id" and "code" as integers without fraction or exponent.
  for (std::string_view name : {"id", "code"}) {
    CheckField<int64_t>(
        obj, name, -7, [](const bj::value& v) { return v.is_int64(); },
        [](const bj::value& v) { return v.get_int64(); }, pj::DecodeInt64);
  }
  CheckField<bool>(
      obj, "ok", false, [](const bj::value& v) { return v.is_bool(); },
      [](const bj::value& v) { return v.get_bool(); }, pj::DecodeBool);
  CheckField<double>(
      obj, "amount", 0.5,
      [](const bj::value& v) { return v.is_number() && std::isfinite(v.to_number<double>()); },
      [](const bj::value& v) { return v.to_number<double>(); }, pj::DecodeDouble);
  // A node reply's "error" member is an object of its own.
  if (const bj::value* e = pj::FindMember(obj, "error"); e != nullptr && e->is_object()) {
    CheckFields(e->get_object());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = pj::ParseFirst(text);
  const auto whole = pj::ParseWhole(text);
  if (whole.ok()) {
    FUZZ_CHECK(first.ok());
    FUZZ_CHECK(fuzzjson::Same(*whole, *first, kRule));
  }
  if (!first.ok()) {
    FUZZ_CHECK(!first.error().Message().empty());
    FUZZ_CHECK(!whole.ok());
    return 0;
  }
  const bj::value& doc = *first;

  const auto obj = pj::ObjectOrNull(doc, "Fuzz");
  FUZZ_CHECK(obj.ok() == (doc.is_object() || doc.is_null()));
  if (obj.ok() && *obj != nullptr) CheckFields(**obj);

  // A value of no fixed type goes back out through the writer as valid JSON. It fails only
  // for numbers beyond a double (Boost reads 1e999 as infinity).
  const auto value = pj::ToValue(doc, "Fuzz.result");
  if (!value.ok()) {
    FUZZ_CHECK(!value.error().Message().empty());
    return 0;
  }
  const std::string out = pj::Encode(*value);
  const auto back = pj::ParseWhole(out);
  FUZZ_CHECK(back.ok());
  // With every number finite, what the reader serializes it reads back as the same value.
  const std::string again = bj::serialize(doc);
  const auto reread = pj::ParseWhole(again);
  FUZZ_CHECK(reread.ok());
  FUZZ_CHECK(fuzzjson::Same(doc, *reread, kRule));
  return 0;
}
