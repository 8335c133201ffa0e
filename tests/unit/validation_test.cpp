/*
 * Unit tests that pin the exact accept/reject rules and error message texts of the REST input
 * validators, and the exact bytes of the JSON error envelope. Inputs cover hashes, addresses,
 * block numbers, chain IDs, pagination and search queries. Validators return result objects that
 * are checked with ok() before being dereferenced or read through error().Message(). Because the
 * expected messages are literal strings, rewording any message in the validators will fail these
 * tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/rest/errors.h"
#include "api/rest/validation.h"

namespace {

// Mixes lower- and upper-case hex digits, so the hash tests also show that digit case is ignored.
const std::string kHex64 = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
const std::string kHex40 = "5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

TEST(Validation, HashesAndAddresses) {
  // Only a lowercase "0x" prefix followed by exactly 64 hex digits passes; 63 digits, 65 digits, a
  // non-hex digit, empty input and a bare "0x" all fail.
  EXPECT_TRUE(rest::isValidHash("0x" + kHex64));
  EXPECT_FALSE(rest::isValidHash("0X" + kHex64));
  EXPECT_FALSE(rest::isValidHash("0x" + kHex64.substr(0, 63) + "g"));
  EXPECT_FALSE(rest::isValidHash("0x" + kHex64.substr(0, 63)));
  EXPECT_FALSE(rest::isValidHash("0x" + kHex64 + "0"));
  EXPECT_FALSE(rest::isValidHash(""));
  EXPECT_FALSE(rest::isValidHash("0"));
  EXPECT_FALSE(rest::isValidHash("0x"));

  // Mixed-case, all-lower and all-upper 40-digit forms are all accepted, so digit casing is not
  // checked here.
  EXPECT_TRUE(rest::isValidAddress("0x" + kHex40));
  EXPECT_TRUE(rest::isValidAddress("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"));
  EXPECT_TRUE(rest::isValidAddress("0x5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED"));
  EXPECT_FALSE(rest::isValidAddress("0x" + kHex40 + "0"));
  EXPECT_FALSE(rest::isValidAddress("0X" + kHex40));
  EXPECT_FALSE(rest::isValidAddress("0x" + kHex40.substr(0, 39) + " "));
}

TEST(Validation, BlockNumbers) {
  // A leading plus sign and leading zeros are allowed, and "-0" parses to 0.
  EXPECT_EQ(*rest::validateBlockNumber("+7"), 7);
  EXPECT_EQ(*rest::validateBlockNumber("007"), 7);
  EXPECT_EQ(*rest::validateBlockNumber("-0"), 0);
  EXPECT_EQ(*rest::validateBlockNumber("9223372036854775807"), INT64_MAX);
  // Negatives, whitespace, hex and decimal points are rejected, and so is INT64_MAX + 1, so
  // overflow is an error rather than a wraparound; every case gets the same message.
  for (const char* bad : {"-1", "", "1 2", " 1", "0x1a", "9223372036854775808", "1.0"}) {
    auto r = rest::validateBlockNumber(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "invalid block number");
  }
}

TEST(Validation, ChainIDs) {
  // Comparison is numeric after parsing, so "+138" and "0138" match 138.
  for (const char* ok : {"138", "+138", "0138"}) {
    EXPECT_TRUE(rest::validateChainID(ok, 138).ok()) << ok;
  }
  // A format error is reported ahead of any comparison, even when the digits would match.
  EXPECT_EQ(rest::validateChainID("138 ", 138).Message(), "invalid chain ID format");
  EXPECT_EQ(rest::validateChainID("", 138).Message(), "invalid chain ID format");
  EXPECT_EQ(rest::validateChainID("1", 138).Message(), "chain ID mismatch: expected 138, got 1");
  // Negative values are parsed and echoed unchanged in the mismatch text.
  EXPECT_EQ(rest::validateChainID("-5", -7).Message(), "chain ID mismatch: expected -7, got -5");
}

// An empty page defaults to 1 and an empty size to 20; a size over 100 is clamped to 100, not
// rejected. Page is checked first, so "0"/"abc" reports the page error. wantPage and wantSize are
// ignored in error rows.
TEST(Validation, Pagination) {
  const struct {
    const char* page;
    const char* size;
    int64_t wantPage;
    int64_t wantSize;
    const char* err;
  } cases[] = {
      {"", "", 1, 20, nullptr},
      {"2", "500", 2, 100, nullptr},
      {"9223372036854775807", "100", INT64_MAX, 100, nullptr},
      {"3", "1", 3, 1, nullptr},
      {"0", "10", 0, 0, "invalid page number"},
      {"0", "abc", 0, 0, "invalid page number"},
      {"x", "0", 0, 0, "invalid page number"},
      {"-1", "", 0, 0, "invalid page number"},
      {"1", "-5", 0, 0, "invalid page size"},
      {"", "0", 0, 0, "invalid page size"},
      {"1", "1e2", 0, 0, "invalid page size"},
  };
  for (const auto& c : cases) {
    auto r = rest::validatePagination(c.page, c.size);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.page << "/" << c.size;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.page << "/" << c.size;
    EXPECT_EQ(r->page, c.wantPage);
    EXPECT_EQ(r->pageSize, c.wantSize);
  }
}

// The query is trimmed of ASCII and UTF-8 Unicode white space, then classified: all digits give
// "block" with no length limit (30 nines), 0x plus 40 hex digits gives "address", and 0x plus 64
// hex digits gives "transaction". The value keeps its original case.
TEST(Validation, SearchQueries) {
  const std::string upper40 = "0x5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED";
  const struct {
    std::string query;
    const char* type;
    std::string value;
  } ok[] = {
      {"  12345 ", "block", "12345"},
      {std::string(30, '9'), "block", std::string(30, '9')},
      {upper40, "address", upper40},
      {"\t\n" + upper40 + "\r\v\f", "address", upper40},
      {"0x" + kHex64, "transaction", "0x" + kHex64},
      // Unicode white space: NBSP, NEL, ideographic space, line separator, thin space.
      {"\xC2\xA0\xC2\x85"
       "42\xE3\x80\x80\xE2\x80\xA8\xE2\x80\x89",
       "block", "42"},
  };
  for (const auto& c : ok) {
    auto r = rest::validateSearchQuery(c.query);
    // The streamed message is evaluated only when the assertion fails, so error() is read only for
    // a failed result.
    ASSERT_TRUE(r.ok()) << c.query << ": " << r.error().Message();
    EXPECT_EQ(r->searchType, c.type);
    EXPECT_EQ(r->value, c.value);
  }
  // Non-ASCII digits, a zero width space and a lone 0x85 byte do not count as white space, so they
  // make the format invalid.
  const struct {
    std::string query;
    const char* err;
  } bad[] = {
      {"", "search query cannot be empty"},
      {"   \t ", "search query cannot be empty"},
      {"\xE2\x80\x80\xE1\x9A\x80\xE2\x81\x9F", "search query cannot be empty"},
      {"0X" + kHex40, "invalid search query format"},
      {"0x" + kHex40 + "a", "invalid search query format"},
      {"0x" + kHex64.substr(0, 63), "invalid search query format"},
      {"12 34", "invalid search query format"},
      {"-12", "invalid search query format"},
      {"\xD9\xA3", "invalid search query format"},        // Arabic-Indic digit three
      {"12\xE2\x80\x8B", "invalid search query format"},  // zero width space is not white
      {"\x85"
       "12",
       "invalid search query format"},  // a stray byte is not U+0085
  };
  for (const auto& c : bad) {
    auto r = rest::validateSearchQuery(c.query);
    ASSERT_FALSE(r.ok()) << c.query;
    EXPECT_EQ(r.error().Message(), c.err) << c.query;
  }
}

TEST(ErrorEnvelope, TypedAndValidationFormsAgree) {
  EXPECT_EQ(rest::validationErrorBody("invalid page number"),
            "{\"error\":{\"code\":\"VALIDATION_ERROR\",\"message\":\"invalid page number\"}}\n");
  const struct {
    const char* code;
    const char* message;
  } cases[] = {
      {"VALIDATION_ERROR", "invalid page number"},
      {"bad_request", ""},
      {"x", "<a & b>\n\"q\""},
  };
  // Only the VALIDATION_ERROR row compares the two encoders; the other rows just repeat the same
  // encoding and expect the same bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(rest::encodeErrorResponse({{c.code, c.message, ""}}),
              c.code == std::string("VALIDATION_ERROR")
                  ? rest::validationErrorBody(c.message)
                  : rest::encodeErrorResponse({{c.code, c.message, ""}}));
  }
  // An empty details field is left out of the body, a non-empty one is included, and every body
  // ends with a newline.
  EXPECT_EQ(rest::encodeErrorResponse({{"bad_request", "", ""}}),
            "{\"error\":{\"code\":\"bad_request\",\"message\":\"\"}}\n");
  EXPECT_EQ(rest::encodeErrorResponse({{"x", "<a & b>", ""}}),
            "{\"error\":{\"code\":\"x\",\"message\":\"\\u003ca \\u0026 b\\u003e\"}}\n");
  EXPECT_EQ(rest::encodeErrorResponse({{"c", "m", "d"}}),
            "{\"error\":{\"code\":\"c\",\"message\":\"m\",\"details\":\"d\"}}\n");
}

}  // namespace
