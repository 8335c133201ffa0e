#pragma once
// Authentication stages: optional (never rejects), required (401 without a valid token) and
// per track (403 below the route's track), and the caller identity they attach to the
// request context.
//
// Identity in the request context, by key text:
//   "user_address"  std::string  the token's address (canonical form); "" when anonymous
//   "user_track"    int64_t      the token's track; 1 when anonymous
//   "authenticated" bool         true with a valid token
// Read them with the accessors below, which apply the readers' defaults ("" and 1) when a
// key is absent or holds a value of another type.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/wallet_auth.h"
#include "platform/http/http.h"

namespace middleware {

inline constexpr std::string_view kUserAddressKey = "user_address";
inline constexpr std::string_view kUserTrackKey = "user_track";
inline constexpr std::string_view kAuthenticatedKey = "authenticated";

// The caller's address, or "" without a valid token.
std::string UserAddress(const platform::http::Request& r);
// The caller's track, or 1 without a valid token.
int64_t UserTrack(const platform::http::Request& r);
// Whether the request carried a valid token.
bool Authenticated(const platform::http::Request& r);

class AuthMiddleware {
 public:
  using Wrapper = std::function<platform::http::Handler(platform::http::Handler)>;

  explicit AuthMiddleware(std::shared_ptr<auth::WalletAuth> walletAuth)
      : walletAuth_(std::move(walletAuth)) {}

  // Attaches the identity of a valid bearer token; without one the request counts as anonymous
  // (an identity attached further out is replaced by the anonymous one). Never rejects.
  platform::http::Handler OptionalAuth(platform::http::Handler next) const;
  // Answers 401 without a valid bearer token; otherwise attaches its identity and calls next.
  platform::http::Handler RequireAuth(platform::http::Handler next) const;
  // A wrapper that answers 403 naming `requiredTrack` when the caller's track is below it.
  Wrapper RequireTrack(int64_t requiredTrack) const;

 private:
  // The identity of the request's "Authorization: Bearer <token>" header.
  static platform::Result<auth::TokenIdentity> extractAuth(const auth::WalletAuth& walletAuth,
                                                           const platform::http::Request& r);

  std::shared_ptr<auth::WalletAuth> walletAuth_;
};

inline std::unique_ptr<AuthMiddleware> NewAuthMiddleware(std::shared_ptr<auth::WalletAuth> w) {
  return std::make_unique<AuthMiddleware>(std::move(w));
}

// The two fixed refusals: JSON envelopes without a final line feed.
void writeUnauthorized(platform::http::ResponseWriter& w);
void writeForbidden(platform::http::ResponseWriter& w, int64_t requiredTrack);

}  // namespace middleware
