// The built-in documents keep what wallets accept: the network entries as
// wallet_addEthereumChain (EIP-3085) parameters, the token list as the published token-list
// JSON schema requires, with EIP-55 checksummed addresses.
#include <gtest/gtest.h>

#include <cryptopp/keccak.h>
#include <boost/json.hpp>

#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/rest/config_documents.h"
#include "platform/text/timetext.h"

namespace {

namespace json = boost::json;

// Returns keys in the object's stored order; Boost.JSON keeps insertion order, so comparing these
// vectors checks field order as well as names.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// True only for a non-empty string of at most maxLength bytes whose whole text matches pattern;
// non-strings return false instead of throwing.
bool matches(const json::value& v, const char* pattern, size_t maxLength) {
  if (!v.is_string()) return false;
  const std::string s(v.as_string());
  return !s.empty() && s.size() <= maxLength && std::regex_match(s, std::regex(pattern));
}

// Accepts https with a lower-case host that contains a dot and ends in two or more letters, plus
// an optional path of word characters, dots, slashes and hyphens; ports, queries and fragments
// fail.
bool isHttpsURL(const json::value& v) {
  return v.is_string() && std::regex_match(std::string(v.as_string()),
                                           std::regex(R"(https://[a-z0-9.-]+\.[a-z]{2,}(/[\w./-]*)?)"));
}

// The EIP-55 mixed-case form of an address.
std::string checksummed(const std::string& address) {
  // Built on Crypto++ rather than the auth code, so the documents are judged by a separate EIP-55
  // implementation. The digest is taken over the 40 lower-case hex characters as ASCII text.
  std::string hex = address.substr(2);
  for (auto& c : hex) c = static_cast<char>(std::tolower(c));
  unsigned char digest[32];
  CryptoPP::Keccak_256().CalculateDigest(digest, reinterpret_cast<const unsigned char*>(hex.data()),
                                         hex.size());
  for (size_t i = 0; i < hex.size(); ++i) {
    // Character i uses digest nibble i: the high nibble of byte i/2 for even i, the low one for
    // odd i. A character whose nibble is 8 or more is upper-cased, and toupper leaves digits
    // unchanged.
    const int nibble = (digest[i / 2] >> (i % 2 ? 0 : 4)) & 0xf;
    if (nibble >= 8) hex[i] = static_cast<char>(std::toupper(hex[i]));
  }
  return "0x" + hex;
}

// Pins the helper to one of the vectors the auth tests also use before it judges the documents.
TEST(ChecksumTest, KnownAddress) {
  EXPECT_EQ(checksummed("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"),
            "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
}

// Each document must end with a closing brace and newline and contain no tabs or carriage returns.
void expectLaidOut(std::string_view doc) {
  ASSERT_GE(doc.size(), 2u);
  EXPECT_EQ(doc.substr(doc.size() - 2), "}\n");
  EXPECT_EQ(doc.find('\t'), std::string_view::npos);
  EXPECT_EQ(doc.find('\r'), std::string_view::npos);
  // Two-space indentation: every line starts with an even number of blanks.
  size_t start = 0;
  while (start < doc.size()) {
    const size_t end = doc.find('\n', start);
    const auto line = doc.substr(start, end - start);
    // An empty line or one of only blanks yields npos, which is odd, so such lines fail just like
    // odd indentation.
    EXPECT_EQ(line.find_first_not_of(' ') % 2, 0u) << line;
    // The final newline required above makes the last find land on it, so start reaches doc.size()
    // and the loop stops.
    start = end + 1;
  }
}

TEST(NetworkDocumentTest, EntriesAreWalletChainParameters) {
  expectLaidOut(rest::dualChainNetworksJSON);
  const auto doc = json::parse(rest::dualChainNetworksJSON).as_object();
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"name", "version", "chains"}));
  EXPECT_TRUE(matches(doc.at("name"), R"([\w ]+)", 40));
  EXPECT_EQ(json::serialize(doc.at("version")), R"({"major":1,"minor":1,"patch":0})");

  const auto& chains = doc.at("chains").as_array();
  // Three chains carrying 4, 4 and 1 RPC URLs; the first two must have ids 138 and 1 in that
  // order, and the third only needs an id not seen before.
  ASSERT_EQ(chains.size(), 3u);
  const std::vector<size_t> rpcCounts{4, 4, 1};
  const std::vector<int64_t> ids{138, 1};
  std::set<int64_t> seen;
  for (size_t i = 0; i < chains.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = chains[i].as_object();
    EXPECT_EQ(keys(c), (std::vector<std::string>{"chainId", "chainIdDecimal", "chainName", "rpcUrls",
                                                 "nativeCurrency", "blockExplorerUrls", "iconUrls"}));
    const int64_t id = c.at("chainIdDecimal").as_int64();
    EXPECT_TRUE(seen.insert(id).second);
    if (i < ids.size()) {
      EXPECT_EQ(id, ids[i]);
    }
    char hex[32];
    // Renders the decimal id as chainId must read, e.g. 138 as 0x8a.
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(id));
    EXPECT_EQ(c.at("chainId").as_string(), hex);  // lower case, no leading zeros
    EXPECT_TRUE(matches(c.at("chainName"), R"([\w ]+)", 60));
    ASSERT_EQ(c.at("rpcUrls").as_array().size(), rpcCounts[i]);
    for (const auto& url : c.at("rpcUrls").as_array()) EXPECT_TRUE(isHttpsURL(url)) << url;
    const auto& currency = c.at("nativeCurrency").as_object();
    EXPECT_EQ(keys(currency), (std::vector<std::string>{"name", "symbol", "decimals"}));
    // Together with the next line: an all-capitals symbol of 2 to 6 letters.
    EXPECT_TRUE(matches(currency.at("symbol"), R"([A-Z]+)", 6));
    EXPECT_GE(currency.at("symbol").as_string().size(), 2u);
    EXPECT_EQ(currency.at("decimals").as_int64(), 18);
    ASSERT_EQ(c.at("blockExplorerUrls").as_array().size(), 1u);
    EXPECT_TRUE(isHttpsURL(c.at("blockExplorerUrls").as_array()[0]));
    ASSERT_EQ(c.at("iconUrls").as_array().size(), 1u);
    EXPECT_TRUE(isHttpsURL(c.at("iconUrls").as_array()[0]));
  }
}

TEST(TokenListDocumentTest, FollowsTheTokenListSchema) {
  expectLaidOut(rest::dualChainTokenListJSON);
  const auto doc = json::parse(rest::dualChainTokenListJSON).as_object();
  EXPECT_EQ(keys(doc),
            (std::vector<std::string>{"name", "version", "timestamp", "logoURI", "tokens", "tags"}));
  EXPECT_TRUE(matches(doc.at("name"), R"([\w ]+)", 20));
  EXPECT_EQ(json::serialize(doc.at("version")), R"({"major":1,"minor":1,"patch":0})");
  const std::string timestamp(doc.at("timestamp").as_string());
  // The regex requires UTC with exactly three fractional digits and a Z; the RFC 3339 parse also
  // rejects shapes that match but name no real time, such as month 13.
  EXPECT_TRUE(std::regex_match(timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_TRUE(platform::text::ParseRFC3339(timestamp).ok());
  EXPECT_TRUE(isHttpsURL(doc.at("logoURI")));

  // Tag definitions: ids ^[\w]+$ of at most 10, names ^[ \w]+$ of at most 20,
  // descriptions ^[ \w\.,:]+$ of at most 200.
  const auto& tags = doc.at("tags").as_object();
  EXPECT_EQ(tags.size(), 6u);
  for (const auto& kv : tags) {
    SCOPED_TRACE(std::string(kv.key()));
    EXPECT_TRUE(matches(json::value(kv.key()), R"(\w+)", 10));
    const auto& def = kv.value().as_object();
    EXPECT_EQ(keys(def), (std::vector<std::string>{"name", "description"}));
    EXPECT_TRUE(matches(def.at("name"), R"([ \w]+)", 20));
    EXPECT_TRUE(matches(def.at("description"), R"([ \w\.,:]+)", 200));
  }

  const auto& tokens = doc.at("tokens").as_array();
  // Eleven tokens, split 5 on chain 1, 1 on 137 and 5 on 138, as checked after the loop.
  ASSERT_EQ(tokens.size(), 11u);
  std::map<int64_t, int> perChain;
  std::set<std::pair<int64_t, std::string>> unique;
  int lowerCase = 0;
  for (const auto& t : tokens) {
    const auto& token = t.as_object();
    SCOPED_TRACE(json::serialize(token));
    EXPECT_EQ(keys(token), (std::vector<std::string>{"chainId", "address", "name", "symbol", "decimals",
                                                     "logoURI", "tags"}));
    const int64_t chain = token.at("chainId").as_int64();
    EXPECT_GE(chain, 1);
    ++perChain[chain];
    const std::string address(token.at("address").as_string());
    // ASSERT rather than EXPECT, so checksummed is never handed a malformed address.
    ASSERT_TRUE(std::regex_match(address, std::regex("0x[a-fA-F0-9]{40}")));
    std::string lower = address;
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    // Exactly one address may be all lower case; any address containing a capital must equal its
    // EIP-55 form.
    if (address == lower) {
      ++lowerCase;
    } else {
      EXPECT_EQ(address, checksummed(address));
    }
    // Uniqueness uses the lowered address, so one address in two spellings on a chain counts as a
    // duplicate, while the same address on two chains is allowed.
    EXPECT_TRUE(unique.emplace(chain, lower).second);
    EXPECT_TRUE(matches(token.at("name"), R"([ \w.'+\-%/:&\[\]\(\)]+)", 40));
    EXPECT_TRUE(matches(token.at("symbol"), R"(\S+)", 20));
    const int64_t decimals = token.at("decimals").as_int64();
    EXPECT_TRUE(decimals == 6 || decimals == 8 || decimals == 18) << decimals;
    EXPECT_TRUE(isHttpsURL(token.at("logoURI")));
    const auto& tokenTags = token.at("tags").as_array();
    EXPECT_GE(tokenTags.size(), 2u);
    EXPECT_LE(tokenTags.size(), 3u);
    for (const auto& tag : tokenTags) {
      EXPECT_TRUE(matches(tag, R"(\w+)", 10));
      // Every tag a token names must be defined in the top-level tags object.
      EXPECT_TRUE(tags.contains(tag.as_string())) << tag;
    }
  }
  EXPECT_EQ(lowerCase, 1);
  EXPECT_EQ(perChain, (std::map<int64_t, int>{{1, 5}, {137, 1}, {138, 5}}));

  // The third chain's token belongs to the network document's third chain.
  const auto networks = json::parse(rest::dualChainNetworksJSON).as_object();
  EXPECT_EQ(networks.at("chains").as_array()[2].at("chainIdDecimal").as_int64(), 137);
}

}  // namespace
