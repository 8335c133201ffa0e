#pragma once
// Wallet sign-in and token service: a one-time nonce per address, a signed sign-in message,
// recovery of the signer, the track from operator_roles and an HS256 token for 24 hours.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/pg/pg.h"
#include "platform/result.h"
#include "platform/text/timetext.h"

namespace auth {

struct NonceRequest {
  std::string Address;  // "address"
};

struct NonceResponse {
  std::string Nonce;                   // "nonce"
  platform::text::DateTime ExpiresAt;  // "expires_at"
};

struct WalletAuthRequest {
  std::string Address;    // "address"
  std::string Signature;  // "signature"
  std::string Nonce;      // "nonce"
};

struct WalletAuthResponse {
  std::string Token;                     // "token"
  platform::text::DateTime ExpiresAt;    // "expires_at"
  int64_t Track = 0;                     // "track"
  std::vector<std::string> Permissions;  // "permissions"
};

// What a valid token says about its bearer.
struct TokenIdentity {
  std::string address;
  int64_t track = 0;
};

// "Sign this message to authenticate with Tarnwick Explorer.\n\nNonce: " + nonce
std::string SignInMessage(std::string_view nonce);

class WalletAuth {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `clock` is the time source for nonce and token expiry (the system clock by default).
  WalletAuth(std::shared_ptr<platform::pg::Pool> db, std::string jwtSecret,
             Clock clock = std::chrono::system_clock::now);

  // Issues a nonce for the address, valid for 5 minutes; a newer one replaces it.
  platform::Result<NonceResponse> GenerateNonce(const platform::ContextPtr& ctx, std::string_view address);
  // Checks the signed sign-in message and issues a token; the nonce signs in only once.
  platform::Result<WalletAuthResponse> AuthenticateWallet(const platform::ContextPtr& ctx,
                                                          const WalletAuthRequest& req);
  // The address and track of a valid token. Touches no table.
  platform::Result<TokenIdentity> ValidateJWT(std::string_view tokenString) const;
  // The most rows one call of RemoveExpiredNonceBatch deletes: few enough that a statement
  // holds few row locks and ends well within its deadline.
  static constexpr int64_t kExpiredNonceBatch = 5000;
  // Deletes up to kExpiredNonceBatch nonce rows, oldest first, whose expiry has passed (by
  // the same clock and rule as sign-in) longer ago than an expired nonce is kept; live rows
  // stay. Returns how many went: a full batch means more may be left. The background cleanup
  // (NonceSweeper) calls it until none is left, so that the table holds only recent nonces.
  platform::Result<int64_t> RemoveExpiredNonceBatch(const platform::ContextPtr& ctx);

 private:
  struct IssuedToken {
    std::string token;
    platform::text::DateTime expiresAt;
  };
  int64_t getUserTrack(const platform::ContextPtr& ctx, const std::string& address);
  platform::Result<IssuedToken> generateJWT(const std::string& address, int64_t track) const;

  std::shared_ptr<platform::pg::Pool> db_;
  std::string jwtSecret_;
  Clock clock_;
};

std::shared_ptr<WalletAuth> NewWalletAuth(std::shared_ptr<platform::pg::Pool> db, std::string jwtSecret);

}  // namespace auth
