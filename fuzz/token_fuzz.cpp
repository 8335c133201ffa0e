// Token validation: a token is accepted only when its last part is the HMAC (SHA-256,
// -384 or -512) of the first two under the server's secret, checked here with OpenSSL
// directly; a token the server signs verifies with its secret, never with another, and not
// once a byte of its signature changes; base64url decoding inverts encoding.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "auth/jwt.h"
#include "auth/wallet_auth.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kSecret = "fuzz-secret-of-thirty-two-bytes!";
constexpr int64_t kNow = 1700000000;

bool MacMatches(const EVP_MD* md, std::string_view input, std::string_view mac) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  return mac.size() == len && std::memcmp(mac.data(), out, len) == 0;
}

void CheckAcceptedOnlyWithTheMac(std::string_view token) {
  static const auto walletAuth = std::make_shared<auth::WalletAuth>(nullptr, std::string(kSecret), [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  });
  const auto claims = auth::VerifyHMACToken(token, kSecret, kNow);
  const auto identity = walletAuth->ValidateJWT(token);
  if (identity.ok()) FUZZ_CHECK(claims.ok());
  if (!claims.ok()) {
    FUZZ_CHECK(!claims.error().Message().empty());
    return;
  }
  const size_t last = token.rfind('.');
  FUZZ_CHECK(last != std::string_view::npos);
  const auto mac = auth::Base64URLDecode(token.substr(last + 1));
  FUZZ_CHECK(mac.ok());
  const std::string_view input = token.substr(0, last);
  FUZZ_CHECK(MacMatches(EVP_sha256(), input, *mac) || MacMatches(EVP_sha384(), input, *mac) ||
             MacMatches(EVP_sha512(), input, *mac));
}

void CheckSignedTokens(std::string_view claimsJson, size_t flip) {
  const auto token = auth::SignHS256(claimsJson, kSecret);
  FUZZ_CHECK(token.ok());
  FUZZ_CHECK(!auth::VerifyHMACToken(*token, "another secret", kNow).ok());
  const auto claims = auth::VerifyHMACToken(*token, kSecret, kNow);
  if (claims.ok()) {
    boost::system::error_code ec;
    const auto parsed =
        boost::json::parse(boost::json::string_view(claimsJson.data(), claimsJson.size()), ec);
    FUZZ_CHECK(!ec && parsed.is_object());
    // Compared as text: Boost 1.81 reads 0e309 and beyond as NaN, which equals nothing.
    FUZZ_CHECK(boost::json::serialize(parsed) == boost::json::serialize(*claims));
  }
  // Changing one character of the signature (not the last: its low bits may be unused).
  const size_t sigStart = token->rfind('.') + 1;
  const size_t sigLen = token->size() - sigStart;
  std::string forged = *token;
  char& c = forged[sigStart + flip % (sigLen - 1)];
  c = c == 'A' ? 'B' : 'A';
  FUZZ_CHECK(!auth::VerifyHMACToken(forged, kSecret, kNow).ok());
  CheckAcceptedOnlyWithTheMac(forged);
  CheckAcceptedOnlyWithTheMac(*token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckAcceptedOnlyWithTheMac(text);

  const auto back = auth::Base64URLDecode(auth::Base64URLEncode(text));
  FUZZ_CHECK(back.ok() && *back == text);

  FuzzedDataProvider in(data, size);
  const size_t flip = in.ConsumeIntegral<uint8_t>();
  CheckSignedTokens(in.ConsumeRemainingBytesAsString(), flip);
  return 0;
}
