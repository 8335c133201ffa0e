#include <gtest/gtest.h>

#include <optional>

#include "platform/text/numparse.h"

namespace {

TEST(NumParse, ParsesDecimalIntegersWithinRange) {
  const struct {
    const char* in;
    std::optional<int64_t> strict;
    std::optional<int64_t> saturating;
  } cases[] = {
      {"0", 0, 0},
      {"+7", 7, 7},
      {"007", 7, 7},
      {"-0", 0, 0},
      {"-42", -42, -42},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", std::nullopt, INT64_MAX},
      {"-9223372036854775809", std::nullopt, INT64_MIN},
      {"99999999999999999999999", std::nullopt, INT64_MAX},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"0x1a", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"99999999999999999999x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::text::ParseInt64(c.in), c.strict) << c.in;
    EXPECT_EQ(platform::text::SaturatingParseInt64(c.in), c.saturating) << c.in;
  }
}

}  // namespace
