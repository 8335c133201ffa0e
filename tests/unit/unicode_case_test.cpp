/*
 * Checks ToLower on ASCII, empty text and Latin, Greek and Cyrillic capitals; characters without a
 * lowercase form pass through unchanged, and each invalid byte becomes U+FFFD.
 */
#include "platform/text/unicode_case.h"

#include <gtest/gtest.h>

namespace {

TEST(UnicodeCaseTest, LowerCasesUtf8Text) {
  EXPECT_EQ(platform::text::ToLower("0xAbCDef09/XYZ"), "0xabcdef09/xyz");
  EXPECT_EQ(platform::text::ToLower(""), "");
  EXPECT_EQ(platform::text::ToLower("ÄÖÜ ΣΑΣ Ж"), "äöü σασ ж");
  EXPECT_EQ(platform::text::ToLower("ok😀"), "ok😀");
  // Each byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(platform::text::ToLower(std::string("A\xff"
                                                "B\xc3",
                                                4)),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
}

}  // namespace
