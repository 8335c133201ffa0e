/*
 * Checks the UTF-8 helpers: ToValidUTF8 and AppendValidUTF8 repair text with U+FFFD, DecodeRune
 * and AppendRune convert single code points, and AppendControlsEscaped escapes text for the
 * request log. Both repair forms run on the same table, the appending one behind an "x" prefix,
 * and the escaping test passes its output back through ToValidUTF8 to show it needs no repair.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include "platform/text/quote.h"

#include <string>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A byte that cannot begin a complete well-formed sequence becomes one U+FFFD, so overlong forms,
// surrogates, code points above U+10FFFF, lead bytes F5 to FF, stray continuations and cut-off
// sequences give one replacement per byte. Scanning resumes at the next byte, which lets the valid
// pair after a lone lead byte survive.
TEST(Utf8Test, RepairReplacesEachByteThatStartsNoValidSequence) {
  struct Case {
    std::string in, want, why;
  } cases[] = {
      {"", "", "empty"},
      {"Mozilla/5.0 (X11)", "Mozilla/5.0 (X11)", "ASCII"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "NUL is ASCII"},
      {"\xC2\x80 \xDF\xBF", "\xC2\x80 \xDF\xBF", "two-byte bounds"},
      {"\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF",
       "\xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF", "three-byte bounds around the surrogates"},
      {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", "four-byte bounds"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "mixed multi-byte"},
      {"\xC0\xAF", R + R, "overlong '/' in two bytes"},
      {"\xC1\xBF", R + R, "overlong in two bytes, highest"},
      {"\xE0\x80\xAF", R + R + R, "overlong '/' in three bytes"},
      {"\xE0\x9F\xBF", R + R + R, "overlong U+07FF"},
      {"\xF0\x80\x80\xAF", R + R + R + R, "overlong '/' in four bytes"},
      {"\xF0\x8F\xBF\xBF", R + R + R + R, "overlong U+FFFF"},
      {"\xED\xA0\x80", R + R + R, "high surrogate"},
      {"\xED\xBF\xBF", R + R + R, "low surrogate"},
      {"\xED\xA0\xBD\xED\xB8\x80", R + R + R + R + R + R, "surrogate pair as CESU-8"},
      {"\xF4\x90\x80\x80", R + R + R + R, "above U+10FFFF"},
      {"\xF5\x80\x80\x80", R + R + R + R, "lead byte F5"},
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R, "five-byte form"},
      {"\xFE\xFF", R + R, "FE and FF"},
      {"\x80\xBF", R + R, "stray continuation bytes"},
      {"ok\xC3", "ok" + R, "two-byte cut at the end"},
      {"\xE2\x82", R + R, "three-byte cut at the end"},
      {"\xF0\x9F\x98", R + R + R, "four-byte cut at the end"},
      {"\xE2\x82"
       "A",
       R + R + "A", "three-byte cut by ASCII"},
      {"\xC3\xC3\xA9", R + "\xC3\xA9", "cut two-byte before a valid one"},
      {"probe\xFF/1.0 \xC3\xA9", "probe" + R + "/1.0 \xC3\xA9", "valid text kept around a bad byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::text::ToValidUTF8(c.in), c.want) << c.why;
    std::string appended = "x";
    platform::text::AppendValidUTF8(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want) << c.why;
  }
}

// DecodeRune reads the sequence at the given offset, stores its code point and returns its length;
// the appended "z" checks that it stops at the end of the sequence. AppendRune must encode each
// value back to the same bytes.
TEST(Utf8Test, DecodeRuneReturnsCodePointAndLength) {
  struct Case {
    std::string in;
    char32_t cp;
    size_t len;
  } cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(platform::text::DecodeRune(c.in + "z", 0, cp), c.len);
    EXPECT_EQ(cp, c.cp);
    std::string encoded;
    platform::text::AppendRune(encoded, cp);
    EXPECT_EQ(encoded, c.in);
  }
  char32_t cp = 0;
  EXPECT_EQ(platform::text::DecodeRune("a\xC3\xA9", 1, cp), 2u);
  EXPECT_EQ(cp, 0xE9u);
  // A sequence cut off by the end of the text returns length 0.
  EXPECT_EQ(platform::text::DecodeRune("a\xC3", 1, cp), 0u);
}

// The request log's escaping: every line it writes is valid UTF-8 without a line break.
TEST(Utf8Test, LogEscapingKeepsValidTextAndEscapesEveryOtherByte) {
  // Control bytes, NUL and DEL included, and each byte of an invalid sequence become lowercase
  // \xNN escapes, as do the bytes of the U+0085, U+2028 and U+2029 cases; valid text, including
  // the neighbours of those three, passes through. In the last case only the lone lead byte is
  // escaped, and the valid pair after it is kept.
  struct Case {
    std::string in, want, why;
  } cases[] = {
      {"", "", "empty"},
      {"/api/v1/blocks?page=2 ~!", "/api/v1/blocks?page=2 ~!", "printable ASCII"},
      {std::string("\0\n\r\t\x1b\x7f", 6), "\\x00\\x0a\\x0d\\x09\\x1b\\x7f", "control bytes"},
      {"/\xC3\xA9t\xC3\xA9/\xE2\x82\xAC/\xE4\xB8\xAD/\xF0\x9F\x98\x80",
       "/\xC3\xA9t\xC3\xA9/\xE2\x82\xAC/\xE4\xB8\xAD/\xF0\x9F\x98\x80", "valid multi-byte text"},
      {"\xC2\x80\xC2\x84\xC2\x86 \xE2\x80\xA7\xE2\x80\xAA \xF4\x8F\xBF\xBF",
       "\xC2\x80\xC2\x84\xC2\x86 \xE2\x80\xA7\xE2\x80\xAA \xF4\x8F\xBF\xBF",
       "neighbours of the line breaks and the highest code point"},
      {"a\xC2\x85z", "a\\xc2\\x85z", "U+0085"},
      {"a\xE2\x80\xA8z", "a\\xe2\\x80\\xa8z", "U+2028"},
      {"\xE2\x80\xA9", "\\xe2\\x80\\xa9", "U+2029"},
      {"/\xFF\xFE/", "/\\xff\\xfe/", "FF and FE"},
      {"\x80\xBF", "\\x80\\xbf", "stray continuation bytes"},
      {"\xC0\xAF", "\\xc0\\xaf", "overlong '/' in two bytes"},
      {"\xE0\x80\xAF", "\\xe0\\x80\\xaf", "overlong '/' in three bytes"},
      {"\xF0\x8F\xBF\xBF", "\\xf0\\x8f\\xbf\\xbf", "overlong U+FFFF"},
      {"\xED\xA0\x80\xED\xBF\xBF", "\\xed\\xa0\\x80\\xed\\xbf\\xbf", "surrogates"},
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "above U+10FFFF"},
      {"\xF5\x80", "\\xf5\\x80", "lead byte F5"},
      {"ok\xE2\x82", "ok\\xe2\\x82", "three-byte cut at the end"},
      {"\xF0\x9F\x98"
       "A",
       "\\xf0\\x9f\\x98A", "four-byte cut by ASCII"},
      {"\xC3\xC3\xA9\n", "\\xc3\xC3\xA9\\x0a", "cut two-byte before a valid one"},
  };
  for (const Case& c : cases) {
    std::string line = "GET ";
    platform::text::AppendControlsEscaped(line, c.in);
    EXPECT_EQ(line, "GET " + c.want) << c.why;
    EXPECT_EQ(platform::text::ToValidUTF8(line), line) << c.why;
  }
}

}  // namespace
