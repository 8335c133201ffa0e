// The JSON writer: any bytes and any Value tree give a document that a strict JSON parser
// (Boost.JSON, invalid UTF-8 refused) reads back to the same strings and numbers.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_check.h"
#include "fuzz/json_compare.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"

namespace bj = boost::json;
namespace pj = platform::json;

namespace {

// An independent UTF-8 check (RFC 3629: no overlong forms, no surrogates, <= U+10FFFF).
bool IsValidUTF8(std::string_view s) {
  // Reads one code point at a time: the lead byte fixes the length n and the top bits of cp, and
  // each continuation byte shifts in six more bits.
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else {
      // Any other lead byte (0x80–0xBF, or 0xF8 and up) starts no sequence and is refused.
      return false;
    }
    // A sequence cut off by the end of the string is refused before any byte past the end is read.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // kMin[n] is the smallest code point that needs n bytes, so "\xC0\x80" gives cp 0, below
    // kMin[2] = 0x80, and is refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Example: "\xED\xA0\x80" builds cp 0x0D, then 0x360, then 0xD800, which is a surrogate and is
    // refused.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string Repaired(std::string_view s) {
  return platform::text::ToValidUTF8(s);
}

// Bytes that must never appear raw in a reply: control characters, the HTML-significant
// '<' '>' '&' and the JavaScript line separators U+2028/U+2029.
void CheckNoRawUnsafe(std::string_view doc) {
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto c = static_cast<unsigned char>(doc[i]);
    // Bytes are compared unsigned, so lead and continuation bytes from 0x80 up pass and only
    // 0x00–0x1F fail.
    FUZZ_CHECK(c >= 0x20);
    FUZZ_CHECK(c != '<' && c != '>' && c != '&');
    // The i + 2 guard keeps the two-byte look-ahead inside the string; E2 80 A8 and E2 80 A9
    // encode U+2028 and U+2029.
    if (c == 0xE2 && i + 2 < doc.size()) {
      FUZZ_CHECK(!(doc[i + 1] == '\x80' && (doc[i + 2] == '\xA8' || doc[i + 2] == '\xA9')));
    }
  }
}

bj::value StrictParse(std::string_view doc) {
  bj::error_code ec;
  // Passing an error_code reports a refusal through ec instead of throwing.
  bj::value v = bj::parse(bj::string_view(doc.data(), doc.size()), ec);
  // At most 300 bytes of the refused document are printed, so the crash log shows the input.
  if (ec)
    std::fprintf(stderr, "strict parser refused (%s): %.*s\n", ec.message().c_str(),
                 static_cast<int>(doc.size() > 300 ? 300 : doc.size()), doc.data());
  FUZZ_CHECK(!ec);
  return v;
}

// The document read back equals the tree, with strings repaired and non-finite doubles null.
void CheckSame(const pj::Value& want, const bj::value& got) {
  // Dispatches on whichever alternative the Value's variant holds and checks the parsed value
  // against it.
  const auto& s = want.storage();
  if (std::holds_alternative<std::nullptr_t>(s)) {
    FUZZ_CHECK(got.is_null());
  } else if (const bool* b = std::get_if<bool>(&s)) {
    FUZZ_CHECK(got.is_bool() && got.get_bool() == *b);
  } else if (const int64_t* i = std::get_if<int64_t>(&s)) {
    FUZZ_CHECK(got.is_int64() && got.get_int64() == *i);
  } else if (const uint64_t* u = std::get_if<uint64_t>(&s)) {
    // Boost reads a non-negative integer that fits int64 as int64, so an unsigned 5 comes back as
    // int64 5; only values above INT64_MAX come back as uint64.
    const bool same = got.is_uint64() ? got.get_uint64() == *u
                                      : got.is_int64() && got.get_int64() >= 0 &&
                                            static_cast<uint64_t>(got.get_int64()) == *u;
    FUZZ_CHECK(same);
  } else if (const double* d = std::get_if<double>(&s)) {
    // Non-finite doubles come only from the raw bits in MakeTree case 4, and the writer must emit
    // them as null.
    if (!std::isfinite(*d)) {
      FUZZ_CHECK(got.is_null());
    } else {
      FUZZ_CHECK(got.is_number());
      FUZZ_CHECK(fuzzjson::NearlySame(*d, got.to_number<double>()));
    }
  } else if (const std::string* str = std::get_if<std::string>(&s)) {
    FUZZ_CHECK(got.is_string());
    FUZZ_CHECK(std::string_view(got.get_string()) == Repaired(*str));
  } else if (const pj::Array* a = std::get_if<pj::Array>(&s)) {
    FUZZ_CHECK(got.is_array() && got.get_array().size() == a->size());
    for (size_t k = 0; k < a->size(); ++k) CheckSame((*a)[k], got.get_array()[k]);
  } else if (const pj::Object* o = std::get_if<pj::Object>(&s)) {
    FUZZ_CHECK(got.is_object());
    // Keys that differ only in invalid bytes meet after repair; the parser keeps the last.
    std::map<std::string, const pj::Value*> byKey;
    // Later entries overwrite earlier ones here, so byKey holds one value per repaired key, and
    // its size is the member count the parser must end with.
    for (const auto& [k, v] : *o) byKey[Repaired(k)] = &v;
    FUZZ_CHECK(got.get_object().size() == byKey.size());
    for (const auto& [k, v] : byKey) {
      const bj::value* member = got.get_object().if_contains(k);
      FUZZ_CHECK(member != nullptr);
      CheckSame(*v, *member);
    }
  } else {
    FUZZ_CHECK(false);
  }
}

pj::Value MakeTree(FuzzedDataProvider& in, int depth, int& budget) {
  // budget is shared by reference across the whole recursion and each node costs one, so a tree
  // has about 64 nodes whatever its depth.
  --budget;
  // Arrays and objects (cases 7 and 8) are offered only while depth and budget remain; otherwise
  // the range is 0–6 and the node is a leaf.
  const int kinds = depth > 0 && budget > 0 ? 9 : 7;
  switch (in.ConsumeIntegralInRange<int>(0, kinds - 1)) {
    case 0:
      return pj::Value(nullptr);
    case 1:
      return pj::Value(in.ConsumeBool());
    case 2:
      return pj::Value(in.ConsumeIntegral<int64_t>());
    case 3:
      return pj::Value(in.ConsumeIntegral<uint64_t>());
    case 4: {
      double d = 0;
      // Copying 64 random bits into a double yields NaN, infinities, subnormals and negative zero.
      const auto bits = in.ConsumeIntegral<uint64_t>();
      std::memcpy(&d, &bits, sizeof d);
      return pj::Value(d);
    }
    case 5:
      return pj::Value(in.ConsumeProbability<double>() * 1e6);
    case 6:
      return pj::Value(in.ConsumeRandomLengthString(64));
    case 7: {
      pj::Array a;
      const int n = in.ConsumeIntegralInRange<int>(0, 6);
      // The loop also stops when the budget runs out, so the array can hold fewer than n elements.
      for (int k = 0; k < n && budget > 0; ++k) a.push_back(MakeTree(in, depth - 1, budget));
      return pj::Value(std::move(a));
    }
    default: {
      pj::Object o;
      const int n = in.ConsumeIntegralInRange<int>(0, 6);
      for (int k = 0; k < n && budget > 0; ++k) {
        std::string key = in.ConsumeRandomLengthString(16);
        // A repeated key replaces the earlier value, so the tree's own keys stay distinct.
        o.insert_or_assign(std::move(key), MakeTree(in, depth - 1, budget));
      }
      return pj::Value(std::move(o));
    }
  }
}

// AppendDouble alone: a JSON number that strtod (correctly rounded) reads back exactly,
// in plain form inside [1e-6, 1e21).
void CheckDouble(double d) {
  std::string out;
  pj::AppendDouble(out, d);
  if (!std::isfinite(d)) {
    FUZZ_CHECK(out == "null");
    return;
  }
  // The written text must parse back to exactly the same double.
  FUZZ_CHECK(std::strtod(out.c_str(), nullptr) == d);
  const bool exponent = out.find('e') != std::string::npos;
  const double a = std::fabs(d);
  // Example: 1e21 must use an exponent and 123.5 must not; zero is always written plain.
  FUZZ_CHECK(exponent == (a != 0 && (a < 1e-6 || a >= 1e21)));
  StrictParse(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Any bytes as one string.
  pj::Writer w;
  w.String(bytes);
  const std::string& doc = w.str();
  CheckNoRawUnsafe(doc);
  FUZZ_CHECK(IsValidUTF8(doc));
  const bj::value s = StrictParse(doc);
  FUZZ_CHECK(s.is_string());
  const std::string_view back(s.get_string());
  // Valid input must round-trip byte for byte and be left unchanged by repair; invalid input comes
  // back in its repaired form.
  if (IsValidUTF8(bytes)) {
    FUZZ_CHECK(back == bytes);
    FUZZ_CHECK(Repaired(bytes) == bytes);
  } else {
    FUZZ_CHECK(back == Repaired(bytes));
    FUZZ_CHECK(IsValidUTF8(back));
  }

  // The same bytes as a tree of values.
  FuzzedDataProvider in(data, size);
  // The first eight bytes are also read as a double; the provider below reads the same data on its
  // own.
  if (size >= sizeof(double)) {
    double d = 0;
    std::memcpy(&d, data, sizeof d);
    CheckDouble(d);
  }
  int budget = 64;
  const pj::Value tree = MakeTree(in, 6, budget);
  const std::string encoded = pj::Encode(tree);
  // Encode ends with a newline, so body drops it before the byte checks and the strict parse.
  FUZZ_CHECK(!encoded.empty() && encoded.back() == '\n');
  const std::string_view body(encoded.data(), encoded.size() - 1);
  CheckNoRawUnsafe(body);
  FUZZ_CHECK(IsValidUTF8(body));
  CheckSame(tree, StrictParse(body));
  return 0;
}
