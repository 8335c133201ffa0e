// Hexadecimal and amount conversions, and the JSON forms of the node exchange.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "api/track1/conversions.h"
#include "api/track1/rpc_gateway.h"
#include "platform/json/writer.h"

namespace {
using platform::json::Value;

class Track1Conversions : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(Track1Conversions, HexToInt) {
  struct Case {
    const char* in;
    int64_t value;
    const char* error;
  } cases[] = {
      {"0x1a", 26, nullptr},
      {"1A", 26, nullptr},
      {"0x0", 0, nullptr},
      {"+f", 15, nullptr},
      {"0x-1", -1, nullptr},
      {"0x7fffffffffffffff", INT64_MAX, nullptr},
      {"0x-8000000000000000", INT64_MIN, nullptr},
      {"0x8000000000000000", 0, "cannot convert \"8000000000000000\" to int64_t: value out of range"},
      {"0x", 0, "cannot convert \"\" to int64_t: invalid syntax"},
      {"0X1a", 0, "cannot convert \"0X1a\" to int64_t: invalid syntax"},
      {"0x0x1", 0, "cannot convert \"0x1\" to int64_t: invalid syntax"},
      {"0x 1", 0, "cannot convert \" 1\" to int64_t: invalid syntax"},
      {"-", 0, "cannot convert \"-\" to int64_t: invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = track1::hexToInt(c.in);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.value) << c.in;
    }
  }
}

TEST_F(Track1Conversions, WeiToEtherRoundsTheBinaryQuotient) {
  struct Case {
    const char* hexWei;
    const char* decimal;
    const char* ether;
  } cases[] = {
      {"0x0", "0", "0.000000000000000000"},
      {"0x1", "1", "0.000000000000000001"},
      {"0xde0b6b3a7640000", "1000000000000000000", "1.000000000000000000"},
      {"0xde0b6b3a7640001", "1000000000000000001", "1.000000000000000001"},
      {"0xde0b6b3a76400001", "16000000000000000001", "16.000000000000000002"},
      {"0xffffffffffffffff", "18446744073709551615", "18.446744073709551616"},
      {"-0xde0b6b3a7640000", "-1000000000000000000", "-1.000000000000000000"},
      {"0x661efdf12d1653cf340000", "123456789000000000000000000", "123456789.000000000000000000"},
  };
  for (const auto& c : cases) {
    // hexToBigInt drops "0x" after the sign is read only when it leads the text.
    std::string text = c.hexWei;
    bool negative = text[0] == '-';
    if (negative) text = "0x-" + text.substr(3);
    auto wei = track1::hexToBigInt(text);
    ASSERT_TRUE(wei.ok()) << text;
    EXPECT_EQ(wei->Decimal(), c.decimal);
    EXPECT_EQ(track1::weiToEther(*wei), c.ether) << c.decimal;
  }
  for (const char* bad : {"0x", "", "0xg", "0X10", "0x 1"}) {
    auto wei = track1::hexToBigInt(bad);
    ASSERT_FALSE(wei.ok()) << bad;
    EXPECT_EQ(wei.error().Message(), "invalid hex number");
  }
}

TEST_F(Track1Conversions, FieldsAndTags) {
  Value hex("0x1a"), big("0x10000000000000000"), notHex("xyz"), number(5.0);
  EXPECT_EQ(platform::json::Encode(track1::parseHexField(&hex)), "26\n");
  EXPECT_EQ(platform::json::Encode(track1::parseHexField(&big)), "\"0x10000000000000000\"\n");
  EXPECT_EQ(platform::json::Encode(track1::parseHexField(&notHex)), "\"xyz\"\n");
  EXPECT_EQ(platform::json::Encode(track1::parseHexField(&number)), "5\n");
  EXPECT_EQ(platform::json::Encode(track1::parseHexField(nullptr)), "null\n");

  Value zero("0x0"), ts("0x65a0c5f0");
  EXPECT_EQ(track1::parseHexTimestamp(&zero), "1970-01-01T00:00:00Z");
  EXPECT_EQ(track1::parseHexTimestamp(&ts), "2024-01-12T04:54:08Z");
  EXPECT_EQ(track1::parseHexTimestamp(&notHex), "");
  EXPECT_EQ(track1::parseHexTimestamp(&number), "");
  EXPECT_EQ(track1::parseHexTimestamp(nullptr), "");

  EXPECT_EQ(track1::parseBlockNumber("26"), 26);
  EXPECT_EQ(track1::parseBlockNumber("+26"), 26);
  for (const char* zeroCase : {"", "0x1a", "12/extra", "abc", "99999999999999999999"}) {
    EXPECT_EQ(track1::parseBlockNumber(zeroCase), 0) << zeroCase;
  }
}

TEST_F(Track1Conversions, ParseHexTimestampUsesTheLocalZone) {
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  Value zero("0x0");
  EXPECT_EQ(track1::parseHexTimestamp(&zero), "1970-01-01T05:30:00+05:30");
}

TEST_F(Track1Conversions, TransformBlockAndTransaction) {
  auto block = std::get<platform::json::Object>(
      track1::decodeRPCResponse(
          R"({"result":{"number":"0x1a","gasLimit":"0x1c9c380","gasUsed":"0x0","hash":"0xaa",)"
          R"("miner":"0xbb","parentHash":"0xcc","timestamp":"0x0","transactions":["0x1","0x2"],)"
          R"("extra":"ignored"}})")
          ->Result->storage());
  EXPECT_EQ(platform::json::Encode(track1::transformBlock(block)),
            R"({"gas_limit":30000000,"gas_used":0,"hash":"0xaa","miner":"0xbb","number":26,)"
            R"("parent_hash":"0xcc","timestamp":"1970-01-01T00:00:00Z","transaction_count":2})"
            "\n");
  EXPECT_EQ(platform::json::Encode(track1::transformBlock({})),
            R"({"gas_limit":null,"gas_used":null,"hash":null,"miner":null,"number":null,)"
            R"("parent_hash":null,"timestamp":"","transaction_count":0})"
            "\n");
  platform::json::Object tx{
      {"blockNumber", "0x2"}, {"from", "0xf"}, {"hash", "0xh"}, {"value", "0xde0b6b3a7640000"}};
  EXPECT_EQ(platform::json::Encode(track1::transformTransaction(tx)),
            R"({"block_number":2,"from":"0xf","hash":"0xh","timestamp":"","to":null,)"
            R"("value":"0xde0b6b3a7640000"})"
            "\n");
}

TEST(RPCCodec, DecodingRules) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":"0x1"})", true},
      {R"({"JSONRPC":"2.0","Result":"0x1","ID":7,"unknown":{"x":[1]}})", true},
      {R"({"jsonrpc":null,"result":null,"error":null,"id":null})", true},
      {"null", true},
      {R"({"id":"1"})", false},
      {R"({"id":1.5})", false},
      {R"({"id":1e2})", false},
      {R"({"error":"boom"})", false},
      {R"({"error":{"code":9223372036854775808}})", false},
      {R"({"error":{"code":"-32000"}})", false},
      {R"({"jsonrpc":5})", false},
      {R"([{"result":1}])", false},
      {R"({"result":1} {})", false},
      {"", false},
      {"<html>bad gateway</html>", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(track1::decodeRPCResponse(c.body).ok(), c.ok) << c.body;
  }
  auto upper = track1::decodeRPCResponse(R"({"JSONRPC":"2.0","Result":"0x1","ID":7})");
  EXPECT_EQ(upper->JSONRPC, "2.0");
  EXPECT_EQ(upper->ID, 7);
  EXPECT_TRUE(upper->Result.has_value());
  auto nulls = track1::decodeRPCResponse(R"({"result":null,"error":null})");
  EXPECT_FALSE(nulls->Result.has_value());
  EXPECT_FALSE(nulls->Error.has_value());
}

TEST(RPCCodec, StoredFormKeepsOnlyTheKnownMembers) {
  auto reply = track1::decodeRPCResponse(
      R"({"id":1,"extra":true,"result":{"b":10,"a":[1.5,"<x>",null,true]},"jsonrpc":"2.0"})");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(track1::encodeRPCResponse(*reply),
            R"({"jsonrpc":"2.0","result":{"a":[1.5,"\u003cx\u003e",null,true],"b":10},"id":1})");
  track1::RPCRequest request{"2.0", "eth_getBlockByNumber", {"0x1a", false}, 1};
  EXPECT_EQ(track1::encodeRPCRequest(request),
            R"({"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["0x1a",false],"id":1})");
  track1::RPCRequest empty{"2.0", "eth_blockNumber", {}, 1};
  EXPECT_EQ(track1::encodeRPCRequest(empty),
            R"({"jsonrpc":"2.0","method":"eth_blockNumber","params":[],"id":1})");
}

}  // namespace
