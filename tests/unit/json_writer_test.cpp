/*
 * Tests for the JSON writer: how strings are quoted and escaped, including the replacement of
 * malformed UTF-8, how doubles are formatted, how the streaming Writer places commas through
 * nested containers, and how Encode writes map-built Object and Array values. The two helpers turn
 * the append-style calls into fresh strings, so each case compares the whole output, quote marks
 * included.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json/writer.h"

namespace json = platform::json;

namespace {

// Starts from an empty string, so the result is exactly what AppendQuoted writes.
std::string quotedJson(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// NaN and infinity come out as null, as the cases below expect.
std::string doubleText(double d) {
  std::string out;
  json::AppendDouble(out, d);
  return out;
}

TEST(JsonWriter, EscapesStrings) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      // Valid multi-byte text passes unchanged.
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      // Other characters of the same lead bytes are not touched.
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
  };
  // Streaming the input on failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(quotedJson(c.in), c.want) << c.in;
}

// Long clean runs are scanned several bytes at a time: a byte that needs escaping is found
// at every position of a run, and its neighbours in the same word are copied unchanged.
TEST(JsonWriter, FindsEscapesAtEveryPositionOfALongRun) {
  const struct {
    std::string byte;
    std::string escaped;
  } specials[] = {
      {"\"", "\\\""},           {"\\", "\\\\"},
      {"<", "\\u003c"},         {">", "\\u003e"},
      {"&", "\\u0026"},         {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},      {"\xFF", "\\ufffd"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA8", "\\u2028"},
  };
  for (const auto& sp : specials) {
    // pos runs from 0 to 20 around a 21-byte run, so the special byte falls at every offset of the
    // words the scan reads, e.g. pos 0 puts it first and pos 20 puts it last before the closing
    // quote.
    for (size_t pos = 0; pos <= 20; ++pos) {
      const std::string before(pos, 'a'), after(20 - pos, 'z');
      EXPECT_EQ(quotedJson(before + sp.byte + after), "\"" + before + sp.escaped + after + "\"")
          << "position " << pos << " of " << sp.escaped;
    }
  }
  // Bytes next to the class boundaries stay as they are.
  EXPECT_EQ(quotedJson("  !#%';=?@[]^`{|}~\x7f  "), "\"  !#%';=?@[]^`{|}~\x7f  \"");
}

TEST(JsonWriter, EscapesAReplacementForEachInvalidUtf8Byte) {
  const std::string r = "\\ufffd";
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80", r},                          // lone continuation byte
      {"\xC3", r},                          // truncated at the end
      {"\xC3(", r + "("},                   // lead without continuation
      {"\xC0\xAF", r + r},                  // overlong '/'
      {"\xE0\x80\xAF", r + r + r},          // overlong 3-byte form
      {"\xED\xA0\x80", r + r + r},          // UTF-16 surrogate
      {"\xF0\x9F\x98", r + r + r},          // truncated 4-byte form
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82\xAC\xFF<", "\xE2\x82\xAC" + r + "\\u003c"},
  };
  for (const auto& c : cases) EXPECT_EQ(quotedJson(c.in), "\"" + c.want + "\"") << c.in;
}

// Whole values up to 1e20 are written in full digits, and from 1e21 in exponent form with an
// explicit +. Small values keep decimal form down to 1e-6 and switch to exponent form at 1e-7. The
// literal 9007199254740993.0 cannot be held exactly and rounds to 9007199254740992.
TEST(JsonWriter, WritesDoublesLikeTheShortestRoundTrip) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {100, "100"},
      {0.19999999999999998, "0.19999999999999998"},
      {123456789, "123456789"},
      {12345678901234567890.0, "12345678901234567000"},
      {-0.000123, "-0.000123"},
      {1234.5678, "1234.5678"},
      {0.1, "0.1"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-9, "1.25e-9"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(doubleText(c.in), c.want) << c.want;
}

// Members come out in call order, not sorted as Encode sorts them. The int64 minimum and the
// uint64 maximum print exactly, RawJson is inserted as given, and Newline adds the final "\n".
TEST(JsonWriter, StreamsNestedDocumentsInCallerOrder) {
  json::Writer w;
  w.BeginObject()
      .Key("z")
      .Int(-9223372036854775807LL - 1)
      .Key("a")
      .Uint(18446744073709551615ULL)
      .Key("list")
      .BeginArray()
      .Bool(true)
      .Null()
      .String("x")
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Double(2.5)
      .EndArray()
      .Key("raw")
      .RawJson(R"({"k":1})")
      .Key("empty")
      .BeginObject()
      .EndObject()
      .EndObject()
      .Newline();
  EXPECT_EQ(w.str(), R"({"z":-9223372036854775808,"a":18446744073709551615,)"
                     R"("list":[true,null,"x",{},[],2.5],"raw":{"k":1},"empty":{}})"
                     "\n");
}

// Containers nested deeper than the writer tracks inline still get their commas right on
// the way in and out, and a writer made after another starts from an empty text.
TEST(JsonWriter, SeparatesElementsAtEveryDepth) {
  constexpr int kDepth = 150;
  std::string want;
  {
    json::Writer w;
    for (int i = 0; i < kDepth; ++i) {
      w.BeginArray().Int(i);
      want += "[" + std::to_string(i) + ",";
    }
    w.BeginObject().Key("at").Time({1704164645, 500000000, 3600}).Key("n").Null().EndObject();
    want += R"({"at":"2024-01-02T04:04:05.5+01:00","n":null})";
    for (int i = kDepth - 1; i >= 0; --i) {
      w.Int(-i).EndArray();
      want += "," + std::to_string(-i) + "]";
    }
    // Each level gets exactly one comma between its two elements, both going in and coming back
    // out.
    EXPECT_EQ(w.str(), want);
  }
  // Made after the first writer's scope ended, so it checks that no earlier text carries over.
  json::Writer next;
  next.BeginArray().EndArray();
  EXPECT_EQ(next.str(), "[]");
}

// Encode orders member names by byte value: "Alpha" comes before "alpha", and the name led by byte
// 0xC3 comes after all ASCII names. The output ends with a newline.
TEST(JsonWriter, EncodesMapBuiltObjectsInByteOrder) {
  json::Object inner{{"b", 2}, {"B", "upper"}, {"a", json::Array{1, 2.5, nullptr}}};
  json::Object top{{"zeta", inner},
                   {"alpha", true},
                   {"\xC3\xA9", "e-acute"},  // non-ASCII sorts after ASCII
                   {"Alpha", json::Object{}},
                   {"arr", json::Array{}}};
  EXPECT_EQ(json::Encode(top),
            R"({"Alpha":{},"alpha":true,"arr":[],"zeta":{"B":"upper","a":[1,2.5,null],"b":2},)"
            "\"\xC3\xA9\":\"e-acute\"}\n");
}

TEST(JsonWriter, EscapesMemberNames) {
  // Member names are escaped the same way as string values.
  EXPECT_EQ(json::Encode(json::Object{{"<k>", "&"}}), "{\"\\u003ck\\u003e\":\"\\u0026\"}\n");
}

}  // namespace
