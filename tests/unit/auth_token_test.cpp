// Token issue and validation rules.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <chrono>

#include "auth/jwt.h"
#include "auth/wallet_auth.h"

namespace {

// Secret used by makeToken's default and by every WalletAuth built here, so default tokens verify.
constexpr std::string_view kSecret = "token-test-secret";

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A token over the given header and claims texts, MAC'd with `digest` (none: no signature).
std::string makeToken(const std::string& header, const std::string& claims,
                      const EVP_MD* digest = EVP_sha256(), std::string_view secret = kSecret) {
  // The header and claims texts are encoded exactly as given, so tests can build tokens with bad
  // JSON, other algorithms or missing fields. With a null digest the signature stays empty but the
  // trailing dot is kept, giving three parts with an empty third.
  std::string input = auth::Base64URLEncode(header) + "." + auth::Base64URLEncode(claims);
  std::string signature;
  if (digest != nullptr) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(digest, secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &size);
    signature = auth::Base64URLEncode(std::string_view(reinterpret_cast<char*>(mac), size));
  }
  return input + "." + signature;
}

const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";
const std::string kAddress = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

// extra is spliced after the track field, so it must begin with a comma; address and track 2 are
// always present.
std::string claimsWith(const std::string& extra) {
  return R"({"address":")" + kAddress + R"(","track":2)" + extra + "}";
}

// Round trips include empty input and high bytes. The encoder uses - and _ and drops padding, as
// -_8 for the two-byte input shows. The decoder refuses = padding, the standard + character and a
// length of 5, which leaves one stray character that no byte count encodes.
TEST(Base64URL, RoundTripAndRefusals) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd"}) {
    EXPECT_EQ(*auth::Base64URLDecode(auth::Base64URLEncode(s)), s);
  }
  EXPECT_EQ(auth::Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(auth::Base64URLDecode("Zg==").ok());   // padding
  EXPECT_FALSE(auth::Base64URLDecode("Zm9vY").ok());  // impossible length
  EXPECT_FALSE(auth::Base64URLDecode("Zm+v").ok());   // standard alphabet
}

// HS256, HS384 and HS512 are accepted when the header's alg matches the MAC digest and secret;
// none, RS256, ES256, a missing alg or an HS256 header over an HS512 MAC are refused. exp must be
// a number strictly after now, so exp equal to now fails, while 0 or an absent exp passes and a
// fraction is allowed. A future iat or nbf fails. track must be numeric and is truncated toward
// zero, 2.9 to 2 and -1.5 to -1, with 1e300 refused.
TEST(ValidateJWT, Table) {
  const int64_t now = nowUnix();
  const std::string future = std::to_string(now + 3600);
  const std::string past = std::to_string(now - 1);
  struct Case {
    std::string name;
    std::string token;
    bool valid;
    int64_t track;
  } cases[] = {
      {"plain HS256", makeToken(kHS256, claimsWith(",\"exp\":" + future)), true, 2},
      {"HS512 with the secret", makeToken(R"({"alg":"HS512","typ":"JWT"})", claimsWith(""), EVP_sha512()),
       true, 2},
      {"HS384 with the secret", makeToken(R"({"alg":"HS384"})", claimsWith(""), EVP_sha384()), true, 2},
      {"alg none", makeToken(R"({"alg":"none","typ":"JWT"})", claimsWith(""), nullptr), false, 0},
      {"alg RS256", makeToken(R"({"alg":"RS256","typ":"JWT"})", claimsWith("")), false, 0},
      {"alg ES256", makeToken(R"({"alg":"ES256","typ":"JWT"})", claimsWith("")), false, 0},
      {"alg missing", makeToken(R"({"typ":"JWT"})", claimsWith("")), false, 0},
      {"alg HS256 under HS512 MAC", makeToken(kHS256, claimsWith(""), EVP_sha512()), false, 0},
      {"other secret", makeToken(kHS256, claimsWith(""), EVP_sha256(), "other"), false, 0},
      {"exp past", makeToken(kHS256, claimsWith(",\"exp\":" + past)), false, 0},
      {"exp now", makeToken(kHS256, claimsWith(",\"exp\":" + std::to_string(now))), false, 0},
      {"exp 0", makeToken(kHS256, claimsWith(",\"exp\":0")), true, 2},
      {"exp absent", makeToken(kHS256, claimsWith("")), true, 2},
      {"exp null", makeToken(kHS256, claimsWith(",\"exp\":null")), false, 0},
      {"exp text", makeToken(kHS256, claimsWith(",\"exp\":\"" + future + "\"")), false, 0},
      {"exp fraction", makeToken(kHS256, claimsWith(",\"exp\":" + future + ".5")), true, 2},
      {"iat now", makeToken(kHS256, claimsWith(",\"iat\":" + past)), true, 2},
      {"iat future", makeToken(kHS256, claimsWith(",\"iat\":" + future)), false, 0},
      {"nbf future", makeToken(kHS256, claimsWith(",\"nbf\":" + future)), false, 0},
      {"nbf past", makeToken(kHS256, claimsWith(",\"nbf\":" + past)), true, 2},
      {"track 2.9", makeToken(kHS256, R"({"address":")" + kAddress + R"(","track":2.9})"), true, 2},
      {"track -1.5", makeToken(kHS256, R"({"address":")" + kAddress + R"(","track":-1.5})"), true, -1},
      {"track 7", makeToken(kHS256, R"({"address":")" + kAddress + R"(","track":7})"), true, 7},
      {"track text", makeToken(kHS256, R"({"address":")" + kAddress + R"(","track":"2"})"), false, 0},
      {"track huge", makeToken(kHS256, R"({"address":")" + kAddress + R"(","track":1e300})"), false, 0},
      {"track missing", makeToken(kHS256, R"({"address":")" + kAddress + R"("})"), false, 0},
      {"address missing", makeToken(kHS256, R"({"track":2})"), false, 0},
      {"address not text", makeToken(kHS256, R"({"address":5,"track":2})"), false, 0},
      {"claims an array", makeToken(kHS256, "[1]"), false, 0},
      {"claims not JSON", makeToken(kHS256, "{\"address\":"), false, 0},
      {"header not JSON", makeToken("alg", claimsWith("")), false, 0},
      {"two parts", "a.b", false, 0},
      {"four parts", makeToken(kHS256, claimsWith("")) + ".x", false, 0},
      {"empty", "", false, 0},
  };
  auth::WalletAuth service(nullptr, std::string(kSecret));
  for (const Case& c : cases) {
    auto r = service.ValidateJWT(c.token);
    EXPECT_EQ(r.ok(), c.valid) << c.name << (r.ok() ? "" : ": " + r.error().Message());
    // Fields are compared only for accepted tokens, so the 0 track of refused cases is never read.
    if (r.ok() && c.valid) {
      EXPECT_EQ(r->track, c.track) << c.name;
      EXPECT_EQ(r->address, kAddress) << c.name;
    }
  }
}

// A track of the wrong type reports the same text as a missing one, and the address x gets past
// the address step, so no address format check precedes the track lookup. Algorithm refusals
// arrive wrapped in the parse-failure prefix.
TEST(ValidateJWT, ErrorTexts) {
  auth::WalletAuth service(nullptr, std::string(kSecret));
  auto check = [&](const std::string& token, const std::string& text) {
    auto r = service.ValidateJWT(token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), text);
  };
  check(makeToken(kHS256, R"({"track":2})"), "address not found in token");
  check(makeToken(kHS256, R"({"address":"x","track":"2"})"), "track not found in token");
  check(makeToken(R"({"alg":"RS256"})", claimsWith("")),
        "failed to parse token: unexpected signing method: RS256");
}

// The third constructor argument supplies the clock, making the boundaries exact. With exp E and
// iat E minus 10: at E minus 1 the token is valid and at E it has expired; at E minus 10 iat
// equals now and passes, while at E minus 11 iat lies one second ahead and fails.
TEST(ValidateJWT, FixedClockBoundaries) {
  const int64_t exp = 2000000000;
  auto at = [](int64_t seconds) {
    return [seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
  };
  const std::string token = makeToken(
      kHS256, claimsWith(",\"exp\":" + std::to_string(exp) + ",\"iat\":" + std::to_string(exp - 10)));
  EXPECT_TRUE(auth::WalletAuth(nullptr, std::string(kSecret), at(exp - 1)).ValidateJWT(token).ok());
  EXPECT_FALSE(auth::WalletAuth(nullptr, std::string(kSecret), at(exp)).ValidateJWT(token).ok());
  EXPECT_TRUE(auth::WalletAuth(nullptr, std::string(kSecret), at(exp - 10)).ValidateJWT(token).ok());
  EXPECT_FALSE(auth::WalletAuth(nullptr, std::string(kSecret), at(exp - 11)).ValidateJWT(token).ok());
}

}  // namespace
