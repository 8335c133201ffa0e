#pragma once
// Compact JSON Web Tokens with an HMAC signature (HS256 issued; HS256/HS384/HS512 accepted,
// every other algorithm refused).
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "platform/result.h"

namespace auth {

// base64url without padding.
std::string Base64URLEncode(std::string_view data);
platform::Result<std::string> Base64URLDecode(std::string_view text);

// header {"alg":"HS256","typ":"JWT"} . claims . HMAC-SHA-256 of the two, keyed with secret.
// `claimsJson` is the already encoded claims object.
platform::Result<std::string> SignHS256(std::string_view claimsJson, std::string_view secret);

// Verifies a token and returns its claims object. Refuses: not three base64url parts, a
// header or claims part that is not one JSON object, an "alg" outside the HMAC family, a
// wrong signature, and a failed time claim. "exp", "iat" and "nbf" are checked against
// `nowUnix` in whole seconds with no leeway when present and not 0; a present value that is
// not a number (null included) fails.
platform::Result<boost::json::object> VerifyHMACToken(std::string_view token, std::string_view secret,
                                                      int64_t nowUnix);

}  // namespace auth
