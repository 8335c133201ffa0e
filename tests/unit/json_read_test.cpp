/*
 * Unit tests for the JSON reading helpers, driven mostly through decodeRequest, which parses the
 * first JSON value in a body and decodes four named members into a Request. Two table-driven tests
 * feed bodies through it and check either the decoded fields or the exact error message. The
 * remaining tests cover whole-document parsing, reading numbers as doubles, converting untyped
 * values and re-encoding them, and the nesting-depth limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/json/read.h"

namespace json = platform::json;

namespace {

// A record decoded the way the sign-in endpoints decode their bodies.
struct Request {
  std::string address;
  std::string signature;
  int64_t id = 0;
  bool flag = false;
};

// Fields are decoded in order (address, signature, id, flag) and the first error is returned at
// once, so fields decoded before it keep their new values. A member that is absent leaves its
// field unchanged, which is why absent fields read as the Request defaults.
platform::Error decodeRequest(std::string_view body, Request& req) {
  auto doc = json::ParseFirst(body);
  if (!doc.ok()) return doc.error();
  auto obj = json::ObjectOrNull(*doc, "Request");
  if (!obj.ok()) return obj.error();
  // A top-level JSON null yields a null object pointer; returning a default Error counts as
  // success and leaves every field at its default.
  if (*obj == nullptr) return {};
  if (auto err = json::DecodeString(**obj, "address", req.address, "Request.address"); !err.ok()) {
    return err;
  }
  if (auto err = json::DecodeString(**obj, "signature", req.signature, "Request.signature"); !err.ok()) {
    return err;
  }
  if (auto err = json::DecodeInt64(**obj, "id", req.id, "Request.id"); !err.ok()) return err;
  return json::DecodeBool(**obj, "flag", req.flag, "Request.flag");
}

// Expected behaviour: only the first value is read and any text after it is ignored. Names match
// without regard to case, including Unicode case folding. A member that is null does not overwrite
// the field. An invalid UTF-8 byte becomes the replacement character. Names that differ, such as
// "addresses", are skipped along with any nested values.
TEST(JsonRead, DecodesFirstValueAndMatchesNames) {
  const struct {
    const char* body;
    const char* address;
    int64_t id;
  } cases[] = {
      {R"({"address":"0xab","id":7})", "0xab", 7},
      {R"({"address":"0xab"} trailing garbage {)", "0xab", 0},
      {R"({} {"address":"x"})", "", 0},
      {"null", "", 0},
      {" \n{\"ADDRESS\":\"upper\"}", "upper", 0},
      {R"({"Address":"first","address":"second"})", "second", 0},  // the later one counts
      {R"({"address":"a","Address":null})", "a", 0},               // null leaves it
      {"{\"addre\xC5\xBFs\":\"long s\"}", "long s", 0},            // U+017F folds to s
      {R"({"addresses":"no","other":[1,{"x":2}],"id":-9223372036854775808})", "", INT64_MIN},
      {"{\"address\":\"a\xFF\"}", "a\xEF\xBF\xBD", 0},
      {R"({"address":"\u003c\u00e9\n"})", "<\xC3\xA9\n", 0},
  };
  // A fresh Request for each case, so a field that was not decoded shows its default.
  for (const auto& c : cases) {
    Request req;
    const auto err = decodeRequest(c.body, req);
    ASSERT_TRUE(err.ok()) << c.body << ": " << err.Message();
    EXPECT_EQ(req.address, c.address) << c.body;
    EXPECT_EQ(req.id, c.id) << c.body;
  }
}

// Messages must match exactly. Numbers are echoed in a canonical form, so 1.5 appears as 1.5E0 and
// 1e2 as 1E2. 1e2 is refused for int64_t even though its value is whole, and 9223372036854775808
// is one past INT64_MAX.
TEST(JsonRead, RefusesBadBodiesAndWrongTypes) {
  const struct {
    const char* body;
    const char* msg;
  } cases[] = {
      {"", "empty JSON text"},
      {"  \n", "empty JSON text"},
      {R"({"address":)", "JSON text ends inside a value"},
      {"tru", "JSON text ends inside a value"},
      {R"({"address":"ab)", "JSON text ends inside a value"},
      {"-", "JSON text ends inside a value"},
      {"not json", "invalid JSON at offset 0: unexpected character 'n'"},
      {"[1]", "a JSON array cannot be read as Request"},
      {R"("text")", "a JSON string cannot be read as Request"},
      {"12", "a JSON number cannot be read as Request"},
      {R"({"address":123})", "a JSON number 123 cannot be read into Request.address (std::string)"},
      {R"({"signature":{}})", "a JSON object cannot be read into Request.signature (std::string)"},
      {R"({"id":"1"})", "a JSON string cannot be read into Request.id (int64_t)"},
      {R"({"id":1.5})", "a JSON number 1.5E0 cannot be read into Request.id (int64_t)"},
      {R"({"id":1e2})", "a JSON number 1E2 cannot be read into Request.id (int64_t)"},
      {R"({"id":9223372036854775808})",
       "a JSON number 9223372036854775808 cannot be read into Request.id (int64_t)"},
      {R"({"flag":1})", "a JSON number 1 cannot be read into Request.flag (bool)"},
      {R"({"address":1,"address":"ok"})", nullptr},  // exact duplicates: the last is kept
      {R"({"Address":1,"address":"ok"})",
       "a JSON number 1 cannot be read into Request.address (std::string)"},
  };
  for (const auto& c : cases) {
    Request req;
    const auto err = decodeRequest(c.body, req);
    // A null msg marks a body that must decode without error. For exact duplicate names only the
    // last is decoded, but an earlier match that differs in case is still decoded and its type
    // error reported.
    if (c.msg == nullptr) {
      EXPECT_TRUE(err.ok()) << c.body;
      continue;
    }
    ASSERT_FALSE(err.ok()) << c.body;
    EXPECT_EQ(err.Message(), c.msg) << c.body;
  }
}

// Whitespace around the value is allowed but other text is not. The offset counts bytes from the
// start: in "{} x", '{' is 0, '}' is 1, the space is 2 and 'x' is 3.
TEST(JsonRead, WholeDocumentRefusesTrailingText) {
  EXPECT_TRUE(json::ParseWhole(" {\"a\":1} \n").ok());
  EXPECT_TRUE(json::ParseWhole("42").ok());
  EXPECT_EQ(json::ParseWhole("{} x").error().Message(),
            "invalid JSON at offset 3: unexpected character 'x' after top-level value");
  const struct {
    const char* text;
    const char* msg;
  } incomplete[] = {
      {"", "empty JSON text"},
      {" \t\r\n", "empty JSON text"},
      {"[1,", "JSON text ends inside a value"},
      {R"(  {"a")", "JSON text ends inside a value"},
  };
  for (const auto& c : incomplete) {
    const auto v = json::ParseWhole(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().Message(), c.msg) << c.text;
  }
}

// Integers and fractions both read as doubles, and 2^64-1 becomes its nearest double. 1e400 is
// beyond the double range and is refused. A missing member succeeds and leaves d holding the value
// read from "c".
TEST(JsonRead, ReadsNumbersAsDoublesWhereAsked) {
  double d = -1;
  auto doc = json::ParseFirst(R"({"a":3,"b":2.5,"c":18446744073709551615,"d":1e400})");
  ASSERT_TRUE(doc.ok());
  const auto& obj = doc->as_object();
  EXPECT_TRUE(json::DecodeDouble(obj, "a", d, "a").ok());
  EXPECT_EQ(d, 3);
  EXPECT_TRUE(json::DecodeDouble(obj, "b", d, "b").ok());
  EXPECT_EQ(d, 2.5);
  EXPECT_TRUE(json::DecodeDouble(obj, "c", d, "c").ok());
  EXPECT_EQ(d, 18446744073709551615.0);
  EXPECT_FALSE(json::DecodeDouble(obj, "d", d, "d").ok());
  EXPECT_TRUE(json::DecodeDouble(obj, "missing", d, "missing").ok());
  EXPECT_EQ(d, 18446744073709551615.0);
}

TEST(JsonRead, ConvertsValuesOfNoFixedType) {
  auto doc =
      json::ParseFirst(R"({"z":[1,2.5,"s",null,true,{"b":1,"a":2}],"a":"x<y","n":12345678901234567890})");
  ASSERT_TRUE(doc.ok());
  auto v = json::ToValue(*doc, "result");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(json::Encode(*v),
            R"({"a":"x\u003cy","n":12345678901234567000,"z":[1,2.5,"s",null,true,{"a":2,"b":1}]})"
            "\n");
  EXPECT_FALSE(json::ToValue(*json::ParseFirst("[1e999]"), "result").ok());
  // A member that is null is still found: fields of any type take it.
  auto withNull = json::ParseFirst(R"({"Result":1,"result":null})");
  // Both "Result" and "result" match the name; the later one, which is null, is the one returned.
  const auto* found = json::FindMember(withNull->as_object(), "result");
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->is_null());
}

// Exactly kMaxDepth nested arrays are accepted and one more is refused; much deeper input is
// refused too.
TEST(JsonRead, BoundsTheNestingDepth) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::ParseFirst(nested(json::kMaxDepth)).ok());
  EXPECT_FALSE(json::ParseFirst(nested(json::kMaxDepth + 1)).ok());
  EXPECT_FALSE(json::ParseFirst(nested(100000)).ok());
}

}  // namespace
