#pragma once
// Authentication stages: optional (never rejects), required, and per track.
#include <memory>

#include "auth/wallet_auth.h"
#include "platform/http.h"

namespace middleware {

class AuthMiddleware {
 public:
  explicit AuthMiddleware(std::shared_ptr<auth::WalletAuth> walletAuth)
      : walletAuth_(std::move(walletAuth)) {}

  // Establishes the caller's identity when a valid token is present; never rejects.
  platform::http::Handler OptionalAuth(platform::http::Handler next);

 private:
  std::shared_ptr<auth::WalletAuth> walletAuth_;
};

inline std::unique_ptr<AuthMiddleware> NewAuthMiddleware(std::shared_ptr<auth::WalletAuth> w) {
  return std::make_unique<AuthMiddleware>(std::move(w));
}

}  // namespace middleware
