#pragma once
// Wallet sign-in and token service.
#include <memory>
#include <string>

#include "platform/pg.h"

namespace auth {

class WalletAuth {
 public:
  WalletAuth(std::shared_ptr<platform::pg::Pool> db, std::string jwtSecret)
      : db_(std::move(db)), jwtSecret_(std::move(jwtSecret)) {}

 private:
  std::shared_ptr<platform::pg::Pool> db_;
  std::string jwtSecret_;
};

inline std::shared_ptr<WalletAuth> NewWalletAuth(std::shared_ptr<platform::pg::Pool> db,
                                                 std::string jwtSecret) {
  return std::make_shared<WalletAuth>(std::move(db), std::move(jwtSecret));
}

}  // namespace auth
