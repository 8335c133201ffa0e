// Percent-decoding: escapes of either case, "+" only when asked, malformed escapes refused.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/percent.h"

namespace {

using platform::text::PercentDecode;

TEST(PercentDecode, DecodesEscapesAndRefusesBadOnes) {
  std::string out;
  EXPECT_TRUE(PercentDecode("a%2Fb+c%7e", false, out));
  EXPECT_EQ(out, "a/b+c~");
  EXPECT_TRUE(PercentDecode("a+b", true, out));
  EXPECT_EQ(out, "a b");
  for (const char* bad : {"%", "%1", "%g1", "abc%2", "%%41"}) {
    EXPECT_FALSE(PercentDecode(bad, false, out)) << bad;
  }
}

}  // namespace
