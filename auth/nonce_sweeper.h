#pragma once
// The background cleanup of expired sign-in nonces: a pass of
// WalletAuth::RemoveExpiredNonces once a minute, each on its own short deadline, on the
// background loop.
#include <chrono>
#include <memory>

#include "auth/wallet_auth.h"
#include "platform/context.h"
#include "platform/loop/periodic.h"

namespace auth {

class NonceSweeper {
 public:
  static constexpr std::chrono::milliseconds kInterval = std::chrono::minutes(1);
  static constexpr std::chrono::milliseconds kPassTimeout = std::chrono::seconds(5);

  // Starts the first pass one interval from now. A failed pass writes one log line; the
  // next one comes an interval later as usual. Destroying it cancels a pass in progress.
  explicit NonceSweeper(std::shared_ptr<WalletAuth> walletAuth,
                        std::chrono::milliseconds interval = kInterval,
                        std::chrono::milliseconds passTimeout = kPassTimeout);

 private:
  void sweep(const platform::ContextPtr& stop) const;

  std::shared_ptr<WalletAuth> walletAuth_;
  std::chrono::milliseconds passTimeout_;
  platform::loop::Periodic schedule_;  // last: stopped before the members it uses go
};

}  // namespace auth
