/*
 * Issues and verifies compact HMAC-signed tokens, with its own unpadded base64url codec. SignHS256
 * prepends a fixed header, encodes the claims and appends the HMAC-SHA-256 of the first two parts.
 * VerifyHMACToken splits the token on its two dots and reads "alg" from the decoded header to pick
 * the digest. It then compares the signature in constant time, and only after that decodes the
 * claims and checks their time claims against the given clock. decodeObject and computeHMAC serve
 * both directions.
 */
#include "auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>

#include <boost/json/parse.hpp>

namespace auth {

namespace {

using platform::Error;

// Index i holds the character for the 6-bit value i; base64URLValue is its inverse.
constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// {"alg":"HS256","typ":"JWT"} in base64url.
constexpr std::string_view kHS256Header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// Maps a character of the base64url alphabet back to its 6-bit value; -1 marks any other byte,
// padding '=' included.
int base64URLValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Room for the largest digest OpenSSL offers; size is the count HMAC actually wrote, for example
// 32 for SHA-256.
struct MAC {
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes;
  unsigned int size = 0;
};

// False when OpenSSL's HMAC returns null; both callers turn that into an error.
bool computeHMAC(const EVP_MD* md, std::string_view secret, std::string_view data, MAC& out) {
  return HMAC(md, secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.bytes.data(),
              &out.size) != nullptr;
}

// The digest for an HMAC "alg"; nullptr for every other algorithm.
const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// `what` prefixes every error, and a valid JSON value that is not an object, such as an array, is
// refused.
platform::Result<boost::json::object> decodeObject(std::string_view part, const char* what) {
  auto decoded = Base64URLDecode(part);
  if (!decoded.ok()) return Error::Wrapf(std::string(what) + ": ", decoded.error());
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(*decoded, ec);
  if (ec) return Error::New(std::string(what) + ": " + ec.message());
  if (!value.is_object()) return Error::New(std::string(what) + " is not a JSON object");
  return std::move(value.as_object());
}

// A time claim as whole seconds (rounded down); absent and 0 read as "not checked".
// Returns false when the claim is present but not a number.
bool timeClaim(const boost::json::object& claims, std::string_view name, double& seconds, bool& check) {
  check = false;
  auto it = claims.find(name);
  if (it == claims.end()) return true;
  const boost::json::value& v = it->value();
  if (!v.is_number()) return false;
  double value = v.to_number<double>();
  if (value == 0) return true;
  seconds = std::floor(value);
  check = true;
  return true;
}

Error checkTimeClaims(const boost::json::object& claims, int64_t nowUnix) {
  const double now = static_cast<double>(nowUnix);
  double seconds = 0;
  bool check = false;
  // Expiry fails once now reaches exp: with exp 100, a now of 100 already fails. A non-number exp
  // fails here too.
  if (!timeClaim(claims, "exp", seconds, check) || (check && !(now < seconds))) {
    return Error::New("token is expired");
  }
  // iat and nbf fail only when now is strictly before them, so a now equal to the claim passes.
  if (!timeClaim(claims, "iat", seconds, check) || (check && now < seconds)) {
    return Error::New("token used before issued");
  }
  if (!timeClaim(claims, "nbf", seconds, check) || (check && now < seconds)) {
    return Error::New("token is not valid yet");
  }
  return {};
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  // Four characters per three bytes, rounded up: 4 bytes give (16+2)/3 = 6, that is 4 for the full
  // group and 2 for the one-byte rest.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n =
        (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += kBase64URL[(n >> 18) & 63];
    out += kBase64URL[(n >> 12) & 63];
    out += kBase64URL[(n >> 6) & 63];
    out += kBase64URL[n & 63];
  }
  // A one-byte rest yields two characters and a two-byte rest three, with no padding; the zero
  // bits shifted in fill the low end of the last character.
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kBase64URL[(n >> 18) & 63];
    out += kBase64URL[(n >> 12) & 63];
    if (rest == 2) out += kBase64URL[(n >> 6) & 63];
  }
  return out;
}

platform::Result<std::string> Base64URLDecode(std::string_view text) {
  // A length of 1 mod 4 leaves 6 bits, less than a byte; lengths of 2 and 3 mod 4 end in one or
  // two bytes.
  if (text.size() % 4 == 1) return Error::New("illegal base64 data: bad length");
  // An upper bound on the output: 6 characters give 6*3/4 = 4 bytes. The final resize trims to the
  // bytes actually produced.
  std::string out(text.size() * 3 / 4, '\0');
  size_t n = 0;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = base64URLValue(static_cast<unsigned char>(c));
    if (v < 0) return Error::New("illegal base64 data: bad character");
    // Bits gather six at a time. Whenever 8 or more are pending, the top 8 of them form a byte,
    // and fewer than 8 left at the end are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out[n++] = static_cast<char>((bits >> count) & 0xFF);
    }
  }
  out.resize(n);
  return out;
}

platform::Result<std::string> SignHS256(std::string_view claimsJson, std::string_view secret) {
  // The signing input is the fixed header, a dot and the encoded claims. The HMAC covers exactly
  // those bytes, and its raw digest is encoded as the third part.
  std::string token(kHS256Header);
  token += '.';
  token += Base64URLEncode(claimsJson);
  MAC mac;
  if (!computeHMAC(EVP_sha256(), secret, token, mac)) return Error::New("HMAC-SHA-256 failed");
  token += '.';
  token += Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.bytes.data()), mac.size));
  return token;
}

platform::Result<boost::json::object> VerifyHMACToken(std::string_view token, std::string_view secret,
                                                      int64_t nowUnix) {
  // Exactly two dots are required: no dot, one dot or a third dot all give the segments error.
  // Empty parts pass this check and fail later in decoding.
  size_t firstDot = token.find('.');
  size_t secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos) {
    return Error::New("token contains an invalid number of segments");
  }
  std::string_view signingInput = token.substr(0, secondDot);

  // The header is read before the signature is checked because its alg chooses the digest. An alg
  // outside HS256, HS384 and HS512 ends verification before any HMAC is computed.
  auto header = decodeObject(token.substr(0, firstDot), "malformed header");
  if (!header.ok()) return header.error();
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->value().is_string()) {
    return Error::New("signing method (alg) is unavailable");
  }
  std::string_view algName = alg->value().get_string();
  const EVP_MD* md = hmacDigest(algName);
  if (md == nullptr) {
    return Error::New("unexpected signing method: " + std::string(algName));
  }

  auto signature = Base64URLDecode(token.substr(secondDot + 1));
  if (!signature.ok()) return Error::Wrapf("malformed signature: ", signature.error());
  MAC expected;
  if (!computeHMAC(md, secret, signingInput, expected)) return Error::New("HMAC failed");
  // Lengths are compared first so that CRYPTO_memcmp reads expected.size bytes of both buffers, in
  // time that does not depend on where they differ.
  if (signature->size() != expected.size ||
      CRYPTO_memcmp(signature->data(), expected.bytes.data(), expected.size) != 0) {
    return Error::New("signature is invalid");
  }

  // Claims are decoded only after the signature matches, so a token with a wrong signature reports
  // that even when its claims part is malformed.
  auto claims = decodeObject(token.substr(firstDot + 1, secondDot - firstDot - 1), "malformed claims");
  if (!claims.ok()) return claims.error();
  if (Error err = checkTimeClaims(*claims, nowUnix); !err.ok()) return err;
  return std::move(*claims);
}

}  // namespace auth
