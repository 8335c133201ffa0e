/*
 * Checks the decimal and hex 64-bit integer readers and the hex formatter. ParseInt64 and
 * SaturatingParseInt64 run on the same inputs: they agree on valid in-range texts and on malformed
 * ones, and differ only on out-of-range digit strings, which the strict reader refuses and the
 * saturating one clamps to the nearer bound. ParseHexInt64 fails through an error whose message
 * quotes the input and names the cause.
 */
#include <gtest/gtest.h>

#include <optional>

#include "platform/text/numparse.h"

namespace {

TEST(NumParse, ParsesDecimalIntegersWithinRange) {
  // Each case holds both expectations, with std::nullopt meaning refused: "9223372036854775808"
  // (INT64_MAX + 1) is nullopt strictly and INT64_MAX saturated, while "99999999999999999999x" is
  // refused by both because its trailing text is a syntax error rather than an overflow.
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
      {"999999999999999999", 999999999999999999, 999999999999999999},
      {"-999999999999999999", -999999999999999999, -999999999999999999},
      {"00000000000000000000042", 42, 42},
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

TEST(NumParse, HexIntegersAndTheirErrors) {
  // Seventeen hex ones overflow: sixteen still fit below 0x7FFFFFFFFFFFFFFF, and the seventeenth
  // pushes the value past 63 bits. In the last case the quote, backslash and control bytes appear
  // escaped in the message, while its final two bytes pass through unchanged.
  const struct {
    const char* in;
    int64_t value;
    const char* error;
  } cases[] = {
      {"-8000000000000000", INT64_MIN, nullptr},
      {"+7FFFFFFFFFFFFFFF", INT64_MAX, nullptr},
      {"8000000000000000", 0, R"(cannot convert "8000000000000000" to int64_t: value out of range)"},
      // The digit that overflows ends the reading: what follows it is not looked at.
      {"11111111111111111zz", 0, R"(cannot convert "11111111111111111zz" to int64_t: value out of range)"},
      {"1zz", 0, R"(cannot convert "1zz" to int64_t: invalid syntax)"},
      {"\"\\\x01\x7f\xc3\xa9", 0, "cannot convert \"\\\"\\\\\\x01\\x7f\xc3\xa9\" to int64_t: invalid syntax"},
  };
  for (const auto& c : cases) {
    const auto got = platform::text::ParseHexInt64(c.in);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.value);
    }
  }
  EXPECT_EQ(platform::text::FormatHexInt64(0), "0x0");
  EXPECT_EQ(platform::text::FormatHexInt64(26), "0x1a");
  // The sign comes after the "0x" prefix, and INT64_MIN prints its full magnitude of 2^63.
  EXPECT_EQ(platform::text::FormatHexInt64(-26), "0x-1a");
  EXPECT_EQ(platform::text::FormatHexInt64(INT64_MIN), "0x-8000000000000000");
}

}  // namespace
